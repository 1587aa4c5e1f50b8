"""Simulated plants: process points driven by hidden, unmeasured factors.

Every value is a pure function of (seed, point, sample time), so any two
requests that cover the same instant see the same number, whatever window or
sampling period they asked for. That is what lets the historian and the
cleaning service, which cut the data differently, serve one consistent plant.

A seed is a run of the plant, not a stretch of one: besides the measurement
noise, each seed draws what makes one run of a real plant differ from the
next, so that a model judged on another seed is judged as on the plant's next
run, not on a later part of the run it was trained on:

* the operating point: the mean throughput (load) and its swing, the
  season's ambient temperature, every instrument's small offset and every
  controller's setpoint;
* slow unmeasured disturbances, random but smooth in time: the weather on
  top of the ambient's daily cycle (over a day or two), the feed's
  composition (over hours, with a faster part of minutes), the fouling of
  the heater (over days) and, on the wide plant, the catalyst's activity
  (over a week) and one disturbance per unit (over hours, with a faster
  part) that its points share.

Two plants (``kind``):

* ``"unit"`` (the default): six points of a feed/heater/compressor train,
  ``DEFAULT_POINTS``; asked for more, the extra points repeat the six
  responses shifted. Load and ambient drive most of their movement.
* ``"wide"``: 52 points of a feed section, a preheater, a reactor, a
  separator, a column, a compressor and the cooling water, ``WIDE_POINTS``.
  The points of a unit share its disturbance; control loops (``LOOPS``,
  manipulated point to controlled point) hold a controlled point at its
  setpoint, less a small control error, while the manipulated point (a
  valve, a flow, a speed) absorbs what disturbs it.

Faults, planted on one point from ``start`` (``Fault``):

* ``drift``: the reading grows by ``size`` units per hour since the start;
* ``step``: the reading is ``size`` units off from the start;
* ``stuck``: the sensor keeps reporting the value it read at the start;
* ``noise``: the point's own noise is ``size`` times as large (a failing
  transmitter): its mean does not move;
* ``variability``: the fast part of the disturbance that drives the point's
  unit is ``size`` times as large (the feed composition's on the unit
  plant): the unit's points vary more, together, as they vary in normal
  operation, and no mean moves;
* ``upset``: the slow part of that disturbance steps by ``size`` of its
  standard deviations: the unit's points move together as in normal
  operation, only further (a step the model may well reproduce);
* ``compensated`` (wide plant, a manipulated point of ``LOOPS`` only): a
  disturbance that the loop compensates: the manipulated point settles
  ``size`` units off within about a quarter of an hour, its controlled
  point shows a brief bump and then holds its setpoint, and nothing else
  moves.

Times are epoch milliseconds (UTC) inside this module; the services convert
their "YYYY-MM-DD HH:MM:SS" texts with :func:`quav_tools.files.times.parse_time`.
"""
import collections
import math
from typing import Dict, Iterable, List, Mapping, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from ..files.times import DAY_MS, HOUR_MS, format_time, parse_time

MINUTE_MS = 60_000

PLANT_KINDS = ("unit", "wide")

# Default point set: a feed/heater/compressor train. Names are plain
# identifiers so that they can be written bare in a cleaning condition.
DEFAULT_POINTS = ("FI101", "TI102", "TI103", "PI104", "TI105", "TI106")
# What the simulated instruments read in, for the plots' axes.
DEFAULT_UNITS = {"FI101": "t/h", "TI102": "degC", "TI103": "degC", "PI104": "bar", "TI105": "degC",
                 "TI106": "degC"}

FAULT_KINDS = ("drift", "step", "stuck", "noise", "variability", "upset", "compensated")


class _Row(NamedTuple):
    """One simulated point: its value is ``base`` plus each hidden factor
    times its gain, plus ``noise`` times unit noise (its standard deviation,
    in the point's units). ``section`` names the unit whose disturbance
    ``u`` it feels; a controlled point (``cv``) adds a small control error."""
    name: str
    units: str
    section: str
    base: float
    gains: Mapping[str, float]
    noise: float
    cv: bool = False


