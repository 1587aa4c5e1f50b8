"""The calibrated alarm limit of a model and what an evaluation makes of it.

SPE (squared prediction error) of a sample: the sum over the points of the
squared residuals in the scaled domain, where a point's range
(``mindata``..``maxdata``) spans 2, so that every point weighs by its range
and not by its units. A model trained by ``quav-train`` carries, in the
document member ``Calibration`` (which the module ignores), the 95th and 99th
percentiles of the SPE of its validation samples (newer ones also
out-of-sample limits ``spe_limit_NN`` and the T2's ``t2_NN``), and per-point
residual bands; a sample whose SPE, or T2 where the model has one, is above
its limit is an alarm.
"""
import math
from typing import Any, Dict, List, Mapping, Optional, Sequence

import numpy as np

LEVELS = (95, 99)
DEFAULT_LEVEL = 99
# Points named for an alarm period, and alarm periods shown in a table.
TOP_POINTS = 3
TOP_PERIODS = 5


def half_ranges(record: Mapping[str, Any]) -> np.ndarray:
    return (np.asarray(record["maxdata"], dtype=float) - np.asarray(record["mindata"], dtype=float)) / 2


def scaled_residuals(errors: Any, record: Mapping[str, Any]) -> np.ndarray:
    """N x P residuals in the scaled domain from N x P residuals in units."""
    return np.asarray(errors, dtype=float).reshape(-1, len(half_ranges(record))) / half_ranges(record)


def result_residuals(result: Mapping[str, Any], p: int) -> np.ndarray:
    """An EvaluationResult's ``errorData`` (one list per point) as N x P."""
    e = np.asarray(result["errorData"], dtype=float)
    return e.reshape(p, -1).T


def spe(scaled: np.ndarray) -> np.ndarray:
    return np.sum(scaled * scaled, axis=1)


def calibration(record: Mapping[str, Any], data: np.ndarray, residuals: np.ndarray,
                source: Mapping[str, Any]) -> Dict[str, Any]:
    """The Calibration member for a model from its validation samples
    (N x P, units) and their residuals (sample minus reconstruction)."""
    s = spe(scaled_residuals(residuals, record))
    abs_r = np.abs(residuals)
    out: Dict[str, Any] = {
        "about": "SPE = sum over points of (residual / ((maxdata - mindata) / 2))^2 per sample; "
                 "spe_NN is the NN-th percentile over the validation samples, band_NN the "
                 "NN-th percentile of each point's absolute residual there (point's units)",
        "samples": int(len(data)),
    }
    out.update(source)
    for level in LEVELS:
        out["spe_%d" % level] = float(np.percentile(s, level))
    for level in LEVELS:
        out["band_%d" % level] = np.round(np.percentile(abs_r, level, axis=0), 6).tolist()
    return out


def limit_member(doc: Mapping[str, Any], level: int = DEFAULT_LEVEL) -> Optional[str]:
    """Which Calibration member holds the model's SPE limit at ``level``:
    the out-of-sample limit ``spe_limit_NN`` when the document has a usable
    one, else the validation percentile ``spe_NN`` that earlier documents
    carry alone; None for a model without either (trained before the limit
    existed, or by other tools)."""
    cal = doc.get("Calibration") if isinstance(doc, Mapping) else None
    if not isinstance(cal, Mapping):
        return None
    for key in ("spe_limit_%d" % level, "spe_%d" % level):
        value = cal.get(key)
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) or value <= 0:
            continue
        return key
    return None


def limit_of(doc: Mapping[str, Any], level: int = DEFAULT_LEVEL) -> Optional[float]:
    """The model's calibrated SPE limit at ``level`` (see :func:`limit_member`), or None."""
    key = limit_member(doc, level)
    return None if key is None else float(doc["Calibration"][key])


def runs(mask: np.ndarray) -> List[List[int]]:
    """[first, last] index of each run of True."""
    m = np.concatenate([[False], np.asarray(mask, dtype=bool), [False]])
    edges = np.flatnonzero(m[1:] != m[:-1])
    return [[int(a), int(b) - 1] for a, b in zip(edges[::2], edges[1::2])]


