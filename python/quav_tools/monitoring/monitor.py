"""What alarms, and when: the model's statistics, their limits and the alarm
periods an operator sees.

A statistic is one small type (:class:`Statistic`): its values for the
samples of an evaluation under a ModelDocument (the record of
:mod:`quav_tools.monitoring.document`, or the mapping loaded from JSON,
which each entry point reads as one), its limit at a level and
where that came from, and its calibration at training (the Calibration
members it writes; the module never reads them). :data:`STATISTICS` is the
list every consumer walks: the training's calibration and report, the alarm
lines, the replay table and its JSON, and the plot's panels.

- SPE: the squared residuals summed over the points (scaled domain).
- T2: Hotelling's T2 of the bottleneck scores.
- per-point: the largest of the points' standardised residuals, each point
  against a limit of its own, so that one point's shift is not diluted in a
  sum over fifty.
- EWMA mean and EWMA spread: exponentially weighted means of the
  standardised residuals and of their squares, for a small shift that lasts
  and for a change of variability with no shift.

A document carries the calibration of the statistics it was trained with;
one written before the later ones has the SPE and maybe the T2 alone and
alarms on those as it always did. The limits of a document's statistics are
made together (``joint_NN``: each at a stricter level so that all of them
together keep NN%), and alarm periods start after k of n samples above a
limit and end after m below (``alarm_delays``); without those members each
statistic keeps its own limit and k = n = m = 1.

:func:`assess` is the one entry point: an evaluation's alarm, per sample and
in periods. numpy only, so that the evaluation can import it.
"""
import math
from collections import OrderedDict
from typing import Any, Callable, Dict, List, Mapping, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from . import alarms, statistics
from .document import Document, ModelDocument
from .alarms import DEFAULT_LEVEL, TOP_PERIODS, TOP_POINTS, share_text, shares

# How much of the new value the EWMAs take at each sample: a time constant of
# about ten samples, long enough to average noise down to a third of its
# size, short enough that a shift is seen within the hour at 5-minute samples.
EWMA_WEIGHT = 0.1
HELD = "held"
# Each statistic's calibration by name, filled in by quav_tools.monitoring.joint.
CALIBRATIONS: Dict[str, Callable[[Any], Dict[str, Any]]] = {}


class Frame(NamedTuple):
    """The samples a statistic is computed on, in time order: N x P
    residuals in the scaled domain and N x P samples in the points' units."""
    scaled: np.ndarray
    data: np.ndarray


def frame_of(document: Document, result: Mapping[str, Any]) -> Frame:
    """The Frame of an EvaluationResult (``errorData`` and ``sampleData``,
    one list per point)."""
    doc = ModelDocument.of(document)
    p = doc.width
    errors = np.asarray(result["errorData"], dtype=float).reshape(p, -1).T
    samples = result.get("sampleData")
    data = np.asarray(samples, dtype=float).reshape(p, -1).T if samples is not None and len(samples) else \
        np.full_like(errors, np.nan)
    return Frame(errors / doc.half_range, data)


def _calibration(document: Document) -> Mapping[str, Any]:
    return ModelDocument.of(document).calibration


def _positive(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value) and value > 0


def _vector(cal: Mapping[str, Any], key: str, p: int) -> Optional[np.ndarray]:
    v = cal.get(key)
    if not isinstance(v, list) or len(v) != p:
        return None
    try:
        a = np.asarray(v, dtype=float)
    except (TypeError, ValueError):
        return None
    return a if np.all(np.isfinite(a)) else None


