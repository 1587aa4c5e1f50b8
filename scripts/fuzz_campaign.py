#!/usr/bin/env python3
"""A long fuzzing campaign: every property test in tests/test_*_fuzzing.py
with many examples, in a child interpreter so that a crash of the extension
is reported as a crash rather than taking this script down with it.

    python3 scripts/fuzz_campaign.py                    # 25,000 examples per property
    python3 scripts/fuzz_campaign.py --examples 500     # a quick one
    python3 scripts/fuzz_campaign.py --python /tmp/venv-asan/bin/python   # against another build

Prints, per property and in total, the inputs tried (examples that ran to a
verdict), the failing ones and the ones the strategies discarded, then
whether the interpreter crashed. Exits non-zero on any failure or crash.
"""
import argparse
import glob
import os
import re
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COUNTS = re.compile(r"(\d+) passing examples?, (\d+) failing examples?, (\d+) invalid examples?")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--examples", type=int, default=25000,
                        help="examples per property (default 25000, 100,000 in all)")
    parser.add_argument("--python", default=sys.executable, help="interpreter that has the extension installed")
    parser.add_argument("--seed", help="hypothesis seed, to repeat a campaign")
    parser.add_argument("-k", help="only the properties whose names match (pytest -k)")
    args = parser.parse_args()

    files = sorted(glob.glob(os.path.join(ROOT, "tests", "test_*_fuzzing.py")))
    command = [args.python, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-W", "ignore::DeprecationWarning",
               "--hypothesis-show-statistics"] + files
    if args.seed:
        command.append("--hypothesis-seed=" + args.seed)
    if args.k:
        command += ["-k", args.k]
    env = dict(os.environ, QUAV_FUZZ_EXAMPLES=str(args.examples))
    start = time.monotonic()
    run = subprocess.run(command, cwd=ROOT, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         universal_newlines=True)
    took = time.monotonic() - start

    totals = [0, 0, 0]
    current = None
    per_test = {}
    for line in run.stdout.splitlines():
        if line.startswith("tests/") and line.rstrip().endswith(":"):
            current = line.strip().rstrip(":").split("::")[-1]
            per_test.setdefault(current, [0, 0, 0])
        found = COUNTS.search(line)
        if found and current:
            for i, n in enumerate(found.groups()):
                per_test[current][i] += int(n)
                totals[i] += int(n)

    crashed = run.returncode < 0 or run.returncode > 1
    if run.returncode != 0:
        print(run.stdout[-20000:])
    for name, (passing, failing, invalid) in per_test.items():
        print("%-55s %8d inputs tried %5d failed %6d discarded" % (name, passing + failing, failing, invalid))
    print("%-55s %8d inputs tried %5d failed %6d discarded" % ("total", totals[0] + totals[1], totals[1], totals[2]))
    if run.returncode < 0:
        print("crashes: 1 (the interpreter died of %s)" % signal.Signals(-run.returncode).name)
    elif crashed:
        print("crashes: 1 (pytest ended with status %d)" % run.returncode)
    else:
        print("crashes: 0")
    print("time: %.0f s" % took)
    return 0 if run.returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
