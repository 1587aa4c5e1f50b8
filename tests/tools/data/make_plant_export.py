"""A small historian export of the simulated plant with what a real unit's
export holds, for the tests to train on as a site would:

- a first column of times with no name above it, as a dataframe library
  writes its index;
- the historian's status texts in cells ("Bad", "Inp OutRange", "Scan
  Timeout"), one tag bad far more often than the rest;
- dead tags: a spare that reads 0 throughout, a valve that never moves;
- a tag stored only when it changes, so that the export repeats its last
  value for hours;
- a tag that moves while the model trains and sits still over the last
  days, where an R2 would be nonsense;
- and, as a European export or spreadsheet writes it, ";" between cells, a
  decimal comma and the day first.

    python tests/tools/data/make_plant_export.py EXPORT.csv [--european] [--wide] [--days N]

``--wide``: the 52-point plant instead of the 6-point unit; ``--days``: how
many days of five-minute samples (4 by default; 11 days are about 3,200 rows).
"""
import csv
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "python"))

# After the path is set: this checkout's package, not an installed one.
from quav_tools.simulated.plant import Plant, sample_times  # noqa: E402
from quav_tools.files.times import format_time, parse_time  # noqa: E402

START = "2026-03-01 00:00:00"
PERIOD_MS = 300000  # five-minute samples
DAYS = 4
DEAD = ("XI901", "ZV902")  # a spare input reading 0, a valve that stays shut at 12.5 %
BAD_TAG = "AI205"  # bad in about one cell of nine
ON_CHANGE = "LI150"  # stored only when it changes
STILL_LATE = "PI140"  # still over the last quarter of the export
STATUS = ("Bad", "Inp OutRange", "Scan Timeout")


def export(days=DAYS, seed=11, kind="unit"):
    """(header, rows): the export's cells as texts, times first."""
    plant = Plant(seed=seed, kind=kind)
    t = sample_times(parse_time(START), parse_time(START) + days * 86400000 - PERIOD_MS, PERIOD_MS)
    n = len(t)
    rng = np.random.default_rng(seed)
    values = plant.values(t)
    names = list(plant.points)
    # A level stored on change: steps of half a percent, a few hours apart.
    level = np.empty(n)
    v, i = 50.0, 0
    while i < n:
        hold = int(rng.integers(6, 48))  # 30 min to 4 h
        level[i:i + hold] = v
        v = round(v + 0.5 * float(rng.choice([-1, 1])), 1)
        i += hold
    still = 3.0 + 0.02 * values[:, 0]
    still[3 * n // 4:] = round(float(still[3 * n // 4]), 3)
    analyser = 7.0 + 0.1 * values[:, 1] + rng.normal(0, 0.05, n)
    extra = [(DEAD[0], np.zeros(n)), (DEAD[1], np.full(n, 12.5)), (BAD_TAG, analyser), (ON_CHANGE, level),
             (STILL_LATE, still)]
    names += [name for name, _ in extra]
    columns = [values[:, j] for j in range(values.shape[1])] + [col for _, col in extra]
    cells = [[repr(round(float(x), 4)) for x in col] for col in columns]
    bad = names.index(BAD_TAG)
    for r in rng.choice(n, n // 9, replace=False):
        cells[bad][int(r)] = "Bad"
    # the out-of-range and timed-out readings fall on the unit's third and
    # first points (TI103 and FI101 on the 6-point unit)
    for r in rng.choice(n, 6, replace=False):
        cells[2][int(r)] = "Inp OutRange"
    for r in (17, 18):
        cells[0][r] = "Scan Timeout"
    header = [""] + names
    rows = [[format_time(int(t[r]))] + [cells[j][r] for j in range(len(names))] for r in range(n)]
    return header, rows


def _day_first(text):
    """2026-03-01 00:05:00 as a European export writes it: 01.03.2026 00:05:00."""
    day, clock = text.split(" ")
    y, m, d = day.split("-")
    return "%s.%s.%s %s" % (d, m, y, clock)


def write_plant_export(path, european=False, days=DAYS, seed=11, kind="unit"):
    """Write the export to ``path``; ``european``: ";", decimal commas and
    the day first."""
    header, rows = export(days, seed, kind)
    with open(path, "w", newline="", encoding="utf-8") as fh:
        w = csv.writer(fh, delimiter=";" if european else ",")
        w.writerow(header)
        for row in rows:
            w.writerow([_day_first(row[0])] + [c.replace(".", ",") for c in row[1:]] if european else row)
    return header[1:]


def main(argv):
    usage = [line.strip() for line in __doc__.splitlines() if "make_plant_export.py" in line][0]
    if not argv or argv[0].startswith("-"):
        sys.exit("usage: " + usage)
    rest = argv[1:]
    days = DAYS
    if "--days" in rest:
        at = rest.index("--days")
        try:
            days = int(rest[at + 1])
        except (IndexError, ValueError):
            sys.exit("usage: " + usage)
    write_plant_export(argv[0], european="--european" in rest, days=days, kind="wide" if "--wide" in rest else "unit")


if __name__ == "__main__":
    main(sys.argv[1:])