class Statistic:
    """One alarm statistic. Subclasses give ``name``, ``units`` (for a plot's
    axis), :meth:`compute`, :meth:`own_limit` and :meth:`calibrate`."""
    name = ""
    units = ""

    def compute(self, document: Document, frame: Frame) -> Optional[np.ndarray]:
        """One value per sample of ``frame`` (NaN where a sample has no
        reconstruction), or None when the document has no calibration for it."""
        raise NotImplementedError

    def values(self, document: Document, result: Mapping[str, Any]) -> Optional[np.ndarray]:
        """:meth:`compute` on the samples of an EvaluationResult."""
        return self.compute(document, frame_of(document, result))

    def own_limit(self, document: Document, level: int) -> Optional[Tuple[float, str]]:
        """The statistic's limit at ``level`` by itself, and where it came from."""
        raise NotImplementedError

    def limit(self, document: Document, level: int = DEFAULT_LEVEL) -> Optional[Tuple[float, str]]:
        """The limit it alarms above at ``level`` and where it came from: the
        one made with the document's other statistics (``joint_NN``) when
        the document has it, else its own; None when it has neither."""
        own = self.own_limit(document, level)
        joint = _calibration(document).get("joint_%d" % level)
        if own is not None and isinstance(joint, Mapping) and isinstance(joint.get("limits"), Mapping):
            value = joint["limits"].get(self.name)
            if _positive(value):
                return float(value), "%.4g%% each, %d%% together" % (joint.get("level_each", level), level)
            if joint.get("alarming") is not None:
                # made together without it: it is calibrated and shown, but
                # does not alarm
                return None
        return own

    def calibrate(self, fitted: Any) -> Dict[str, Any]:
        """The Calibration members of the statistic from the training's
        residuals (see :class:`quav_tools.monitoring.joint.Fitted`). The calibration
        needs scipy, which the evaluation does without: it is the training
        side's module :mod:`quav_tools.monitoring.joint` that gives it, in
        :data:`CALIBRATIONS`, once imported."""
        if self.name not in CALIBRATIONS:
            raise RuntimeError("the %s is calibrated by quav_tools.monitoring.joint, which is not imported" % self.name)
        return CALIBRATIONS[self.name](fitted)

    def contributors(self, document: Document, frame: Frame) -> Optional[np.ndarray]:
        """N x P: each point's part in the statistic at each sample, for
        naming the main points of a period; None: the shares of the SPE."""
        return None


class SPE(Statistic):
    name = "SPE"
    units = "scaled units squared"

    def compute(self, document, frame):
        return alarms.spe(frame.scaled)

    def own_limit(self, document, level):
        value = alarms.limit_of(document, level)
        return None if value is None else (value, alarms.limit_label(document, level))


class T2(Statistic):
    name = "T2"
    units = "whitened scores squared"

    def compute(self, document, frame):
        return statistics.t2(document, frame.data)

    def own_limit(self, document, level):
        if not statistics.has_t2(document):
            return None
        value = _calibration(document).get("t2_%d" % level)
        return (float(value), alarms.t2_limit_label(document, level)) if _positive(value) else None


def _standardised(document: Document, frame: Frame, prefix: str) -> Optional[np.ndarray]:
    cal = _calibration(document)
    p = frame.scaled.shape[1]
    centre, scale = _vector(cal, prefix + "_centre", p), _vector(cal, prefix + "_scale", p)
    if centre is None or scale is None or not np.all(scale > 0):
        return None
    return (frame.scaled - centre) / scale


def _limit_member(document: Document, prefix: str, level: int) -> Optional[Tuple[float, str]]:
    cal = _calibration(document)
    value: Any = cal.get("%s_limit_%d" % (prefix, level))
    if not _positive(value):
        return None
    return float(value), "%d%%, %s" % (level, cal.get("%s_limit_%d_from" % (prefix, level), "calibrated"))


class PerPoint(Statistic):
    """Each point's residual less its held-out mean, over its held-out
    spread: the value is the largest absolute one of the sample's points."""
    name = "per-point"
    units = "largest |standardised residual|"

    def compute(self, document, frame):
        z = _standardised(document, frame, "points")
        return None if z is None else np.max(np.abs(z), axis=1) if z.shape[1] else None

    def own_limit(self, document, level):
        return _limit_member(document, "points", level) if self.compute_ready(document) else None

    def compute_ready(self, document):
        cal = _calibration(document)
        return "points_centre" in cal and "points_scale" in cal

    def contributors(self, document, frame):
        z = _standardised(document, frame, "points")
        return None if z is None else z * z


def ewma(values: np.ndarray, weight: float, start: Any) -> np.ndarray:
    """Exponentially weighted mean along axis 0 from ``start``; a row with a
    NaN keeps the state of the row before it and reads NaN."""
    v = np.asarray(values, dtype=float)
    out = np.empty_like(v)
    state = np.array(start, dtype=float) * np.ones(v.shape[1:])
    for i in range(len(v)):
        row = v[i]
        if np.all(np.isfinite(row)):
            state = state + weight * (row - state)
            out[i] = state
        else:
            out[i] = np.nan
    return out


