"""What the evaluation's samples cannot show: points that held one value too
long, and stretches the cleaning service left out.

Both come from the raw history, asked of the historian as the module's own
fallback asks it (one point at a time, the request's periods, at a given
sampling period), so that a sensor stuck in place is reported even when the
dead-zone clearing took every one of its samples away.
"""
import json
from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from ..files import fetch
from . import stuck
from ..files.answers import _time_ms
from ..files.endpoints import HISTORIAN_PATH, HISTORIAN_PORT
from ..files.times import format_time

# The raw history's reads: the connection within HISTORY_CONNECT_S and each
# whole answer within the limit after it.
HISTORY_TIMEOUT_S = 30.0
HISTORY_CONNECT_S = 5.0
# As the module bounds an answer unless the site says otherwise.
HISTORY_MOST_BYTES = 256 << 20
# Findings listed in full; the rest are counted.
TOP_FINDINGS = 10


class HistoryUnavailable(Exception):
    """The historian did not give a point's raw history."""


class Judging(NamedTuple):
    """How the findings read and judge the raw history: ``interval_ms`` the
    request's sampling interval (the grid held values are judged on),
    ``hold_ms`` the longest a point may hold one value (None:
    :func:`stuck.default_hold_ms` of the interval), ``cleaned_period_ms``
    the cleaning service's grid (the one its left-out stretches are judged
    on); all in ms."""
    interval_ms: int
    hold_ms: Optional[int]
    cleaned_period_ms: int


def _rows(text: str) -> Tuple[np.ndarray, np.ndarray]:
    """(times, values) of the historian's rows, read as the module reads
    them: the number at index 1 of each row is the value, whatever members
    follow it (a quality, for one); the one at index 0 is the sample's time."""
    doc = json.loads(text)
    rows = json.loads(doc) if isinstance(doc, str) else doc
    if not isinstance(rows, list):
        raise ValueError("not an array of [time, value] rows")
    try:
        # Rows of numbers, as a historian sends them: read in bulk.
        times, values = [r[0] for r in rows], [r[1] for r in rows]
        if set(map(type, values)) <= {int, float} and set(map(type, times)) <= {int, float}:
            t = np.array(times, dtype=float)
            if np.isfinite(t).all() and (np.abs(t) < 2 ** 62).all():
                return t.astype(np.int64), np.array(values, dtype=float)
    except (TypeError, IndexError, KeyError):
        pass
    # Anything else row by row, to take time texts and to name a row that
    # cannot be read.
    t = np.empty(len(rows), dtype=np.int64)
    v = np.empty(len(rows))
    for i, row in enumerate(rows):
        value = row[1] if isinstance(row, list) and len(row) >= 2 else None
        if not isinstance(value, (int, float)) or isinstance(value, bool):
            raise ValueError("the row %s has no number at index 1" % json.dumps(row)[:80])
        when = _time_ms(row[0])
        if when is None or not np.isfinite(when) or abs(when) >= 2 ** 62:
            raise ValueError("the row %s has no time at index 0" % json.dumps(row)[:80])
        t[i], v[i] = int(when), value
    return t, v


def raw_history(zor_ip: str, points: Sequence[str], periods: Sequence[Tuple[int, int]], period_ms: int, *,
                timeout: float = HISTORY_TIMEOUT_S) -> Tuple[np.ndarray, np.ndarray]:
    """(times, N x P values) of the points over the periods at ``period_ms``,
    on the instants every point has (a point's missing instant is dropped
    for all, as the evaluation pairs them). Each answer is read whole within
    its connection limit and ``timeout`` seconds."""
    url = "http://%s:%d%s" % (zor_ip, HISTORIAN_PORT, HISTORIAN_PATH)
    limits = (min(HISTORY_CONNECT_S, timeout), timeout)
    columns = []  # type: List[Tuple[np.ndarray, np.ndarray]]
    for name in points:
        times, values = [], []  # type: List[np.ndarray], List[np.ndarray]
        for s, e in periods:
            t, v = _column(url, name, s, e, period_ms=period_ms, limits=limits)
            times.append(t)
            values.append(v)
        every = np.concatenate(times) if times else np.zeros(0, dtype=np.int64)
        value = np.concatenate(values) if values else np.zeros(0)
        columns.append((every, value))
    return common_instants(columns, len(points))


