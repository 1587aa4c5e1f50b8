"""How often a model's alarms fire on the plant's next runs, normal ones it never saw.

For each plant (the 6-point unit, the 52-point wide one), each history length
and each training seed, trains a model as ``quav-train`` does (its defaults)
on one run of the simulated plant, then judges it on separate normal runs:
other seeds, each a new run with its own operating point and slow
disturbances, never a later stretch of the run it was trained on. For each
statistic, at the document's 99% limit, prints the share of samples in alarm
on each judged run, the false alarm periods (runs of consecutive alarm
samples) per day, and whether the interval the training report states for
that rate covers what the run gave. "any" alarms when any statistic does, as
the tools alarm. The last table pools the runs per plant and length.

    python bench/false_alarms.py [--quick] [--seeds 1,2,3,4,5] [--lengths 500,2000,10000]
                                 [--plants unit,wide] [--runs 3] [--run-samples 1000]

The statistics judged are the document's own, through monitor.assess, as
quav-eval counts them; "any" is what the tools alarm on, after the document's
on- and off-delays. The whole run took about 45 minutes on a loaded machine, most of it
the wide plant's 10,000-sample models (about 9 minutes each; run them side by
side with --plants wide --lengths 10000 --seeds N); --quick a few minutes.
"""
import os

# One BLAS thread, as quav-train's own runs have, set before numpy loads.
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import argparse  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple  # noqa: E402

import numpy as np  # noqa: E402

from quav_tools.monitoring import alarms, monitor  # noqa: E402
from quav_tools.monitoring.network import reconstruct  # noqa: E402
from quav_tools.simulated.plant import PLANT_KINDS, Plant, sample_times  # noqa: E402
from quav_tools.files.times import parse_time  # noqa: E402
from quav_tools.commands.train import TrainingOptions, train_document  # noqa: E402

START = "2026-01-01 00:00:00"
LEVEL = 99
DAY_MS = 24 * 3_600_000
# A judged run's seed: apart from every training seed (those are small).
JUDGED_SEED = 1000
# The share of a separate run's samples that a model's alarms should keep to.
RATE_BAND = (0.005, 0.025)


def _stated(document: Mapping[str, Any], name: str, level: int) -> Optional[Mapping[str, float]]:
    """The interval the training report states for a statistic's rate (the
    SPE's and the T2's own; "any" is the joint rate of every statistic)."""
    cal = document.get("Calibration", {})
    if name == "any":
        value = (cal.get("joint_%d" % level) or {}).get("rate")
    else:
        member = {"SPE": "spe_false_alarms_%d", "T2": "t2_false_alarms_%d"}.get(name)
        value = cal.get(member % level) if member else None
    return value if isinstance(value, Mapping) and "low" in value else None


def periods_of(alarm: np.ndarray) -> int:
    """Alarm periods: runs of consecutive alarm samples."""
    return len(alarms.runs(alarm))


def judge(doc: Mapping[str, Any], data: np.ndarray, level: int) -> Tuple[Dict[str, np.ndarray], Dict[str, float]]:
    """Each of the document's statistics' samples above its limit, and
    "any": what the tools alarm on (every statistic together, after the
    document's on- and off-delays), all through monitor.assess as quav-eval
    counts them; and each alarming statistic's level on the run against the
    history's (the assessment's levels: the log of the ratio of their means)."""
    record = doc["Model_info"]
    result = {"errorData": (data - reconstruct(record, data)).T.tolist(), "sampleData": data.T.tolist()}
    a = monitor.assess(doc, result, level=level)
    out: Dict[str, np.ndarray] = dict(a.by)
    out["any"] = np.asarray(a.alarm, dtype=bool)
    return out, {name: lv for name, (lv, _) in a.levels.items()}