def _weight(document: Document) -> Optional[float]:
    w: Any = _calibration(document).get("ewma_weight")
    return float(w) if _positive(w) and w <= 1 else None


class EWMAMean(Statistic):
    """The EWMA of each point's standardised residual over its own held-out
    spread; the value is the largest absolute one of the points."""
    name = "EWMA mean"
    units = "largest |EWMA| / its spread"

    def compute(self, document, frame):
        w, z = _weight(document), _standardised(document, frame, "ewma")
        sd = _vector(_calibration(document), "ewma_mean_scale", frame.scaled.shape[1])
        if w is None or z is None or sd is None or not np.all(sd > 0):
            return None
        return np.max(np.abs(ewma(z, w, 0.0)) / sd, axis=1)

    def own_limit(self, document, level):
        return _limit_member(document, "ewma_mean", level)

    def contributors(self, document, frame):
        w, z = _weight(document), _standardised(document, frame, "ewma")
        return None if w is None or z is None else ewma(z, w, 0.0) ** 2


class EWMASpread(Statistic):
    """The EWMA of the points' mean squared standardised residual: about 1
    in normal operation, above it when the residuals spread wider."""
    name = "EWMA spread"
    units = "EWMA of mean squared standardised residual"

    def compute(self, document, frame):
        w, z = _weight(document), _standardised(document, frame, "ewma")
        start = _calibration(document).get("ewma_spread_start")
        if w is None or z is None or not _positive(start):
            return None
        return ewma(np.mean(z * z, axis=1)[:, None], w, start)[:, 0]

    def own_limit(self, document, level):
        return _limit_member(document, "ewma_spread", level)


# Every consumer walks this list, in this order.
STATISTICS = (SPE(), T2(), PerPoint(), EWMAMean(), EWMASpread())


def by_name(name: str) -> Statistic:
    return next(s for s in STATISTICS if s.name == name)


class Delays(NamedTuple):
    """An alarm period starts once ``k`` of the last ``n`` samples are above
    a limit and ends after ``m`` samples in a row below every limit."""
    k: int = 1
    n: int = 1
    m: int = 1

    def text(self) -> str:
        return ("alarm periods start after %d of %d samples above a limit and end after %d below"
                % (self.k, self.n, self.m))


def delays_of(document: Document) -> Delays:
    """The document's ``alarm_delays``, or none (k = n = m = 1)."""
    d = _calibration(document).get("alarm_delays")
    if isinstance(d, Mapping):
        knm: List[Any] = [d.get(x) for x in "knm"]
        if all(isinstance(v, int) and not isinstance(v, bool) and v >= 1 for v in knm) and knm[0] <= knm[1]:
            return Delays(*knm)
    return Delays()


def delayed(above: np.ndarray, delays: Delays) -> Tuple[np.ndarray, List[Tuple[int, int, int, bool]]]:
    """The alarm per sample after the delays, and (first, last, onset, open)
    of each period: ``first`` the sample where k of the last n were above,
    ``onset`` the first of those above, ``last`` the last sample above
    before m in a row below (a shorter gap joins the stretches either side
    into one period), ``open`` when the data end before m below."""
    a = np.asarray(above, dtype=bool)
    k, n, m = delays
    alarm = np.zeros(len(a), dtype=bool)
    periods = []
    on, first, onset, last = False, 0, 0, 0
    for i in range(len(a)):
        if on:
            if a[i]:
                last = i
            elif i - last >= m:
                periods.append((first, last, onset, False))
                on = False
        elif a[i]:
            window = a[max(0, i - n + 1):i + 1]
            if int(np.sum(window)) >= k:
                on, first, last = True, i, i
                onset = max(0, i - n + 1) + int(np.flatnonzero(window)[0])
    if on:
        periods.append((first, last, onset, True))
    for first, last, _, _ in periods:
        alarm[first:last + 1] = True
    return alarm, periods