def _column(url: str, name: str, s: int, e: int, *, period_ms: int, limits: Tuple[float, float]
            ) -> Tuple[np.ndarray, np.ndarray]:
    """One point's raw history over one period, as the module asks for it."""
    params = {"ItemName": name, "StartingTime": format_time(s), "TerminalTime": format_time(e),
              "SamplingPeriod": str(int(period_ms))}
    try:
        answer = fetch.get(url, params, limits, HISTORY_MOST_BYTES)
        if answer.status != 200:
            raise ValueError("HTTP %d" % answer.status)
        return _rows(answer.text)
    except fetch.ServiceError as exc:
        raise HistoryUnavailable("%s: %s" % (name, exc)) from None
    except (ValueError, TypeError, IndexError) as exc:
        raise HistoryUnavailable("%s: %s" % (name, " ".join(str(exc).split()) or type(exc).__name__)) from None


def common_instants(columns: Sequence[Tuple[np.ndarray, np.ndarray]], width: int) -> Tuple[np.ndarray, np.ndarray]:
    """(times, N x P values) of per-point (times, values) on the instants
    every point has; a point's repeated instant counts once, its first."""
    unique = []
    for every, value in columns:
        if len(every) > 1 and (np.diff(every) > 0).all():
            unique.append((every, value))  # already in order, each once: as a historian sends them
        else:
            t, first = np.unique(every, return_index=True)
            unique.append((t, value[first]))
    if not unique:
        return np.zeros(0, dtype=np.int64), np.zeros((0, 0))
    common = unique[0][0]
    for t, _ in unique[1:]:
        if len(t) != len(common) or not np.array_equal(t, common):
            common = np.intersect1d(common, t)
    matrix = np.column_stack([v if len(t) == len(common) else v[np.searchsorted(t, common)] for t, v in unique]) \
        if len(common) else np.zeros((0, width))
    return common, matrix


Window = Tuple[int, int, Sequence[float]]  # start, end, the times the cleaning service kept


def find(request: Dict[str, Any], zor_ip: str, periods: Sequence[Tuple[int, int]], judging: Judging, *,
         windows: Optional[Sequence[Window]] = None, timeout: float = HISTORY_TIMEOUT_S) -> Dict[str, Any]:
    """Held values in the raw history of ``periods`` at the request's
    interval and, for the ``windows`` the cleaning service served with
    known sample times, the stretches of its grid it left out and why
    (see :class:`Judging`).

    Returns ``hold_ms``, ``held`` (see :func:`stuck.held_values`) with
    ``raw_samples`` (the instants it was judged on),
    ``removed`` (see :func:`stuck.removed_stretches`, or None when not
    known) with ``raw_in_windows`` (the raw history's instants it was
    judged on), and ``error`` (why the raw history could not be read, else
    "")."""
    interval_ms, hold_ms, cleaned_period_ms = judging
    points = str(request["point"]).split(",")
    hold = stuck.default_hold_ms(interval_ms) if hold_ms is None else int(hold_ms)
    normal = normal_holds(request)
    out = {"hold_ms": hold, "held": [], "removed": None, "error": "",
           "hold_limits": stuck.hold_limits(points, hold, normal), "normal": bool(normal)}  # type: Dict[str, Any]
    try:
        t, x = raw_history(zor_ip, points, periods, interval_ms, timeout=timeout)
        out["raw_samples"] = len(t)
        out["held"] = stuck.held_values(t, x, points, hold_ms=hold, period_ms=interval_ms, limits=out["hold_limits"])
        if windows:
            seen = []  # type: List[int]
            out["removed"] = removed_in_windows(request, zor_ip, windows, cleaned_period_ms, timeout=timeout,
                                                raw=(t, x) if cleaned_period_ms % interval_ms == 0 else None,
                                                seen=seen)
            out["raw_in_windows"] = sum(seen)
    except HistoryUnavailable as exc:
        out["error"] = str(exc)
    return out


def from_rows(request: Dict[str, Any], zor_ip: str, rows: Sequence[Any], judging: Judging) -> Dict[str, Any]:
    """The findings of replayed windows (``rows``, the replay's ReplayRow
    records: ``start_ms``, ``end_ms``, ``cleaned``, ``times``) read again in
    one go: held values over the whole replayed range, and the stretches the
    cleaning service left out over the windows it served with their sample
    times. What :class:`Running` must find window by window, reading less."""
    spans = [(r.start_ms, r.end_ms) for r in rows]
    known = [(r.start_ms, r.end_ms, r.times) for r in rows if r.cleaned and r.times is not None]
    return find(request, zor_ip, joined(spans, judging.interval_ms), judging, windows=known)


