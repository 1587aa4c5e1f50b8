"""The shipped example model: the network trained on four weeks of the
simulated plant's healthy data, its alarm limits calibrated on the healthy
week after. It is reproduced with::

    python -m quav_tools.example_model --out python/quav_tools/data/example_model.json
"""
import argparse
import json
import os
import sys
import time
from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from ..data import EXAMPLE_MODEL
from ..monitoring.network import MODEL_TYPE, reconstruct
from ..simulated.plant import Plant, sample_times
from ..files.times import parse_time
# After numpy: the example model is fitted with the BLAS threads it always
# was, whatever quav-train's module asks for its own runs.
from .train import train_record

TRAIN_START = "2025-12-01 00:00:00"
TRAIN_END = "2025-12-28 23:55:00"
TRAIN_PERIOD_MS = 300_000
TRAIN_SEED = 7
# The healthy week between the training weeks and the demo's window
# calibrates the example model's alarm limit.
CALIBRATION_START = "2025-12-29 00:00:00"
CALIBRATION_END = "2026-01-04 23:55:00"


def training_data(seed: int = TRAIN_SEED, start: str = TRAIN_START, end: str = TRAIN_END,
                  period_ms: int = TRAIN_PERIOD_MS) -> Tuple[np.ndarray, Sequence[str]]:
    plant = Plant(seed=seed)  # healthy: no faults
    t = sample_times(parse_time(start), parse_time(end), period_ms)
    return plant.values(t), plant.points


class Training(NamedTuple):
    """How the example model was trained: its document's "Training" member."""
    plant_seed: int  # the simulated plant's seed
    start: str       # the first training sample's time, "YYYY-MM-DD HH:MM:SS" in UTC
    end: str         # the last one's
    period_ms: int   # the sampling period
    restarts: int
    init_seed: int   # the seed of the weight initialisation
    command: str     # the command line that wrote the document

    def as_json(self) -> Dict[str, Any]:
        """The member as the document holds it."""
        return {"plant_seed": self.plant_seed, "start": self.start, "end": self.end, "period_ms": self.period_ms,
                "restarts": self.restarts, "init_seed": self.init_seed, "command": self.command}


def model_document(record: Dict[str, Any], points: Sequence[str], training: Training) -> Dict[str, Any]:
    # Model_type and Model_info are what the extension reads; Points,
    # Training and Calibration are ours (the extension ignores other members).
    doc = {"Model_type": MODEL_TYPE, "Model_info": record, "Points": list(points), "Training": training.as_json()}
    doc["Calibration"] = example_calibration(record, training.plant_seed, training.period_ms)
    return doc


def example_calibration(record: Dict[str, Any], seed: int = TRAIN_SEED, period_ms: int = TRAIN_PERIOD_MS
                        ) -> Dict[str, Any]:
    """The SPE limits of a model of the simulated plant, from the healthy week
    after its training weeks (data the training never saw, so its
    percentiles are already out-of-sample limits), and the T2 on the
    bottleneck, whitened with the training weeks' scores."""
    from ..monitoring.alarms import validation_members
    from ..monitoring.calibration import t2_members
    from ..monitoring.statistics import bottleneck
    data, _ = training_data(seed, CALIBRATION_START, CALIBRATION_END, period_ms)
    cal = validation_members(record, data, data - reconstruct(record, data),
                             {"part": "healthy plant data after the training weeks",
                              "validation": {"rows": int(len(data)), "start": CALIBRATION_START,
                                             "end": CALIBRATION_END}})
    train, _ = training_data(seed, TRAIN_START, TRAIN_END, period_ms)
    cal.update(t2_members(bottleneck(record, train), bottleneck(record, data)))
    return cal


def main(argv: Optional[List[str]] = None) -> int:
    ap = argparse.ArgumentParser(prog="python -m quav_tools.example_model",
                                 description="Train the example model on simulated healthy plant data.")
    ap.add_argument("--out", default=EXAMPLE_MODEL, help="ModelDocument JSON to write (default: the shipped one)")
    ap.add_argument("--seed", type=int, default=TRAIN_SEED, help="plant seed")
    ap.add_argument("--start", default=TRAIN_START)
    ap.add_argument("--end", default=TRAIN_END)
    ap.add_argument("--period", type=int, default=TRAIN_PERIOD_MS, help="sampling period, ms")
    ap.add_argument("--restarts", type=int, default=4)
    ap.add_argument("--init-seed", type=int, default=0, help="seed of the weight initialisation")
    args = ap.parse_args(argv)

    t0 = time.perf_counter()
    data, points = training_data(args.seed, args.start, args.end, args.period)
    record = train_record(data, restarts=args.restarts, seed=args.init_seed)
    training = Training(args.seed, args.start, args.end, args.period, args.restarts, args.init_seed,
                        "python -m quav_tools.example_model" + "".join(" " + a for a in (sys.argv[1:] if argv is None
                                                                                         else argv)))
    doc = model_document(record, points, training)
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w") as fh:
        json.dump(doc, fh, indent=1)
        fh.write("\n")
    took = time.perf_counter() - t0
    print("trained on %d samples of %s in %.1f s" % (record["count"], ", ".join(points), took))
    print("sigma %.5f (scaled); r2 %s" % (record["sigma"], " ".join("%.4f" % v for v in record["r2"])))
    print("wrote %s" % args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