# The slow states (fouling, activity) move a point by about its noise per
# standard deviation: a run's level shows, but a model trained on another
# run is not far outside what it saw.
# The six responses of the unit plant (load: 0..1, ambient: about -1..1,
# composition, fouling and the unit's disturbance u: unit standard
# deviations). Its disturbance u is the feed composition's.
_UNIT = (
    _Row("FI101", "t/h", "train", 20.0, {"load": 25.0, "amb": 1.5}, 0.25),
    _Row("TI102", "degC", "train", 30.0, {"load": 4.0, "amb": 8.0}, 0.2),
    _Row("TI103", "degC", "train", 60.0, {"load": 85.0, "load2": 18.0, "amb": 6.0, "comp": 1.1, "foul": -0.5}, 0.8),
    _Row("PI104", "bar", "train", 28.0, {"load": 30.0, "load2": 12.0, "amb": -3.0, "comp": 0.35, "foul": 0.15}, 0.35),
    _Row("TI105", "degC", "train", 35.0, {"load": 28.0, "amb": 9.0, "foul": 0.12}, 0.3),
    _Row("TI106", "degC", "train", 33.0, {"load": 26.0, "amb": 11.0, "foul": 0.1}, 0.3),
)

_WIDE = (
    # Feed section: a flow controller holds the feed at what the load asks
    # for; its valve absorbs the upstream pressure (the section's u).
    _Row("FI201", "t/h", "feed", 40.0, {"load": 30.0}, 0.3, cv=True),
    _Row("XV201", "%", "feed", 45.0, {"load": 25.0, "u": 3.0, "amb": -1.0}, 0.5),
    _Row("PI202", "bar", "feed", 12.0, {"load": 2.0, "u": 0.8}, 0.08),
    _Row("TI203", "degC", "feed", 18.0, {"amb": 9.0, "u": 0.5}, 0.2),
    _Row("AI204", "%", "feed", 62.0, {"comp": 1.5}, 0.15),
    # Preheater: the outlet temperature is held by the steam valve, which
    # takes the load, the colder feed and the fouling.
    _Row("TI211", "degC", "preheater", 155.0, {}, 0.25, cv=True),
    _Row("XV212", "%", "preheater", 40.0, {"load": 28.0, "amb": -1.5, "foul": 0.6, "u": 1.5}, 0.4),
    _Row("FI213", "t/h", "preheater", 3.0, {"load": 2.5, "amb": -0.12, "foul": 0.06, "u": 0.12}, 0.05),
    _Row("TI214", "degC", "preheater", 130.0, {"load": 6.0, "foul": 0.3}, 0.3),
    _Row("PI215", "bar", "preheater", 10.0, {"load": -0.4, "u": 0.3}, 0.05),
    # Reactor: temperature held by the coolant valve, pressure by the vent
    # valve, level by the outlet valve.
    _Row("TI221", "degC", "reactor", 350.0, {}, 0.2, cv=True),
    _Row("XV222", "%", "reactor", 35.0, {"load": 30.0, "act": 0.8, "comp": 2.0, "amb": 2.5, "u": 1.5}, 0.5),
    _Row("FI223", "m3/h", "reactor", 80.0, {"load": 60.0, "act": 1.6, "comp": 4.0, "amb": 5.0, "u": 3.0}, 1.0),
    _Row("TI224", "degC", "reactor", 45.0, {"load": 8.0, "amb": 6.0, "act": 0.3}, 0.3),
    _Row("PI225", "bar", "reactor", 28.0, {}, 0.06, cv=True),
    _Row("XV226", "%", "reactor", 20.0, {"load": 12.0, "comp": 3.0, "u": 1.5}, 0.5),
    _Row("LI227", "%", "reactor", 55.0, {}, 0.4, cv=True),
    _Row("XV228", "%", "reactor", 40.0, {"load": 30.0, "u": 1.0}, 0.5),
    _Row("AI229", "%", "reactor", 92.0, {"act": 0.2, "comp": -1.2, "load": 1.0, "load2": -1.0}, 0.15),
    _Row("TI230", "degC", "reactor", 352.0, {"load": 8.0, "act": 0.4, "comp": 1.5, "u": 0.8}, 0.3),
    _Row("TI231", "degC", "reactor", 356.0, {"load": 14.0, "act": 0.6, "comp": 2.0, "u": 1.0}, 0.35),
    _Row("TI232", "degC", "reactor", 354.0, {"load": 9.0, "act": 0.3, "comp": 1.0, "u": 0.6}, 0.3),
    # Separator: level held by the liquid valve.
    _Row("PI241", "bar", "separator", 25.0, {"load": 2.0, "amb": 0.8, "u": 0.5}, 0.07),
    _Row("LI242", "%", "separator", 50.0, {}, 0.5, cv=True),
    _Row("XV243", "%", "separator", 38.0, {"load": 26.0, "comp": 1.2, "u": 1.5}, 0.5),
    _Row("TI244", "degC", "separator", 60.0, {"load": 6.0, "amb": 7.0, "u": 0.6}, 0.25),
    _Row("FI245", "t/h", "separator", 8.0, {"load": 7.0, "comp": 0.9, "u": 0.3}, 0.12),
    _Row("FI246", "t/h", "separator", 30.0, {"load": 22.0, "comp": -0.8, "u": 0.4}, 0.3),
    # Column: top temperature held by the reflux, bottom temperature by the
    # reboiler steam, the reflux drum's level by the distillate valve.
    _Row("TI251", "degC", "column", 78.0, {}, 0.15, cv=True),
    _Row("TI252", "degC", "column", 85.0, {"load": 3.0, "comp": 1.0, "u": 0.5, "amb": 0.8}, 0.2),
    _Row("TI253", "degC", "column", 95.0, {"load": 5.0, "comp": 1.6, "u": 0.8, "amb": 1.0}, 0.25),
    _Row("TI254", "degC", "column", 108.0, {"load": 6.0, "comp": 1.8, "u": 0.9, "amb": 1.2}, 0.3),
    _Row("TI255", "degC", "column", 120.0, {"load": 7.0, "comp": 1.2, "u": 0.6, "amb": 1.4}, 0.3),
    _Row("TI256", "degC", "column", 132.0, {}, 0.2, cv=True),
    _Row("PI257", "bar", "column", 1.8, {"load": 0.15, "amb": 0.05, "u": 0.03}, 0.01),
    _Row("FI258", "t/h", "column", 12.0, {"load": 9.0, "comp": 1.5, "amb": 0.8, "u": 0.8}, 0.15),
    _Row("FI259", "t/h", "column", 6.0, {"load": 4.5, "comp": 0.7, "amb": -0.2, "u": 0.4}, 0.08),
    _Row("LI260", "%", "column", 45.0, {}, 0.5, cv=True),
    _Row("XV261", "%", "column", 30.0, {"load": 20.0, "comp": 1.8, "u": 1.0}, 0.5),
    _Row("AI262", "%", "column", 98.5, {"comp": -0.15, "load2": -0.2}, 0.03),
    # Compressor: the suction pressure is held by the speed.
    _Row("FI271", "t/h", "compressor", 15.0, {"load": 12.0, "comp": 0.8, "u": 0.5}, 0.2),
    _Row("PI272", "bar", "compressor", 3.2, {}, 0.02, cv=True),
    _Row("PI273", "bar", "compressor", 14.0, {"load": 6.0, "load2": 3.0, "u": 0.5}, 0.08),
    _Row("TI274", "degC", "compressor", 95.0, {"load": 20.0, "amb": 4.0, "u": 0.8}, 0.4),
    _Row("TI275", "degC", "compressor", 55.0, {"load": 14.0, "amb": 6.0}, 0.3),
    _Row("TI276", "degC", "compressor", 52.0, {"load": 12.0, "amb": 7.0}, 0.3),
    _Row("VI277", "mm/s", "compressor", 2.0, {"load": 0.8, "u": 0.2}, 0.08),
    _Row("II278", "A", "compressor", 120.0, {"load": 80.0, "load2": 10.0, "comp": 3.0}, 1.0),
    _Row("SI279", "rpm", "compressor", 9000.0, {"load": 1800.0, "comp": 120.0, "u": 80.0}, 15.0),
    # Cooling water and instrument air.
    _Row("TI281", "degC", "utilities", 22.0, {"amb": 6.0, "u": 0.3}, 0.15),
    _Row("TI282", "degC", "utilities", 30.0, {"amb": 7.0, "load": 6.0, "u": 0.3}, 0.2),
    _Row("PI283", "bar", "utilities", 6.5, {}, 0.02),
)
WIDE_POINTS = tuple(r.name for r in _WIDE)
WIDE_UNITS = {r.name: r.units for r in _WIDE}
# Control loops of the wide plant: manipulated point -> controlled point.
LOOPS = {"XV201": "FI201", "XV212": "TI211", "XV222": "TI221", "XV226": "PI225", "XV228": "LI227",
         "XV243": "LI242", "FI258": "TI251", "FI259": "TI256", "XV261": "LI260", "SI279": "PI272"}
