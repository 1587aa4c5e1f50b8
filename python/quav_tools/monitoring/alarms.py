"""The calibrated alarm limit of a model and what an evaluation makes of it.

SPE (squared prediction error) of a sample: the sum over the points of the
squared residuals in the scaled domain, where a point's range
(``mindata``..``maxdata``) spans 2, so that every point weighs by its range
and not by its units. A model trained by ``quav-train`` carries, in the
document member ``Calibration`` (which the module ignores), the 95th and 99th
percentiles of the SPE of its validation samples (newer ones also
out-of-sample limits ``spe_limit_NN`` and the T2's ``t2_NN``), and per-point
residual bands. What alarms on them, with the model's other statistics, is
:mod:`quav_tools.monitoring.monitor`'s.
"""
import math
from typing import Any, Dict, List, Mapping, Optional, Sequence

import numpy as np

from .document import Document, ModelDocument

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


def validation_members(record: Mapping[str, Any], data: np.ndarray, residuals: np.ndarray,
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


def limit_member(doc: Document, level: int = DEFAULT_LEVEL) -> Optional[str]:
    """Which Calibration member holds the model's SPE limit at ``level``:
    the out-of-sample limit ``spe_limit_NN`` when the document has a usable
    one, else the validation percentile ``spe_NN`` that earlier documents
    carry alone; None for a model without either (trained before the limit
    existed, or by other tools). ``doc``: a ModelDocument or the mapping
    loaded from JSON."""
    cal = ModelDocument.of(doc).calibration
    for key in ("spe_limit_%d" % level, "spe_%d" % level):
        value = cal.get(key)
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) or value <= 0:
            continue
        return key
    return None


def limit_of(doc: Document, level: int = DEFAULT_LEVEL) -> Optional[float]:
    """The model's calibrated SPE limit at ``level`` (see :func:`limit_member`), or None."""
    doc = ModelDocument.of(doc)
    key = limit_member(doc, level)
    return None if key is None else float(doc.calibration[key])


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


def limit_label(doc: Document, level: Optional[int]) -> str:
    """What the SPE limit at ``level`` came from, in a few words: the
    out-of-sample limit's own method, the validation percentile of older
    documents, or "given" (``level`` None: the user's --spe-limit)."""
    if not level:
        return "given"
    doc = ModelDocument.of(doc)
    member = limit_member(doc, level)
    if member == "spe_%d" % level:
        return "%d%% of validation" % level
    if member is None:
        return "given"
    return "%d%%, %s" % (level, doc.calibration.get(member + "_from", "out of sample"))


def t2_limit_label(doc: Document, level: int) -> str:
    """What the T2 limit at ``level`` came from: the F bound for a new
    sample or the validation part's percentile, whichever was larger."""
    cal = ModelDocument.of(doc).source.get("Calibration")
    f, pct = (cal.get("t2_f_%d" % level), cal.get("t2_percentile_%d" % level)) if isinstance(cal, Mapping) else (0, 0)
    if isinstance(f, (int, float)) and isinstance(pct, (int, float)):
        return "%d%%, %s" % (level, "F bound" if f >= pct else "validation percentile")
    return "%d%%" % level


def share_text(pairs: Sequence[Sequence[Any]], top: int = TOP_POINTS) -> str:
    return ", ".join("%s %.0f%%" % (name, 100 * v) for name, v in list(pairs)[:top]) or "-"