class Period(NamedTuple):
    """One alarm period: sample indices ``first`` to ``last`` (None for a
    held value whose samples the evaluation does not have), ``onset`` the
    first sample above a limit that led to it (``first - onset``: the
    detection delay), the statistics above their limits in it, the main
    points (name, share), each statistic's peak, and the times (epoch ms)
    when known."""
    first: Optional[int]
    last: Optional[int]
    onset: Optional[int]
    statistics: Tuple[str, ...]
    points: List[List[Any]]
    peaks: Dict[str, float]
    samples: int
    open: bool = False
    start_ms: Optional[float] = None
    end_ms: Optional[float] = None
    onset_ms: Optional[float] = None
    text: str = ""

    @property
    def delay(self) -> Optional[int]:
        return None if self.first is None or self.onset is None else self.first - self.onset


class Assessment(NamedTuple):
    """:func:`assess`'s record. ``alarm``: per sample, after the delays;
    ``by``: per statistic, its samples above its limit; ``values`` and
    ``limits`` (value, where it came from) of each statistic that alarms;
    ``shares``: each point's share of the SPE over the samples in alarm."""
    samples: int
    alarm: np.ndarray
    by: Dict[str, np.ndarray]
    values: Dict[str, np.ndarray]
    limits: Dict[str, Tuple[float, str]]
    periods: List[Period]
    delays: Delays
    level: int
    shares: List[List[Any]]
    given: Tuple[str, ...] = ()
    # per alarming statistic: (the log of its level here over the history's,
    # the most its limit allows a separate run's, two standard deviations)
    levels: Mapping[str, Tuple[float, float]] = {}

    @property
    def alarms(self) -> int:
        return int(np.sum(self.alarm))

    @property
    def fraction(self) -> float:
        return float(np.mean(self.alarm)) if self.samples else math.nan

    def count(self, name: str) -> int:
        return int(np.sum(self.by[name])) if name in self.by else 0

    @property
    def statistics(self) -> List[str]:
        return [n for n in self.limits]

    @property
    def several(self) -> int:
        """Samples above the limits of more than one statistic."""
        stats = [self.by[n] for n in self.limits]
        return int(np.sum(np.sum(stats, axis=0) > 1)) if stats else 0


def assess(document: Document, result: Mapping[str, Any], level: int = DEFAULT_LEVEL, *,
           given: Optional[Mapping[str, float]] = None, held: Sequence[Mapping[str, Any]] = (),
           times: Optional[Sequence[float]] = None, points: Optional[Sequence[str]] = None) -> Assessment:
    """The alarms of one EvaluationResult under its ModelDocument at
    ``level``: each of the document's statistics that has a limit (or one
    ``given`` by name, such as the user's SPE limit) against it, a sample
    above any limit alarming, in periods after the document's delays.
    ``held``: values a point held too long (:func:`quav_tools.monitoring.stuck.held_values`'s
    records, with their times), each an alarm period of its own, statistic
    "held", over the samples ``times`` (epoch ms, one per sample) puts in it.
    A NaN sample (no reconstruction) is above no limit. ``document``: a
    ModelDocument or the mapping loaded from JSON."""
    document = ModelDocument.of(document)
    frame = frame_of(document, result)
    names = list(points or document.points or [])
    n = len(frame.scaled)
    values: Dict[str, np.ndarray] = OrderedDict()
    limits: Dict[str, Tuple[float, str]] = OrderedDict()
    by: Dict[str, np.ndarray] = OrderedDict()
    given = dict(given or {})
    for st in STATISTICS:
        v = st.compute(document, frame)
        if v is None:
            continue
        lim = (float(given[st.name]), "given") if st.name in given else st.limit(document, level)
        if lim is None:
            continue
        values[st.name], limits[st.name] = v, lim
        with np.errstate(invalid="ignore"):
            by[st.name] = np.asarray(v, dtype=float) > lim[0]
    above = np.any(list(by.values()), axis=0) if by else np.zeros(n, dtype=bool)
    delays = delays_of(document)
    alarm, spans = delayed(above, delays)
    known = times is not None and len(times) == n
    t = np.asarray(times, dtype=float) if known and times is not None else None
    periods = []
    for first, last, onset, still in spans:
        part = slice(onset, last + 1)
        raised = tuple(name for name in by if by[name][part].any())
        peaks = {name: float(np.nanmax(values[name][part])) for name in values}
        periods.append(Period(first, last, onset, raised, _main_points(document, frame, raised, part=part, names=names),
                              peaks, last - first + 1, still,
                              float(t[first]) if t is not None else None, float(t[last]) if t is not None else None,
                              float(t[onset]) if t is not None else None))
    by_held = np.zeros(n, dtype=bool)
    for p in held_periods(held, t):
        if p.first is not None and p.last is not None:
            by_held[p.first:p.last + 1] = True
        periods.append(p)
    if held:
        by[HELD] = by_held
        alarm = alarm | by_held
    periods.sort(key=lambda p: (p.first if p.first is not None else -1, p.start_ms or 0))
    sc = frame.scaled
    return Assessment(n, alarm, by, values, limits, periods, delays, level,
                      shares(sc[alarm & np.all(np.isfinite(sc), axis=1)], names) if n else [],
                      tuple(given), _levels(document, values, level, given))


