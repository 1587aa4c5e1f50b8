"""How the trained limits hold on a separate run of the plant, as the training
tools make them (network size, out-of-sample limits, the stated interval).

Each model is trained on one run of the simulated plant and judged on
another (a new seed, a different operating point and slow disturbances of
its own, drawn here per run): every sample in alarm when its SPE or its T2 is
above the document's 99% limit. Prints, per plant, history length and seed,
the rate on the separate run, whether the stated interval holds it, the
network and how long the training took; then the rate pooled per length.

    python bench/limits_separate_runs.py [--seeds 1,2,3,4,5] [--lengths 500,2000,10000] [--plants narrow,wide]
"""
import argparse
import math
import sys
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np

from quav_tools.monitoring import alarms, statistics
from quav_tools.monitoring.network import reconstruct
from quav_tools.files.times import DAY_MS, HOUR_MS
from quav_tools.simulated.plant import Plant, sample_times
from quav_tools.files.times import parse_time
from quav_tools.commands.train import TrainingOptions, train_document

START = "2026-01-01 00:00:00"
WIDE = tuple("%s%d" % (kind, 100 + j) for j, kind in enumerate(("FI", "TI", "TI", "PI", "TI", "TI") * 8))


class Run(Plant):
    """The plant on one run: its operating point shifted and slow
    disturbances on both drivers, all drawn from the seed."""

    def __init__(self, seed, points, memory_ms):
        # the same plant (its daily and weekly cycles), a run of its own
        super().__init__(seed=7, points=points, noise_memory_ms=memory_ms)
        self.seed = seed
        rng = np.random.default_rng(10000 + seed)
        self._offset = np.array([rng.uniform(-0.03, 0.03), rng.uniform(-0.08, 0.08)])
        self._knots = rng.normal(0.0, 1.0, size=(8000, 2)) * np.array([0.06, 0.25])

    def factors(self, t_ms):
        f = super().factors(t_ms)
        # a slow wander, interpolated between knots six hours apart
        u = (np.asarray(t_ms, dtype=float) - parse_time(START)) / (DAY_MS / 4.0)
        i = np.clip(np.floor(u).astype(int), 0, len(self._knots) - 2)
        w = (u - i)[:, None]
        return f + self._offset + (1 - w) * self._knots[i] + w * self._knots[i + 1]


def one(job):
    plant_name, n, seed, kwargs = job
    points = WIDE if plant_name == "wide" else Plant().points
    period = 30 * 60000
    t0 = parse_time(START)
    run = Run(seed, points, 3 * HOUR_MS)
    t = sample_times(t0, t0 + (n - 1) * period, period)
    began = time.perf_counter()
    doc, report = train_document(run.values(t), t, points, TrainingOptions(maxiter=1000, seed=0, **kwargs))
    took = time.perf_counter() - began
    other = Run(seed + 500, points, 3 * HOUR_MS)
    a = t0 + 30 * DAY_MS
    tt = sample_times(a, a + 1999 * period, period)
    d = other.values(tt)
    record = doc["Model_info"]
    s = alarms.spe(alarms.scaled_residuals(d - reconstruct(record, d), record))
    t2 = statistics.t2(doc, d)
    cal = doc["Calibration"]
    by_spe, by_t2 = s > alarms.limit_of(doc, 99), t2 > cal["t2_99"]
    both = by_spe | by_t2
    stated = cal.get("false_alarms_99") or cal["spe_false_alarms_99"]
    return {"plant": plant_name, "n": n, "seed": seed, "spe": float(np.mean(by_spe)), "t2": float(np.mean(by_t2)),
            "both": float(np.mean(both)), "low": stated["low"], "high": stated["high"], "rate": stated["rate"],
            "layers": "-".join(str(v) for v in doc["Training"]["layers"]), "took": took,
            "ratio": report.ratio}


def main(argv=None, **kwargs):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seeds", default="1,2,3,4,5")
    ap.add_argument("--lengths", default="500,2000,10000")
    ap.add_argument("--plants", default="narrow,wide")
    ap.add_argument("--jobs", type=int, default=5)
    args = ap.parse_args(argv)
    jobs = [(p, int(n), int(s), kwargs) for p in args.plants.split(",") for n in args.lengths.split(",")
            for s in args.seeds.split(",")]
    print("%-6s %6s %4s | %6s %6s %6s | %-17s %s | %-16s %6s %6s" % (
        "plant", "rows", "seed", "SPE%", "T2%", "both%", "stated (interval)", "holds", "network", "val/tr", "s"))
    rows = []
    with ProcessPoolExecutor(args.jobs) as pool:
        for r in pool.map(one, jobs):
            rows.append(r)
            print("%-6s %6d %4d | %6.2f %6.2f %6.2f | %5.2f (%.2f-%.2f) %5s | %-16s %6.2f %6.1f" % (
                r["plant"], r["n"], r["seed"], 100 * r["spe"], 100 * r["t2"], 100 * r["both"], 100 * r["rate"],
                100 * r["low"], 100 * r["high"], "yes" if r["low"] <= r["both"] <= r["high"] else "NO", r["layers"],
                r["ratio"], r["took"]), flush=True)
    print("pooled per plant and length: rate of both (range over seeds), stated interval holding it, mean time")
    for p in args.plants.split(","):
        for n in args.lengths.split(","):
            sel = [r for r in rows if r["plant"] == p and r["n"] == int(n)]
            held = sum(r["low"] <= r["both"] <= r["high"] for r in sel)
            print("%-6s %6s  %5.2f%% (%.2f-%.2f)  held %d of %d  %.1f s" % (
                p, n, 100 * np.mean([r["both"] for r in sel]), 100 * min(r["both"] for r in sel),
                100 * max(r["both"] for r in sel), held, len(sel), np.mean([r["took"] for r in sel])))
    inside = sum(0.005 <= r["both"] <= 0.025 for r in rows)
    print("runs between 0.5%% and 2.5%%: %d of %d; intervals holding: %d of %d" % (
        inside, len(rows), sum(r["low"] <= r["both"] <= r["high"] for r in rows), len(rows)))
    return 0 if not math.isnan(inside) else 1


if __name__ == "__main__":
    sys.exit(main())
