"""The P-M1-K-M2-P auto-associative network of the model record: its forward
pass, the scaling of samples into its range, and the complete record of
trained weights.

The network has no biases: y1 = sigmoid(x v1), h = y1 w1, y2 = sigmoid(h v2),
out = y2 w2, on samples scaled into [-1, 1] with the training range
(``mindata`` -> -1, ``maxdata`` -> +1). quav-train (train.py) fits the
weights; example_model.py makes the shipped example model.
"""
import json
from typing import Any, Dict, List, NamedTuple, Sequence, Tuple

import numpy as np

from ..data import EXAMPLE_MODEL

MODEL_TYPE = "AANN"


def sigmoid(z: np.ndarray) -> np.ndarray:
    # (1 + tanh(z / 2)) / 2 is the logistic function; in place, with one
    # temporary, it takes about a third of the time of 1 / (1 + exp(-z)).
    y = np.multiply(z, 0.5)
    np.tanh(y, out=y)
    y += 1.0
    y *= 0.5
    return y


class Weights(NamedTuple):
    """The trained weights of a P-M1-K-M2-P network, in the record's order:
    ``v1`` P x M1, ``v2`` K x M2, ``w1`` M1 x K, ``w2`` M2 x P."""
    v1: np.ndarray
    v2: np.ndarray
    w1: np.ndarray
    w2: np.ndarray


def forward(x: np.ndarray, weights: Sequence[np.ndarray]):
    """Same layer order as the extension's forward pass: v1, w1, v2, w2, of
    ``weights`` (v1, v2, w1, w2 as in :class:`Weights`) on N x P ``x``."""
    v1, v2, w1, w2 = weights
    y1 = sigmoid(x @ v1)
    h = y1 @ w1
    y2 = sigmoid(h @ v2)
    return y1, h, y2, y2 @ w2


def scale(data: np.ndarray, maxdata: np.ndarray, mindata: np.ndarray) -> np.ndarray:
    return (2.0 * data - (maxdata + mindata)) / (maxdata - mindata)


def unscale(scaled: np.ndarray, maxdata: np.ndarray, mindata: np.ndarray) -> np.ndarray:
    return (scaled * (maxdata - mindata) + (maxdata + mindata)) / 2


def reconstruct(record: Dict[str, Any], data: np.ndarray) -> np.ndarray:
    """Reconstruction in engineering units: the extension's formulation, with
    the logistic in its tanh form (the same values up to rounding)."""
    mats = [np.asarray(record[k], dtype=float) for k in ("v1", "v2", "w1", "w2")]
    mx, mn = (np.asarray(record[k], dtype=float) for k in ("maxdata", "mindata"))
    return unscale(forward(scale(np.asarray(data, dtype=float), mx, mn), mats)[3], mx, mn)


def _r(a: np.ndarray) -> List[float]:
    return np.round(a, 3).tolist()


def data_range(data: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """Per point (max, min) of the training samples, which scale to +1 and -1."""
    maxdata, mindata = data.max(axis=0), data.min(axis=0)
    if np.any(maxdata <= mindata):
        raise ValueError("every point needs a range in the training data (max above min)")
    return maxdata, mindata


def record_of(data: np.ndarray, maxdata: np.ndarray, mindata: np.ndarray,
              weights: Sequence[np.ndarray]) -> Dict[str, Any]:
    """The complete model record of trained weights, with the training
    statistics computed on ``data`` (the training samples)."""
    v1, v2, w1, w2 = weights
    x = scale(data, maxdata, mindata)
    out = forward(x, weights)[3]
    resid = data - unscale(out, maxdata, mindata)
    r2 = 1.0 - np.sum(resid ** 2, axis=0) / np.sum((data - data.mean(axis=0)) ** 2, axis=0)
    abs_r = np.abs(resid)
    # Key order follows the model records the host already stores.
    return {
        "Train_X_min": _r(mindata),
        "Train_X_max": _r(maxdata),
        "Train_X_std": _r(data.std(axis=0)),
        "Train_X_mean": _r(data.mean(axis=0)),
        # Training residual (sample minus reconstruction) per point, 1 x P.
        "Train_X_bais_max": [_r(resid.max(axis=0))],
        "Train_X_bais_min": [_r(resid.min(axis=0))],
        "Train_X_bais_mean": [_r(resid.mean(axis=0))],
        # 95th / 99th percentile of the absolute training residual per point.
        "QCUL_95_line": _r(np.percentile(abs_r, 95, axis=0)),
        "QCUL_99_line": _r(np.percentile(abs_r, 99, axis=0)),
        "r2": r2.tolist(),
        "count": int(data.shape[0]),
        "maxdata": maxdata.tolist(),
        "mindata": mindata.tolist(),
        # Pooled RMS of the training residual in the scaled domain ([-1, 1]);
        # sigma * (max - min) / 2 is one sigma in a point's own units.
        "sigma": float(np.sqrt(np.mean((x - out) ** 2))),
        "v1": v1.tolist(), "v2": v2.tolist(), "w1": w1.tolist(), "w2": w2.tolist(),
    }


def load_model(path: str = EXAMPLE_MODEL) -> Dict[str, Any]:
    """The document in the JSON file ``path`` as loaded, as the host's module
    takes it (:meth:`quav_tools.monitoring.document.ModelDocument.load`
    reads it as a record)."""
    with open(path, encoding="utf-8") as fh:
        return json.load(fh)
