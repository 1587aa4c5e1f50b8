"""A site's exported history as a CSV file: reading it, and writing one from
the simulated plant.

The file has a header row of point names, optionally a time column (whose
header cell may be empty, as a dataframe writes above its index), and one
row per sample; its cells are separated by ",", ";" or a tab, and a
";"-separated file may write its numbers with a decimal comma. Cells that
hold no usable number (blank, ``NaN``, ``inf`` or a text such as ``Bad`` or
``Scan Timeout``, as historians write for a bad quality) become NaN and are
counted per point, so that the caller can report them and leave them out.
"""
import csv
import re
import math
import operator
import os
from typing import Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np

from .cli import UsageError
from .plant import Fault, format_time
from .times import RANGE_TEXT, TimeOutOfRange, TimeReader, Zone

# Header texts that name the time column (compared in lower case); without
# one, a first column whose cells read as times is taken as the time column.
TIME_NAMES = ("time", "timestamp", "datetime", "date", "sampletime", "sample time", "date/time", "ts")
# Examples of each bad text kept for the report.
_EXAMPLES = 3


class HistoryError(UsageError):
    """A file that cannot be read as history; the message says what is wrong."""


def parse_cell_value(text: str, decimal: str = ".") -> Tuple[float, str]:
    """(value, why) for one cell: why is '' for a number, else 'blank',
    'NaN' or the cell's text; the value is NaN unless it is a finite number.
    ``decimal`` is the file's decimal mark ("." or ",")."""
    s = text.strip()
    if not s:
        return math.nan, "blank"
    try:
        v = float(s if decimal == "." else s.replace(",", "."))
    except ValueError:
        return math.nan, s
    if math.isnan(v):
        return math.nan, "NaN"
    if math.isinf(v):
        return math.nan, s
    return v, ""


class BadCells:
    """Per point: how many cells held no usable number, and of which kinds."""

    def __init__(self, points: Sequence[str]):
        self.points = list(points)
        self.counts = [0] * len(self.points)
        self.kinds: List[Dict[str, int]] = [{} for _ in self.points]
        # The first cell with a text that is no number: (line, column number,
        # column name, text), to name when a file's numbers cannot be read.
        self.first_text = None  # type: Optional[Tuple[int, int, str, str]]

    def first_text_line(self) -> str:
        if self.first_text is None:
            return "every cell without a number is blank"
        return "the first cell it could not read is line %d, column %d (%s): %r" % self.first_text

    def add(self, j: int, why: str) -> None:
        self.counts[j] += 1
        kinds = self.kinds[j]
        kinds[why] = kinds.get(why, 0) + 1

    def share(self, j: int, rows: int) -> float:
        return self.counts[j] / rows if rows else 0.0

    def total(self) -> int:
        return sum(self.counts)

    def lines(self) -> List[str]:
        out = []
        for name, n, kinds in zip(self.points, self.counts, self.kinds):
            if n:
                top = sorted(kinds.items(), key=lambda kv: (-kv[1], kv[0]))
                shown = ", ".join("%s %d" % (k if k in ("blank", "NaN") else repr(k), c)
                                  for k, c in top[:_EXAMPLES])
                more = len(top) - _EXAMPLES
                lines_more = ", ... (%d more kinds)" % more if more > 0 else ""
                out.append("%s: %d (%s%s)" % (name, n, shown, lines_more))
        return out