def normal_holds(request: Dict[str, Any]) -> Dict[str, Any]:
    """The longest holds per point the request's model learnt from its
    training history (Training ``hold_normal_ms``); empty for a document
    made before models kept them, which is judged by the plain rule."""
    try:
        doc = request.get("model")
        doc = json.loads(doc) if isinstance(doc, str) else doc
        normal = doc.get("Training", {}).get("hold_normal_ms") if isinstance(doc, dict) else None
    except ValueError:
        return {}
    return normal if isinstance(normal, dict) else {}


def joined(spans: Sequence[Tuple[int, int]], step: int, grid_ms: Optional[int] = None) -> List[Tuple[int, int]]:
    """Consecutive windows (each ending one ``step`` before the next
    begins) joined into the periods they cover; with ``grid_ms``, only
    where the next window's start is on the grid of the period's first."""
    out = []  # type: List[Tuple[int, int]]
    for s, e in spans:
        if out and s - out[-1][1] <= step and (grid_ms is None or (s - out[-1][0]) % grid_ms == 0):
            out[-1] = (out[-1][0], max(e, out[-1][1]))
        else:
            out.append((s, e))
    return out


def removed_in_windows(request: Dict[str, Any], zor_ip: str, windows: Sequence[Window], cleaned_period_ms: int, *,
                       timeout: float = HISTORY_TIMEOUT_S,
                       raw: Optional[Tuple[np.ndarray, np.ndarray]] = None,
                       seen: Optional[List[int]] = None) -> List[Dict[str, Any]]:
    """The stretches the cleaning service left out of each (start, end,
    kept times) window; each window is judged on its own, as the service
    judges each period it is asked for. ``raw``: raw history already read
    on a grid that holds the cleaning grid's instants (a whole fraction of
    its period), else it is read here, once for all the windows. ``seen``
    gains, per window, how many raw instants it was judged on."""
    if raw is not None and not np.isin([w[0] for w in windows], raw[0]).all():
        raw = None  # a window starts off that grid: its instants are not the cleaning grid's
    if raw is None:
        points = str(request["point"]).split(",")
        # Joined only where the grid runs on unbroken from the first start.
        spans = joined([(s, e) for s, e, _ in windows], cleaned_period_ms, grid_ms=cleaned_period_ms)
        raw = raw_history(zor_ip, points, spans, cleaned_period_ms, timeout=timeout)
    t, x = raw
    out = []  # type: List[Dict[str, Any]]
    for s, e, kept in windows:
        sel = (t >= s) & (t <= e) & ((t - s) % cleaned_period_ms == 0)
        if seen is not None:
            seen.append(int(np.count_nonzero(sel)))
        for r in stuck.removed_stretches(request, t[sel], x[sel], [int(k) for k in kept], period_ms=cleaned_period_ms):
            last = out[-1] if out else None
            # A stretch that runs on into the next window is one stretch.
            if last is not None and r["start"] - last["end"] == cleaned_period_ms \
                    and (r["dead_zone"], r["limits"]) == (last["dead_zone"], last["limits"]):
                last.update(end=r["end"], samples=last["samples"] + r["samples"],
                            unexplained=last["unexplained"] + r["unexplained"])
            else:
                out.append(r)
    return out


def duration(ms: int) -> str:
    """A length of time as an operator reads it: 45 min, 3.5 h, 2.0 d."""
    minutes = ms / 60000.0
    if minutes < 120:
        return "%.0f min" % minutes
    if minutes < 48 * 60:
        return "%.1f h" % (minutes / 60)
    return "%.1f d" % (minutes / 1440)


