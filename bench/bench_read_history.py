"""How fast quav_tools.files.history.read_history reads a plant's history CSV, and
how much memory it takes for a long one, against the readers a user would
pick instead, measured in the same run:

    python bench/bench_read_history.py                       # 50,000 x 50, then 5,000,000 x 50 streamed
    python bench/bench_read_history.py --long-rows 1000000   # a shorter long file
    python bench/bench_read_history.py --revision main       # also the reader of a git revision

The files are the simulated plant's values at one-minute rows with a time
column ('YYYY-MM-DD HH:MM:SS', UTC), written as a historian stores them: at
a resolution of 0.01 (``0.01``) or with every digit of a double
(``full``). The long file repeats its first 100,000 rows' values under
new times (writing five million rows of fresh values would take longer
than reading them; the reading is the same).

Speed: each reader's best of --runs, the readers interleaved, and its
ratio to ``np.loadtxt`` (which reads the numbers only: no times, no bad
cells, so it is a floor). ``np.genfromtxt`` and ``pandas.read_csv`` (with its
times parsed) are timed too where installed.

Memory: each reader reads the long file in a child process, which reports
its peak resident set size (the kernel's high-water mark, VmHWM: a child's
ru_maxrss starts from its parent's) after importing and after reading;
the growth is set against the size of the result's arrays (values and
times). The revision's reader reads the whole text at once, so it reads a
file of --old-rows instead.

This checkout's quav_tools is used (python/ goes first on sys.path), not an
installed one.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from typing import Callable, Dict, List, Optional, Tuple

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SOURCE = os.path.join(ROOT, "python")
sys.path.insert(0, SOURCE)

from quav_tools.files import history  # noqa: E402
from quav_tools.simulated.plant import Plant  # noqa: E402

START_MS = 1767225600000  # 2026-01-01 00:00:00 UTC
PERIOD_MS = 60000
BLOCK = 100000  # rows made and written at a time


def points(p: int) -> List[str]:
    return ["P%02d" % j for j in range(p)]


def time_texts(t_ms: np.ndarray) -> List[str]:
    return [s.replace("T", " ") for s in np.datetime_as_string(t_ms.astype("datetime64[ms]"), unit="s").tolist()]


def value_texts(kind: str, t_ms: np.ndarray, names: List[str]) -> List[str]:
    """Each row's values as a historian writes them, joined by commas."""
    values = Plant(seed=5, points=names, decimals=2).values(t_ms)
    if kind == "full":
        # continuous values with every digit, as some historians store them
        values = values + np.random.default_rng(7).uniform(-0.005, 0.005, values.shape)
        return [",".join(map(repr, row)) for row in values.tolist()]
    return [",".join(["%.2f" % v for v in row]) for row in values.tolist()]


def write(path: str, kind: str, rows: int, p: int, repeat: bool = False) -> None:
    names = points(p)
    first = None  # type: Optional[List[str]]
    with open(path, "w", newline="") as fh:
        fh.write(",".join(["Time"] + names) + "\n")
        for start in range(0, rows, BLOCK):
            n = min(BLOCK, rows - start)
            t = START_MS + PERIOD_MS * np.arange(start, start + n, dtype=np.int64)
            if repeat and first is not None:
                values = first[:n]
            else:
                values = value_texts(kind, t, names)
                first = values
            fh.write("\n".join([a + "," + b for a, b in zip(time_texts(t), values)]) + "\n")


def baseline_module(revision: str, directory: str) -> str:
    """The revision's history module as a file, loaded as a module of this
    checkout's files package so that its relative imports resolve."""
    text = subprocess.check_output(["git", "show", "%s:python/quav_tools/files/history.py" % revision], cwd=ROOT)
    path = os.path.join(directory, "history_baseline.py")
    with open(path, "wb") as fh:
        fh.write(text)
    return path


def load_baseline(path: str):  # type: ignore[no-untyped-def]
    import importlib.util
    found = importlib.util.spec_from_file_location("quav_tools.files.history_baseline", path)
    assert found is not None and found.loader is not None
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)  # type: ignore[attr-defined]
    return module


def readers(p: int, baseline: Optional[str]) -> Dict[str, Callable[[str], int]]:
    """name -> a function reading a file and returning its rows."""
    out = {}  # type: Dict[str, Callable[[str], int]]
    out["read_history"] = lambda path: len(history.read_history(path).data)
    if baseline is not None:
        old = load_baseline(baseline)
        out["read_history before"] = lambda path: len(old.read_history(path).data)
    cols = range(1, p + 1)
    out["np.loadtxt"] = lambda path: len(np.loadtxt(path, delimiter=",", skiprows=1, usecols=cols))
    out["np.genfromtxt"] = lambda path: len(np.genfromtxt(path, delimiter=",", skip_header=1, usecols=cols))
    try:
        import pandas  # type: ignore[import,unused-ignore]
    except ImportError:
        pass
    else:
        out["pandas.read_csv"] = lambda path: len(pandas.read_csv(path, parse_dates=["Time"]))
    return out