class History:
    """Samples (N x P, NaN where a cell was unusable), their times (epoch ms,
    or None without a time column) and what was left out."""

    def __init__(self, path: str, points: List[str], data: np.ndarray, times: Optional[np.ndarray],
                 bad: BadCells, bad_times: int = 0, reordered: bool = False, duplicates: int = 0):
        self.path, self.points, self.data, self.times = path, points, data, times
        self.bad, self.bad_times, self.reordered, self.duplicates = bad, bad_times, reordered, duplicates
        self.units = {}  # type: Dict[str, str]

    @property
    def complete(self) -> np.ndarray:
        """Rows in which every point has a usable number."""
        return ~np.isnan(self.data).any(axis=1)

    def span_text(self, zone: Optional[Zone] = None) -> str:
        if self.times is None or not len(self.times):
            return "rows 1 to %d" % len(self.data)
        zone = zone or Zone("UTC")
        return "%s to %s (%s)" % (zone.format(self.times[0]), zone.format(self.times[-1]), zone.name)

    def period_ms(self) -> Optional[int]:
        """The usual spacing of the samples (the median step), or None."""
        if self.times is None or len(self.times) < 2:
            return None
        steps = np.diff(self.times)
        steps = steps[steps > 0]
        return int(np.median(steps)) if len(steps) else None


def delimiter_of(option: Optional[str]) -> Optional[str]:
    """The separator a --delimiter option names ("tab" for a tab)."""
    return "\t" if option == "tab" else option


# A number written with a decimal comma: what a European export holds in
# each cell of a ";"-separated file.
_DECIMAL_COMMA = re.compile(r"^\s*[-+]?\d+,\d+(?:[eE][-+]?\d+)?\s*$")
# Rows looked at to tell the decimal mark.
_SNIFF_ROWS = 20


def _sniff_delimiter(header: str) -> str:
    counts = {d: header.count(d) for d in (",", ";", "\t")}
    best = max(counts, key=lambda d: counts[d])
    return best if counts[best] else ","


def _sniff_decimal(body: List[Tuple[int, List[str]]], delimiter: str) -> str:
    """"," when the first rows' cells hold numbers written with a decimal
    comma and none with a decimal point (a comma separates the cells of a
    ","-separated file, so there it is a point)."""
    if delimiter == ",":
        return "."
    commas = points = 0
    for _, row in body[:_SNIFF_ROWS]:
        for cell in row[1:]:
            if _DECIMAL_COMMA.match(cell):
                commas += 1
            elif "." in cell:
                try:
                    float(cell)
                    points += 1
                except ValueError:
                    pass
    return "," if commas and not points else "."


def read_history(path: str, time_column: Optional[str] = None, zone: Optional[Zone] = None,
                 delimiter: Optional[str] = None, decimal: Optional[str] = None) -> History:
    """Read a history CSV; raises HistoryError with a one-line reason. Its
    times are read as :class:`TimeReader` reads them, local ones in ``zone``
    (UTC when None). ``delimiter`` and ``decimal`` are found from the file
    when None. ``time_column`` is a column's name or its number (from 1)."""
    lines = _read_text(path).splitlines()
    first = next((ln for ln in lines if ln.strip()), None)
    if first is None:
        raise HistoryError("%s is empty" % path)
    sep = delimiter if delimiter is not None else _sniff_delimiter(first)
    header, body = _rows(path, lines, sep)
    header, units = _names_and_units(header)
    mark = decimal if decimal is not None else _sniff_decimal(body, sep)
    tcol, by_content = _time_column(path, header, body, time_column, zone)
    _check_names(path, header, tcol)
    points = [name for i, name in enumerate(header) if i != tcol]
    if not points:
        raise HistoryError("%s has no point columns, only the time column" % path)
    if not body:
        raise HistoryError("%s has a header row but no samples" % path)
    # An unnamed first column found by its content holds texts; a plain
    # number there is a point's value, not epoch seconds.
    read_time = TimeReader(zone, epoch=not by_content)
    data, times, bad, bad_times = _samples(path, header, body, points, tcol, read_time,
                                           first_is_time=tcol == 0 and time_column is None, decimal=mark)
    if len(data) and bad.total() == data.size:
        _nothing_read(path, bad, sep, mark, delimiter is None and decimal is None)
    reordered, duplicates = False, 0
    if times is not None:
        times, data, reordered, duplicates = _in_time_order(times, data)
    history = History(path, points, data, times, bad, bad_times, reordered, duplicates)
    history.units = {p: units[p] for p in points if p in units}
    return history


