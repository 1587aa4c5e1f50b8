"""A simulated plant: a handful of process points driven by two hidden factors.

Every value is a pure function of (seed, point, sample time), so any two
requests that cover the same instant see the same number, whatever window or
sampling period they asked for. That is what lets the historian and the
cleaning service, which cut the data differently, serve one consistent plant.

Times are epoch milliseconds (UTC) inside this module; the services convert
their "YYYY-MM-DD HH:MM:SS" texts with :func:`parse_time`.
"""
import datetime as _dt
import math
from typing import Iterable, List, Optional, Sequence

import numpy as np

from .times import TEXT_FORMAT

_EPOCH = _dt.datetime(1970, 1, 1)
HOUR_MS = 3_600_000
DAY_MS = 24 * HOUR_MS

# Default point set: a feed/heater/compressor train. Names are plain
# identifiers so that they can be written bare in a cleaning condition.
DEFAULT_POINTS = ("FI101", "TI102", "TI103", "PI104", "TI105", "TI106")
# What the simulated instruments read in, for the plots' axes.
DEFAULT_UNITS = {"FI101": "t/h", "TI102": "degC", "TI103": "degC", "PI104": "bar", "TI105": "degC",
                 "TI106": "degC"}

FAULT_KINDS = ("drift", "step", "stuck")


