"""The site's time zone, and reading and writing times in it.

Operators read plant time: the zone is ``--tz``, else the environment's
``TZ``, else UTC. Times are kept as epoch milliseconds everywhere else; this
module alone turns them into local texts and back. The zone database is the
standard library's ``zoneinfo`` where there is one (3.9 on) and
``dateutil.tz`` before; both follow the datetime ``fold`` of the repeated
hour in autumn.

History exports write times in several ways; :class:`TimeReader` reads epoch
seconds and milliseconds, ISO 8601 with an offset (or ``Z``), and local
times in the site's zone, where the hour that autumn repeats is read in
time order: the second pass of the same clock times is the later,
standard-time hour, whether the file runs oldest or newest first. A time
outside 1970 to 2199 is no sample's time (a placeholder such as
0001-01-01, or epoch milliseconds read a thousand times too large) and is
refused, never taken as one.
"""
import datetime as _dt
import os
import re
from typing import Any, List, Optional, Sequence, Union, overload

from .cli import UsageError

UTC = _dt.timezone.utc
_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=UTC)
_MS = _dt.timedelta(milliseconds=1)
TEXT_FORMAT = "%Y-%m-%d %H:%M:%S"   # the services' times too, in UTC (plant.parse_time)
# Local time texts an export writes; fractions of a second and an offset are
# taken off before these are tried.
LOCAL_FORMATS = (TEXT_FORMAT, "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%dT%H:%M",
                 "%Y/%m/%d %H:%M:%S", "%Y/%m/%d %H:%M", "%Y-%m-%d",
                 # a European export's day first, told apart by its dots
                 "%d.%m.%Y %H:%M:%S", "%d.%m.%Y %H:%M")
_OFFSET = re.compile(r"(?:\s*(Z|z|UTC|GMT)|([+-])(\d\d):?(\d\d)?)$")
_EPOCH_NUMBER = re.compile(r"[+-]?\d+(\.\d*)?$")
# The times a plant's history can hold, [FIRST_MS, END_MS): from the epoch
# to the end of 2199 (UTC). Every such time has a local text in every zone.
FIRST_MS = 0
END_MS = (_dt.datetime(2200, 1, 1, tzinfo=UTC) - _EPOCH) // _MS
RANGE_TEXT = "1970 to 2199"
# An epoch number at least this large counts milliseconds: as seconds it
# would lie past 2199, as milliseconds it is after March 1970 (100000000000
# is 1973-03-03 in milliseconds, the year 5138 in seconds). Below it, a
# number read as milliseconds would be a time in the first weeks of 1970.
MS_FROM = END_MS // 1000


class TimeOutOfRange(ValueError):
    """A cell that reads as a time, but one outside the range a history can
    hold; ``index`` is its place in the column read."""

    def __init__(self, text: str, index: int = 0):
        super().__init__("%r is outside %s" % (text, RANGE_TEXT))
        self.text, self.index = text, index


def _in_range(ms: int, text: str) -> int:
    if not FIRST_MS <= ms < END_MS:
        raise TimeOutOfRange(text)
    return ms


def _zone_database(name: str) -> Optional[_dt.tzinfo]:
    try:
        # Checked against CPython 3.6 to 3.8 too, where the standard library
        # has no zoneinfo and the type checker says so.
        import zoneinfo  # type: ignore[import,unused-ignore]
    except ImportError:
        from dateutil import tz
        zone = tz.gettz(name)
        return zone
    try:
        return zoneinfo.ZoneInfo(name)
    except (zoneinfo.ZoneInfoNotFoundError, ValueError, OSError):
        return None