def _read_text(path: str) -> str:
    try:
        with open(path, newline="", encoding="utf-8-sig") as fh:
            return fh.read()
    except OSError as exc:
        raise HistoryError("cannot read %s: %s" % (path, exc.strerror or exc)) from None
    except UnicodeDecodeError:
        raise HistoryError("%s is not UTF-8 text (save the export as UTF-8 CSV)" % path) from None


def _nothing_read(path: str, bad: BadCells, sep: str, mark: str, found: bool) -> None:
    """Refuse a file without a single number, naming the first cell that
    held a text, and what the reader took the file's marks to be."""
    how = "cells separated by %r, decimal mark %r%s" % (sep, mark, " (as found in the file)" if found else "")
    hint = "; give --delimiter and --decimal if these are not the file's" if found else ""
    if bad.first_text is None:
        raise HistoryError("%s holds no number in any point's cell, only blanks (%s)" % (path, how))
    raise HistoryError("%s holds no number in any point's cell: %s (%s%s)" % (path, bad.first_text_line(), how, hint))


def _check_names(path: str, header: List[str], tcol: Optional[int] = None) -> None:
    """Every column named, once, with a name a request can ask for (the
    time column may have none: a dataframe writes none above its index)."""
    empty = [i + 1 for i, name in enumerate(header) if not name and i != tcol]
    if empty:
        raise HistoryError("%s: column %d of the header row has no name%s"
                           % (path, empty[0], " and does not hold times" if empty[0] == 1 else ""))
    commas = [name for name in header if "," in name]
    if commas:
        # A request joins its points with commas, so such a name could never
        # be asked for: refuse it here rather than train a model no request fits.
        raise HistoryError("%s: the point name %r holds a comma, which a request's point list cannot carry; "
                           "rename the column" % (path, commas[0]))
    seen = set()
    for name in header:
        if name in seen:
            raise HistoryError("%s: the point %r appears twice in the header row" % (path, name))
        seen.add(name)


def _time_column(path: str, header: List[str], body: List[Tuple[int, List[str]]], time_column: Optional[str],
                 zone: Optional[Zone]) -> Tuple[Optional[int], bool]:
    """Which column holds the times, if any: the one named (or numbered,
    from 1), else one with a time's name, else a first column without a
    time's name (or with no name at all) whose first cell is a time (found
    by its content, the second of the pair)."""
    if time_column is not None:
        if time_column in header:
            return header.index(time_column), False
        number = time_column.strip()
        if number.isdigit() and 1 <= int(number) <= len(header):
            # By number a nameless column can be given; its cells are read
            # as a column found by its content is, texts first.
            return int(number) - 1, not header[int(number) - 1]
        raise HistoryError("%s has no column %r (its columns: %s, or a number from 1 to %d)"
                           % (path, time_column, ", ".join(h or "(no name)" for h in header), len(header)))
    named = [i for i, name in enumerate(header) if name.lower() in TIME_NAMES]
    if named:
        return named[0], False
    if body:
        try:
            first = TimeReader(zone, epoch=False)(body[0][1][0])
        except TimeOutOfRange:
            return 0, True  # a time still, refused with its cell when the column is read
        if first is not None:
            return 0, True
    return None, False