# The wide plant's units, each with the points that share its disturbance.
_SECTION_ORDER = ("feed", "preheater", "reactor", "separator", "column", "compressor", "utilities")
SECTIONS = collections.OrderedDict((s, tuple(r.name for r in _WIDE if r.section == s)) for s in _SECTION_ORDER)

# Time scales of the disturbances (knot spacing of the smooth processes).
_WEATHER_MS = 36 * HOUR_MS
_COMP_SLOW_MS, _COMP_FAST_MS = 8 * HOUR_MS, 40 * MINUTE_MS
_FOUL_MS = 5 * DAY_MS
_ACT_MS = 7 * DAY_MS
_U_SLOW_MS, _U_FAST_MS = 3 * HOUR_MS, 20 * MINUTE_MS
# Share of a disturbance's variance in its fast part.
_FAST_SHARE = 0.35
# A controlled point passes this share of its unit's fast disturbance (in
# its noise's standard deviations): the loop rejects the rest.
_CONTROL_ERROR = 0.3
# Per run: instrument offsets and controllers' setpoints, in the point's
# noise's standard deviations; the load's mean and swing; the season's
# ambient and the weather's swing on it.
_OFFSET = 0.1
_SETPOINT = 0.3
_LOAD_SHIFT = 0.02
_LOAD_SWING = 0.05
_SEASON = 0.05
_WEATHER = 0.1
# A compensated disturbance: how fast the loop settles, and the controlled
# point's bump at the start (in its noise's standard deviations per
# manipulated point's noise's standard deviation of shift).
_SETTLE_MS = 5 * MINUTE_MS
_BUMP = 0.5
# Stream numbers of the generator, apart from the points' noise (0, 1, ...)
# and its memory (1000 + point).
_STREAM_OFFSET = 3000
_STREAM_DIST = 5000