class Zone:
    """A named time zone: ``tz`` for datetime, ``name`` for the output."""

    def __init__(self, name: Optional[str] = None):
        given = name if name is not None else os.environ.get("TZ", "")
        given = given.strip()
        if given.startswith(":"):  # the C library's form of a zone file's name
            given = given[1:]
        if given.upper() in ("", "UTC", "Z", "UTC0", "GMT", "ETC/UTC"):
            self.name, self.tz = "UTC", UTC  # type: str, _dt.tzinfo
            return
        zone = _zone_database(given) if "/" not in given[:1] and ".." not in given else None
        if zone is None:
            raise UsageError("unknown time zone %r%s (give a zone name such as Europe/Berlin or UTC)"
                             % (given, "" if name is not None else " in the environment's TZ"))
        self.name, self.tz = given, zone

    @property
    def utc(self) -> bool:
        return self.tz is UTC

    def format(self, ms: Any, with_zone: bool = False) -> str:
        """Epoch ms as local 'YYYY-MM-DD HH:MM:SS' (with the zone's
        abbreviation when asked: in the repeated hour it tells the two
        passes apart)."""
        t = (_EPOCH + _dt.timedelta(milliseconds=int(ms))).astimezone(self.tz)
        text = t.strftime(TEXT_FORMAT)
        return "%s %s" % (text, t.tzname()) if with_zone else text

    def datetime(self, ms: Any) -> _dt.datetime:
        return (_EPOCH + _dt.timedelta(milliseconds=float(ms))).astimezone(self.tz)

    def local_ms(self, naive: _dt.datetime, fold: int = 0) -> Optional[int]:
        """A local clock time to epoch ms; None for one the clock skipped."""
        aware = naive.replace(tzinfo=self.tz, fold=fold)
        ms = (aware.astimezone(UTC) - _EPOCH) // _MS
        back = (_EPOCH + _dt.timedelta(milliseconds=ms)).astimezone(self.tz).replace(tzinfo=None)
        return int(ms) if back == naive else None

    def repeated(self, naive: _dt.datetime) -> bool:
        """True for a clock time of the hour that autumn repeats."""
        return self.local_ms(naive, 0) != self.local_ms(naive, 1)


def _split_offset(text: str):
    """(text without its offset, offset or None)."""
    m = _OFFSET.search(text)
    if not m or len(text) - len(m.group(0)) < 10:  # a date alone keeps its '-dd'
        return text, None
    head = text[:m.start()]
    if m.group(1):
        return head, _dt.timedelta(0)
    sign = -1 if m.group(2) == "-" else 1
    return head, sign * _dt.timedelta(hours=int(m.group(3)), minutes=int(m.group(4) or 0))


def _naive(text: str) -> Optional[_dt.datetime]:
    frac = 0
    if "." in text[-7:]:  # fractional seconds, as some exports write them
        head, _, tail = text.rpartition(".")
        if tail.isdigit() and head:
            text, frac = head, int(round(float("0." + tail) * 1000))
    for fmt in LOCAL_FORMATS:
        try:
            return _dt.datetime.strptime(text, fmt) + _dt.timedelta(milliseconds=frac)
        except ValueError:
            continue
    return None