def _samples(path: str, header: List[str], body: List[Tuple[int, List[str]]], points: List[str],
             tcol: Optional[int], read_time: TimeReader, first_is_time: bool, decimal: str = "."
             ) -> Tuple[np.ndarray, Optional[np.ndarray], BadCells, int]:
    """The rows' values, their times (rows whose time cannot be read left
    out, and counted), and the cells without a number, per point."""
    width = len(header)
    bad = BadCells(points)
    times = np.empty(len(body), dtype=np.int64) if tcol is not None else None
    keep = np.ones(len(body), dtype=bool)
    bad_times = 0
    cols = [i for i in range(width) if i != tcol]
    rows = []
    for lineno, row in body:
        if len(row) != width:
            # Trailing empty cells are what spreadsheets leave; anything
            # else is a row cut short or shifted, whose values would land
            # under the wrong points.
            if len(row) > width and not any(c.strip() for c in row[width:]):
                row = row[:width]
            else:
                raise HistoryError("%s line %d has %d cells, the header row %d"
                                   % (path, lineno, len(row), width))
        rows.append(row)
    if times is not None and tcol is not None:  # the one implies the other
        # The whole column at once: the repeated hour is read in time order,
        # whichever way the file runs.
        try:
            read = read_time.column([row[tcol] for row in rows])
        except TimeOutOfRange as exc:
            raise HistoryError("%s line %d, column %d (%s): %r is no time a history holds (its times must lie "
                               "from %s)" % (path, body[exc.index][0], tcol + 1, header[tcol], exc.text.strip(),
                                             RANGE_TEXT)) from None
        for r, t in enumerate(read):
            if t is None:
                if r == 0 and first_is_time:
                    raise HistoryError("%s line %d: %r is not a time" % (path, body[0][0], rows[0][0]))
                bad_times += 1
                keep[r] = False
            else:
                times[r] = t
    if len(cols) > 1:
        pick: Callable[[List[str]], Sequence[str]] = operator.itemgetter(*cols)
    else:
        def pick(row: List[str]) -> Sequence[str]:
            return (row[cols[0]],)
    comma = decimal != "."
    values = []  # type: List[List[float]]
    slow = []  # type: List[int]
    for r, row in enumerate(rows):
        if not keep[r]:
            continue
        # A row of numbers at once, as nearly every row of an export is; a
        # row with a text in it again cell by cell, to count each text.
        try:
            values.append([float(c.replace(",", ".")) for c in pick(row)] if comma else
                          [float(c) for c in pick(row)])
        except ValueError:
            values.append([])
            slow.append(r)
    kept = np.flatnonzero(keep)
    data = np.array(values, dtype=float) if not slow else np.empty((len(kept), len(points)))
    if slow:
        for k, numbers in enumerate(values):
            if numbers:
                data[k] = numbers
    # "nan" and "inf" read as floats: their rows are told cell by cell too.
    where = {int(r): k for k, r in enumerate(kept)}
    redo = sorted(set(slow) | {int(kept[k]) for k in np.flatnonzero(~np.isfinite(data).all(axis=1))}) \
        if len(data) else slow
    for r in redo:
        row, k = rows[r], where[r]
        for j, i in enumerate(cols):
            v, why = parse_cell_value(row[i], decimal)
            data[k, j] = v
            if why:
                bad.add(j, why)
                if bad.first_text is None and why != "blank":
                    bad.first_text = (body[r][0], i + 1, header[i], row[i].strip())
    data = data.reshape(len(kept), len(points))
    return data, times[keep] if times is not None else None, bad, bad_times


def _in_time_order(times: np.ndarray, data: np.ndarray) -> Tuple[np.ndarray, np.ndarray, bool, int]:
    """The rows sorted by time (a stable sort, so rows of one time keep the
    file's order), whether they had to be, and how many repeat a time."""
    reordered, duplicates = False, 0
    if len(times) and np.any(np.diff(times) < 0):
        order = np.argsort(times, kind="stable")
        times, data, reordered = times[order], data[order], True
    if len(times):
        duplicates = int(np.sum(np.diff(times) == 0))
    return times, data, reordered, duplicates


def _names_and_units(header: List[str]) -> Tuple[List[str], Dict[str, str]]:
    """Point names, and the units an export writes after them in brackets
    ("FI101 [t/h]", "TI102 (degC)"), which name the plots' axes."""
    names, units = [], {}
    for cell in header:
        m = _UNIT.match(cell)
        if m:
            names.append(m.group(1).strip())
            units[m.group(1).strip()] = m.group(2).strip()
        else:
            names.append(cell)
    return names, units


_UNIT = re.compile(r"^(\S.*?)\s+[\[(]([^\[\]()]+)[\])]$")


