"""How much of a fault the alarms catch, with every statistic and without each.

Trains a model as ``quav-train`` does on one normal run of the wide plant,
then judges separate runs (new seeds) with one fault each from a fifth of
the run on: a disturbance a control loop compensates (only the manipulated
point keeps the shift), a variability change with no mean shift, a slow
drift, a step and an upset the network reproduces (the unit's points move
together, only further). Detection is the share of samples from the fault's
start on in alarm, after the document's delays; "normal" is the share of a
separate normal run's samples in alarm. Each column is one set of statistics
alarming together, the limits made together for that set from the same
training (never from fault data): the default set, all five, and all five
without each of per-point, EWMA mean and EWMA spread.

    python bench/detection.py [--quick] [--seeds 1,2] [--rows 2000]
"""
import os

for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import argparse  # noqa: E402
import sys  # noqa: E402
from typing import Any, Dict, List, Optional, Sequence, Tuple  # noqa: E402

import numpy as np  # noqa: E402

from quav_tools.monitoring import joint, monitor  # noqa: E402
from quav_tools.monitoring.network import reconstruct  # noqa: E402
from quav_tools.simulated.plant import Fault, Plant, sample_times  # noqa: E402
from quav_tools.files.times import parse_time  # noqa: E402
from quav_tools.commands.train import TrainingOptions, train_document  # noqa: E402

PERIOD = 15 * 60000
DAY_MS = 86400000
ALL: Tuple[str, ...] = ("SPE", "T2", "per-point", "EWMA mean", "EWMA spread")
# (name, the statistics that alarm: None for the document's default)
SETS: List[Tuple[str, Optional[Tuple[str, ...]]]] = [("default", None), ("all", ALL)]
SETS += [("all but " + n, tuple(s for s in ALL if s != n)) for n in ("per-point", "EWMA mean", "EWMA spread")]


def faults(plant: Plant, t: np.ndarray, start: int) -> List[Any]:
    """(name, fault) of each fault judged, sized by the points' normal spread."""
    sd = dict(zip(plant.points, plant.values(t).std(axis=0)))
    return [("compensated XV212 1.8 sd", Fault("compensated", "XV212", start, 1.8 * sd["XV212"])),
            ("variability of TI203's unit x2", Fault("variability", "TI203", start, 2.0)),
            ("variability of TI203's unit x4", Fault("variability", "TI203", start, 4.0)),
            ("drift TI214 +1 sd per 2 days", Fault("drift", "TI214", start, sd["TI214"] / 48.0)),
            ("step PI215 +1.5 sd", Fault("step", "PI215", start, 1.5 * sd["PI215"])),
            ("step PI215 +4 sd", Fault("step", "PI215", start, 4.0 * sd["PI215"])),
            ("upset of TI221's unit +2 sd (reproduced)", Fault("upset", "TI221", start, 2.0))]


def alarm_of(doc: Dict[str, Any], data: np.ndarray) -> np.ndarray:
    result = {"errorData": (data - reconstruct(doc["Model_info"], data)).T.tolist(), "sampleData": data.T.tolist()}
    return np.asarray(monitor.assess(doc, result).alarm, dtype=bool)


def main(argv: Optional[Sequence[str]] = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="one seed, 500 iterations")
    ap.add_argument("--seeds", default=None, help="training seeds (default 1,2; --quick 1)")
    ap.add_argument("--rows", type=int, default=2000, help="history length in samples (default 2000)")
    ap.add_argument("--run-samples", type=int, default=1000, help="samples per judged run (default 1000)")
    args = ap.parse_args(argv)
    seeds = [int(v) for v in (args.seeds or ("1" if args.quick else "1,2")).split(",")]
    t0 = parse_time("2026-01-01 00:00:00")
    t = sample_times(t0, t0 + (args.rows - 1) * PERIOD, PERIOD)
    table: Dict[str, Dict[str, List[float]]] = {}
    for seed in seeds:
        captured: Dict[str, Any] = {}
        calibrate = joint.calibrate

        def spy(record, base, f, per_day=joint.PERIODS_PER_DAY):
            captured.update(record=record, base=dict(base), f=f, per_day=per_day)
            return calibrate(record, base, f, per_day)
        joint.calibrate = spy
        try:
            plant = Plant(seed=seed, kind="wide")
            doc, _ = train_document(plant.values(t), t, plant.points,
                                    TrainingOptions(maxiter=500 if args.quick else 2000, seed=0))
        finally:
            joint.calibrate = calibrate
        a = int(t[-1]) + DAY_MS
        tj = sample_times(a, a + (args.run_samples - 1) * PERIOD, PERIOD)
        start = int(tj[args.run_samples // 5])
        judged = Plant(seed=1000 + seed, kind="wide")
        runs = [("normal", judged.values(tj))] + [
            (name, Plant(seed=1000 + seed, kind="wide", faults=[f]).values(tj))
            for name, f in faults(judged, tj, start)]
        after = tj >= start
        default = joint.ALARMING
        for label, names in SETS:
            joint.ALARMING = default if names is None else tuple((n, 0) for n in names)
            try:
                cal = joint.calibrate(captured["record"], captured["base"], captured["f"], captured["per_day"])
            finally:
                joint.ALARMING = default
            d = dict(doc, Calibration=cal)
            for run, data in runs:
                alarm = alarm_of(d, data)
                share = float(np.mean(alarm)) if run == "normal" else float(np.mean(alarm[after]))
                table.setdefault(run, {}).setdefault(label, []).append(share)
        print("seed %d trained (%s)" % (seed, "-".join(str(v) for v in doc["Training"]["layers"])),
              file=sys.stderr, flush=True)
    labels = [label for label, _ in SETS]
    print("wide plant, %d-row histories, seeds %s; share of samples in alarm after the fault's start (normal: of "
          "the whole separate normal run), mean over seeds" % (args.rows, ",".join(map(str, seeds))))
    head = "| %-40s | %s |" % ("run", " | ".join("%-20s" % v for v in labels))
    print(head)
    print("|" + "|".join("---" for _ in range(len(labels) + 1)) + "|")
    for run, by in table.items():
        print("| %-40s | %s |" % (run, " | ".join("%-20.3f" % np.mean(by[v]) for v in labels)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
