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
from typing import Any, Dict, Optional

import numpy as np

from .document import Document, ModelDocument
from .network import scale, sigmoid

# Directions of the scores with less variance than this share of the largest
# carry no process movement (a bottleneck wider than the process's drivers);
# whitening them would turn rounding into alarms.
MIN_VARIANCE_SHARE = 1e-9


def bottleneck(record: Any, data: Any) -> np.ndarray:
    """N x K bottleneck scores of N x P samples in the points' units, under
    a ModelDocument or a ModelRecord (the mapping ``Model_info``)."""
    doc = record if isinstance(record, ModelDocument) else ModelDocument.of({"Model_info": record})
    v1, w1, mx, mn = doc.v1, doc.w1, doc.maxdata, doc.mindata
    if v1 is None or w1 is None or mx is None or mn is None:
        raise KeyError("the record needs v1, w1, maxdata and mindata")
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


def has_t2(doc: Document) -> bool:
    cal = ModelDocument.of(doc).calibration
    return "t2_mean" in cal and "t2_whitening" in cal


def t2(doc: Document, data: Any) -> Optional[np.ndarray]:
    """T2 of each of the N x P samples ``data`` (points' units) under the
    ModelDocument ``doc`` (or the mapping loaded from JSON); None for a
    document without T2 members."""
    doc = ModelDocument.of(doc)
    if not has_t2(doc):
        return None
    cal = doc.calibration
    return hotelling(bottleneck(doc, data), cal["t2_mean"], cal["t2_whitening"])