def best_in_hindsight(doc: Mapping[str, Any], runs: Sequence[np.ndarray], level: int) -> int:
    """How many of the runs any one scaling of the document's joint limits
    could have put inside RATE_BAND, chosen knowing the runs (the SPE's limit
    times c, the per-point's and the EWMA mean's times the square root of c,
    as those are not squares): what no rule made from the history alone can
    pass."""
    cal = doc["Calibration"]
    joint = cal.get("joint_%d" % level)
    if not isinstance(joint, Mapping):
        return 0
    best = 0
    for c in np.exp(np.linspace(-1.5, 3.0, 46)):
        limits = {n: v * (np.sqrt(c) if n in ("per-point", "EWMA mean") else c) for n, v in joint["limits"].items()}
        d = dict(doc, Calibration=dict(cal, **{"joint_%d" % level: dict(joint, limits=limits)}))
        rates = [float(np.mean(judge(d, data, level)[0]["any"])) for data in runs]
        best = max(best, sum(RATE_BAND[0] <= r <= RATE_BAND[1] for r in rates))
    return best


def run_model(kind: str, seed: int, n: int, args: argparse.Namespace) -> Dict[str, Any]:
    period = args.period_minutes * 60000
    t0 = parse_time(START)
    t = sample_times(t0, t0 + (n - 1) * period, period)
    plant = Plant(seed=seed, kind=kind)
    began = time.perf_counter()
    doc, _ = train_document(plant.values(t), t, plant.points,
                            TrainingOptions(maxiter=args.max_iter, seed=0, folds=args.folds))
    trained = time.perf_counter() - began
    per_stat: Dict[str, Dict[str, List[float]]] = {}
    days = args.run_samples * period / DAY_MS
    runs = []
    for r in range(args.runs):
        # The next runs of the plant: new seeds, from the day after training.
        judged = Plant(seed=JUDGED_SEED * (r + 1) + seed, kind=kind)
        a = int(t[-1]) + DAY_MS
        tj = sample_times(a, a + (args.run_samples - 1) * period, period)
        runs.append(judged.values(tj))
        by, levels = judge(doc, runs[-1], LEVEL)
        for name, alarm in by.items():
            rec = per_stat.setdefault(name, {"rate": [], "per_day": [], "level": []})
            rec["rate"].append(float(np.mean(alarm)))
            rec["per_day"].append(periods_of(alarm) / days)
            if name in levels:
                rec["level"].append(levels[name])
    stated = {name: _stated(doc, name, LEVEL) for name in per_stat}
    return {"stats": per_stat, "stated": stated, "trained": trained, "layers": doc["Training"]["layers"],
            "best": best_in_hindsight(doc, runs, LEVEL)}


def covered(rate: float, interval: Optional[Mapping[str, float]]) -> Optional[bool]:
    if interval is None:
        return None
    return interval["low"] <= rate <= interval["high"]