def speed(files: Dict[str, str], rows: int, p: int, runs: int, baseline: Optional[str]) -> None:
    every = readers(p, baseline)
    print("\nreading %d rows x %d points, best of %d (interleaved), ratio to np.loadtxt:" % (rows, p, runs))
    print("| reader | %s |" % " | ".join("%s: s, ratio" % kind for kind in files))
    print("|---|%s" % ("---|" * len(files)))
    best = {}  # type: Dict[Tuple[str, str], float]
    for kind, path in files.items():
        for _ in range(runs):
            for name, read in every.items():
                if name == "np.genfromtxt" and _ > 0:
                    continue  # a few seconds a read: once is enough to place it
                t0 = time.perf_counter()
                got = read(path)
                took = time.perf_counter() - t0
                assert got == rows, (name, got)
                best[name, kind] = min(took, best.get((name, kind), took))
    for name in every:
        cells = ["%.3f, %.2fx" % (best[name, kind], best[name, kind] / best["np.loadtxt", kind]) for kind in files]
        print("| %s | %s |" % (name, " | ".join(cells)))


CHILD = """
import json, resource, sys, time
def peak():
    # The high-water mark of this process's own memory: ru_maxrss would
    # start from the benchmark's, which the child inherits across exec.
    try:
        with open("/proc/self/status") as fh:
            return int(next(ln for ln in fh if ln.startswith("VmHWM:")).split()[1])
    except (OSError, StopIteration):
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
sys.path.insert(0, sys.argv[1])
import numpy as np
from quav_tools.files import history
which, path = sys.argv[2], sys.argv[3]
if which.endswith(".py"):
    import importlib.util
    found = importlib.util.spec_from_file_location("quav_tools.history_baseline", which)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
before = peak()
t0 = time.perf_counter()
if which == "np.loadtxt":
    data = np.loadtxt(path, delimiter=",", skiprows=1, usecols=range(1, int(sys.argv[4]) + 1))
    result = data.nbytes
elif which == "pandas.read_csv":
    import pandas
    frame = pandas.read_csv(path, parse_dates=["Time"])
    data = frame
    result = int(frame.memory_usage(index=False).sum())
else:
    h = (module if which.endswith(".py") else history).read_history(path)
    data = h.data
    result = h.data.nbytes + h.times.nbytes
took = time.perf_counter() - t0
print(json.dumps({"before": before, "peak": peak(), "seconds": took, "result": result, "rows": len(data)}))
"""


def child(which: str, path: str, p: int) -> Dict[str, float]:
    out = subprocess.check_output([sys.executable, "-c", CHILD, SOURCE, which, path, str(p)], universal_newlines=True)
    return json.loads(out.strip().splitlines()[-1])


def memory(cases: List[Tuple[str, str, str]], p: int) -> None:
    print("\npeak memory reading a long file in a child process (growth of its peak RSS over the imports):")
    print("| reader | rows | file MB | result MiB | growth MiB | growth / result | s |")
    print("|---|---|---|---|---|---|---|")
    for name, which, path in cases:
        r = child(which, path, p)
        grown = (r["peak"] - r["before"]) / 1024.0
        result = r["result"] / 2.0 ** 20
        print("| %s | %d | %.0f | %.0f | %.0f | %.2f | %.1f |"
              % (name, r["rows"], os.path.getsize(path) / 1e6, result, grown, grown / result, r["seconds"]))


def main(argv: List[str]) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rows", type=int, default=50000)
    ap.add_argument("--points", type=int, default=50)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--long-rows", type=int, default=5000000, help="rows of the long file (0: no memory table)")
    ap.add_argument("--revision", help="also the reader of this git revision")
    ap.add_argument("--old-rows", type=int, default=500000, help="rows of the file the revision's reader reads")
    ap.add_argument("--keep", help="write the files into this directory and keep them (reused when there)")
    args = ap.parse_args(argv)
    with tempfile.TemporaryDirectory() as tmp:
        where = args.keep or tmp
        os.makedirs(where, exist_ok=True)
        baseline = baseline_module(args.revision, tmp) if args.revision else None

        def made(name: str, kind: str, rows: int, repeat: bool = False) -> str:
            path = os.path.join(where, "%s_%d_%d.csv" % (name, rows, args.points))
            if not os.path.exists(path):
                t0 = time.perf_counter()
                write(path, kind, rows, args.points, repeat)
                sys.stderr.write("wrote %s in %.0f s\n" % (path, time.perf_counter() - t0))
            return path

        files = {kind: made(kind, kind, args.rows) for kind in ("0.01", "full")}
        speed(files, args.rows, args.points, args.runs, baseline)
        if args.long_rows:
            long = made("long", "0.01", args.long_rows, repeat=True)
            cases = [("read_history", "this", long), ("np.loadtxt", "np.loadtxt", long)]
            try:
                import pandas  # type: ignore[import,unused-ignore]  # noqa: F401
                cases.append(("pandas.read_csv", "pandas.read_csv", long))
            except ImportError:
                pass
            if baseline is not None:
                old = made("long", "0.01", args.old_rows, repeat=True)
                cases += [("read_history", "this", old), ("read_history before", baseline, old)]
            memory(cases, args.points)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
