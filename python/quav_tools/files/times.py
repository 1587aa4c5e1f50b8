"""The site's time zone, and reading and writing times in it.

Operators read plant time: the zone is ``--tz``, else the environment's
``TZ``, else the machine's own (/etc/localtime), else UTC. Times are kept as
epoch milliseconds everywhere else; this module alone turns them into local
texts and back.

A zone is given in any form the C library reads in ``TZ``, and each form is
read the same on every interpreter: a database name (Europe/Berlin), a zone
file (``:/etc/localtime``, ``:/path/to/zonefile`` or the bare absolute path),
or a POSIX TZ text (``CET-1CEST,M3.5.0,M10.5.0/3``, ``EST5EDT``), a name
being tried before a POSIX text, as the C library does. Names and files are
read by the standard library's ``zoneinfo`` where there is one (3.9 on) and
by ``dateutil.tz`` before, from the same files: the machine's database, else
the ``tzdata`` package. POSIX texts are read here, by one implementation for
all: dateutil's reads ``UTC+3`` as three hours east (POSIX: west) and
``EST5EDT`` with the United States' rules before 2007, and zoneinfo reads no
such text at all. Both follow the datetime ``fold`` of the repeated hour in
autumn.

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
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union, overload

from ..frame.cli import UsageError

UTC = _dt.timezone.utc
_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=UTC)
_MS = _dt.timedelta(milliseconds=1)
HOUR_MS = 3_600_000
DAY_MS = 24 * HOUR_MS
TEXT_FORMAT = "%Y-%m-%d %H:%M:%S"   # the services' times too, in UTC (parse_time)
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


# Where a zone name's file is looked for, in the order zoneinfo looks (its
# default search path, then the tzdata package), so that CPython 3.6 to 3.8,
# which read zone files with dateutil, find the same file as 3.9 on.
ZONE_DIRS = ("/usr/share/zoneinfo", "/usr/lib/zoneinfo", "/usr/share/lib/zoneinfo", "/etc/zoneinfo")
# The machine's own zone where TZ is not set, as the C library reads it.
LOCALTIME = "/etc/localtime"
_UTC_NAMES = ("", "UTC", "Z", "UTC0", "GMT", "GMT0", "ETC/UTC", "ETC/GMT", "ETC/UCT", "UCT", "ETC/ZULU", "ZULU",
              "ETC/UNIVERSAL", "UNIVERSAL")
_ZONE_NAME = re.compile(r"[A-Za-z0-9_+-]+(?:/[A-Za-z0-9_+-]+)*$")
EXAMPLES = ("a name such as Europe/Berlin, a zone file such as :/etc/localtime or a POSIX TZ such as "
            "CET-1CEST,M3.5.0,M10.5.0/3")


def _zoneinfo() -> Any:
    try:
        # Checked against CPython 3.6 to 3.8 too, where the standard library
        # has no zoneinfo and the type checker says so.
        import zoneinfo  # type: ignore[import,unused-ignore]
    except ImportError:
        return None
    return zoneinfo


def _zone_file(path: str, key: Optional[str] = None) -> _dt.tzinfo:
    """A compiled zone file (TZif); ValueError for one that is none, OSError
    for one that cannot be read."""
    zoneinfo = _zoneinfo()
    with open(path, "rb") as fh:
        if zoneinfo is not None:
            return zoneinfo.ZoneInfo.from_file(fh, key=key)
        from dateutil import tz
        return tz.tzfile(fh, filename=key or path)


def _zone_dirs() -> Sequence[str]:
    """The directories searched for a name's file; PYTHONTZPATH replaces
    them, as it does for zoneinfo."""
    zoneinfo = _zoneinfo()
    if zoneinfo is not None:
        return zoneinfo.TZPATH
    given = os.environ.get("PYTHONTZPATH")
    return tuple(d for d in given.split(os.pathsep) if os.path.isabs(d)) if given is not None else ZONE_DIRS


def _name_file(name: str) -> Optional[str]:
    """The zone file of a database name, for 3.6 to 3.8 (zoneinfo finds its own)."""
    for directory in _zone_dirs():
        path = os.path.join(directory, name)
        if os.path.isfile(path):
            return path
    try:
        import tzdata  # type: ignore[import,unused-ignore]
    except ImportError:
        return None
    path = os.path.join(os.path.dirname(tzdata.__file__), "zoneinfo", *name.split("/"))
    return path if os.path.isfile(path) else None


def _zone_database(name: str) -> Optional[_dt.tzinfo]:
    """A zone of the database by its name, or None."""
    if not _ZONE_NAME.match(name):
        return None
    zoneinfo = _zoneinfo()
    try:
        if zoneinfo is not None:
            return zoneinfo.ZoneInfo(name)
        path = _name_file(name)
        return None if path is None else _zone_file(path, name)
    except (LookupError, ValueError, OSError):  # zoneinfo's not-found is a KeyError
        return None


def _file_key(path: str) -> Optional[str]:
    """The database name of a zone file (/etc/localtime is usually a link
    into the database), or None: the first name on the way along its links,
    the one the machine's owner chose (US/Eastern, not America/New_York)."""
    for _ in range(40):  # as many links as the kernel follows
        _, found, key = os.path.abspath(path).replace(os.sep, "/").rpartition("/zoneinfo/")
        if found and _ZONE_NAME.match(key):
            return key
        if not os.path.islink(path):
            return None
        path = os.path.join(os.path.dirname(path), os.readlink(path))
    return None