def held_periods(held: Sequence[Mapping[str, Any]], times: Optional[np.ndarray] = None) -> List[Period]:
    """An alarm period, statistic "held", for each value a point held too
    long (:func:`quav_tools.monitoring.stuck.held_values`'s records); with the
    evaluation's sample ``times`` (epoch ms), over its samples in the
    stretch (none, when the cleaning service left them all out)."""
    out = []
    for h in held:
        inside = np.flatnonzero((times >= h["start"]) & (times <= h["end"])) if times is not None else \
            np.zeros(0, dtype=int)
        first, last = (int(inside[0]), int(inside[-1])) if inside.size else (None, None)
        out.append(Period(first, last, first, (HELD,), [[h["point"], 1.0]], {}, int(h.get("samples", inside.size)),
                          False, float(h["start"]), float(h["end"]), float(h["start"]),
                          "%s holds %.6g for %s" % (h["point"], h["value"], _duration(h["end"] - h["start"]))))
    return out


def format_held_alarms(held: Sequence[Mapping[str, Any]], zone: Any = None) -> str:
    """The alarm periods of values held too long, statistic "held": told
    after the findings, since they come from the raw history, which is read
    once the evaluation is out."""
    periods = held_periods(held)
    lines = ["alarm periods of held values (statistic %s), %d%s:" % (
        HELD, len(periods), ", times in %s" % zone.name if zone is not None else "")]
    for p in periods:
        start, end = float(p.start_ms or 0), float(p.end_ms or 0)  # a held value's period always has its times
        start_text = zone.format(start, with_zone=not zone.utc) if zone is not None else "%d" % start
        end_text = zone.format(end, with_zone=not zone.utc) if zone is not None else "%d" % end
        lines.append("  %s to %s (%d samples, %s): %s" % (start_text, end_text, p.samples, HELD, p.text))
    return "\n".join(lines)


class Panel(NamedTuple):
    """One statistic's panel of a plot: its values, its limit and where it
    came from (None: no limit), the axis's units, and the samples in alarm
    after the delays (None: those above the limit)."""
    name: str
    values: np.ndarray
    limit: Optional[float]
    label: str
    units: str
    alarm: Optional[np.ndarray] = None


def panels(document: Document, result: Mapping[str, Any], a: Optional[Assessment] = None) -> List[Panel]:
    """A panel for each statistic the document (a ModelDocument or the
    mapping loaded from JSON) has values for: the SPE always, the others
    when calibrated; each with its limit from ``a`` (the evaluation's
    :func:`assess`), shaded where the alarm after the delays is on and this
    statistic above its limit."""
    document = ModelDocument.of(document)
    frame = frame_of(document, result)
    out = []
    for st in STATISTICS:
        v = st.compute(document, frame)
        if v is None:
            continue
        lim = a.limits.get(st.name) if a is not None else None
        alarm = (a.alarm & a.by[st.name]) if a is not None and st.name in a.by and a.delays != Delays() else None
        out.append(Panel(st.name, np.asarray(v, dtype=float), lim[0] if lim else None, lim[1] if lim else "",
                         st.units, alarm))
    return out


def _duration(ms: float) -> str:
    from .findings import duration
    return duration(int(ms))


def _main_points(document: ModelDocument, frame: Frame, raised: Sequence[str], *, part: slice,
                 names: Sequence[str]) -> List[List[Any]]:
    """The main points of a period: each point's share of the SPE in it, or,
    when the SPE did not raise it, of the first statistic that did and that
    names its points."""
    sub = Frame(frame.scaled[part], frame.data[part])
    for name in raised:
        if name == "SPE":
            break
        parts = by_name(name).contributors(document, Frame(frame.scaled, frame.data))
        if parts is not None:
            total = np.nansum(parts[part], axis=0)
            s = float(np.sum(total))
            if s > 0:
                order = np.argsort(-total, kind="stable")
                return [[names[j] if j < len(names) else "#%d" % (j + 1), float(total[j] / s)]
                        for j in order][:TOP_POINTS]
    return shares(sub.scaled[np.all(np.isfinite(sub.scaled), axis=1)], names)[:TOP_POINTS]


