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
import datetime as _dt
import itertools
import math
import operator
import os
import re
import warnings
from typing import IO, Callable, Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from ..frame.cli import UsageError
from .times import END_MS, FIRST_MS, RANGE_TEXT, TimeOutOfRange, TimeReader, Zone, format_time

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


class TextCell(NamedTuple):
    """A cell that held a text rather than a number, as a refusal names it."""
    line: int    # the file's line, from 1
    column: int  # the column's number, from 1
    name: str    # the column's header
    text: str    # the cell, stripped


class BadCells:
    """Per point: how many cells held no usable number, and of which kinds."""

    def __init__(self, points: Sequence[str]):
        self.points = list(points)
        self.counts = [0] * len(self.points)
        self.kinds: List[Dict[str, int]] = [{} for _ in self.points]
        # The first cell with a text that is no number, to name when a file's
        # numbers cannot be read.
        self.first_text = None  # type: Optional[TextCell]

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


class Layout(NamedTuple):
    """How a history file is laid out, as its header row and first rows tell."""
    path: str
    header: List[str]    # the point names (and the time column's), units taken off
    header_line: int     # the header row's line, from 1
    tcol: Optional[int]  # the time column's index, from 0, or None without one
    sep: str             # the cells' separator
    decimal: str         # the numbers' decimal mark, "." or ","


class Order(NamedTuple):
    """How a history's rows came in time order."""
    reordered: bool = False  # the file's rows were not in time order and were sorted
    duplicates: int = 0      # rows that repeat the time of the row before (kept)


class History:
    """Samples (N x P, NaN where a cell was unusable), their times (epoch ms,
    or None without a time column) and what was left out: the bad cells,
    the rows whose time could not be read (``bad_times``), and how the rows
    were put in time order (``order``, also as ``reordered`` and
    ``duplicates``)."""

    def __init__(self, path: str, points: List[str], data: np.ndarray, times: Optional[np.ndarray], *,
                 bad: BadCells, bad_times: int = 0, order: Order = Order()):
        self.path, self.points, self.data, self.times = path, points, data, times
        self.bad, self.bad_times = bad, bad_times
        self.reordered, self.duplicates = order.reordered, order.duplicates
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


def read_history(path: str, *, time_column: Optional[str] = None, zone: Optional[Zone] = None,
                 delimiter: Optional[str] = None, decimal: Optional[str] = None) -> History:
    """Read a history CSV; raises HistoryError with a one-line reason. Its
    times are read as :class:`TimeReader` reads them, local ones in ``zone``
    (UTC when None). ``delimiter`` and ``decimal`` are found from the file
    when None. ``time_column`` is a column's name or its number (from 1).
    The file is read a piece at a time: what grows with it is the result."""
    try:
        fh = open(path, newline="", encoding="utf-8-sig")
    except OSError as exc:
        raise HistoryError("cannot read %s: %s" % (path, exc.strerror or exc)) from None
    with fh:
        return _read(path, fh, time_column=time_column, zone=zone, delimiter=delimiter, decimal=decimal)