def sample_times(start_ms: int, end_ms: int, period_ms: int) -> np.ndarray:
    """Sample instants start, start + period, ... up to and including end."""
    if period_ms <= 0:
        raise ValueError("sampling period must be a positive number of milliseconds")
    if end_ms < start_ms:
        raise ValueError("the period ends before it starts")
    n = (end_ms - start_ms) // period_ms + 1
    return start_ms + period_ms * np.arange(n, dtype=np.int64)


class Fault:
    """A fault planted on one point from ``start`` (epoch ms) on; the kinds
    and what ``size`` means for each are in the module's docstring.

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
        if kind in ("noise", "variability") and not size > 0:
            raise ValueError("a %s fault's size is how many times as large the variation grows: a number above 0, "
                             "got %r" % (kind, size))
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

    def describe(self, when: Optional[str] = None) -> str:
        """``when``: the start as the reader's zone shows it (UTC by default)."""
        when = when or format_time(self.start)
        text = {
            "drift": "%s drifts by {size:+g} per hour from %s",
            "step": "%s steps by {size:+g} at %s",
            "stuck": "%s is stuck from %s",
            "noise": "%s reads with {size:g} times its noise from %s",
            "variability": "the fast movement of the disturbance of %s's unit is {size:g} times as large from %s",
            "upset": "the disturbance of %s's unit steps by {size:+g} standard deviations at %s",
            "compensated": "a disturbance its loop compensates moves %s by {size:+g} from %s",
        }[self.kind]
        return text.format(size=self.size) % (self.point, when)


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