def _rows(path: str, lines: List[str], delimiter: str) -> Tuple[List[str], List[Tuple[int, List[str]]]]:
    """The header row and the numbered rows after it, blank rows left out."""
    rows = csv.reader(lines, delimiter=delimiter)
    header = None  # type: Optional[List[str]]
    body = []  # type: List[Tuple[int, List[str]]]
    lineno = 0
    try:
        for lineno, row in enumerate(rows, 1):
            if not any(c.strip() for c in row):
                continue
            if header is None:
                header = [c.strip() for c in row]
                continue
            body.append((lineno, row))
    except csv.Error as exc:  # a cell past the reader's field limit, a NUL byte before 3.11
        raise HistoryError("%s line %d cannot be read as CSV: %s" % (path, lineno + 1, exc)) from None
    assert header is not None
    return header, body


def write_history(path: str, points: Sequence[str], times: np.ndarray, data: np.ndarray,
                  cells: Optional[Dict[Tuple[int, int], str]] = None) -> None:
    """Write samples as a history CSV (time column first), with ``cells``
    replacing single cells by a text, as an export shows a bad reading."""
    cells = cells or {}
    with open(path, "w", newline="", encoding="utf-8") as fh:
        w = csv.writer(fh)
        w.writerow(["Time"] + list(points))
        for r, (t, row) in enumerate(zip(np.asarray(times).tolist(), np.asarray(data).tolist())):
            w.writerow([format_time(t)] + [cells.get((r, j), repr(v)) for j, v in enumerate(row)])


class RecordedPlant:
    """A history CSV in the shape of the simulator's plant, so that the
    simulated services serve it: a requested instant yields a sample when
    the file has a row at that time. The historian holds a point's last good
    value over a cell without a number, as a historian's sampling does; the
    cleaning service drops the instants at which a requested point's cell
    was not a number."""

    faults: List[Fault] = []  # a recorded history has none planted

    def __init__(self, history: History):
        if history.times is None:
            raise HistoryError("%s has no time column; the services need the sample times" % history.path)
        empty = [p for j, p in enumerate(history.points) if np.all(np.isnan(history.data[:, j]))]
        if empty:
            raise HistoryError("%s: no numbers at all for %s" % (history.path, ", ".join(empty)))
        times, first = np.unique(history.times, return_index=True)  # a repeated time serves its first row
        raw = history.data[first]
        self.path, self.points, self.times, self._bad = history.path, tuple(history.points), times, np.isnan(raw)
        self.seed = None
        held = raw.copy()
        for j in range(held.shape[1]):
            col = held[:, j]
            good = np.flatnonzero(~np.isnan(col))
            # index of the last good row at or before each row (the first good one before it)
            idx = good[np.clip(np.searchsorted(good, np.arange(len(col)), side="right") - 1, 0, None)]
            held[:, j] = col[idx]
        self._held = held
        self._index = {p: i for i, p in enumerate(self.points)}

    def describe(self) -> str:
        return "%s: %d samples, %s to %s" % (os.path.basename(self.path), len(self.times),
                                             format_time(self.times[0]), format_time(self.times[-1]))

    def has_point(self, name: str) -> bool:
        return name in self._index

    def _rows(self, t_ms: np.ndarray) -> np.ndarray:
        t_ms = np.asarray(t_ms, dtype=np.int64).reshape(-1)
        pos = np.clip(np.searchsorted(self.times, t_ms), 0, len(self.times) - 1)
        return pos

    def available(self, t_ms: np.ndarray) -> np.ndarray:
        t_ms = np.asarray(t_ms, dtype=np.int64).reshape(-1)
        return self.times[self._rows(t_ms)] == t_ms

    def values(self, t_ms, points: Optional[Sequence[str]] = None) -> np.ndarray:
        names = self.points if points is None else tuple(points)
        for p in names:
            if p not in self._index:
                raise KeyError(p)
        return self._held[self._rows(t_ms)][:, [self._index[p] for p in names]]

    def valid(self, t_ms: np.ndarray, points: Sequence[str]) -> np.ndarray:
        cols = [self._index[p] for p in points]
        return ~self._bad[self._rows(t_ms)][:, cols].any(axis=1)
