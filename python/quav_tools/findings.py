"""What the evaluation's samples cannot show: points that held one value too
long, and stretches the cleaning service left out.

Both come from the raw history, asked of the historian as the module's own
fallback asks it (one point at a time, the request's periods, at a given
sampling period), so that a sensor stuck in place is reported even when the
dead-zone clearing took every one of its samples away.
"""
import json
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

from . import fetch, stuck
from .answers import _time_ms
from .endpoints import HISTORIAN_PATH, HISTORIAN_PORT
from .plant import format_time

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


def raw_history(zor_ip: str, points: Sequence[str], periods: Sequence[Tuple[int, int]], period_ms: int,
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
            params = {"ItemName": name, "StartingTime": format_time(s), "TerminalTime": format_time(e),
                      "SamplingPeriod": str(int(period_ms))}
            try:
                answer = fetch.get(url, params, limits, HISTORY_MOST_BYTES)
                if answer.status != 200:
                    raise ValueError("HTTP %d" % answer.status)
                t, v = _rows(answer.text)
            except fetch.ServiceError as exc:
                raise HistoryUnavailable("%s: %s" % (name, exc)) from None
            except (ValueError, TypeError, IndexError) as exc:
                raise HistoryUnavailable("%s: %s" % (name, " ".join(str(exc).split()) or type(exc).__name__)) \
                    from None
            times.append(t)
            values.append(v)
        every = np.concatenate(times) if times else np.zeros(0, dtype=np.int64)
        value = np.concatenate(values) if values else np.zeros(0)
        t, first = np.unique(every, return_index=True)
        columns.append((t, value[first]))
    if not columns:
        return np.zeros(0, dtype=np.int64), np.zeros((0, 0))
    common = columns[0][0]
    for t, _ in columns[1:]:
        common = np.intersect1d(common, t)
    matrix = np.column_stack([v[np.searchsorted(t, common)] for t, v in columns]) if len(common) else \
        np.zeros((0, len(points)))
    return common, matrix


Window = Tuple[int, int, Sequence[float]]  # start, end, the times the cleaning service kept


def find(request: Dict[str, Any], zor_ip: str, periods: Sequence[Tuple[int, int]], interval_ms: int,
         hold_ms: Optional[int], windows: Optional[Sequence[Window]], cleaned_period_ms: int,
         timeout: float = HISTORY_TIMEOUT_S) -> Dict[str, Any]:
    """Held values in the raw history of ``periods`` at the request's
    interval and, for the ``windows`` the cleaning service served with
    known sample times, the stretches of its grid it left out and why.

    Returns ``hold_ms``, ``held`` (see :func:`stuck.held_values`) with
    ``raw_samples`` (the instants it was judged on),
    ``removed`` (see :func:`stuck.removed_stretches`, or None when not
    known) with ``raw_in_windows`` (the raw history's instants it was
    judged on), and ``error`` (why the raw history could not be read, else
    "")."""
    points = str(request["point"]).split(",")
    hold = stuck.default_hold_ms(interval_ms) if hold_ms is None else int(hold_ms)
    normal = normal_holds(request)
    out = {"hold_ms": hold, "held": [], "removed": None, "error": "",
           "hold_limits": stuck.hold_limits(points, hold, normal), "normal": bool(normal)}  # type: Dict[str, Any]
    try:
        t, x = raw_history(zor_ip, points, periods, interval_ms, timeout)
        out["raw_samples"] = len(t)
        out["held"] = stuck.held_values(t, x, points, hold, interval_ms, out["hold_limits"])
        if windows:
            seen = []  # type: List[int]
            out["removed"] = removed_in_windows(request, zor_ip, windows, cleaned_period_ms, timeout,
                                                (t, x) if cleaned_period_ms % interval_ms == 0 else None, seen)
            out["raw_in_windows"] = sum(seen)
    except HistoryUnavailable as exc:
        out["error"] = str(exc)
    return out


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


def removed_in_windows(request: Dict[str, Any], zor_ip: str, windows: Sequence[Window], cleaned_period_ms: int,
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
        raw = raw_history(zor_ip, points, spans, cleaned_period_ms, timeout)
    t, x = raw
    out = []  # type: List[Dict[str, Any]]
    for s, e, kept in windows:
        sel = (t >= s) & (t <= e) & ((t - s) % cleaned_period_ms == 0)
        if seen is not None:
            seen.append(int(np.count_nonzero(sel)))
        for r in stuck.removed_stretches(request, t[sel], x[sel], [int(k) for k in kept], cleaned_period_ms):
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