def _read(path: str, fh: IO[str], *, time_column: Optional[str], zone: Optional[Zone], delimiter: Optional[str],
          decimal: Optional[str]) -> History:
    source = _lines(path, fh)
    seen = []  # type: List[List[str]]
    first = None
    for lines in source:
        seen.append(lines)
        first = next((ln for ln in lines if ln.strip()), None)
        if first is not None:
            break
    if first is None:
        raise HistoryError("%s is empty" % path)
    sep = delimiter if delimiter is not None else _sniff_delimiter(first)
    pieces = _pieces(path, itertools.chain(seen, source), sep)
    # The header row and the first rows after it, to tell the decimal mark
    # and the time column by; their pieces are read again below.
    head = []  # type: List[Piece]
    names = None  # type: Optional[List[str]]
    header_line = 0
    body = []  # type: List[Row]
    for piece in pieces:
        head.append(piece)
        for lineno, row in _numbered(piece, sep):
            if not any(c.strip() for c in row):
                continue
            if names is None:
                names, header_line = [c.strip() for c in row], lineno
            elif len(body) < _SNIFF_ROWS:
                body.append((lineno, row))
            else:
                break
        if names is not None and len(body) >= _SNIFF_ROWS:
            break
    if names is None:
        raise HistoryError("%s is empty" % path)
    refused = None
    try:
        header, units = _names_and_units(names)
        mark = decimal if decimal is not None else _sniff_decimal(body, sep)
        tcol, by_content = _time_column(path, header, body, time_column=time_column, zone=zone)
        _check_names(path, header, tcol)
        points = [name for i, name in enumerate(header) if i != tcol]
        if not points:
            raise HistoryError("%s has no point columns, only the time column" % path)
        if not body:
            raise HistoryError("%s has a header row but no samples" % path)
    except HistoryError as exc:
        refused = exc
    if refused is not None:
        # A row the csv module cannot read is told before anything else.
        for _ in pieces:
            pass
        raise refused
    size = os.fstat(fh.fileno()).st_size
    per_row = sum(len(sep.join(row)) + 1 for _, row in body) / len(body)
    # An unnamed first column found by its content holds texts; a plain
    # number there is a point's value, not epoch seconds.
    layout = Layout(path, header, header_line, tcol, sep, mark)
    samples = _Samples(layout, points, read_time=TimeReader(zone, epoch=not by_content),
                       first_is_time=tcol == 0 and time_column is None, rows_hint=int(size / per_row * 1.02) + 16)
    for piece in itertools.chain(head, pieces):
        samples.add(piece)
    del head
    data, times, bad, bad_times = samples.finish()
    if len(data) and bad.total() == data.size:
        _nothing_read(layout, bad, found=delimiter is None and decimal is None)
    order = Order()
    if times is not None:
        times, data, order = _in_time_order(times, data)
    history = History(path, points, data, times, bad=bad, bad_times=bad_times, order=order)
    history.units = {p: units[p] for p in points if p in units}
    return history


# Characters of text read at a time: the rows are parsed a piece at a time,
# so that memory holds the result's arrays and one piece of the file.
_PIECE = 1 << 20
# Rows handed on at a time once the csv module reads the file.
_CSV_ROWS = 4096
# The only characters of a piece's numbers that it is parsed at once with:
# numpy's parser also reads 'nan', 'inf', hexadecimal and spaces around a
# number, which parse_cell_value counts as texts or reads differently.
_PLAIN = b"0123456789.+-eE"

Row = Tuple[int, List[str]]
# (number of its first row, its lines) while no line needs the csv module,
# then (0, None, numbered rows) as the csv module reads them.
Piece = Tuple[int, Optional[List[str]], Optional[List[Row]]]


def _lines(path: str, fh: IO[str]) -> Iterator[List[str]]:
    """The file's lines, split as str.splitlines splits them, a piece at a time."""
    carry = ""
    while True:
        try:
            block = fh.read(_PIECE)
        except OSError as exc:
            raise HistoryError("cannot read %s: %s" % (path, exc.strerror or exc)) from None
        except UnicodeDecodeError:
            raise HistoryError("%s is not UTF-8 text (save the export as UTF-8 CSV)" % path) from None
        if not block:
            if carry:
                yield carry.splitlines()
            return
        text = carry + block
        # Up to the last line break the next piece cannot extend (a "\r" at
        # the very end may be the first half of "\r\n").
        cut = max(text.rfind("\n"), text.rfind("\r", 0, len(text) - 1))
        carry = text[cut + 1:]
        if cut >= 0:
            yield text[:cut + 1].splitlines()


