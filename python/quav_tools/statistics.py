"""Hotelling's T2 on a network's bottleneck, beside the SPE.

The SPE sees what the network cannot reproduce. A network with a wide
bottleneck reproduces much of a fault's movement too, and then the residuals
stay small while the bottleneck scores (the scaled samples through the first
layer and the bottleneck, all from the ModelRecord's weights) leave the
region that normal operation fills. T2 measures that: the scores less the
training scores' mean, whitened with their covariance, squared and summed.
The mean, the whitening and the limits are in the document's Calibration
(members ``t2_mean``, ``t2_whitening``, ``t2_95``, ``t2_99``); the module
never reads them. numpy only, so that the evaluation can import it.
"""
import math
from typing import Any, Dict, Mapping, Optional, Sequence

import numpy as np

from . import alarms
# alarm_sources, which statistic alarms, is the alarms' own; named here too
# since it is what the T2 is computed for.
from .alarms import DEFAULT_LEVEL, alarm_sources  # noqa: F401

# Directions of the scores with less variance than this share of the largest
# carry no process movement (a bottleneck wider than the process's drivers);
# whitening them would turn rounding into alarms.
MIN_VARIANCE_SHARE = 1e-9


def _sigmoid(z: np.ndarray) -> np.ndarray:
    return 0.5 * (1.0 + np.tanh(0.5 * z))


def bottleneck(record: Mapping[str, Any], data: Any) -> np.ndarray:
    """N x K bottleneck scores of N x P samples in the points' units."""
    v1, w1 = (np.asarray(record[k], dtype=float) for k in ("v1", "w1"))
    mx, mn = (np.asarray(record[k], dtype=float) for k in ("maxdata", "mindata"))
    x = np.asarray(data, dtype=float).reshape(-1, len(mx))
    scaled = (2.0 * x - (mx + mn)) / (mx - mn)
    return _sigmoid(scaled @ v1) @ w1


def whitening(scores: np.ndarray) -> Dict[str, Any]:
    """``t2_mean`` (K) and ``t2_whitening`` (K x K, W with W^T C W = I on
    the directions kept) of training scores."""
    s = np.asarray(scores, dtype=float)
    mean = s.mean(axis=0)
    cov = np.atleast_2d(np.cov(s, rowvar=False))
    vals, vecs = np.linalg.eigh(cov)
    keep = vals > MIN_VARIANCE_SHARE * max(float(vals.max()), 0.0)
    w = np.where(keep, 1.0 / np.sqrt(np.where(keep, vals, 1.0)), 0.0)
    return {"t2_mean": mean.tolist(), "t2_whitening": (vecs * w).tolist()}


def hotelling(scores: np.ndarray, mean: Any, whiten: Any) -> np.ndarray:
    z = (np.asarray(scores, dtype=float) - np.asarray(mean, dtype=float)) @ np.asarray(whiten, dtype=float)
    return np.sum(z * z, axis=1)


def has_t2(doc: Mapping[str, Any]) -> bool:
    cal = doc.get("Calibration") if isinstance(doc, Mapping) else None
    return isinstance(cal, Mapping) and "t2_mean" in cal and "t2_whitening" in cal


def t2(doc: Mapping[str, Any], data: Any) -> Optional[np.ndarray]:
    """T2 of each of the N x P samples ``data`` (points' units) under the
    ModelDocument ``doc``; None for a document without T2 members."""
    if not has_t2(doc):
        return None
    cal = doc["Calibration"]
    return hotelling(bottleneck(doc["Model_info"], data), cal["t2_mean"], cal["t2_whitening"])


def result_t2(doc: Mapping[str, Any], result: Mapping[str, Any]) -> Optional[np.ndarray]:
    """T2 of the samples of an EvaluationResult (its ``sampleData``, one
    list per point) under ``doc``; None for a document without T2 members."""
    p = len(doc["Model_info"]["maxdata"])
    return t2(doc, np.asarray(result["sampleData"], dtype=float).reshape(p, -1).T)


def t2_limit_of(doc: Mapping[str, Any], level: int = DEFAULT_LEVEL) -> Optional[float]:
    """The calibrated T2 limit at ``level``, or None when the document has none."""
    if not has_t2(doc):
        return None
    value = doc["Calibration"].get("t2_%d" % level)
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) or value <= 0:
        return None
    return float(value)


def result_alarms(result: Mapping[str, Any], doc: Mapping[str, Any], points: Sequence[str], limit: float,
                  level: int = DEFAULT_LEVEL) -> Dict[str, Any]:
    """:func:`alarms.assess` of an EvaluationResult under its ModelDocument:
    the SPE against ``limit`` and, for a document with T2 members and a T2
    limit at ``level``, the T2 of its samples too; an older document alarms on the
    SPE alone, as it always did."""
    t2_limit = t2_limit_of(doc, level)
    t2_values = result_t2(doc, result) if t2_limit is not None else None
    return alarms.assess(alarms.result_residuals(result, len(points)), doc["Model_info"], points, limit,
                         t2_values, t2_limit)


def result_alarm_lines(a: Mapping[str, Any], doc: Mapping[str, Any], level: Optional[int], t2_level: int,
                       times: Optional[Sequence[float]] = None, zone: Any = None) -> str:
    """:func:`alarms.format_alarms` with each limit named for what it came
    from (``level`` None: the SPE limit was given by the user)."""
    return alarms.format_alarms(a, level, times=times, zone=zone, what=alarms.limit_label(doc, level),
                                t2_what=alarms.t2_limit_label(doc, t2_level))
