"""Points that stopped moving, and samples the cleaning service took away.

A sensor stuck in place is a finding in itself, yet the cleaning service's
dead-zone clearing removes exactly the stretches where a point repeats one
value, and its range clauses remove those where a point left its limits: the
evaluation then sees no samples where the fault is. The functions here find
the held values in the raw history, and say, for each stretch the cleaning
service left out, which points' dead-zone flag or limits explain it, so that
"no samples" never reads as "no fault".

Times are epoch milliseconds; values are N x P arrays, one column per point.
"""
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np

from .alarms import runs
from ..files.endpoints import CLEANING_PERIOD_MS
from ..files.times import HOUR_MS

# The cleaning query's DCount: the service clears runs of at least this many
# equal consecutive values of a point whose dead-zone flag is set.
DCOUNT = 6
# A point may hold one value for this many sample intervals, and at least an
# hour, before it counts as stuck: quantised or slow readings repeat a few
# times by themselves.
HOLD_INTERVALS = 12


def default_hold_ms(period_ms: int) -> int:
    """How long a point may hold one value at samples ``period_ms`` apart."""
    return max(HOLD_INTERVALS * int(period_ms), HOUR_MS)


def segments(times: np.ndarray, period_ms: Optional[int] = None) -> List[Tuple[int, int]]:
    """[first, last] index of each stretch without a gap longer than
    ``period_ms`` (the median step when not given)."""
    t = np.asarray(times, dtype=np.int64)
    if len(t) == 0:
        return []
    steps = np.diff(t)
    if period_ms is None:
        period_ms = int(np.median(steps)) if len(steps) else 1
    breaks = np.flatnonzero(steps > period_ms) + 1
    edges = np.concatenate([[0], breaks, [len(t)]])
    return [(int(a), int(b) - 1) for a, b in zip(edges[:-1], edges[1:])]


def _equal_runs(column: np.ndarray, a: int, b: int) -> List[Tuple[int, int]]:
    """[first, last] of each run of equal values in column[a..b]; NaN equals nothing."""
    v = column[a:b + 1]
    same = np.zeros(len(v), dtype=bool)
    same[1:] = v[1:] == v[:-1]
    out = []
    for first, last in runs(same):
        out.append((a + first - 1, a + last))
    return out


def longest_holds(times: Any, values: Any, period_ms: Optional[int] = None) -> List[int]:
    """Per column, the longest time (ms) it holds one value, a gap in the
    samples ending a hold: what a point stored only when it changes does in
    normal operation."""
    t = np.asarray(times, dtype=np.int64)
    x = np.asarray(values, dtype=float).reshape(len(t), -1)
    longest = [0] * x.shape[1]
    if len(t) < 2:
        return longest
    if period_ms is None:
        period_ms = int(np.median(np.diff(t)))
    for a, b in segments(t, period_ms):
        for j in range(x.shape[1]):
            for first, last in _equal_runs(x[:, j], a, b):
                longest[j] = max(longest[j], int(t[last] - t[first]))
    return longest


# A point holds "well beyond" its habit past this many times its normal
# longest hold.
NORMAL_HOLD_FACTOR = 2


def hold_limits(points: Sequence[str], hold_ms: int, normal: Optional[Mapping[str, Any]]) -> Dict[str, int]:
    """Per point, the hold past which it counts as stuck: ``hold_ms``, or
    NORMAL_HOLD_FACTOR times the longest hold it showed in normal operation
    (a model's Training ``hold_normal_ms``) where that is longer."""
    normal = normal or {}
    out = {}
    for p in points:
        try:
            habit = int(normal.get(p, 0))
        except (TypeError, ValueError):
            habit = 0  # a hand-edited document: the plain rule
        out[p] = max(int(hold_ms), NORMAL_HOLD_FACTOR * habit)
    return out


