"""How often the 99% SPE limit alarms on normal operation the model never saw.

For each plant seed and history length, trains a model as ``quav-train``
does on one stretch of normal operation of the simulated plant (with
autocorrelated measurement noise), then counts the samples above the 99%
limit on several later normal stretches: with the validation part's plain
percentile (``spe_99``, what models carried so far) and with the
out-of-sample limit (``spe_limit_99``, what the evaluation now uses). Prints
one row per seed and length: the rate on each later stretch, old and new,
the pooled rate and the rate the calibration expected.

    python bench/false_alarms.py [--seeds 1,2,3] [--lengths 500,2000,10000]
"""
import argparse
import sys
import time

import numpy as np

from quav_tools import alarms
from quav_tools.plant import HOUR_MS, Plant, parse_time, sample_times
from quav_tools.train import train_document
from quav_tools.network import reconstruct

START = "2026-01-01 00:00:00"


def later_spe(doc, plant, first_ms, period_ms, stretches, length, gap):
    """SPE of each later stretch: ``stretches`` of ``length`` samples,
    ``gap`` samples apart, from ``first_ms`` on."""
    record = doc["Model_info"]
    out = []
    for i in range(stretches):
        a = first_ms + i * (length + gap) * period_ms
        t = sample_times(a, a + (length - 1) * period_ms, period_ms)
        d = plant.values(t)
        out.append(alarms.spe(alarms.scaled_residuals(d - reconstruct(record, d), record)))
    return out


def run(seed, n, args):
    plant = Plant(seed=seed, noise_memory_ms=int(args.memory_hours * HOUR_MS))
    period = args.period_minutes * 60000
    t0 = parse_time(START)
    t = sample_times(t0, t0 + (n - 1) * period, period)
    data = plant.values(t)
    doc, _ = train_document(data, t, plant.points, maxiter=args.max_iter, seed=0)
    cal = doc["Calibration"]
    spes = later_spe(doc, plant, int(t[-1]) + period, period, args.stretches, args.stretch, args.gap)
    old = [float(np.mean(s > cal["spe_99"])) for s in spes]
    new = [float(np.mean(s > alarms.limit_of(doc, 99))) for s in spes]
    return old, new, cal


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seeds", default="1,2,3")
    ap.add_argument("--lengths", default="500,2000,10000")
    ap.add_argument("--period-minutes", type=int, default=30)
    ap.add_argument("--memory-hours", type=float, default=3.0, help="correlation time of the noise")
    ap.add_argument("--stretches", type=int, default=4, help="later normal stretches per model")
    ap.add_argument("--stretch", type=int, default=2000, help="samples per later stretch")
    ap.add_argument("--gap", type=int, default=500, help="samples between later stretches")
    ap.add_argument("--max-iter", type=int, default=1000)
    args = ap.parse_args(argv)
    seeds = [int(v) for v in args.seeds.split(",")]
    lengths = [int(v) for v in args.lengths.split(",")]
    print("simulated plant, %d-minute samples, noise correlated over %g h; %d later stretches of %d samples "
          "(%d apart) per model; false alarms at the 99%% limit, %%" % (
              args.period_minutes, args.memory_hours, args.stretches, args.stretch, args.gap))
    print("%4s %6s | %-27s %6s | %-27s %6s | %8s %s" % ("seed", "rows", "old limit: per stretch", "pooled",
                                                        "new limit: per stretch", "pooled", "expected",
                                                        "new limit from"))
    pooled_old, pooled_new = [], []
    for n in lengths:
        for seed in seeds:
            began = time.perf_counter()
            old, new, cal = run(seed, n, args)
            pooled_old += old
            pooled_new += new
            rate = cal["spe_false_alarms_99"]
            print("%4d %6d | %-27s %6.2f | %-27s %6.2f | %4.2f (%.2f-%.2f) %s, %.0f s" % (
                seed, n, " ".join("%5.2f" % (100 * v) for v in old), 100 * np.mean(old),
                " ".join("%5.2f" % (100 * v) for v in new), 100 * np.mean(new),
                100 * rate["rate"], 100 * rate["low"], 100 * rate["high"], cal["spe_limit_99_from"],
                time.perf_counter() - began), flush=True)
    print("all stretches: old limit %.2f%% (%.2f to %.2f), new limit %.2f%% (%.2f to %.2f)" % (
        100 * np.mean(pooled_old), 100 * min(pooled_old), 100 * max(pooled_old),
        100 * np.mean(pooled_new), 100 * min(pooled_new), 100 * max(pooled_new)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