def several_words(a: Assessment) -> Tuple[str, str]:
    return ("both", "either") if len(a.limits) == 2 else ("more than one", "any")


def limit_lines(a: Assessment) -> str:
    """The first lines under the table: each limit and where it came from,
    the samples in alarm, and which statistic raised how many."""
    limits = ", ".join("%s limit %.4g (%s)" % (name, lim[0], lim[1]) for name, lim in a.limits.items())
    lines = ["%s: %d of %d samples in alarm (%.1f%%)"
             % (limits, a.alarms, a.samples, 100 * a.fraction if a.samples else 0.0)]
    if len(a.limits) > 1:
        several, any_ = several_words(a)
        lines.append("in alarm by %s, by %s %d (a sample alarms when %s is above its limit)"
                     % (", by ".join("%s %d" % (name, a.count(name)) for name in a.limits), several, a.several,
                        any_))
    if a.delays != Delays():
        lines.append("%s (the samples in alarm count the delays)" % a.delays.text())
    if HELD in a.by:
        lines.append("in alarm by a held value %d" % a.count(HELD))
    if a.levels:
        lines.append("level against the history's: %s (the limits allow a separate run up to %s times, at two "
                     "standard deviations; beyond that a run alarms more often than the document's rate)"
                     % (", ".join("%s %.2f times" % (name, math.exp(lv)) for name, (lv, _) in a.levels.items()),
                        ", ".join("%s %.2f" % (name, math.exp(most)) for name, (_, most) in a.levels.items())))
    return "\n".join(lines)


def format_alarms(a: Assessment, times: Optional[Sequence[float]] = None, zone: Any = None,
                  top: int = TOP_PERIODS) -> str:
    """The limits, the samples in alarm and the longest alarm periods, each
    with the statistics that raised it (when the document has more than
    one), its peaks and main points, and with delays, its detection delay.
    Samples are named by their times in ``zone`` when known."""
    dated = times is not None and len(times) == a.samples and zone is not None

    def label(i: Optional[int], ms: Optional[float]) -> str:
        if ms is not None and zone is not None:
            return zone.format(ms, with_zone=not zone.utc)
        if dated and i is not None and times is not None:
            return zone.format(times[i], with_zone=not zone.utc)
        return "sample %s" % i

    lines = [limit_lines(a)]
    lines += period_lines(a.periods, a, label, top=top, dated_zone=zone.name if dated and zone is not None else None)
    return "\n".join(lines)


def period_lines(periods: Sequence[Period], a: Assessment, label: Any, *, top: int = TOP_PERIODS,
                 dated_zone: Optional[str] = None) -> List[str]:
    """The ``top`` longest of ``periods`` (of assessment ``a``), one line
    each, named by ``label(sample index, epoch ms)``; ``dated_zone``: the
    zone the times are shown in, told in the heading."""
    lines = []
    which = len(a.limits) > 1 or any(p.statistics == (HELD,) for p in periods) or a.delays != Delays()
    periods = sorted(periods, key=lambda p: (-p.samples, p.first if p.first is not None else -1))
    if periods:
        lines.append("alarm periods, longest first (%seach point's share of the SPE in the period)%s:"
                     % ("which statistic, and " if which else "", ", times in %s" % dated_zone if dated_zone else ""))
    for p in periods[:top]:
        one = p.samples == 1 if p.text == "" else p.start_ms == p.end_ms
        where = label(p.first, p.start_ms) if one else "%s to %s" % (label(p.first, p.start_ms),
                                                                     label(p.last, p.end_ms))
        if p.statistics == (HELD,):
            lines.append("  %s (%d sample%s, held): %s" % (where, p.samples, "" if p.samples == 1 else "s", p.text))
            continue
        if len(a.limits) <= 2:
            peaks = ", ".join("peak %s %.3g" % (n, p.peaks[n]) for n in a.limits if n in p.peaks)
        else:
            peaks = ", ".join("peak %s %.3g" % (n, p.peaks[n]) for n in a.limits
                              if n in p.peaks and (n == "SPE" or n in p.statistics))
        if which:
            peaks = "%s, %s" % ("+".join(p.statistics) or "-", peaks)
        if a.delays != Delays() and p.delay is not None:
            delay = "delay %d sample%s" % (p.delay, "" if p.delay == 1 else "s")
            if p.onset_ms is not None and p.start_ms is not None:
                delay += " (%s)" % _duration(p.start_ms - p.onset_ms) if p.delay else ""
            peaks += ", " + delay + (", not ended" if p.open else "")
        lines.append("  %s (%d sample%s, %s): %s"
                     % (where, p.samples, "" if p.samples == 1 else "s", peaks, share_text(p.points)))
    if len(periods) > top:
        rest = periods[top:]
        lines.append("  and %d shorter period%s (%d samples in all)"
                     % (len(rest), "" if len(rest) == 1 else "s", sum(p.samples for p in rest)))
    return lines


