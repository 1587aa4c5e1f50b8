"""Hotelling's T2 on a network's bottleneck, beside the SPE.

The SPE sees what the network cannot reproduce. A network with a wide
bottleneck reproduces much of a fault's movement too, and then the residuals
stay small while the bottleneck scores (the scaled samples through the first
layer and the bottleneck, all from the ModelRecord's weights) leave the
region that normal operation fills. T2 measures that: the scores less the
training scores' mean, whitened with their covariance, squared and summed.
The mean, the whitening and the limits are in the document's Calibration
(members ``t2_mean``, ``t2_whitening``, ``t2_95``, ``t2_99``); the module
never reads them. :class:`quav_tools.monitoring.monitor.T2` is the statistic that
alarms on it. numpy only, so that the evaluation can import it.
"""
from typing import Any, Dict, Mapping, Optional

import numpy as np

from .network import scale, sigmoid

# Directions of the scores with less variance than this share of the largest
# carry no process movement (a bottleneck wider than the process's drivers);
# whitening them would turn rounding into alarms.
MIN_VARIANCE_SHARE = 1e-9


def bottleneck(record: Mapping[str, Any], data: Any) -> np.ndarray:
    """N x K bottleneck scores of N x P samples in the points' units."""
    v1, w1 = (np.asarray(record[k], dtype=float) for k in ("v1", "w1"))
    mx, mn = (np.asarray(record[k], dtype=float) for k in ("maxdata", "mindata"))
    x = np.asarray(data, dtype=float).reshape(-1, len(mx))
    return sigmoid(scale(x, mx, mn) @ v1) @ w1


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
