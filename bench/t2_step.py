"""A step that a wide-bottleneck network reproduces: missed by the SPE,
caught by the T2 on its bottleneck.

Trains, as ``quav-train`` does, a narrow network (the default bottleneck) and
a wide one (a bottleneck of P - 1) on normal operation of the simulated
plant, then plants a step on one point and prints, for each network, the
share of the samples after the step in alarm by the SPE, by the T2, and by
either, at the 99% limits, beside the same shares on the normal stretch
before the step.

    python bench/t2_step.py [--point TI103] [--sizes 3,6,10] [--seed 4]
"""
import argparse
import sys

import numpy as np

from quav_tools.monitoring import monitor
from quav_tools.files.times import HOUR_MS
from quav_tools.simulated.plant import Fault, Plant, sample_times
from quav_tools.files.times import format_time, parse_time
from quav_tools.commands.train import TrainingOptions, train_document
from quav_tools.monitoring.network import reconstruct

START = "2026-01-01 00:00:00"


def rates(doc, data):
    record = doc["Model_info"]
    result = {"errorData": (data - reconstruct(record, data)).T.tolist(), "sampleData": data.T.tolist()}
    # each statistic against its own 99% limit: by default the T2 is
    # calibrated and shown but does not alarm, so the assessment leaves it out
    above = []
    for st in (s for s in monitor.STATISTICS if s.name in ("SPE", "T2")):
        limit = st.own_limit(doc, 99)
        values = st.values(doc, result)
        above.append(values > limit[0] if limit is not None and values is not None else np.zeros(len(data), bool))
    return [100 * float(np.mean(a)) for a in above] + [100 * float(np.mean(above[0] | above[1]))]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--point", default="TI103")
    ap.add_argument("--sizes", default="3,6,10", help="the steps, in the point's units")
    ap.add_argument("--seed", type=int, default=4)
    ap.add_argument("--rows", type=int, default=2000, help="training history, 10-minute samples")
    ap.add_argument("--max-iter", type=int, default=2000)
    args = ap.parse_args(argv)
    period = 600000
    t0 = parse_time(START)
    plant = Plant(seed=args.seed, noise_memory_ms=HOUR_MS)
    t = sample_times(t0, t0 + (args.rows - 1) * period, period)
    data = plant.values(t)
    p = data.shape[1]
    step_at = int(t[-1]) + 3 * 24 * HOUR_MS
    before = sample_times(int(t[-1]) + period, step_at - period, period)
    after = sample_times(step_at, step_at + 3 * 24 * HOUR_MS, period)
    print("simulated plant (seed %d), %d samples of normal operation, 10-minute samples; %s steps at %s"
          % (args.seed, args.rows, args.point, format_time(step_at)))
    print("share of samples in alarm at the 99%% limits, %%: normal = the %d samples before the step, "
          "step = the %d after it" % (len(before), len(after)))
    print("%-16s %-11s %6s | %7s %7s %7s | %7s %7s %7s" % ("network", "layers", "step", "SPE", "T2", "either",
                                                           "SPE", "T2", "either"))
    print("%-16s %-11s %6s | %23s | %23s" % ("", "", "", "normal", "after the step"))
    for label, layers in (("default", None), ("wide bottleneck", (p + 2, p - 1, p + 2))):
        doc, _ = train_document(data, t, plant.points, TrainingOptions(layers, maxiter=args.max_iter))
        for size in [float(v) for v in args.sizes.split(",")]:
            faulty = Plant(seed=args.seed, noise_memory_ms=HOUR_MS,
                           faults=[Fault("step", args.point, step_at, size)])
            normal, step = rates(doc, faulty.values(before)), rates(doc, faulty.values(after))
            print("%-16s %-11s %+6g | %7.2f %7.2f %7.2f | %7.2f %7.2f %7.2f"
                  % ((label, "-".join(str(v) for v in doc["Training"]["layers"]), size) + tuple(normal + step)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
