"""Figures for the site tools at the sizes a unit's history has:

    python tests/tools/bench_tools.py            # both
    python tests/tools/bench_tools.py train      # quav-train, 50,000 samples x 50 points
    python tests/tools/bench_tools.py replay     # quav-eval --replay, a week of minute data x 50 points

Each measurement runs the command in a child process and prints its wall
time and peak memory (maximum resident set size).
"""
import os
import subprocess
import sys
import tempfile
import time

from tools_helpers import subprocess_env
from quav_tools.files.sitedir import write_site
from quav_tools.files.history import write_history
from quav_tools.simulated.plant import Plant, sample_times
from quav_tools.files.times import parse_time

POINTS = ["P%02d" % j for j in range(50)]


def make_csv(path, n, period_ms=60000, start="2026-01-01 00:00:00", seed=5):
    plant = Plant(seed=seed, points=POINTS)
    t = sample_times(parse_time(start), parse_time(start) + (n - 1) * period_ms, period_ms)
    write_history(path, POINTS, t, plant.values(t))


# Runs a tool's module as its command does and reports the process's own
# peak resident set size on its last line of standard error.
WRAP = ("import atexit, resource, runpy, sys\n"
        "atexit.register(lambda: sys.stderr.write('MAXRSS %d\\n'"
        " % resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))\n"
        "sys.argv = sys.argv[1:]\n"
        "runpy.run_module(sys.argv[0], run_name='__main__', alter_sys=True)\n")


def child(args, cwd):
    t0 = time.perf_counter()
    proc = subprocess.run([sys.executable, "-c", WRAP] + args[1:], cwd=cwd, env=subprocess_env(),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    took = time.perf_counter() - t0
    if proc.returncode != 0:
        raise SystemExit("failed: %s\n%s" % (" ".join(args), proc.stderr))
    peak = int(proc.stderr.strip().splitlines()[-1].split()[1])
    return took, peak / 1024.0, proc.stdout


def bench_train(tmp):
    csv = os.path.join(tmp, "big.csv")
    make_csv(csv, 50000)
    took, mib, out = child(["-m", "quav_tools.train", csv, "--out", os.path.join(tmp, "big.json")], tmp)
    lines = [ln for ln in out.splitlines() if ln.startswith(("network", "iterations", "SPE", "trained", "WARNING"))]
    print("quav-train, 50,000 x 50: %.1f s wall, peak RSS %.0f MiB (CSV %.1f MB)"
          % (took, mib, os.path.getsize(csv) / 1e6))
    for ln in lines:
        print("  " + ln)


def overall(text):
    """The replay table's line of totals (the findings follow the table)."""
    return next((ln for ln in text.splitlines() if ln.startswith("overall")), "")


def bench_replay(tmp):
    csv = os.path.join(tmp, "week.csv")
    make_csv(csv, 7 * 1440)
    out = os.path.join(tmp, "week.json")
    req = os.path.join(tmp, "week-request.json")
    child(["-m", "quav_tools.train", csv, "--out", out, "--request", req], tmp)
    site = os.path.join(tmp, "site")
    sim = subprocess.Popen([sys.executable, "-m", "quav_tools.simulator", "--csv", csv, "--site", site, "--quiet"],
                           cwd=tmp, env=subprocess_env(), stdout=subprocess.PIPE, universal_newlines=True)
    try:
        for line in sim.stdout:
            if line.startswith("Ctrl-C"):
                break
        for label, extra in (("cleaned path (5-minute samples)", []),):
            took, mib, text = child(["-m", "quav_tools.evaluate", "--site", site, "--replay", req] + extra, tmp)
            print("quav-eval --replay, a week of minute data x 50 points, %s: %.1f s wall, peak RSS %.0f MiB"
                  % (label, took, mib))
            print("  " + overall(text))
        # the raw history path: a site whose cleaning service is not there
        dead = os.path.join(tmp, "rawsite")
        with open(os.path.join(site, "config.py")) as fh:
            zor = [ln for ln in fh.read().splitlines() if ln.startswith("_ZOR_IP")][0].split("'")[1]
        write_site(dead, zor, zor + ":9")
        took, mib, text = child(["-m", "quav_tools.evaluate", "--site", dead, "--replay", req], tmp)
        print("quav-eval --replay, same, raw history path (every minute sample, 50 history requests "
              "per window): %.1f s wall, peak RSS %.0f MiB" % (took, mib))
        print("  " + overall(text))
    finally:
        sim.send_signal(2)
        sim.communicate(timeout=30)


def main(argv):
    what = argv[1:] or ["train", "replay"]
    with tempfile.TemporaryDirectory(prefix="quav-bench-") as tmp:
        if "train" in what:
            bench_train(tmp)
        if "replay" in what:
            bench_replay(tmp)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