def zone_database() -> Optional[str]:
    """Where zone names are read from here, or None where nothing holds them
    (then only zone files and POSIX TZ texts can be given)."""
    for directory in _zone_dirs():
        if os.path.isfile(os.path.join(directory, "Etc", "UTC")):
            return directory
    try:
        import tzdata  # type: ignore[import,unused-ignore]  # noqa: F401
    except ImportError:
        return None
    return "the tzdata package"


def zone_source(given: Optional[str]) -> str:
    """Where the zone of a run comes from, as a user reads it."""
    if given is not None:
        return "--tz"
    if "TZ" in os.environ:
        return "the environment's TZ"
    return LOCALTIME if os.path.exists(LOCALTIME) else "no zone set on this machine"


def machine_zone() -> str:
    """The zone the machine's own programs use, as a TZ text: TZ where it is
    set (an empty one is UTC, as for the C library), else the zone file
    /etc/localtime, else UTC."""
    if "TZ" in os.environ:
        return os.environ["TZ"]
    return ":" + LOCALTIME if os.path.exists(LOCALTIME) else "UTC"


_DAY = _dt.timedelta(days=1)
_ZERO = _dt.timedelta(0)


class _Offsets(_dt.tzinfo):
    """A zone told by what holds at each UTC instant, ``_at``: (offset,
    daylight saving, abbreviation). Local clock times follow PEP 495: in the
    repeated hour fold 0 is the first pass, and in the skipped one fold 0
    reads it with the offset from before the change."""

    def _at(self, utc: _dt.datetime) -> Tuple[_dt.timedelta, _dt.timedelta, str]:
        raise NotImplementedError

    def _local(self, dt: _dt.datetime) -> Tuple[_dt.timedelta, _dt.timedelta, str]:
        wall = dt.replace(tzinfo=None)
        # The offsets either side: no zone changes twice within two days.
        before, after = self._at(_shift(wall, -_DAY))[0], self._at(_shift(wall, _DAY))[0]
        valid = [o for o in (before, after) if self._at(_shift(wall, -o))[0] == o]
        if len(valid) == 2 and before != after:
            chosen = valid[dt.fold]  # the repeated hour
        elif valid:
            chosen = valid[0]
        else:
            chosen = (before, after)[dt.fold]  # the skipped hour
        return self._at(_shift(wall, -chosen))

    def utcoffset(self, dt: Optional[_dt.datetime]) -> Optional[_dt.timedelta]:
        return None if dt is None else self._local(dt)[0]

    def dst(self, dt: Optional[_dt.datetime]) -> Optional[_dt.timedelta]:
        return None if dt is None else self._local(dt)[1]

    def tzname(self, dt: Optional[_dt.datetime]) -> Optional[str]:
        return None if dt is None else self._local(dt)[2]

    def fromutc(self, dt: _dt.datetime) -> _dt.datetime:
        utc = dt.replace(tzinfo=None)
        offset = self._at(utc)[0]
        wall = utc + offset
        before = self._at(_shift(wall, -_DAY))[0]
        # The second pass of a repeated hour: the offset after the change,
        # where the one before would read the same clock time too.
        second = offset != before and self._at(_shift(wall, -before))[0] == before and wall - before < utc
        return wall.replace(tzinfo=self, fold=int(second))


def _shift(t: _dt.datetime, by: _dt.timedelta) -> _dt.datetime:
    try:
        return t + by
    except OverflowError:  # at datetime's own ends: the time itself
        return t


_POSIX_NAME = r"(?:[A-Za-z]{3,}|<[A-Za-z0-9+-]{3,}>)"
_POSIX_CLOCK = r"[+-]?\d{1,3}(?::\d{1,2}){0,2}"
_POSIX_TZ = re.compile(r"(?P<std>%s)(?P<stdoff>%s)(?:(?P<dst>%s)(?P<dstoff>%s)?(?:,(?P<start>[^,]+),(?P<end>[^,]+))?)?$"
                       % (_POSIX_NAME, _POSIX_CLOCK, _POSIX_NAME, _POSIX_CLOCK))