def _pieces(path: str, source: Iterator[List[str]], sep: str) -> Iterator[Piece]:
    """The rows, a piece at a time. Until a piece holds a quote or a NUL (or
    a line past the csv module's field limit) its rows are its lines split
    at the delimiter, which is what the csv module makes of such lines; from
    there on the csv module reads the rest, a quoted cell perhaps running
    over several lines."""
    number = 0
    limit = csv.field_size_limit()
    for lines in source:
        text = "\n".join(lines)
        if '"' in text or "\0" in text or (lines and max(map(len, lines)) > limit):
            break
        yield number + 1, lines, None
        number += len(lines)
    else:
        return
    reader = csv.reader(itertools.chain(lines, itertools.chain.from_iterable(source)), delimiter=sep)
    while True:
        rows = []  # type: List[Row]
        try:
            for row in itertools.islice(reader, _CSV_ROWS):
                number += 1
                rows.append((number, row))
        except csv.Error as exc:  # a cell past the reader's field limit, a NUL byte before 3.11
            raise HistoryError("%s line %d cannot be read as CSV: %s" % (path, number + 1, exc)) from None
        if not rows:
            return
        yield 0, None, rows


def _numbered(piece: Piece, sep: str) -> List[Row]:
    number, lines, rows = piece
    if lines is None:
        assert rows is not None
        return rows
    return [(number + i, ln.split(sep)) for i, ln in enumerate(lines)]


