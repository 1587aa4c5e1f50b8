"""The site's time zone, and reading and writing times in it.

Operators read plant time: the zone is ``--tz``, else the environment's
``TZ``, else UTC. Times are kept as epoch milliseconds everywhere else; this
module alone turns them into local texts and back. The zone database is the
standard library's ``zoneinfo`` where there is one (3.9 on) and
``dateutil.tz`` before; both follow the datetime ``fold`` of the repeated
hour in autumn.

History exports write times in several ways; :class:`TimeReader` reads epoch
seconds and milliseconds, ISO 8601 with an offset (or ``Z``), and local
times in the site's zone, where the hour that autumn repeats is read in the
order the file gives it: the second pass of the same clock times is the
later, standard-time hour.
"""
import datetime as _dt
import os
import re
from typing import Any, Optional, overload

from .cli import UsageError

UTC = _dt.timezone.utc
_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=UTC)
_MS = _dt.timedelta(milliseconds=1)
TEXT_FORMAT = "%Y-%m-%d %H:%M:%S"   # the services' times too, in UTC (plant.parse_time)
# Local time texts an export writes; fractions of a second and an offset are
# taken off before these are tried.
LOCAL_FORMATS = (TEXT_FORMAT, "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%dT%H:%M",
                 "%Y/%m/%d %H:%M:%S", "%Y/%m/%d %H:%M", "%Y-%m-%d")
_OFFSET = re.compile(r"(?:\s*(Z|z|UTC|GMT)|([+-])(\d\d):?(\d\d)?)$")
_EPOCH_NUMBER = re.compile(r"[+-]?\d+(\.\d*)?$")
# An epoch number at least this large counts milliseconds: as seconds it
# would lie past the year 5000, as milliseconds it is after March 1973.
MS_FROM = 10 ** 11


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
    """Reads one column of times, in order, to epoch ms (None when a cell
    is not a time). It keeps where it is in the repeated hour, so one reader
    serves one column read from top to bottom."""

    def __init__(self, zone: Optional[Zone] = None, epoch: bool = True):
        self.zone = zone or Zone("UTC")
        self.epoch = epoch
        self._last = None  # type: Optional[_dt.datetime]
        self._fold = 0

    def __call__(self, text: str) -> Optional[int]:
        text = text.strip()
        if not text:
            return None
        if self.epoch and _EPOCH_NUMBER.match(text):
            v = float(text)
            if v != v or abs(v) > 1e16:
                return None
            return int(round(v if abs(v) >= MS_FROM else v * 1000))
        head, offset = _split_offset(text)
        naive = _naive(head.strip())
        if naive is None:
            return None
        if offset is not None:
            return int((naive - _dt.datetime(1970, 1, 1) - offset) // _MS)
        if self.zone.utc:
            return int((naive - _dt.datetime(1970, 1, 1)) // _MS)
        return self._local(naive)

    def _local(self, naive: _dt.datetime) -> Optional[int]:
        if not self.zone.repeated(naive):
            self._fold = 0
        elif self._last is not None and naive <= self._last and self.zone.repeated(self._last):
            # The clock went back within the repeated hour: the second pass.
            self._fold = 1
        self._last = naive
        return self.zone.local_ms(naive, self._fold)


def parse_time(text: str, zone: Optional[Zone] = None) -> Optional[int]:
    """One time text (as an option gives it) to epoch ms, or None; a clock
    time of the repeated hour is its first pass."""
    return TimeReader(zone, epoch=False)(text)


@overload
def time_arg(text: str, name: str, zone: Optional[Zone] = None) -> int: ...


@overload
def time_arg(text: None, name: str, zone: Optional[Zone] = None) -> None: ...


def time_arg(text: Optional[str], name: str, zone: Optional[Zone] = None) -> Optional[int]:
    """An option's time, or a UsageError saying what is wrong with it."""
    if text is None:
        return None
    t = parse_time(text, zone)
    if t is None:
        raise UsageError("%s %r is not a time such as '2026-01-05 00:00:00'%s"
                         % (name, text, "" if zone is None or zone.utc else " (in %s)" % zone.name))
    return t