def shares(scaled: np.ndarray, points: Sequence[str]) -> List[List[Any]]:
    """Each point's share of the SPE summed over the given samples, largest first."""
    sq = np.sum(scaled * scaled, axis=0)
    total = float(np.sum(sq))
    if not total > 0:
        return []
    order = np.argsort(-sq, kind="stable")
    return [[points[j] if j < len(points) else "#%d" % (j + 1), float(sq[j] / total)] for j in order]


SOURCES = ("", "SPE", "T2", "SPE+T2")


def alarm_sources(spe_values: Any, spe_limit: float, t2_values: Any = None,
                  t2_limit: Optional[float] = None) -> Dict[str, np.ndarray]:
    """Per sample, which statistic alarms: boolean arrays ``spe``, ``t2`` and
    ``alarm`` (either), and ``which``, one of "", "SPE", "T2", "SPE+T2".
    Without T2 values or limit only the SPE alarms. A NaN statistic never
    alarms (a NaN sample has no reconstruction)."""
    s = np.asarray(spe_values, dtype=float)
    with np.errstate(invalid="ignore"):
        by_spe = s > spe_limit
        if t2_values is None or t2_limit is None:
            by_t2 = np.zeros(len(s), dtype=bool)
        else:
            by_t2 = np.asarray(t2_values, dtype=float) > t2_limit
    which = np.asarray(SOURCES, dtype=object)[by_spe.astype(int) + 2 * by_t2.astype(int)]
    return {"spe": by_spe, "t2": by_t2, "alarm": by_spe | by_t2, "which": which}


def limit_label(doc: Mapping[str, Any], level: Optional[int]) -> str:
    """What the SPE limit at ``level`` came from, in a few words: the
    out-of-sample limit's own method, the validation percentile of older
    documents, or "given" (``level`` None: the user's --spe-limit)."""
    if not level:
        return "given"
    member = limit_member(doc, level)
    if member == "spe_%d" % level:
        return "%d%% of validation" % level
    if member is None:
        return "given"
    return "%d%%, %s" % (level, doc["Calibration"].get(member + "_from", "out of sample"))


def t2_limit_label(doc: Mapping[str, Any], level: int) -> str:
    """What the T2 limit at ``level`` came from: the F bound for a new
    sample or the validation part's percentile, whichever was larger."""
    cal = doc.get("Calibration") if isinstance(doc, Mapping) else None
    f, pct = (cal.get("t2_f_%d" % level), cal.get("t2_percentile_%d" % level)) if isinstance(cal, Mapping) else (0, 0)
    if isinstance(f, (int, float)) and isinstance(pct, (int, float)):
        return "%d%%, %s" % (level, "F bound" if f >= pct else "validation percentile")
    return "%d%%" % level


def assess(errors: Any, record: Mapping[str, Any], points: Sequence[str], limit: float,
           t2_values: Any = None, t2_limit: Optional[float] = None) -> Dict[str, Any]:
    """Alarms of one evaluation (``errors`` N x P, in units): per sample SPE
    against ``limit`` and, when given, T2 against ``t2_limit``; a sample
    alarms when either is above its limit. Returns the alarm fraction, the
    count each statistic raised, each point's share of the SPE in alarm, and
    the alarm periods (runs of consecutive alarm samples) with the
    statistics that raised them and their main contributors."""
    sc = scaled_residuals(errors, record)
    s = spe(sc)
    with_t2 = t2_values is not None and t2_limit is not None
    t2v = np.asarray(t2_values, dtype=float) if with_t2 else None
    src = alarm_sources(s, limit, t2v, t2_limit if with_t2 else None)
    alarm = src["alarm"]
    periods = []
    for first, last in runs(alarm):
        part = sc[first:last + 1]
        period = {"first": first, "last": last, "samples": last - first + 1,
                  "peak_spe": float(np.max(s[first:last + 1])),
                  "points": shares(part, points)[:TOP_POINTS]}
        if t2v is not None:  # with_t2
            by = (bool(src["spe"][first:last + 1].any()), bool(src["t2"][first:last + 1].any()))
            period["which"] = {(True, False): "SPE", (False, True): "T2"}.get(by, "SPE+T2")
            period["peak_t2"] = float(np.nanmax(t2v[first:last + 1]))
        periods.append(period)
    n = int(len(s))
    out = {"samples": n, "alarms": int(np.sum(alarm)), "fraction": float(np.mean(alarm)) if n else math.nan,
           "limit": float(limit), "shares": shares(sc[alarm], points), "periods": periods,
           "spe": s, "alarm": alarm, "spe_alarms": int(np.sum(src["spe"])), "which": src["which"]}
    if t2v is not None and t2_limit is not None:  # with_t2
        out.update(t2=t2v, t2_limit=float(t2_limit), t2_alarms=int(np.sum(src["t2"])),
                   both_alarms=int(np.sum(src["spe"] & src["t2"])))
    return out