class TimeReader:
    """Reads times to epoch ms (None when a cell is not a time; a
    :class:`TimeOutOfRange` for a time outside the range). Called on one
    cell after another, it reads the repeated hour in the order given;
    :meth:`column` reads a whole column in time order, whichever way it
    runs."""

    def __init__(self, zone: Optional[Zone] = None, epoch: bool = True):
        self.zone = zone or Zone("UTC")
        self.epoch = epoch
        self._last = None  # type: Optional[_dt.datetime]
        self._fold = 0

    def __call__(self, text: str) -> Optional[int]:
        return self._resolve(self._read(text), text)

    def column(self, texts: Sequence[str]) -> List[Optional[int]]:
        """Each cell's time, as the reader reads them one after another
        oldest first: a file that runs newest first is read from its end, so
        that the second pass of the repeated hour is its later one either
        way and the file's order does not change the instants."""
        read = []  # type: List[Union[None, int, _dt.datetime]]
        for i, text in enumerate(texts):
            try:
                read.append(self._read(text))
            except TimeOutOfRange as exc:
                exc.index = i
                raise
        order = list(range(len(texts)))
        if self._newest_first(read):
            order.reverse()
        out = [None] * len(texts)  # type: List[Optional[int]]
        self._last, self._fold = None, 0
        for i in order:
            try:
                out[i] = self._resolve(read[i], texts[i])
            except TimeOutOfRange as exc:
                exc.index = i
                raise
        return out

    @staticmethod
    def _newest_first(read: Sequence[Union[None, int, _dt.datetime]]) -> bool:
        """More steps back than forward between neighbouring times (local
        clock times compared as UTC: an hour's error cannot turn the steps
        of a whole file)."""
        keys = [t if isinstance(t, int) else (t - _dt.datetime(1970, 1, 1)) // _MS
                for t in read if t is not None]
        steps = [b - a for a, b in zip(keys, keys[1:])]
        return sum(1 for d in steps if d < 0) > sum(1 for d in steps if d > 0)

    def _read(self, text: str) -> Union[None, int, _dt.datetime]:
        """Epoch ms for a time that names its instant, a naive datetime for
        a local clock time (its pass of the repeated hour still open), None
        for no time."""
        text = text.strip()
        if not text:
            return None
        if self.epoch and _EPOCH_NUMBER.match(text):
            v = float(text)
            if not abs(v) < END_MS:  # past the range in either unit (and no float's overflow)
                raise TimeOutOfRange(text)
            return _in_range(int(round(v if abs(v) >= MS_FROM else v * 1000)), text)
        head, offset = _split_offset(text)
        naive = _naive(head.strip())
        if naive is None:
            return None
        # A day either side of the range, so that no zone's offset takes a
        # clock time within it out of what datetime can hold.
        if not 1969 <= naive.year <= 2200:
            raise TimeOutOfRange(text)
        if offset is not None:
            return _in_range(int((naive - _dt.datetime(1970, 1, 1) - offset) // _MS), text)
        if self.zone.utc:
            return _in_range(int((naive - _dt.datetime(1970, 1, 1)) // _MS), text)
        return naive

    def _resolve(self, t: Union[None, int, _dt.datetime], text: str) -> Optional[int]:
        if not isinstance(t, _dt.datetime):
            return t
        ms = self._local(t)
        return None if ms is None else _in_range(ms, text)

    def _local(self, naive: _dt.datetime) -> Optional[int]:
        if not self.zone.repeated(naive):
            self._fold = 0
        elif self._last is not None and naive <= self._last and self.zone.repeated(self._last):
            # The clock went back within the repeated hour: the second pass.
            self._fold = 1
        self._last = naive
        return self.zone.local_ms(naive, self._fold)


def parse_time(text: str, zone: Optional[Zone] = None) -> Optional[int]:
    """One time text (as an option gives it) to epoch ms, or None, also for
    a time outside the range; a clock time of the repeated hour is its first
    pass."""
    try:
        return TimeReader(zone, epoch=False)(text)
    except TimeOutOfRange:
        return None


@overload
def time_arg(text: str, name: str, zone: Optional[Zone] = None) -> int: ...


@overload
def time_arg(text: None, name: str, zone: Optional[Zone] = None) -> None: ...


def time_arg(text: Optional[str], name: str, zone: Optional[Zone] = None) -> Optional[int]:
    """An option's time, or a UsageError saying what is wrong with it."""
    if text is None:
        return None
    try:
        t = TimeReader(zone, epoch=False)(text)
    except TimeOutOfRange:
        raise UsageError("%s %r is outside the times a history can hold (%s)" % (name, text, RANGE_TEXT)) from None
    if t is None:
        raise UsageError("%s %r is not a time such as '2026-01-05 00:00:00'%s"
                         % (name, text, "" if zone is None or zone.utc else " (in %s)" % zone.name))
    return t