def parse_time(text: str) -> int:
    """'YYYY-MM-DD HH:MM:SS' (read as UTC) to epoch milliseconds."""
    if not isinstance(text, str):
        raise ValueError("time must be a text 'YYYY-MM-DD HH:MM:SS', got %r" % (text,))
    try:
        t = _dt.datetime.strptime(text, TEXT_FORMAT)
    except ValueError:
        raise ValueError("time %r is not of the form 'YYYY-MM-DD HH:MM:SS'" % (text,)) from None
    return int((t - _EPOCH) // _dt.timedelta(milliseconds=1))


def format_time(ms: int) -> str:
    return (_EPOCH + _dt.timedelta(milliseconds=int(ms))).strftime(TEXT_FORMAT)


def sample_times(start_ms: int, end_ms: int, period_ms: int) -> np.ndarray:
    """Sample instants start, start + period, ... up to and including end."""
    if period_ms <= 0:
        raise ValueError("sampling period must be a positive number of milliseconds")
    if end_ms < start_ms:
        raise ValueError("the period ends before it starts")
    n = (end_ms - start_ms) // period_ms + 1
    return start_ms + period_ms * np.arange(n, dtype=np.int64)


class Fault:
    """A fault planted on one point from ``start`` (epoch ms) on.

    drift: adds ``size`` engineering units per hour since the start.
    step:  adds ``size`` from the start.
    stuck: the sensor keeps reporting the value it read at the start.

    A value: compares and hashes by its four fields, which are read-only.
    """

    __slots__ = ("kind", "point", "start", "size")
    kind: str
    point: str
    start: int
    size: float

    def __init__(self, kind: str, point: str, start: int, size: float = 0.0):
        if kind not in FAULT_KINDS:
            raise ValueError("fault kind must be one of %s, got %r" % (", ".join(FAULT_KINDS), kind))
        for name, value in zip(self.__slots__, (kind, point, start, size)):
            object.__setattr__(self, name, value)

    def __setattr__(self, name, value):
        raise AttributeError("a Fault is read-only; make a new one")

    def __delattr__(self, name):
        raise AttributeError("a Fault is read-only; make a new one")

    def _key(self) -> tuple:
        return (self.kind, self.point, self.start, self.size)

    def __eq__(self, other):
        if other.__class__ is not self.__class__:
            return NotImplemented
        return self._key() == other._key()

    def __hash__(self):
        return hash(self._key())

    def __repr__(self):
        return "Fault(kind=%r, point=%r, start=%r, size=%r)" % self._key()

    @classmethod
    def parse(cls, text: str) -> "Fault":
        """'KIND,POINT,YYYY-MM-DD HH:MM:SS[,SIZE]' as given on the command line."""
        parts = [p.strip() for p in text.split(",")]
        if len(parts) not in (3, 4):
            raise ValueError("a fault is KIND,POINT,'YYYY-MM-DD HH:MM:SS'[,SIZE], got %r" % (text,))
        size = float(parts[3]) if len(parts) == 4 else 0.0
        return cls(parts[0], parts[1], parse_time(parts[2]), size)

    def describe(self) -> str:
        when = format_time(self.start)
        if self.kind == "drift":
            return "%s drifts by %+g per hour from %s" % (self.point, self.size, when)
        if self.kind == "step":
            return "%s steps by %+g at %s" % (self.point, self.size, when)
        return "%s is stuck from %s" % (self.point, when)


def _mix64(x: np.ndarray) -> np.ndarray:
    # splitmix64 finaliser: a cheap counter-based generator, so a sample's
    # noise depends only on its key and never on which window was requested.
    x = x ^ (x >> np.uint64(30))
    x = x * np.uint64(0xBF58476D1CE4E5B9)
    x = x ^ (x >> np.uint64(27))
    x = x * np.uint64(0x94D049BB133111EB)
    return x ^ (x >> np.uint64(31))


def _gauss(seed: int, stream: int, t_ms: np.ndarray) -> np.ndarray:
    base = (np.uint64(seed & 0xFFFFFFFF) << np.uint64(32)) ^ np.uint64((stream * 0x9E3779B1) & 0xFFFFFFFF)
    key = t_ms.astype(np.uint64) * np.uint64(0x9E3779B97F4A7C15) ^ base
    with np.errstate(over="ignore"):
        a = _mix64(key)
        b = _mix64(key ^ np.uint64(0xD6E8FEB86659FD93))
    u1 = ((a >> np.uint64(11)).astype(np.float64) + 0.5) / float(1 << 53)
    u2 = (b >> np.uint64(11)).astype(np.float64) / float(1 << 53)
    return np.sqrt(-2.0 * np.log(u1)) * np.cos(2.0 * math.pi * u2)


class Plant:
    """P points = f(load, ambient) + noise, with optional planted faults."""

    def __init__(self, seed: int = 7, faults: Optional[List[Fault]] = None,
                 points: Sequence[str] = DEFAULT_POINTS, decimals: int = 3, noise_memory_ms: int = 0,
                 memory_share: float = 0.7):
        """``noise_memory_ms`` > 0 makes the measurement noise autocorrelated:
        ``memory_share`` of its variance then wanders over about that time
        (as a fouled or drifting sensor's error does), the rest stays white.
        0, the default, keeps the noise white."""
        if noise_memory_ms < 0 or not 0.0 <= memory_share <= 1.0:
            raise ValueError("noise_memory_ms must be 0 or more and memory_share between 0 and 1")
        self.seed = seed
        self.noise_memory_ms = int(noise_memory_ms)
        self.memory_share = float(memory_share)
        self.faults: List[Fault] = faults if faults is not None else []
        self.points = tuple(points)
        self.decimals = decimals
        if len(set(self.points)) != len(self.points):
            raise ValueError("point names must be unique")
        rng = np.random.default_rng(self.seed)
        self._phase = rng.uniform(0.0, 2.0 * math.pi, size=6)
        # Slightly seed-dependent slow periods, so two seeds give two plants.
        self._slow = rng.uniform(0.9, 1.1, size=2)
        self._index = {p: i for i, p in enumerate(self.points)}
        for f in self.faults:
            if f.point not in self._index:
                raise ValueError("fault on unknown point %r" % (f.point,))

    # -- hidden factors -------------------------------------------------
    def factors(self, t_ms: np.ndarray) -> np.ndarray:
        """(N, 2) array: process load in about [0, 1], ambient in about [-1, 1]."""
        t = np.asarray(t_ms, dtype=np.float64) / DAY_MS  # days
        ph = self._phase
        load = (0.5 + 0.25 * np.sin(2 * math.pi * t + ph[0])
                + 0.12 * np.sin(2 * math.pi * t / (3.7 * self._slow[0]) + ph[1])
                + 0.06 * np.sin(2 * math.pi * t * 24 / 5.3 + ph[2]))
        amb = (0.55 * np.sin(2 * math.pi * t + ph[3])
               + 0.35 * np.sin(2 * math.pi * t / (9.1 * self._slow[1]) + ph[4])
               + 0.08 * np.sin(2 * math.pi * t * 24 / 2.9 + ph[5]))
        return np.column_stack([load, amb])

    def _healthy(self, t_ms: np.ndarray) -> np.ndarray:
        f = self.factors(t_ms)
        load, amb = f[:, 0], f[:, 1]
        n = len(self.points)
        cols = []
        for j in range(n):
            # Six distinct, mildly nonlinear responses to the two factors;
            # extra points (if a caller asks for more) reuse them shifted.
            k = j % 6
            shift = 10.0 * (j // 6)
            if k == 0:    # feed flow
                v = 20.0 + 25.0 * load + 1.5 * amb
                s = 0.25
            elif k == 1:  # inlet temperature
                v = 30.0 + 4.0 * load + 8.0 * amb
                s = 0.2
            elif k == 2:  # heater outlet temperature
                v = 60.0 + 85.0 * load + 18.0 * load ** 2 + 6.0 * amb
                s = 0.8
            elif k == 3:  # discharge pressure
                v = 28.0 + 30.0 * load + 12.0 * load ** 2 - 3.0 * amb
                s = 0.35
            elif k == 4:  # bearing temperature, drive end
                v = 35.0 + 28.0 * load + 9.0 * amb
                s = 0.3
            else:         # bearing temperature, non-drive end
                v = 33.0 + 26.0 * load + 11.0 * amb
                s = 0.3
            cols.append(v + shift + s * self._noise(j, t_ms))
        return np.column_stack(cols)

    def _noise(self, j: int, t_ms: np.ndarray) -> np.ndarray:
        """Unit-variance noise of point ``j``, a pure function of the time."""
        white = _gauss(self.seed, j, t_ms)
        if not self.noise_memory_ms:
            return white
        # Independent values at knots ``noise_memory_ms`` apart, blended
        # between neighbours with weights normalised to keep the variance 1:
        # samples closer than the knot spacing share most of their noise.
        m = np.int64(self.noise_memory_ms)
        knot = np.floor_divide(t_ms, m)
        u = (t_ms - knot * m).astype(np.float64) / float(m)
        a = _gauss(self.seed, 1000 + j, knot * m)
        b = _gauss(self.seed, 1000 + j, (knot + 1) * m)
        slow = ((1.0 - u) * a + u * b) / np.sqrt((1.0 - u) ** 2 + u * u)
        return np.sqrt(1.0 - self.memory_share) * white + np.sqrt(self.memory_share) * slow

    def values(self, t_ms, points: Optional[Iterable[str]] = None) -> np.ndarray:
        """(N, len(points)) values at the sample instants ``t_ms`` (epoch ms)."""
        t_ms = np.asarray(t_ms, dtype=np.int64).reshape(-1)
        names = self.points if points is None else tuple(points)
        for p in names:
            if p not in self._index:
                raise KeyError(p)
        data = self._healthy(t_ms)
        for f in self.faults:
            j = self._index[f.point]
            after = t_ms >= f.start
            if not after.any():
                continue
            if f.kind == "drift":
                data[after, j] += f.size * (t_ms[after] - f.start) / HOUR_MS
            elif f.kind == "step":
                data[after, j] += f.size
            else:
                data[after, j] = self._healthy(np.array([f.start]))[0, j]
        data = np.round(data, self.decimals)
        return data[:, [self._index[p] for p in names]]

    def has_point(self, name: str) -> bool:
        return name in self._index

    def available(self, t_ms: np.ndarray) -> np.ndarray:
        """Which of the instants the plant has samples for: all of them."""
        return np.ones(len(t_ms), dtype=bool)

    def valid(self, t_ms: np.ndarray, points: Iterable[str]) -> np.ndarray:
        """Where every one of ``points`` read a good value: everywhere."""
        return np.ones(len(t_ms), dtype=bool)