def share_text(pairs: Sequence[Sequence[Any]], top: int = TOP_POINTS) -> str:
    return ", ".join("%s %.0f%%" % (name, 100 * v) for name, v in list(pairs)[:top]) or "-"


def format_alarms(a: Mapping[str, Any], level: Optional[int], label=None, top: int = TOP_PERIODS,
                  times: Optional[Sequence[float]] = None, zone: Any = None, what: Optional[str] = None,
                  t2_what: str = "") -> str:
    """The lines under the per-point table: the limits and what they came
    from (``what``, ``t2_what``; by default the validation percentile at
    ``level``), the alarm fraction, which statistic raised how many, and the
    longest alarm periods. A sample is named by its time in ``zone`` when
    ``times`` (epoch ms, one per sample) are known, else by ``label(i)``,
    by default its number counted from 0."""
    if times is not None and len(times) == a["samples"] and zone is not None:
        known = times

        def label(i: int) -> str:
            return zone.format(known[i], with_zone=not zone.utc)
    label = label or (lambda i: "sample %d" % i)
    if what is None:
        what = "%d%% of validation" % level if level else "given"
    with_t2 = "t2_limit" in a
    limits = "SPE limit %.4g (%s)" % (a["limit"], what)
    if with_t2:
        limits += ", T2 limit %.4g (%s)" % (a["t2_limit"], t2_what or "calibrated")
    lines = ["%s: %d of %d samples in alarm (%.1f%%)"
             % (limits, a["alarms"], a["samples"], 100 * a["fraction"] if a["samples"] else 0.0)]
    if with_t2:
        lines.append("in alarm by SPE %d, by T2 %d, by both %d (a sample alarms when either is above its limit)"
                     % (a["spe_alarms"], a["t2_alarms"], a["both_alarms"]))
    periods = sorted(a["periods"], key=lambda p: (-p["samples"], p["first"]))
    if periods:
        lines.append("alarm periods, longest first (%seach point's share of the SPE in the period)%s:"
                     % ("which statistic, and " if with_t2 else "",
                        ", times in %s" % zone.name if times is not None and zone is not None else ""))
        for p in periods[:top]:
            where = label(p["first"]) if p["samples"] == 1 else "%s to %s" % (label(p["first"]), label(p["last"]))
            peaks = "peak SPE %.3g" % p["peak_spe"]
            if "which" in p:
                peaks = "%s, %s, peak T2 %.3g" % (p["which"], peaks, p["peak_t2"])
            lines.append("  %s (%d sample%s, %s): %s"
                         % (where, p["samples"], "" if p["samples"] == 1 else "s", peaks, share_text(p["points"])))
        if len(periods) > top:
            rest = periods[top:]
            lines.append("  and %d shorter period%s (%d samples in all)"
                         % (len(rest), "" if len(rest) == 1 else "s", sum(p["samples"] for p in rest)))
    return "\n".join(lines)