_POSIX_RULE = re.compile(r"(?:J(?P<julian>\d{1,3})|(?P<day>\d{1,3})|M(?P<month>\d{1,2})\.(?P<week>\d)\.(?P<weekday>\d))"
                         r"(?:/(?P<time>%s))?$" % _POSIX_CLOCK)
# Where TZ names a summer time but not when: the rule the C library (glibc)
# takes then, the United States' since 2007.
POSIX_DEFAULT_RULES = ("M3.2.0", "M11.1.0")


def _clock(text: str, most: int) -> _dt.timedelta:
    sign = -1 if text.startswith("-") else 1
    parts = [int(p) for p in text.lstrip("+-").split(":")]
    if parts[0] > most or any(p > 59 for p in parts[1:]):
        raise ValueError(text)
    return sign * _dt.timedelta(hours=parts[0], minutes=(parts + [0])[1], seconds=(parts + [0, 0])[2])


class _Rule:
    """One change of a POSIX TZ: Jn (day 1 to 365, February 29th never
    counted), n (day 0 to 365, counted) or Mm.w.d (day d, Sunday 0, of week
    w of month m, 5 the last), at a local time (02:00 unless given)."""

    def __init__(self, text: str):
        m = _POSIX_RULE.match(text)
        if not m:
            raise ValueError(text)
        self.julian = int(m.group("julian")) if m.group("julian") else None
        self.day = int(m.group("day")) if m.group("day") else None
        self.month = int(m.group("month") or 0)
        self.week, self.weekday = int(m.group("week") or 0), int(m.group("weekday") or 0)
        # Hours past a day's 24, and before it, as zic writes them (RFC 8536).
        self.time = _clock(m.group("time"), 167) if m.group("time") else _dt.timedelta(hours=2)
        if (self.julian is not None and not 1 <= self.julian <= 365) or \
                (self.day is not None and not 0 <= self.day <= 365) or \
                (self.julian is None and self.day is None and
                 not (1 <= self.month <= 12 and 1 <= self.week <= 5 and 0 <= self.weekday <= 6)):
            raise ValueError(text)

    def local(self, year: int) -> _dt.datetime:
        first = _dt.datetime(year, 1, 1)
        if self.julian is not None:
            leap = year % 4 == 0 and (year % 100 != 0 or year % 400 == 0)
            date = first + _dt.timedelta(days=self.julian - 1 + (1 if leap and self.julian >= 60 else 0))
        elif self.day is not None:
            date = first + _dt.timedelta(days=self.day)
        else:
            start = _dt.datetime(year, self.month, 1)
            sunday_based = (start.weekday() + 1) % 7
            date = start + _dt.timedelta(days=(self.weekday - sunday_based) % 7 + 7 * (self.week - 1))
            while date.month != self.month:  # week 5: the last such day
                date -= _dt.timedelta(days=7)
        return date + self.time


class PosixZone(_Offsets):
    """A zone given as a POSIX TZ text, such as CET-1CEST,M3.5.0,M10.5.0/3:
    standard time's name and offset west of Greenwich, then optionally the
    summer time's (an hour ahead unless given) and the two changes, each in
    the local time in force before it."""

    def __init__(self, text: str):
        m = _POSIX_TZ.match(text)
        if not m:
            raise ValueError(text)
        self.text = text
        self.std_name = m.group("std").strip("<>")
        self.std = -_clock(m.group("stdoff"), 24)
        self.dst_name = m.group("dst").strip("<>") if m.group("dst") else None
        self.summer = -_clock(m.group("dstoff"), 24) if m.group("dstoff") else self.std + _dt.timedelta(hours=1)
        rules = (m.group("start"), m.group("end")) if m.group("start") else POSIX_DEFAULT_RULES
        self.rules = (_Rule(rules[0]), _Rule(rules[1]))
        self._years: Dict[int, List[Tuple[_dt.datetime, bool]]] = {}

    def _changes(self, year: int) -> List[Tuple[_dt.datetime, bool]]:
        """The year's changes as (UTC time, summer time from then on)."""
        if year not in self._years:
            start, end = self.rules
            self._years[year] = [(start.local(year) - self.std, True), (end.local(year) - self.summer, False)]
        return self._years[year]

    def _at(self, utc: _dt.datetime) -> Tuple[_dt.timedelta, _dt.timedelta, str]:
        if self.dst_name is None:
            return self.std, _ZERO, self.std_name
        year = min(max(utc.year, 2), _dt.MAXYEAR - 1)
        # An end and a start at one instant (summer time all year) leave it on.
        changes = sorted(self._changes(year - 1) + self._changes(year) + self._changes(year + 1))
        summer = False
        for when, on in changes:
            if when > utc:
                break
            summer = on
        if summer:
            return self.summer, self.summer - self.std, self.dst_name
        return self.std, _ZERO, self.std_name

    def __repr__(self) -> str:
        return "PosixZone(%r)" % self.text