def _smooth(seed: int, stream: int, t_ms: np.ndarray, spacing_ms: int) -> np.ndarray:
    """A smooth random process of unit variance, a pure function of the
    time: independent values at knots ``spacing_ms`` apart, blended between
    neighbours with a smooth step, weighted to keep the variance 1."""
    m = np.int64(spacing_ms)
    knot = np.floor_divide(t_ms, m)
    u = (t_ms - knot * m).astype(np.float64) / float(m)
    w = u * u * (3.0 - 2.0 * u)
    a = _gauss(seed, stream, knot * m)
    b = _gauss(seed, stream, (knot + 1) * m)
    return ((1.0 - w) * a + w * b) / np.sqrt((1.0 - w) ** 2 + w * w)


class Plant:
    """Points = f(load, ambient, disturbances) + noise, one run per seed,
    with optional planted faults (see the module's docstring)."""

    def __init__(self, seed: int = 7, faults: Optional[List[Fault]] = None, *,
                 points: Optional[Sequence[str]] = None, decimals: int = 3, noise_memory_ms: int = 0,
                 memory_share: float = 0.7, kind: str = "unit"):
        """``points``: the unit plant's names (default ``DEFAULT_POINTS``,
        more repeat its six responses), or some of ``WIDE_POINTS`` for the
        wide plant (default all). ``noise_memory_ms`` > 0 makes the
        measurement noise autocorrelated: ``memory_share`` of its variance
        then wanders over about that time (as a fouled or drifting sensor's
        error does), the rest stays white. 0, the default, keeps the noise
        white."""
        if kind not in PLANT_KINDS:
            raise ValueError("plant kind must be one of %s, got %r" % (", ".join(PLANT_KINDS), kind))
        if noise_memory_ms < 0 or not 0.0 <= memory_share <= 1.0:
            raise ValueError("noise_memory_ms must be 0 or more and memory_share between 0 and 1")
        self.seed = seed
        self.kind = kind
        self.noise_memory_ms = int(noise_memory_ms)
        self.memory_share = float(memory_share)
        self.faults: List[Fault] = faults if faults is not None else []
        self.points = tuple(points if points is not None else DEFAULT_POINTS if kind == "unit" else WIDE_POINTS)
        self.decimals = decimals
        if len(set(self.points)) != len(self.points):
            raise ValueError("point names must be unique")
        if kind == "unit":
            # Extra points (if a caller asks for more) reuse the six
            # responses shifted; a point's noise is its position's.
            self._rows = [_UNIT[j % 6]._replace(name=p, base=_UNIT[j % 6].base + 10.0 * (j // 6))
                          for j, p in enumerate(self.points)]
            self._streams = list(range(len(self.points)))
        else:
            at = {p: j for j, p in enumerate(WIDE_POINTS)}
            unknown = [p for p in self.points if p not in at]
            if unknown:
                raise ValueError("the wide plant has no point%s %s" % ("s" if len(unknown) > 1 else "",
                                                                       ", ".join(unknown)))
            self._rows = [_WIDE[at[p]] for p in self.points]
            self._streams = [at[p] for p in self.points]
        rng = np.random.default_rng(self.seed)
        self._phase = rng.uniform(0.0, 2.0 * math.pi, size=6)
        # Slightly seed-dependent slow periods, so two seeds give two plants.
        self._slow = rng.uniform(0.9, 1.1, size=2)
        # This run's operating point: the load's mean and swing, the season.
        self._load_shift = rng.uniform(-_LOAD_SHIFT, _LOAD_SHIFT)
        self._load_swing = 1.0 + rng.uniform(-_LOAD_SWING, _LOAD_SWING)
        self._season = rng.normal(0.0, _SEASON)
        # Each instrument's offset and each controller's setpoint, this run.
        self._offsets = np.array([(_SETPOINT if r.cv else _OFFSET) * r.noise
                                  * float(_gauss(self.seed, _STREAM_OFFSET + s, np.zeros(1))[0])
                                  for r, s in zip(self._rows, self._streams)])
        self._index = {p: i for i, p in enumerate(self.points)}
        for f in self.faults:
            if f.point not in self._index:
                raise ValueError("fault on unknown point %r" % (f.point,))
            if f.kind == "compensated" and (kind != "wide" or f.point not in LOOPS):
                raise ValueError("a compensated fault moves a manipulated point of a control loop (%s), not %r"
                                 % (", ".join(sorted(LOOPS)) if kind == "wide" else "the wide plant has them",
                                    f.point))
            if f.kind == "compensated" and LOOPS[f.point] not in self._index:
                raise ValueError("a compensated fault on %s needs its controlled point %s among the points"
                                 % (f.point, LOOPS[f.point]))

    # -- hidden factors -------------------------------------------------
    def factors(self, t_ms: np.ndarray) -> np.ndarray:
        """(N, 2) array: process load in about [0, 1], ambient in about [-1, 1]."""
        t_ms = np.asarray(t_ms, dtype=np.int64).reshape(-1)
        t = t_ms.astype(np.float64) / DAY_MS  # days
        ph = self._phase
        load = (0.5 + self._load_shift
                + self._load_swing * (0.25 * np.sin(2 * math.pi * t + ph[0])
                                      + 0.12 * np.sin(2 * math.pi * t / (3.7 * self._slow[0]) + ph[1])
                                      + 0.06 * np.sin(2 * math.pi * t * 24 / 5.3 + ph[2])))
        amb = (0.55 * np.sin(2 * math.pi * t + ph[3])
               + 0.35 * np.sin(2 * math.pi * t / (9.1 * self._slow[1]) + ph[4])
               + 0.08 * np.sin(2 * math.pi * t * 24 / 2.9 + ph[5])
               + self._season + _WEATHER * _smooth(self.seed, _STREAM_DIST, t_ms, _WEATHER_MS))
        return np.column_stack([load, amb])

    def _disturbance(self, stream: int, t_ms: np.ndarray, *, slow_ms: int, fast_ms: int,
                     faults: Sequence[Fault] = ()) -> Tuple[np.ndarray, np.ndarray]:
        """A disturbance of unit variance, a slow and a fast part (smooth over
        ``slow_ms`` and ``fast_ms``), with the variability and upset faults of
        its unit: (all of it, fast part)."""
        slow = math.sqrt(1.0 - _FAST_SHARE) * _smooth(self.seed, stream, t_ms, slow_ms)
        fast = math.sqrt(_FAST_SHARE) * _smooth(self.seed, stream + 1, t_ms, fast_ms)
        for f in faults:
            after = t_ms >= f.start
            if f.kind == "variability":
                fast = np.where(after, f.size * fast, fast)
            elif f.kind == "upset":
                slow = np.where(after, slow + f.size * math.sqrt(1.0 - _FAST_SHARE), slow)
        return slow + fast, fast

    def disturbances(self, t_ms: np.ndarray) -> Dict[str, np.ndarray]:
        """The hidden factors at ``t_ms`` in normal operation: ``load``,
        ``amb``, ``comp`` (feed composition), ``foul`` (heater fouling),
        ``act`` (catalyst activity) and, on the wide plant, each unit's
        ``u:UNIT``; all but load and ambient in their standard deviations."""
        return self._factors(np.asarray(t_ms, dtype=np.int64).reshape(-1), [])[0]

    def _factors(self, t_ms: np.ndarray, faults: Sequence[Fault]
                 ) -> Tuple[Dict[str, np.ndarray], Dict[str, np.ndarray]]:
        la = self.factors(t_ms)
        out = {"load": la[:, 0], "amb": la[:, 1]}
        out["load2"] = out["load"] ** 2
        of_section: Dict[str, List[Fault]] = {}
        for f in faults:
            if f.kind in ("variability", "upset"):
                of_section.setdefault(self._rows[self._index[f.point]].section, []).append(f)
        fast: Dict[str, np.ndarray] = {}
        if self.kind == "unit":
            # The train's own disturbance is its feed's composition.
            out["comp"], fast["train"] = self._disturbance(_STREAM_DIST + 2, t_ms, slow_ms=_COMP_SLOW_MS,
                                                           fast_ms=_COMP_FAST_MS, faults=of_section.get("train", ()))
            out["u:train"] = out["comp"]
        else:
            out["comp"] = self._disturbance(_STREAM_DIST + 2, t_ms, slow_ms=_COMP_SLOW_MS, fast_ms=_COMP_FAST_MS)[0]
            for i, section in enumerate(SECTIONS):
                out["u:" + section], fast[section] = self._disturbance(
                    _STREAM_DIST + 10 * (i + 1), t_ms, slow_ms=_U_SLOW_MS, fast_ms=_U_FAST_MS,
                    faults=of_section.get(section, ()))
        out["foul"] = _smooth(self.seed, _STREAM_DIST + 4, t_ms, _FOUL_MS)
        out["act"] = _smooth(self.seed, _STREAM_DIST + 5, t_ms, _ACT_MS)
        return out, fast

    def _process(self, t_ms: np.ndarray, faults: Sequence[Fault]) -> np.ndarray:
        """Every point's value with the faults (none stuck) planted, unrounded."""
        fac, fast = self._factors(t_ms, faults)
        cols = []
        for j, row in enumerate(self._rows):
            v = np.full(len(t_ms), row.base + self._offsets[j])
            for name, gain in row.gains.items():
                v = v + gain * fac["u:" + row.section if name == "u" else name]
            noise = self._noise(self._streams[j], t_ms)
            for f in faults:
                if f.kind == "noise" and f.point == row.name:
                    noise = np.where(t_ms >= f.start, f.size * noise, noise)
            if row.cv:
                noise = noise + _CONTROL_ERROR * fast[row.section]
            cols.append(v + row.noise * noise)
        data = np.column_stack(cols) if cols else np.zeros((len(t_ms), 0))
        for f in faults:
            j = self._index[f.point]
            after = t_ms >= f.start
            if not after.any():
                continue
            since = (t_ms[after] - f.start).astype(np.float64)
            if f.kind == "drift":
                data[after, j] += f.size * since / HOUR_MS
            elif f.kind == "step":
                data[after, j] += f.size
            elif f.kind == "compensated":
                x = since / _SETTLE_MS
                data[after, j] += f.size * (1.0 - np.exp(-x))
                cv = self._index[LOOPS[f.point]]
                bump = _BUMP * f.size / self._rows[j].noise * self._rows[cv].noise
                data[after, cv] += bump * x * np.exp(1.0 - x)
        return data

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
        moving = [f for f in self.faults if f.kind != "stuck"]
        data = self._process(t_ms, moving)
        for f in self.faults:
            if f.kind == "stuck":
                after = t_ms >= f.start
                j = self._index[f.point]
                data[after, j] = self._process(np.array([f.start], dtype=np.int64), moving)[0, j]
        data = np.round(data, self.decimals)
        return data[:, [self._index[p] for p in names]]

    @property
    def units(self) -> Dict[str, str]:
        """What each point reads in, for the plots' axes."""
        return {r.name: r.units for r in self._rows}

    def section_of(self, name: str) -> str:
        """The unit whose disturbance the point feels."""
        return self._rows[self._index[name]].section

    def has_point(self, name: str) -> bool:
        return name in self._index

    def available(self, t_ms: np.ndarray) -> np.ndarray:
        """Which of the instants the plant has samples for: all of them."""
        return np.ones(len(t_ms), dtype=bool)

    def valid(self, t_ms: np.ndarray, points: Iterable[str]) -> np.ndarray:
        """Where every one of ``points`` read a good value: everywhere."""
        return np.ones(len(t_ms), dtype=bool)