def _grow(a: np.ndarray, need: int) -> np.ndarray:
    """``a`` with room for ``need`` rows: resized in place, so that the
    result's memory is not held twice while it grows."""
    if need > len(a):
        a.resize((max(need, len(a) * 3 // 2 + 16),) + a.shape[1:], refcheck=False)
    return a


_WALL_EPOCH = _dt.datetime(1970, 1, 1)
_ONE_MS = _dt.timedelta(milliseconds=1)
_HOUR_MS = 3600000
_NONE = np.iinfo(np.int64).min  # the reading of a clock time that the clock skipped
_MONTH_DAYS = np.array([0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31], dtype=np.int64)
# The digits of 'YYYY-MM-DD HH:MM:SS' and the places of its marks.
_ISO_DIGITS = [0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18]
_ISO_MARKS = ((4, b"-"), (7, b"-"), (13, b":"), (16, b":"))


def _iso_clock_times(texts: Sequence[str]) -> Tuple[np.ndarray, np.ndarray]:
    """(clock time as ms since 1970-01-01 00:00, read) for the texts written
    as 'YYYY-MM-DD HH:MM:SS' or with a 'T', the form nearly every export
    writes, read all at once. What this leaves (any other form, a day that
    does not exist, a year outside 1970 to 2199) is read one cell at a time,
    which reads or refuses it."""
    n = len(texts)
    wall, done = np.zeros(n, dtype=np.int64), np.zeros(n, dtype=bool)
    lengths = np.fromiter(map(len, texts), dtype=np.int64, count=n)
    which = np.flatnonzero(lengths == 19)
    if not len(which):
        return wall, done
    try:
        raw = ("".join(texts) if len(which) == n else "".join([texts[i] for i in which.tolist()])).encode("ascii")
    except UnicodeEncodeError:
        return wall, done
    c = np.frombuffer(raw, dtype=np.uint8).reshape(len(which), 19)
    digits = c[:, _ISO_DIGITS] - np.uint8(48)  # a non-digit wraps past 9
    ok = (digits <= 9).all(axis=1) & ((c[:, 10] == ord(" ")) | (c[:, 10] == ord("T")))
    for at, mark in _ISO_MARKS:
        ok &= c[:, at] == ord(mark)
    d = digits.astype(np.int64)
    year = d[:, 0] * 1000 + d[:, 1] * 100 + d[:, 2] * 10 + d[:, 3]
    month, day = d[:, 4] * 10 + d[:, 5], d[:, 6] * 10 + d[:, 7]
    hour, minute, second = d[:, 8] * 10 + d[:, 9], d[:, 10] * 10 + d[:, 11], d[:, 12] * 10 + d[:, 13]
    leap = (year % 4 == 0) & ((year % 100 != 0) | (year % 400 == 0))
    days_in_month = _MONTH_DAYS[np.clip(month, 0, 12)] + (leap & (month == 2))
    ok &= (year >= 1970) & (year <= 2199) & (month >= 1) & (month <= 12) & (day >= 1) & (day <= days_in_month) \
        & (hour <= 23) & (minute <= 59) & (second <= 59)
    # Days since 1970-01-01 of the proleptic Gregorian calendar, counted
    # in 400-year eras from a year that starts in March.
    y = year - (month <= 2)
    era = y // 400
    yoe = y - era * 400
    doy = (153 * ((month + 9) % 12) + 2) // 5 + day - 1
    days = era * 146097 + yoe * 365 + yoe // 4 - yoe // 100 + doy - 719468
    wall[which] = (((days * 24 + hour) * 60 + minute) * 60 + second) * 1000
    done[which] = ok
    return wall, done


class _Clock:
    """A zone's readings of local clock times, given as ms since 1970-01-01
    00:00 of the clock: epoch ms at the first pass of the repeated hour and
    at the second (the same outside it), _NONE for a time the clock
    skipped. They are worked out once per hour of clock time: within an
    hour that holds no change of the zone's offset, they are the clock time
    less that hour's offsets."""

    def __init__(self, zone: Zone):
        self.zone = zone
        # hour -> (offsets at the two passes, None where it was skipped), or
        # None for an hour with a change in it, whose times are read each
        self._hours = {}  # type: Dict[int, Optional[Tuple[Optional[int], Optional[int]]]]

    def exact(self, wall: int) -> Tuple[int, int]:
        naive = _WALL_EPOCH + _dt.timedelta(milliseconds=wall)
        out = [self.zone.local_ms(naive, fold) for fold in (0, 1)]
        return tuple(_NONE if ms is None else ms for ms in out)  # type: ignore[return-value]

    def _hour(self, hour: int) -> Optional[Tuple[Optional[int], Optional[int]]]:
        if hour not in self._hours:
            start, end = hour * _HOUR_MS, hour * _HOUR_MS + _HOUR_MS - 1
            at_start, at_end = self.exact(start), self.exact(end)
            offsets = []  # type: List[Optional[int]]
            for a, b in zip(at_start, at_end):
                if a == _NONE and b == _NONE:
                    offsets.append(None)
                elif a == _NONE or b == _NONE or start - a != end - b:
                    self._hours[hour] = None
                    break
                else:
                    offsets.append(start - a)
            else:
                self._hours[hour] = (offsets[0], offsets[1])
        return self._hours[hour]

    def readings(self, wall: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
        hours, where = np.unique(wall // _HOUR_MS, return_inverse=True)
        where = where.reshape(-1)
        first, second = np.zeros(len(hours), dtype=np.int64), np.zeros(len(hours), dtype=np.int64)
        each = np.zeros(len(hours), dtype=bool)
        for k, hour in enumerate(hours.tolist()):
            offsets = self._hour(hour)
            if offsets is None:
                each[k] = True
            else:
                first[k] = _NONE if offsets[0] is None else offsets[0]
                second[k] = _NONE if offsets[1] is None else offsets[1]
        a, b = wall - first[where], wall - second[where]
        a[first[where] == _NONE] = _NONE
        b[second[where] == _NONE] = _NONE
        for i in np.flatnonzero(each[where]).tolist():
            a[i], b[i] = self.exact(int(wall[i]))
        return a, b


def _time_error(layout: Layout, line: int, text: str) -> str:
    """The refusal of a time cell ``text`` on ``line`` that no history holds."""
    assert layout.tcol is not None
    return ("%s line %d, column %d (%s): %r is no time a history holds (its times must lie from %s)"
            % (layout.path, line, layout.tcol + 1, layout.header[layout.tcol], text, RANGE_TEXT))


class _Samples:
    """The rows' values and times, gathered as the pieces of a file come:
    the values into an array that grows, the times as read, a local clock
    time with both its readings in the repeated hour until the whole column
    is known (which way the file runs decides which pass is which). A
    refusal is kept until the end, so that of several the one told is the
    one a reader of the whole file would meet first: a row cut short before
    a time out of range, one out of range as read before one out of range
    once its pass is settled, and those before a first cell that is no time."""

    def __init__(self, layout: Layout, points: List[str], *, read_time: TimeReader, first_is_time: bool,
                 rows_hint: int):
        self.layout = layout
        path, header, header_line, tcol, sep, decimal = layout
        self.path, self.header, self.header_line, self.tcol, self.sep = path, header, header_line, tcol, sep
        self.read_time, self.first_is_time = read_time, first_is_time
        self.width = len(header)
        self.cols = [i for i in range(self.width) if i != tcol]
        self.npoints = len(self.cols)
        if len(self.cols) > 1:
            self.pick: Callable[[List[str]], Sequence[str]] = operator.itemgetter(*self.cols)
        else:
            only = self.cols[0]
            self.pick = lambda row: (row[only],)
        self.decimal, self.comma = decimal, decimal != "."
        self.plain = _PLAIN + sep.encode("utf-8") + b"\n" + (b"," if self.comma else b"")
        self.bad = BadCells(points)
        self.rows = 0
        self.data = np.empty((max(rows_hint, 16), self.npoints))
        # Per row with a time: its key (epoch ms, or a local clock time as
        # ms since 1970-01-01 00:00), for a local time its two readings, and
        # whether the row is kept (a skipped clock time is not).
        self.local = tcol is not None and not read_time.zone.utc
        self.clock = _Clock(read_time.zone) if self.local else None
        self.timed = 0
        hint = max(rows_hint, 16) if tcol is not None else 0
        self.keys = np.empty(hint, dtype=np.int64)
        self.first = np.empty(hint if self.local else 0, dtype=np.int64)
        self.second = np.empty(hint if self.local else 0, dtype=np.int64)
        self.naive = np.empty(hint if self.local else 0, dtype=bool)
        self.kept = np.empty(hint, dtype=bool)
        # Local times near the ends of the range, whose reading may fall
        # outside it: (line, text) by row, to name the cell.
        self.edges = {}  # type: Dict[int, Tuple[int, str]]
        self.bad_times = 0
        self.refusals = {}  # type: Dict[int, str]
        self.first_row = None  # type: Optional[Tuple[int, str, bool]]

    def refuse(self, rank: int, message: str) -> None:
        self.refusals.setdefault(rank, message)

    def add(self, piece: Piece) -> None:
        number, lines, rows = piece
        if lines is not None:
            skip = self.header_line - number + 1
            if skip > 0:
                lines, number = lines[skip:], number + skip
            if not lines or self._at_once(number, lines):
                return
        self._by_rows(_numbered((number, lines, rows), self.sep))

    def _at_once(self, number: int, lines: List[str]) -> bool:
        """A piece of plain numbers, read by numpy at once; False for one
        that needs reading row by row (a blank or short row, a text, a
        quote)."""
        sep, n = self.sep, len(lines)
        if [ln.count(sep) for ln in lines].count(self.width - 1) != n:
            return False
        texts = None  # type: Optional[List[str]]
        if self.tcol is None:
            values = "\n".join(lines)
        elif self.tcol == 0:
            parts = [ln.partition(sep) for ln in lines]
            texts, values = [p[0] for p in parts], "\n".join([p[2] for p in parts])
        elif self.tcol == self.width - 1:
            parts = [ln.rpartition(sep) for ln in lines]
            texts, values = [p[2] for p in parts], "\n".join([p[0] for p in parts])
        else:
            return False
        raw = values.encode("utf-8")
        if raw.translate(None, self.plain):
            return False
        if self.comma and sep != ",":
            raw = raw.replace(b",", b".")
        raw = raw.replace(b"\n", sep.encode("utf-8"))
        with warnings.catch_warnings():
            # a piece it cannot read to its end is read row by row instead
            warnings.simplefilter("ignore", DeprecationWarning)
            try:
                flat = np.fromstring(raw, dtype=float, sep=sep)  # type: ignore[call-overload,unused-ignore]
            except ValueError:
                return False
        if flat.size != n * self.npoints:
            return False
        block = flat.reshape(n, self.npoints)
        linenos: Sequence[int] = range(number, number + n)
        keep = None
        if texts is not None:
            keep = self._times(texts, linenos)
            if not keep.all():
                block = block[keep]
                linenos = [ln for ln, k in zip(linenos, keep.tolist()) if k]
                lines = [ln for ln, k in zip(lines, keep.tolist()) if k]
        # A number too large for a float reads as inf: its row is told cell by cell.
        for i in np.flatnonzero(~np.isfinite(block).all(axis=1)).tolist():
            block[i] = self._cells(linenos[i], lines[i].split(sep))
        self._append(block)
        return True

    def _by_rows(self, rows: List[Row]) -> None:
        width = self.width
        good = []  # type: List[Row]
        for lineno, row in rows:
            if lineno <= self.header_line or not any(c.strip() for c in row):
                continue
            if len(row) != width:
                # Trailing empty cells are what spreadsheets leave; anything
                # else is a row cut short or shifted, whose values would land
                # under the wrong points.
                if len(row) > width and not any(c.strip() for c in row[width:]):
                    row = row[:width]
                else:
                    self.refuse(1, "%s line %d has %d cells, the header row %d" % (self.path, lineno, len(row), width))
                    continue
            good.append((lineno, row))
        if not good:
            return
        if self.tcol is not None:
            tcol = self.tcol
            keep = self._times([row[tcol] for _, row in good], [lineno for lineno, _ in good]).tolist()
            good = [g for g, k in zip(good, keep) if k]
        pick, comma = self.pick, self.comma
        values = []  # type: List[List[float]]
        for lineno, row in good:
            # A row of numbers at once, as nearly every row of an export is;
            # a row with a text in it (or "nan", "inf", which float reads)
            # again cell by cell, to count each text.
            try:
                numbers = [float(c.replace(",", ".")) for c in pick(row)] if comma else \
                    [float(c) for c in pick(row)]
                if not math.isfinite(sum(numbers)):
                    numbers = self._cells(lineno, row)
            except ValueError:
                numbers = self._cells(lineno, row)
            values.append(numbers)
        self._append(np.array(values, dtype=float).reshape(len(values), self.npoints))

    def _cells(self, lineno: int, row: List[str]) -> List[float]:
        out = []
        bad = self.bad
        for j, i in enumerate(self.cols):
            v, why = parse_cell_value(row[i], self.decimal)
            out.append(v)
            if why:
                bad.add(j, why)
                if bad.first_text is None and why != "blank":
                    bad.first_text = TextCell(lineno, i + 1, self.header[i], row[i].strip())
        return out

    def _append(self, block: np.ndarray) -> None:
        self.data = _grow(self.data, self.rows + len(block))
        self.data[self.rows:self.rows + len(block)] = block
        self.rows += len(block)

    def _times(self, texts: List[str], linenos: Sequence[int]) -> np.ndarray:
        """Which of the rows have a time (kept for their values); their
        times are added to the column."""
        n = len(texts)
        wall, done = _iso_clock_times(texts)
        read = done.copy()
        naive = done.copy() if self.local else np.zeros(0, dtype=bool)
        assert self.tcol is not None
        for i in np.flatnonzero(~done).tolist():
            try:
                t = self.read_time.read(texts[i])
            except TimeOutOfRange as exc:
                self.refuse(2, _time_error(self.layout, linenos[i], exc.text.strip()))
                continue
            if t is None:
                continue
            read[i] = True
            if isinstance(t, _dt.datetime):
                wall[i] = (t - _WALL_EPOCH) // _ONE_MS
                naive[i] = True
            else:
                wall[i] = t
        keep = read.copy()
        count = int(read.sum())
        m = self.timed
        for name in ("keys", "kept") + (("first", "second", "naive") if self.local else ()):
            setattr(self, name, _grow(getattr(self, name), m + count))
        self.keys[m:m + count] = wall[read]
        if self.local:
            first, second = wall.copy(), wall.copy()
            at = np.flatnonzero(naive)
            if len(at):
                first[at], second[at] = self.clock.readings(wall[at])  # type: ignore[union-attr]
                keep[at[first[at] == _NONE]] = False
                # the first and last days of the range: a reading may fall outside it
                near = at[(wall[at] < 2 * 86400000) | (wall[at] >= END_MS - 2 * 86400000)]
                if len(near):
                    row = np.cumsum(read) - 1 + m  # each read time's row in the column
                    for i in near.tolist():
                        self.edges[int(row[i])] = (linenos[i], texts[i].strip())
            self.first[m:m + count], self.second[m:m + count] = first[read], second[read]
            self.naive[m:m + count] = naive[read]
        self.kept[m:m + count] = keep[read]
        self.timed += count
        self.bad_times += n - int(keep.sum())
        if self.first_row is None:
            self.first_row = (linenos[0], texts[0], bool(keep[0]))
        return keep

    def finish(self) -> Tuple[np.ndarray, Optional[np.ndarray], BadCells, int]:
        for rank in (1, 2):
            if rank in self.refusals:
                raise HistoryError(self.refusals[rank])
        data = self.data
        data.resize((self.rows, self.npoints), refcheck=False)
        if self.tcol is None:
            return data, None, self.bad, 0
        m = self.timed
        keys = self.keys[:m]
        steps = np.diff(keys)
        # More steps back than forward: the file runs newest first and is
        # read from its end, so that the second pass of the repeated hour is
        # its later one either way.
        newest_first = int(np.count_nonzero(steps < 0)) > int(np.count_nonzero(steps > 0))
        times = keys
        if self.local:
            times = self._settle(newest_first)
        if self.first_is_time and self.first_row is not None and not self.first_row[2]:
            raise HistoryError("%s line %d: %r is not a time" % (self.path, self.first_row[0], self.first_row[1]))
        times = times[self.kept[:m]]
        return data, times, self.bad, self.bad_times

    def _settle(self, newest_first: bool) -> np.ndarray:
        """Each local time's pass of the repeated hour, as TimeReader.column
        settles it: the second pass where the clock went back within it."""
        m = self.timed
        keys, first, second, naive = self.keys[:m], self.first[:m], self.second[:m], self.naive[:m]
        order = np.arange(m)[::-1] if newest_first else np.arange(m)
        local = order[naive[order]]  # the local times in the order read
        repeated = first[local] != second[local]
        fold = np.zeros(m, dtype=bool)
        for k in np.flatnonzero(repeated).tolist():
            if k and repeated[k - 1]:
                i, before = int(local[k]), int(local[k - 1])
                fold[i] = True if keys[i] <= keys[before] else fold[before]
        times = np.where(fold, second, first)
        outside = naive & (times != _NONE) & ((times < FIRST_MS) | (times >= END_MS))
        if outside.any():
            assert self.tcol is not None
            row = int(order[outside[order]][0])
            line, text = self.edges[row]
            raise HistoryError(_time_error(self.layout, line, text))
        return times


def _nothing_read(layout: Layout, bad: BadCells, *, found: bool) -> None:
    """Refuse a file without a single number, naming the first cell that
    held a text, and what the reader took the file's marks to be (``found``:
    from the file, not as given)."""
    path, sep, mark = layout.path, layout.sep, layout.decimal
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


def _time_column(path: str, header: List[str], body: List[Tuple[int, List[str]]], *, time_column: Optional[str],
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


def _in_time_order(times: np.ndarray, data: np.ndarray) -> Tuple[np.ndarray, np.ndarray, Order]:
    """The rows sorted by time (a stable sort, so rows of one time keep the
    file's order), whether they had to be, and how many repeat a time."""
    reordered, duplicates = False, 0
    if len(times) and np.any(np.diff(times) < 0):
        order = np.argsort(times, kind="stable")
        times, data, reordered = times[order], data[order], True
    if len(times):
        duplicates = int(np.sum(np.diff(times) == 0))
    return times, data, Order(reordered, duplicates)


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


def write_history(path: str, points: Sequence[str], times: np.ndarray, data: np.ndarray, *,
                  cells: Optional[Dict[Tuple[int, int], str]] = None) -> None:
    """Write samples as a history CSV (time column first), with ``cells``
    replacing single cells by a text, as an export shows a bad reading."""
    cells = cells or {}
    with open(path, "w", newline="", encoding="utf-8") as fh:
        w = csv.writer(fh)
        w.writerow(["Time"] + list(points))
        for r, (t, row) in enumerate(zip(np.asarray(times).tolist(), np.asarray(data).tolist())):
            w.writerow([format_time(t)] + [cells.get((r, j), repr(v)) for j, v in enumerate(row)])
