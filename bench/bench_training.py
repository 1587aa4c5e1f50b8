"""Training as quav-train does it (train_document with its defaults) against
one fit of the same network, and against what a user might fit instead.

    python bench/bench_training.py [--plants unit,wide] [--rows 2000,50000] [--repeats 1]
    python bench/bench_training.py --rusage [--rows 1000,10000,50000,100000,500000]

The first form, per plant of the simulator and history length, in one run
and interleaved: the network's fit alone (``folds=0``: no refits for the
limits), the defaults with the refits one after another (``jobs=1``), the
defaults as they run (the refits on a pool beside the fit), scikit-learn's
MLPRegressor of the same shape (logistic layers, L-BFGS, the rows the
optimiser fits, one BLAS thread) and a PCA with as many components as the
bottleneck. It prints each one's seconds, its ratio to the fit alone and
its validation mean square (scaled to [-1, 1] by the training part's range,
every row of the validation part) with its ratio to the network's.

``--rusage``: for each length, the defaults in a fresh process (as
quav-train runs: one BLAS thread, the heap keeping freed memory), its wall,
user and system seconds (the refits' processes included) and the kernel's
share of the CPU time. ``--heap off`` leaves the heap as glibc sets it.

scikit-learn comes with ``pip install ".[bench]"``.
"""
import os

# One BLAS thread for every side, as quav-train's own runs have, before
# numpy loads BLAS.
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import argparse  # noqa: E402
import json  # noqa: E402
import resource  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
from typing import Any, Callable, Dict, List, Tuple  # noqa: E402

import numpy as np  # noqa: E402

from quav_tools.frame import heap  # noqa: E402
from quav_tools.monitoring.network import data_range, scale  # noqa: E402
from quav_tools.simulated.plant import Plant, sample_times  # noqa: E402
from quav_tools.files.times import parse_time  # noqa: E402
from quav_tools.commands.train import FIT_ROWS, TrainingOptions, split, train_document  # noqa: E402

START = "2026-01-01 00:00:00"
PERIOD_MS = 60000


def history(kind: str, rows: int, seed: int = 1) -> Tuple[np.ndarray, np.ndarray, List[str]]:
    t0 = parse_time(START)
    t = sample_times(t0, t0 + (rows - 1) * PERIOD_MS, PERIOD_MS)
    plant = Plant(seed, kind=kind)
    return plant.values(t), t, list(plant.points)


def _train(data: np.ndarray, t: np.ndarray, points: List[str], **options: Any) -> Dict[str, Any]:
    return train_document(data, t, points, TrainingOptions(**options))[0]


def _timed(fn: Callable[[], Any]) -> Tuple[float, Any]:
    began = time.perf_counter()
    out = fn()
    return time.perf_counter() - began, out


def _validation_ms(predict: Callable[[np.ndarray], np.ndarray], xv: np.ndarray) -> float:
    return float(np.mean((predict(xv) - xv) ** 2))