def period_record(p: Period, zone: Any = None) -> Dict[str, Any]:
    """A period as JSON: its samples, times, delay and statistics."""
    out: Dict[str, Any] = {"first": p.first, "last": p.last, "samples": p.samples, "statistics": list(p.statistics),
                           "points": p.points, "peaks": p.peaks, "delay_samples": p.delay, "open": p.open}
    for key in ("start_ms", "end_ms", "onset_ms"):
        value = getattr(p, key)
        if value is not None:
            out[key] = value
            if zone is not None:
                out[key[:-3]] = zone.format(value)
    if p.text:
        out["text"] = p.text
    return out


def limits_of(document: Document, level: int = DEFAULT_LEVEL,
              given: Optional[Mapping[str, float]] = None) -> Dict[str, Tuple[float, str]]:
    """Each statistic's limit at ``level`` (value, where it came from) for a
    document (a ModelDocument or the mapping loaded from JSON), without an
    evaluation: the statistics it can alarm on."""
    document = ModelDocument.of(document)
    given = dict(given or {})
    out: Dict[str, Tuple[float, str]] = OrderedDict()
    for st in STATISTICS:
        lim = (float(given[st.name]), "given") if st.name in given else st.limit(document, level)
        if lim is not None and (st.name in given or _has_values(st, document)):
            out[st.name] = lim
    return out


def _has_values(st: Statistic, document: ModelDocument) -> bool:
    if document.maxdata is None:
        return False
    p = document.width
    frame = Frame(np.zeros((1, p)), document.maxdata[None, :])
    try:
        return st.compute(document, frame) is not None
    except (KeyError, ValueError, TypeError):
        return False


def _levels(document: ModelDocument, values: Mapping[str, np.ndarray], level: int,
            given: Any = ()) -> Dict[str, Tuple[float, float]]:
    """Per alarming statistic, how far this run's level lies from the
    history's: the log of its mean over the samples against the mean level
    of the history's parts (0: as the history; 0.69: twice its level), and
    the most the limits allow a separate run's (the log level they centre a
    separate run at, plus two standard deviations of its spread). A run far
    beyond that spread alarms more than the document's rate, and a short
    history cannot show in advance how far its next run lies. Empty for a
    document without the levels; a statistic with a given limit or without
    a positive mean is left out."""
    joint = _calibration(document).get("joint_%d" % level)
    levels = joint.get("levels") if isinstance(joint, Mapping) else None
    out: Dict[str, Tuple[float, float]] = OrderedDict()
    if not isinstance(levels, Mapping):
        return out
    for name, lv in levels.items():
        v = values.get(name)
        if name in given:
            continue
        if v is None or not isinstance(lv, Mapping) or not _positive(lv.get("centre")):
            continue
        v = np.asarray(v, dtype=float)
        v = v[np.isfinite(v)]
        if not len(v) or not np.mean(v) > 0:
            continue
        room, ahead = lv.get("room"), lv.get("ahead")
        allowed = 2.0 * (float(room) if isinstance(room, (int, float)) and _positive(room) else 0.0)
        allowed += float(ahead) if isinstance(ahead, (int, float)) and _positive(ahead) else 0.0
        out[name] = (math.log(float(np.mean(v)) / float(lv["centre"])), allowed)
    return out
