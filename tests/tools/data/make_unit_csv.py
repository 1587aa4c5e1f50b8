"""Makes python/quav_tools/data/unit_history.csv, the example history the
package ships (python -m quav_tools.example_history copies it out): eight
days of the simulated plant at ten-minute samples, normal for seven days,
then the non-drive-end bearing temperature TI106 reading 3 degrees high from
the eighth day on (a step, as a failing bearing or a sensor's offset shows),
with a few bad cells as a historian export shows them. Run from the
repository root:

    python tests/tools/data/make_unit_csv.py
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "python"))

# After the path is set: this checkout's package, not an installed one.
from quav_tools.data import EXAMPLE_HISTORY  # noqa: E402
from quav_tools.files.history import write_history  # noqa: E402
from quav_tools.simulated.plant import Fault, Plant, sample_times  # noqa: E402
from quav_tools.files.times import parse_time  # noqa: E402

START, END = "2026-03-01 00:00:00", "2026-03-08 23:50:00"
FAULT = Fault("step", "TI106", parse_time("2026-03-08 00:00:00"), 3.0)
# (row, point) -> what the export holds there instead of a number
BAD = {(40, 0): "Bad", (41, 0): "Bad", (300, 2): "", (301, 2): "Scan Timeout", (500, 5): "NaN",
       (700, 3): "Bad", (1000, 1): "I/O Timeout"}


def main() -> None:
    plant = Plant(seed=3, faults=[FAULT])
    t = sample_times(parse_time(START), parse_time(END), 600000)
    write_history(EXAMPLE_HISTORY, plant.points, t, plant.values(t), cells=BAD)


if __name__ == "__main__":
    main()