def main(argv: Optional[Sequence[str]] = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true",
                    help="lengths 500 and 2000, two judged runs of 500 samples, at most 500 iterations")
    ap.add_argument("--seeds", default="1,2,3,4,5", help="training seeds (default 1,2,3,4,5)")
    ap.add_argument("--lengths", default=None, help="history lengths in samples (default 500,2000,10000)")
    ap.add_argument("--plants", default=",".join(PLANT_KINDS), help="unit, wide or both (default)")
    ap.add_argument("--period-minutes", type=int, default=15)
    ap.add_argument("--runs", type=int, default=None, help="separate normal runs judged per model (default 3)")
    ap.add_argument("--run-samples", type=int, default=None, help="samples per judged run (default 1000)")
    ap.add_argument("--max-iter", type=int, default=None, help="as quav-train's (default 2000)")
    ap.add_argument("--folds", type=int, default=None, help="as quav-train's (default its own)")
    args = ap.parse_args(argv)
    quick = args.quick
    args.lengths = args.lengths or ("500,2000" if quick else "500,2000,10000")
    args.runs = args.runs or (2 if quick else 3)
    args.run_samples = args.run_samples or (500 if quick else 1000)
    args.max_iter = args.max_iter or (500 if quick else 2000)
    if args.folds is None:
        from quav_tools.monitoring.calibration import FOLDS
        args.folds = FOLDS
    seeds = [int(v) for v in args.seeds.split(",")]
    lengths = [int(v) for v in args.lengths.split(",")]
    kinds = [v.strip() for v in args.plants.split(",")]
    bad = [k for k in kinds if k not in PLANT_KINDS]
    if bad:
        ap.error("--plants takes %s, not %s" % (" or ".join(PLANT_KINDS), ", ".join(bad)))
    began = time.perf_counter()
    print("%d-minute samples; each model judged on %d separate normal runs (new seeds) of %d samples (%.1f days); "
          "statistics at the document's %d%% limits; rate: %% of the run's samples in alarm; per day: alarm "
          "periods per day; stated: the training report's interval for the rate, 'in' when it covers the run's; "
          "level: the log of the statistic's mean on the run over the history's (0.69: twice it)"
          % (args.period_minutes, args.runs, args.run_samples, args.run_samples * args.period_minutes / 1440.0,
             LEVEL))
    head = "%-5s %6s %4s %-9s | %-23s %6s | %-20s %6s | %-13s %-11s | %s" % (
        "plant", "rows", "seed", "stat", "rate per run, %", "mean", "periods/day per run", "mean",
        "stated, %", "covers", "level per run")
    print(head)
    print("-" * len(head))
    pooled: Dict[Any, Dict[str, List[Any]]] = {}
    for kind in kinds:
        for n in lengths:
            for seed in seeds:
                m = run_model(kind, seed, n, args)
                for name, rec in m["stats"].items():
                    interval = m["stated"].get(name)
                    cover = [covered(r, interval) for r in rec["rate"]]
                    p = pooled.setdefault((kind, n, name),
                                          {"rate": [], "per_day": [], "cover": [], "level": [], "best": []})
                    p["rate"] += rec["rate"]
                    p["per_day"] += rec["per_day"]
                    p["cover"] += [c for c in cover if c is not None]
                    p["level"] += rec["level"]
                    if name == "any":
                        p["best"].append(m["best"])
                    print("%-5s %6d %4d %-9s | %-23s %6.2f | %-20s %6.1f | %-13s %-11s | %s" % (
                        kind, n, seed, name, " ".join("%5.2f" % (100 * v) for v in rec["rate"]),
                        100 * np.mean(rec["rate"]), " ".join("%4.1f" % v for v in rec["per_day"]),
                        np.mean(rec["per_day"]),
                        "%.2f-%.2f" % (100 * interval["low"], 100 * interval["high"]) if interval else "-",
                        " ".join("in" if c else "out" for c in cover) if interval else "-",
                        " ".join("%+.2f" % v for v in rec["level"]) if rec["level"] else
                        ("band at best %d of %d" % (m["best"], len(rec["rate"])) if name == "any" else "-")),
                        flush=True)
                print("%-5s %6d %4d   network %s, trained in %.0f s" % (
                    kind, n, seed, "-".join(str(v) for v in m["layers"]), m["trained"]), file=sys.stderr, flush=True)
    print()
    print("pooled per plant and length: mean rate %% (lowest and highest run), periods per day, runs whose rate "
          "the stated interval covers, runs inside %g-%g%% (for 'any': and the most that one scaling of each "
          "model's limits, chosen knowing the runs, could have put there), the level's mean and highest"
          % (100 * RATE_BAND[0], 100 * RATE_BAND[1]))
    head = "%-5s %6s %-9s | %6s %15s | %8s | %-8s | %-15s | %s" % (
        "plant", "rows", "stat", "rate", "runs from-to", "per day", "covered", "in band", "level")
    print(head)
    print("-" * len(head))
    for (kind, n, name), p in pooled.items():
        band = sum(RATE_BAND[0] <= r <= RATE_BAND[1] for r in p["rate"])
        print("%-5s %6d %-9s | %6.2f %6.2f to %5.2f | %8.1f | %-8s | %-15s | %s" % (
            kind, n, name, 100 * np.mean(p["rate"]), 100 * min(p["rate"]), 100 * max(p["rate"]),
            np.mean(p["per_day"]), "%d of %d" % (sum(p["cover"]), len(p["cover"])) if p["cover"] else "-",
            "%d of %d" % (band, len(p["rate"])) + (", at best %d" % sum(p["best"]) if p["best"] else ""),
            "%+.2f, %+.2f" % (np.mean(p["level"]), max(p["level"])) if p["level"] else "-"))
    print("done in %.0f s" % (time.perf_counter() - began))
    return 0


if __name__ == "__main__":
    sys.exit(main())
