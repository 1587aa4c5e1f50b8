"""The example the demo, the simulator and the tests share: the shipped
model, the demo plant with its drifting point, its window and its request."""
from typing import Any, Dict, Optional

from ..data import DATA_DIR, EXAMPLE_HISTORY, EXAMPLE_MODEL  # noqa: F401  (the example's files)
from .plant import DEFAULT_POINTS, Fault, Plant
from ..files.times import parse_time


# The demo window and its fault; the example model was trained on healthy
# data of the weeks before it (see quav_tools.commands.example_model).
DEMO_START = "2026-01-05 00:00:00"
DEMO_END = "2026-01-06 23:55:00"
DEMO_DRIFT_START = "2026-01-05 12:00:00"
DEMO_DRIFT_RATE = 0.3  # units per hour on TI103

# Only the run-of-the-mill clearing: the plant counts as running above a feed
# flow of 25, the heater outlet must read within 0..200, and every point's
# dead zones are cleared.
DEMO_CONDITION = "FI101>=25"


def demo_plant() -> Plant:
    """The plant of ``quav-demo``: healthy until a drift on TI103."""
    return Plant(seed=7, faults=[Fault("drift", "TI103", parse_time(DEMO_DRIFT_START), DEMO_DRIFT_RATE)])


def example_model_text(path: str = EXAMPLE_MODEL) -> str:
    with open(path) as fh:
        return fh.read()


def example_request(model_text: Optional[str] = None, start: str = DEMO_START,
                    end: str = DEMO_END) -> Dict[str, Any]:
    """The demo's CleanRequest: all six points over the demo window."""
    points = list(DEFAULT_POINTS)
    limits = {"TI103": "0,200"}
    return {
        "condition": DEMO_CONDITION,
        "time": "%s,%s" % (start, end),
        "point": ",".join(points),
        "dead": ",".join("1" for _ in points),
        "limit": ",".join("1" if p in limits else "0" for p in points),
        "uplow": ";".join(limits.get(p, "") for p in points),
        "model": model_text if model_text is not None else example_model_text(),
        "interval": 300000,
    }