def format_findings(f: Dict[str, Any], zone: Any, top: int = TOP_FINDINGS) -> str:
    """The findings' lines, times in ``zone``."""
    when = zone.format
    if f["error"]:
        return "held values and removed stretches: not known, the raw history could not be read (%s)" % f["error"]
    lines = []
    held = f["held"]
    habit = " and than %s its longest hold in the model's training history" \
        % {2: "twice"}.get(stuck.NORMAL_HOLD_FACTOR, "%d times" % stuck.NORMAL_HOLD_FACTOR) \
        if f.get("normal") else ""
    if held:
        by_point = {}  # type: Dict[str, List[Dict[str, Any]]]
        for h in held:
            by_point.setdefault(h["point"], []).append(h)
        ranked = sorted(by_point.items(), key=lambda kv: (-max(h["held_ms"] for h in kv[1]), kv[0]))
        lines.append("held values: %d point%s hold%s one value longer than %s%s, %d stretch%s in all "
                     "(per point its longest, times in %s):"
                     % (len(ranked), "" if len(ranked) == 1 else "s", "s" if len(ranked) == 1 else "",
                        duration(f["hold_ms"]), habit, len(held), "" if len(held) == 1 else "es", zone.name))
        for name, found in ranked[:top]:
            h = max(found, key=lambda h: (h["held_ms"], -h["start"]))
            limit = h.get("limit_ms", f["hold_ms"])
            lines.append("  %s holds %.6g from %s to %s (%s, %d samples); %d stretch%s longer than %s"
                         % (name, h["value"], when(h["start"]), when(h["end"]), duration(h["held_ms"]),
                            h["samples"], len(found), "" if len(found) == 1 else "es", duration(limit)))
        if len(ranked) > top:
            others = ranked[top:]
            n = sum(len(found) for _, found in others)
            lines.append("  and %d point%s with shorter holds (%d stretch%s)"
                         % (len(others), "" if len(others) == 1 else "s", n, "" if n == 1 else "es"))
    elif f.get("raw_samples") == 0:
        lines.append("held values: not known, the raw history holds no samples in these periods")
    else:
        lines.append("held values: none (no point holds one value longer than %s%s)"
                     % (duration(f["hold_ms"]), habit))
    removed = f["removed"]
    if removed is None:
        return "\n".join(lines)
    if not removed and f.get("raw_in_windows") == 0:
        # Nothing to compare what was served with: not the same as nothing removed.
        lines.append("removed by the cleaning service: not known, the raw history holds no samples in the "
                     "served periods either")
        return "\n".join(lines)
    if not removed:
        lines.append("removed by the cleaning service: nothing")
        return "\n".join(lines)
    lines.append("removed by the cleaning service: %d stretch%s, %d samples (times in %s):"
                 % (len(removed), "" if len(removed) == 1 else "es", sum(r["samples"] for r in removed),
                    zone.name))
    removed = sorted(removed, key=lambda r: (-r["samples"], r["start"]))
    for r in removed[:top]:
        why = []
        if r["dead_zone"]:
            why.append("dead zone of %s" % ", ".join(r["dead_zone"]))
        if r["limits"]:
            why.append("outside the limits of %s" % ", ".join(r["limits"]))
        if r["unexplained"]:
            why.append("%d sample%s by the condition or the service's own reasons"
                       % (r["unexplained"], "" if r["unexplained"] == 1 else "s"))
        span = when(r["start"]) if r["samples"] == 1 else "%s to %s" % (when(r["start"]), when(r["end"]))
        lines.append("  %s (%d sample%s): %s" % (span, r["samples"], "" if r["samples"] == 1 else "s",
                                                 "; ".join(why)))
    if len(removed) > top:
        rest = removed[top:]
        lines.append("  and %d shorter stretch%s (%d samples)" % (len(rest), "" if len(rest) == 1 else "es",
                                                                  sum(r["samples"] for r in rest)))
    return "\n".join(lines)


