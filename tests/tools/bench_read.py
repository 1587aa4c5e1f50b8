"""How fast history.read_history reads a clean 50,000 x 50 history, against
the reader of a git revision measured in the same run:

    python tests/tools/bench_read.py              # against the merge base with main
    python tests/tools/bench_read.py REVISION

Prints each reader's best of five and the ratio (this checkout over the
revision's; below 1 is faster).
"""
import importlib.util
import os
import subprocess
import sys
import tempfile
import time

from tools_helpers import SOURCE
from bench_tools import make_csv
from quav_tools.files import history

ROOT = os.path.dirname(SOURCE)


def baseline(revision, directory):
    """The revision's history module, loaded inside this checkout's package."""
    text = subprocess.check_output(["git", "show", "%s:python/quav_tools/files/history.py" % revision], cwd=ROOT)
    path = os.path.join(directory, "history_baseline.py")
    with open(path, "wb") as fh:
        fh.write(text)
    found = importlib.util.spec_from_file_location("quav_tools.history_baseline", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def best(read, path, runs=5):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        h = read(path)
        times.append(time.perf_counter() - t0)
    assert h.data.shape == (50000, 50) and not h.bad.total()
    return min(times)


def main(argv):
    revision = argv[0] if argv else subprocess.check_output(
        ["git", "merge-base", "HEAD", "main"], cwd=ROOT, universal_newlines=True).strip()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "clean.csv")
        make_csv(path, 50000)
        old = baseline(revision, tmp)
        t_old, t_new = best(old.read_history, path), best(history.read_history, path)
        print("read_history, 50,000 rows x 50 points: %s %.2f s, this checkout %.2f s, ratio %.2f"
              % (revision[:10], t_old, t_new, t_new / t_old))


if __name__ == "__main__":
    main(sys.argv[1:])