def held_values(times: Any, values: Any, points: Sequence[str], *, hold_ms: Optional[int] = None,
                period_ms: Optional[int] = None, limits: Optional[Mapping[str, int]] = None
                ) -> List[Dict[str, Any]]:
    """Stretches where a point holds one value for longer than ``hold_ms``
    (default :func:`default_hold_ms` of the sample interval), or than its
    own entry of ``limits`` (:func:`hold_limits`), from raw history: one
    dict per stretch with ``point``, ``value``, ``first`` and ``last``
    (sample indices), ``start`` and ``end`` (ms), ``samples``, ``held_ms``
    and ``limit_ms``, in time order. A gap in the samples ends a stretch."""
    t = np.asarray(times, dtype=np.int64)
    if len(t) == 0:
        return []
    x = np.asarray(values, dtype=float).reshape(len(t), -1)
    if period_ms is None:
        period_ms = int(np.median(np.diff(t))) if len(t) > 1 else HOUR_MS
    hold = default_hold_ms(period_ms) if hold_ms is None else int(hold_ms)
    limits = limits or {}
    found: List[Dict[str, Any]] = []
    for a, b in segments(t, period_ms):
        for j, name in enumerate(points):
            limit = int(limits.get(name, hold))
            for first, last in _equal_runs(x[:, j], a, b):
                held = int(t[last] - t[first])
                if held > limit:
                    found.append({"point": name, "value": float(x[first, j]), "first": first, "last": last,
                                  "start": int(t[first]), "end": int(t[last]), "samples": last - first + 1,
                                  "held_ms": held, "limit_ms": limit})
    found.sort(key=lambda f: (f["start"], list(points).index(f["point"])))
    return found


def _limits(text: str) -> Optional[Tuple[int, int]]:
    """A point's ``lower,upper`` as the cleaning query admits it (whole
    numbers, digits and minus signs), else None: no range clause."""
    parts = text.split(",")
    if len(parts) < 2 or not all(p.replace("-", "").isdigit() for p in parts):
        return None
    try:
        return int(parts[0]), int(parts[1])
    except ValueError:
        return None


def request_flags(request: Mapping[str, Any]) -> Tuple[List[str], List[bool], List[Optional[Tuple[int, int]]]]:
    """The request's points, per point whether the service clears its dead
    zones, and the range its clause keeps (None for no clause)."""
    points = str(request["point"]).split(",")
    dead = str(request.get("dead", "")).split(",")
    limit = str(request.get("limit", "")).split(",")
    uplow = str(request.get("uplow", "")).split(";")
    flags = [i < len(dead) and dead[i] == "1" for i in range(len(points))]
    ranges = [_limits(uplow[i]) if i < len(limit) and limit[i] == "1" and i < len(uplow) else None
              for i in range(len(points))]
    return points, flags, ranges


def dead_zones(column: np.ndarray, times: np.ndarray, period_ms: int, dcount: int = DCOUNT) -> np.ndarray:
    """True where a sample sits in a run of at least ``dcount`` equal values
    (within one stretch of the grid)."""
    out = np.zeros(len(column), dtype=bool)
    for a, b in segments(times, period_ms):
        for first, last in _equal_runs(column, a, b):
            if last - first + 1 >= dcount:
                out[first:last + 1] = True
    return out


def removed_stretches(request: Mapping[str, Any], raw_times: Any, raw_values: Any, kept_times: Any, *,
                      period_ms: int = CLEANING_PERIOD_MS, dcount: int = DCOUNT) -> List[Dict[str, Any]]:
    """The stretches of the cleaned path's grid that the cleaning service
    left out, and why, as far as the raw history tells.

    ``raw_times`` and ``raw_values`` (N x P, the request's points in order)
    are the raw history on the grid the cleaned path asked for,
    ``kept_times`` the times the cleaning answer carries. One dict per run
    of left-out grid samples: ``first`` and ``last`` (indices into the
    grid), ``start`` and ``end`` (ms), ``samples``, ``dead_zone`` (the points
    with the dead-zone flag that hold one value there), ``limits`` (the
    points with a range clause whose value is outside it there) and
    ``unexplained`` (samples neither explains: the condition, or the
    service's own reasons)."""
    points, dead, ranges = request_flags(request)
    t = np.asarray(raw_times, dtype=np.int64)
    x = np.asarray(raw_values, dtype=float).reshape(len(t), len(points))
    removed = ~np.isin(t, np.asarray(kept_times, dtype=np.int64))
    by_dead = {j: dead_zones(x[:, j], t, period_ms, dcount) for j in range(len(points)) if dead[j]}
    by_limit = {}
    for j, pair in enumerate(ranges):
        if pair is not None:
            with np.errstate(invalid="ignore"):
                by_limit[j] = ~((x[:, j] > pair[0]) & (x[:, j] < pair[1]))
    out = []
    for first, last in runs(removed):
        part = slice(first, last + 1)
        explained = np.zeros(last - first + 1, dtype=bool)
        for m in list(by_dead.values()) + list(by_limit.values()):
            explained |= m[part]
        out.append({"first": first, "last": last, "start": int(t[first]), "end": int(t[last]),
                    "samples": last - first + 1,
                    "dead_zone": [points[j] for j, m in by_dead.items() if m[part].any()],
                    "limits": [points[j] for j, m in by_limit.items() if m[part].any()],
                    "unexplained": int(np.sum(~explained))})
    return out