class _Holds:
    """Per point, the stretches it held one value longer than its limit, fed
    its raw samples in time order a piece at a time: what is open at the end
    of a piece (the value it holds, since when) is all that is kept of it."""

    def __init__(self, points: Sequence[str], limits: Dict[str, int], period_ms: int):
        self.points, self.limits, self.period = list(points), limits, int(period_ms)
        # point -> (value, start ms, last ms, index of its first sample, of its last)
        self.open = {}  # type: Dict[str, Tuple[float, int, int, int, int]]
        self.fed = {p: 0 for p in self.points}  # samples fed per point: the next one's index
        self.last = {}  # type: Dict[str, int]
        self.found = []  # type: List[Dict[str, Any]]

    def feed(self, name: str, t: np.ndarray, v: np.ndarray) -> int:
        """Samples after the last fed (a read may overlap the one before);
        returns how many were taken."""
        if name in self.last:
            later = t > self.last[name]
            if not later.all():
                t, v = t[later], v[later]
        n = len(t)
        if not n:
            return 0
        base = self.fed[name]
        self.fed[name] += n
        breaks = np.flatnonzero((np.diff(t) > self.period) | (v[1:] != v[:-1])) + 1
        starts = np.concatenate([[0], breaks])
        ends = np.concatenate([breaks - 1, [n - 1]])
        since = t[starts]
        first = base + starts
        st = self.open.pop(name, None)
        if st is not None:
            if t[0] - st[2] <= self.period and v[0] == st[0]:
                since[0], first[0] = st[1], st[3]
            else:
                self._close(name, st)
        held = t[ends] - since
        limit = self.limits[name]
        for k in np.flatnonzero(held[:-1] > limit):
            self._add(name, float(v[starts[k]]), (int(first[k]), base + int(ends[k])), (int(since[k]), int(t[ends[k]])))
        self.open[name] = (float(v[starts[-1]]), int(since[-1]), int(t[-1]), int(first[-1]), base + n - 1)
        self.last[name] = int(t[-1])
        return n

    def _close(self, name: str, st: Tuple[float, int, int, int, int]) -> None:
        if st[2] - st[1] > self.limits[name]:
            self._add(name, st[0], (st[3], st[4]), (st[1], st[2]))

    def _add(self, name: str, value: float, samples: Tuple[int, int], span: Tuple[int, int]) -> None:
        """A hold found: its (first, last) sample indices and (start, end) ms."""
        (first, last), (start, end) = samples, span
        self.found.append({"point": name, "value": value, "first": first, "last": last, "start": start, "end": end,
                           "samples": last - first + 1, "held_ms": end - start, "limit_ms": self.limits[name]})

    def done(self) -> List[Dict[str, Any]]:
        for name in list(self.open):
            self._close(name, self.open.pop(name))
        order = {p: i for i, p in enumerate(self.points)}
        return sorted(self.found, key=lambda f: (f["start"], order[f["point"]]))


# A read of the raw history asks for at most this many instants, so that a
# year of one-minute samples is taken in pieces and never held whole.
READ_SAMPLES = 20160
# Stretches of one point wanted this few instants apart are read as one.
MERGE_SAMPLES = 1440