def compare(kind: str, rows: int, repeats: int) -> List[Dict[str, Any]]:
    from sklearn.decomposition import PCA
    from sklearn.neural_network import MLPRegressor

    data, t, points = history(kind, rows)
    cut = split(rows, 0.25)
    mx, mn = data_range(data[:cut])
    x, xv = scale(data[:cut], mx, mn), scale(data[cut:], mx, mn)
    stride = max(1, -(-len(x) // FIT_ROWS))
    seconds: Dict[str, List[float]] = {}
    residual: Dict[str, float] = {}
    layers: List[int] = []

    def ours(name: str, **options: Any) -> None:
        took, doc = _timed(lambda: _train(data, t, points, **options))
        seconds.setdefault(name, []).append(took)
        residual[name] = doc["Training"]["validation_mean_square_scaled"]
        layers[:] = doc["Training"]["layers"]

    def mlp() -> None:
        m1, k, m2 = layers[1:4]
        net = MLPRegressor(hidden_layer_sizes=(m1, k, m2), activation="logistic", solver="lbfgs", max_iter=2000,
                           random_state=0)
        took, _ = _timed(lambda: net.fit(x[::stride], x[::stride]))
        seconds.setdefault("scikit-learn MLP", []).append(took)
        residual["scikit-learn MLP"] = _validation_ms(net.predict, xv)

    def pca() -> None:
        model = PCA(n_components=layers[2])
        took, _ = _timed(lambda: model.fit(x))
        seconds.setdefault("PCA", []).append(took)
        residual["PCA"] = _validation_ms(lambda v: model.inverse_transform(model.transform(v)), xv)

    for _ in range(repeats):
        ours("fit alone (folds 0)", folds=0)
        ours("defaults, refits in turn", jobs=1)
        ours("defaults", jobs=None)
        mlp()
        pca()
    base = float(np.median(seconds["fit alone (folds 0)"]))
    out = []
    for name, values in seconds.items():
        s = float(np.median(values))
        out.append({"plant": kind, "rows": rows, "layers": "-".join(str(v) for v in layers), "what": name,
                    "seconds": s, "ratio": s / base, "validation_ms": residual[name],
                    "residual_ratio": residual[name] / residual["defaults"]})
    return out


def child(kind: str, rows: int, keep_heap: bool) -> None:
    """One run of the defaults; prints its wall, user and system seconds."""
    if keep_heap:
        heap.keep_freed_memory()
    data, t, points = history(kind, rows)
    before = (time.perf_counter(), resource.getrusage(resource.RUSAGE_SELF),
              resource.getrusage(resource.RUSAGE_CHILDREN))
    _train(data, t, points)
    after = (time.perf_counter(), resource.getrusage(resource.RUSAGE_SELF),
             resource.getrusage(resource.RUSAGE_CHILDREN))
    user = sum(b.ru_utime - a.ru_utime for a, b in zip(before[1:], after[1:]))
    system = sum(b.ru_stime - a.ru_stime for a, b in zip(before[1:], after[1:]))
    print(json.dumps({"wall": after[0] - before[0], "user": user, "sys": system}))


def rusage(kind: str, rows: List[int], keep_heap: bool) -> None:
    print("%s plant, the defaults in a fresh process each (heap %s): wall, user and system seconds of the training"
          % (kind, "kept" if keep_heap else "as glibc sets it"))
    print("%8s %8s %8s %8s %12s" % ("rows", "wall", "user", "sys", "kernel share"))
    for n in rows:
        run = subprocess.run([sys.executable, __file__, "--child", kind, str(n), "on" if keep_heap else "off"],
                             stdout=subprocess.PIPE, universal_newlines=True, check=True)
        r = json.loads(run.stdout.strip().splitlines()[-1])
        print("%8d %8.2f %8.2f %8.2f %11.1f%%" % (n, r["wall"], r["user"], r["sys"],
                                                  100 * r["sys"] / max(1e-9, r["user"] + r["sys"])))
        sys.stdout.flush()


def main(argv: List[str]) -> int:
    if argv[:1] == ["--child"]:
        child(argv[1], int(argv[2]), argv[3] == "on")
        return 0
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--plants", default="unit,wide")
    ap.add_argument("--rows", default=None, help="history lengths (default 2000,50000; with --rusage "
                                                 "1000,10000,50000,100000,500000)")
    ap.add_argument("--repeats", type=int, default=1)
    ap.add_argument("--rusage", action="store_true")
    ap.add_argument("--heap", choices=("on", "off"), default="on")
    args = ap.parse_args(argv)
    plants = args.plants.split(",")
    if args.rusage:
        rows = [int(v) for v in (args.rows or "1000,10000,50000,100000,500000").split(",")]
        for kind in plants:
            rusage(kind, rows, args.heap == "on")
        return 0
    print("each figure the median of %d; ratio: seconds over the fit alone's; validation mean square (scaled) "
          "and its ratio to the defaults'" % args.repeats)
    print("%-5s %7s %-14s %-26s %8s %7s %12s %8s"
          % ("plant", "rows", "network", "", "seconds", "ratio", "valid MS", "ratio"))
    for kind in plants:
        for n in [int(v) for v in (args.rows or "2000,50000").split(",")]:
            for r in compare(kind, n, args.repeats):
                print("%-5s %7d %-14s %-26s %8.2f %6.2fx %12.5g %7.3fx"
                      % (r["plant"], r["rows"], r["layers"], r["what"], r["seconds"], r["ratio"],
                         r["validation_ms"], r["residual_ratio"]))
                sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