def _find_zone(given: str) -> Tuple[str, _dt.tzinfo]:
    """(name to show, tzinfo) for a TZ text, in the forms the C library
    reads: ':' and a zone file's path or a database name, a zone file's
    absolute path, a database name, a POSIX TZ text. ValueError where it is
    none of them."""
    text = given[1:] if given.startswith(":") else given
    if text.upper() in _UTC_NAMES:
        return "UTC", UTC
    if text.startswith("/"):
        key = _file_key(text)
        try:
            zone = _zone_file(text, key)
        except OSError as exc:
            raise ValueError("cannot read the zone file %s: %s" % (text, exc.strerror or exc)) from None
        except Exception:  # what a reader raises for a file that is no zone file varies
            raise ValueError("%s is no zone file" % text) from None
        if key is not None and key.upper() in _UTC_NAMES:
            return "UTC", UTC
        return key or text, zone
    named = _zone_database(text)
    if named is not None:
        return text, named
    if not given.startswith(":"):
        try:
            return text, PosixZone(text)
        except ValueError:
            pass
    raise ValueError("unknown time zone %r" % given)


class Zone:
    """A named time zone: ``tz`` for datetime, ``name`` for the output.
    Without a name it is the machine's own (:func:`machine_zone`)."""

    def __init__(self, name: Optional[str] = None):
        given = (name if name is not None else machine_zone()).strip()
        if not given:
            self.name, self.tz = "UTC", UTC  # type: str, _dt.tzinfo
            return
        try:
            self.name, self.tz = _find_zone(given)
        except ValueError as exc:
            where = "" if name is not None or "TZ" not in os.environ else " in the environment's TZ"
            raise UsageError("%s%s (give %s)" % (exc, where, EXAMPLES)) from None

    def describe(self, ms: Optional[int] = None) -> str:
        """The zone's name with its abbreviation and offset at ``ms`` (now by default)."""
        t = self.datetime(ms if ms is not None else int(_dt.datetime.now(UTC).timestamp() * 1000))
        offset = t.utcoffset() or _ZERO
        minutes = int(offset.total_seconds() // 60)
        utc = "UTC%s%02d:%02d" % ("-" if minutes < 0 else "+", abs(minutes) // 60, abs(minutes) % 60)
        abbreviation = t.tzname()
        return "%s (%s)" % (self.name, utc if abbreviation in (None, self.name) else "%s, %s" % (abbreviation, utc))

    def span(self, start_ms: Any, end_ms: Any) -> str:
        """'start to end ZONE', the zone named once."""
        return "%s to %s %s" % (self.format(start_ms), self.format(end_ms), self.name)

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

    def read(self, text: str) -> Union[None, int, _dt.datetime]:
        """One cell as :meth:`column` reads it before the repeated hour is
        settled: epoch ms, a naive local clock time or None (a
        :class:`TimeOutOfRange` for a time outside the range)."""
        return self._read(text)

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


def read_time(text: str, zone: Optional[Zone] = None) -> Optional[int]:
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


# The services' own time texts: "YYYY-MM-DD HH:MM:SS" in UTC, as a request's
# periods and the history service's answers carry them.
_SERVICE_EPOCH = _dt.datetime(1970, 1, 1)


def parse_time(text: str) -> int:
    """A service's 'YYYY-MM-DD HH:MM:SS' (UTC) to epoch milliseconds; a
    ValueError for anything else (an option's time, in the site's zone and
    in any form, is :func:`read_time`'s)."""
    if not isinstance(text, str):
        raise ValueError("time must be a text 'YYYY-MM-DD HH:MM:SS', got %r" % (text,))
    try:
        t = _dt.datetime.strptime(text, TEXT_FORMAT)
    except ValueError:
        raise ValueError("time %r is not of the form 'YYYY-MM-DD HH:MM:SS'" % (text,)) from None
    return int((t - _SERVICE_EPOCH) // _dt.timedelta(milliseconds=1))


def format_time(ms: int) -> str:
    """Epoch milliseconds as a service's 'YYYY-MM-DD HH:MM:SS' (UTC)."""
    return (_SERVICE_EPOCH + _dt.timedelta(milliseconds=int(ms))).strftime(TEXT_FORMAT)