class Running:
    """The findings of a replay, taken window by window as the windows are
    evaluated, keeping only what is open at the last window's end (a value
    held since when, per point) and the findings themselves.

    A window served from the raw history (:meth:`raw`) gives its samples as
    they are: they are what the findings would read. A window the cleaning
    service served (:meth:`cleaned`) gives its kept samples on the service's
    grid; the raw history is then read only where they leave a held value
    possible or where samples were left out:

    - a point can hold one value longer than its limit only where its kept
      samples stay at one value (a left-out sample may be anything) over at
      least the limit less four grid steps (a step either side for where the
      hold begins and ends between grid instants, and another for a service
      whose grid value sums up the stretch around it, which for a held value
      is the value): only such stretches of that point are read at the
      request's interval, and judged there as the whole raw history would be;
    - where samples were left out, every point is read on the service's
      grid around them (for several windows at once): that tells why they
      were left out, and in the runs above a left-out sample then counts at
      its raw value.

    Any other window (:meth:`unknown`: it failed, or its samples' times are
    not known) is read whole, consecutive ones together."""

    def __init__(self, request: Dict[str, Any], zor_ip: str, judging: Judging, *,
                 timeout: float = HISTORY_TIMEOUT_S, read_samples: int = READ_SAMPLES):
        interval_ms, hold_ms, cleaned_period_ms = judging
        self.request = request
        self.points = str(request["point"]).split(",")
        self.step, self.grid = int(interval_ms), int(cleaned_period_ms)
        self.hold = stuck.default_hold_ms(interval_ms) if hold_ms is None else int(hold_ms)
        normal = normal_holds(request)
        self.out = {"hold_ms": self.hold, "held": [], "removed": None, "error": "",
                    "hold_limits": stuck.hold_limits(self.points, self.hold, normal),
                    "normal": bool(normal)}  # type: Dict[str, Any]
        self.holds = _Holds(self.points, self.out["hold_limits"], self.step)
        self.url = "http://%s:%d%s" % (zor_ip, HISTORIAN_PORT, HISTORIAN_PATH)
        self.limits = (min(HISTORY_CONNECT_S, timeout), timeout)
        self.read_samples = max(2, int(read_samples))
        self.samples = 0  # raw instants judged on, and kept samples that ruled a hold out
        self.removed = None  # type: Optional[List[Dict[str, Any]]]
        self.seen = 0
        self.end = None  # type: Optional[int]
        self.lo = 0  # where the windows began to follow one another without a gap
        self.block = []  # type: List[Tuple[int, int]]
        # per point, the run of one value on the cleaning grid open at the
        # last cleaned window's end: [start, value (NaN: only left-out
        # samples yet), time of its last kept sample, read up to, forced]
        self.runs = {}  # type: Dict[int, List[Any]]
        self.wanted = {}  # type: Dict[int, Tuple[int, int]]
        self.pending = []  # type: List[Tuple[Any, ...]]

    # -- the windows -----------------------------------------------------------
    def _begin(self, s: int, kind: str) -> bool:
        """Before a window: whether it follows the last one without a gap."""
        follows = self.end is not None and s - self.end <= self.step
        if kind != "unknown" or not follows:
            self._read_block()
        if kind != "cleaned" or not follows:
            self._judge_cleaned()
            self._close_runs(force=follows and kind != "cleaned")
            # a point's samples are taken in time order, and never across a gap
            self._read_all_wanted()
        if not follows:
            self.lo = s
        return follows

    def _finish(self, e: int) -> None:
        self.end = e if self.end is None else max(self.end, e)

    def unknown(self, s: int, e: int) -> None:
        self._begin(s, "unknown")
        if self.block and s - self.block[-1][1] <= self.step:
            self.block[-1] = (self.block[-1][0], e)
        else:
            self.block.append((s, e))
        if sum((b - a) // self.step + 1 for a, b in self.block) >= self.read_samples:
            self._read_block()
        self._finish(e)

    def raw(self, s: int, e: int, t: np.ndarray, x: np.ndarray) -> None:
        """A window's raw history as the module read it: (times, N x P)."""
        self._begin(s, "raw")
        self._feed(t, x)
        self._finish(e)

    def cleaned(self, s: int, e: int, kept: Sequence[float], values: np.ndarray) -> None:
        """A window the cleaning service served: the times of its samples
        and the samples (N x P)."""
        follows = self._begin(s, "cleaned")
        if self.out["error"]:
            self._finish(e)
            return
        times = np.asarray(kept, dtype=np.int64)
        values = np.asarray(values, dtype=float).reshape(len(times), len(self.points))
        n = (e - s) // self.grid + 1
        g = s + self.grid * np.arange(n, dtype=np.int64)
        offset = times - s
        on = (offset >= 0) & (times <= e) & (offset % self.grid == 0)
        rows = offset[on] // self.grid
        grid = np.full((n, len(self.points)), np.nan)
        grid[rows] = values[on]
        self.samples += int(np.count_nonzero(on))
        lacking = np.ones(n, dtype=bool)
        lacking[rows] = False
        if self.removed is None:
            self.removed = []
        where = np.flatnonzero(lacking)
        span = None
        if len(where):
            # A dead zone is a run of DCOUNT equal samples: that many either
            # side of what was left out tell whether one reaches into it.
            span = (int(g[max(0, where[0] - stuck.DCOUNT)]), int(g[min(n - 1, where[-1] + stuck.DCOUNT)]))
            spans = [w[5] for w in self.pending if w[5] is not None]
            if spans and (span[0] - spans[-1][1]) // self.grid > MERGE_SAMPLES:
                self._judge_cleaned()
        else:
            self.seen += n
        self.pending.append((s, e, g, grid, times[on], span, follows))
        if sum(len(w[2]) for w in self.pending) >= self.read_samples // 10:
            self._judge_cleaned()
        self._finish(e)

    def _judge_cleaned(self) -> None:
        """The cleaned windows waiting: the raw history on the service's grid
        read once, for all of them, around what they left out; then, window
        by window, what was left out and why, and the runs of one value, in
        which a left-out sample counts at its raw value."""
        windows, self.pending = self.pending, []
        if not windows or self.out["error"]:
            return
        try:
            spans = [w[5] for w in windows if w[5] is not None]
            t, x = np.zeros(0, dtype=np.int64), np.zeros((0, len(self.points)))
            if spans:
                a, b = spans[0][0], spans[-1][1]
                columns = [_column(self.url, name, a, b, period_ms=self.grid, limits=self.limits)
                           for name in self.points]
                t, x = common_instants(columns, len(self.points))
            for s, e, g, grid, kept, span, follows in windows:
                if span is not None:
                    self._removed(s, span, kept, (t, x))
                    at = np.searchsorted(t, g)
                    found = at < len(t)
                    found[found] = t[at[found]] == g[found]
                    unseen = np.isnan(grid).all(axis=1) & found
                    grid[unseen] = x[at[unseen]]
                for j in range(len(self.points)):
                    self._screen(j, g, grid[:, j], follows=follows, e=e)
        except HistoryUnavailable as exc:
            self.out["error"] = str(exc)

    def result(self) -> Dict[str, Any]:
        self._read_block()
        self._judge_cleaned()
        self._close_runs(force=False)
        self._read_all_wanted()
        out = self.out
        if not out["error"]:
            out["held"] = self.holds.done()
            out["removed"] = self.removed
            if self.removed is not None:
                out["raw_in_windows"] = self.seen
        out["raw_samples"] = self.samples
        return out

    # -- reading ---------------------------------------------------------------
    def _pieces(self, a: int, b: int, step: int) -> List[Tuple[int, int]]:
        span = self.read_samples * step
        return [(s, min(b, s + span - step)) for s in range(a, b + 1, span)]

    def _feed(self, t: np.ndarray, x: np.ndarray) -> None:
        if self.out["error"]:
            return
        self.samples += len(t)
        for j, name in enumerate(self.points):
            self.holds.feed(name, t, x[:, j])

    def _read_block(self) -> None:
        """The windows read whole, as one period where they follow one another."""
        block, self.block = self.block, []
        try:
            for a, b in block:
                for s, e in self._pieces(a, b, self.step):
                    if self.out["error"]:
                        return
                    columns = [_column(self.url, name, s, e, period_ms=self.step, limits=self.limits)
                               for name in self.points]
                    self._feed(*common_instants(columns, len(self.points)))
        except HistoryUnavailable as exc:
            self.out["error"] = str(exc)

    def _fine(self, j: int, a: int, b: int) -> None:
        """Point j's raw history over [a, b] wanted at the request's
        interval, on the instants a read from the replay's start would give.
        Wanted stretches of a point close together are read as one: a
        request costs about as much as reading a day of minutes."""
        a = max(a, self.lo)
        a = self.lo + -(-(a - self.lo) // self.step) * self.step
        if b < a:
            return
        last = self.wanted.get(j)
        if last is not None and a - last[1] <= MERGE_SAMPLES * self.step:
            self.wanted[j] = (last[0], max(last[1], b))
            if (b - last[0]) // self.step >= self.read_samples:
                self._read_wanted(j)
            return
        self._read_wanted(j)
        self.wanted[j] = (a, b)

    def _read_wanted(self, j: int) -> None:
        span = self.wanted.pop(j, None)
        if span is None:
            return
        name = self.points[j]
        for s, e in self._pieces(span[0], span[1], self.step):
            t, v = _column(self.url, name, s, e, period_ms=self.step, limits=self.limits)
            if len(t) > 1 and not (np.diff(t) > 0).all():
                t, first = np.unique(t, return_index=True)
                v = v[first]
            self.samples += self.holds.feed(name, t, v)

    def _read_all_wanted(self) -> None:
        try:
            for j in sorted(self.wanted):
                self._read_wanted(j)
        except HistoryUnavailable as exc:
            self.out["error"] = str(exc)

    # -- held values: the runs of one value on the cleaning grid -----------------
    def _screen(self, j: int, g: np.ndarray, f: np.ndarray, *, follows: bool, e: int) -> None:
        """Point j's kept samples on the grid ``g`` of a window ending at
        ``e`` (NaN: left out): the runs of one value long enough to hide a
        hold are read at the request's interval."""
        name = self.points[j]
        need = self.out["hold_limits"][name] - 4 * self.grid
        wide = 2 * self.grid
        run = self.runs.get(j) if follows else None
        if run is None:
            # [start, value (NaN: only left-out samples yet), its last kept
            # sample's time, read up to, read whatever its length, window end];
            # after a window not cleaned, a run that may carry on a hold
            # begun there is read whatever its length
            run = [int(g[0]), np.nan, None, None, follows, e]
        known = ~np.isnan(f)
        kt, kv = g[known], f[known]
        if len(kt):
            before = np.concatenate([[run[1]], kv[:-1]])
            change = np.flatnonzero((kv != before) & ~np.isnan(before))
            if len(change):
                last_known = np.concatenate([[run[2] if run[2] is not None else 0], kt[:-1]])
                starts = np.concatenate([[run[0]], last_known[change] + self.grid])
                ends = kt[change] - self.grid
                wanted = set(np.flatnonzero(ends - starts[:-1] >= need).tolist())
                if run[4] or run[3] is not None:
                    wanted.add(0)
                for k in sorted(wanted):
                    # the rest of a run read as it grew, else the whole run
                    a = run[3] + self.step if k == 0 and run[3] is not None else int(starts[k]) - wide
                    self._fine(j, a, min(int(ends[k]) + wide, e))
                run = [int(starts[-1]), float(kv[-1]), int(kt[-1]), None, False, e]
            else:
                run[1], run[2] = float(kv[-1]), int(kt[-1])
        run[5] = e
        # A run already as long as a hold needs is read as it grows.
        if g[-1] - run[0] >= need or run[4]:
            self._fine(j, run[0] - wide if run[3] is None else run[3] + self.step, e)
            run[3] = e
        self.runs[j] = run

    def _close_runs(self, force: bool) -> None:
        """The runs open at the last cleaned window's end, judged: ``force``
        when a window follows that was not cleaned, whose raw samples may
        carry the hold on."""
        runs, self.runs = self.runs, {}
        if self.out["error"]:
            return
        try:
            for j, run in runs.items():
                if run[3] is None and (force or run[5] - run[0] >= self.out["hold_limits"][self.points[j]]
                                       - 4 * self.grid):
                    self._fine(j, run[0] - 2 * self.grid, run[5])
        except HistoryUnavailable as exc:
            self.out["error"] = str(exc)

    # -- what the cleaning service left out ------------------------------------------
    def _removed(self, s: int, span: Tuple[int, int], kept: np.ndarray, raw: Tuple[np.ndarray, np.ndarray]
                 ) -> None:
        """What the service left out of a window starting at ``s``, from
        the raw history (times, N x P) on its grid around it."""
        assert self.removed is not None
        t, x = raw
        a, b = span
        sel = (t >= a) & (t <= b) & ((t - s) % self.grid == 0)
        self.seen += int(np.count_nonzero(sel)) + int(np.count_nonzero((kept < a) | (kept > b)))
        for r in stuck.removed_stretches(self.request, t[sel], x[sel], kept, period_ms=self.grid):
            r["first"], r["last"] = (r["start"] - s) // self.grid, (r["end"] - s) // self.grid
            last = self.removed[-1] if self.removed else None
            # A stretch that runs on into the next window is one stretch.
            if last is not None and r["start"] - last["end"] == self.grid \
                    and (r["dead_zone"], r["limits"]) == (last["dead_zone"], last["limits"]):
                last.update(end=r["end"], samples=last["samples"] + r["samples"],
                            unexplained=last["unexplained"] + r["unexplained"])
            else:
                self.removed.append(r)


def answered(calls: Sequence[Any], points: Sequence[str]) -> Optional[Tuple[np.ndarray, np.ndarray]]:
    """The raw history the module's fallback was given, from its recorded
    answers: (times, N x P values) as :func:`raw_history` would read them, or
    None when an answer is missing or cannot be read."""
    from ..files.endpoints import HISTORIAN_QUERY
    columns = {}  # type: Dict[str, List[Tuple[np.ndarray, np.ndarray]]]
    for url, params, answer in calls:
        if HISTORIAN_QUERY in url and isinstance(params, dict) and params.get("ItemName") in points:
            try:
                columns.setdefault(params["ItemName"], []).append(_rows(answer.text))
            except (ValueError, TypeError, IndexError, KeyError, AttributeError):
                return None
    if any(p not in columns for p in points):
        return None
    joined = [(np.concatenate([t for t, _ in columns[p]]), np.concatenate([v for _, v in columns[p]])) for p in points]
    return common_instants(joined, len(points))
