"""A loaded model document as the tools read it.

A ModelDocument on disk is JSON: ``Model_type``, ``Model_info`` (the
ModelRecord the host's module evaluates with: the training range, the
weights, the training statistics), ``Points``, ``Training`` and
``Calibration``. Documents written before the later members lack most of
Calibration, and some lack Points and Training; a test's or a user's
document may hold only what one statistic needs. :class:`ModelDocument`
holds what the monitoring reads, as arrays, each None (or empty) where the
document has no usable value, and keeps the mapping it came from: that is
what is written back and what the module is given, unchanged.

numpy only, so that the evaluation can import it.
"""
import json
from typing import Any, List, Mapping, NamedTuple, Optional, Union

import numpy as np

from .network import Weights


def _mapping(value: Any) -> Mapping[str, Any]:
    return value if isinstance(value, Mapping) else {}


def _array(record: Mapping[str, Any], key: str) -> Optional[np.ndarray]:
    if key not in record:
        return None
    try:
        return np.asarray(record[key], dtype=float)
    except (TypeError, ValueError):
        return None


def _points(value: Any) -> Optional[List[str]]:
    if not value:
        return None
    try:
        return list(value)
    except TypeError:
        return None


class ModelDocument(NamedTuple):
    """The model document's members the tools read. P points, a
    P-M1-K-M2-P network (see :mod:`quav_tools.monitoring.network`).

    ``model_type``: ``Model_type`` (None when absent). ``points``: the point
    names in the record's order, per point (None: a document without
    ``Points``). ``maxdata`` and ``mindata``: per point, the training range
    that scales to +1 and -1. ``v1`` P x M1, ``w1`` M1 x K, ``v2`` K x M2,
    ``w2`` M2 x P: the weights. ``sigma``: the training residual's pooled
    RMS in the scaled domain. Each None where the record lacks it or it is
    no number (array). ``calibration``: the ``Calibration`` members as the
    mapping they are (many, each optional; empty for a document without),
    the very object loaded, so that a caller adding members sees them here.
    ``training``: ``Training`` likewise. ``record``: ``Model_info`` as
    loaded (empty when not a mapping), for the members read as they are.
    ``source``: the whole mapping loaded (:meth:`as_json`)."""
    model_type: Optional[str]
    points: Optional[List[str]]
    maxdata: Optional[np.ndarray]
    mindata: Optional[np.ndarray]
    v1: Optional[np.ndarray]
    w1: Optional[np.ndarray]
    v2: Optional[np.ndarray]
    w2: Optional[np.ndarray]
    sigma: Optional[float]
    calibration: Mapping[str, Any]
    training: Mapping[str, Any]
    record: Mapping[str, Any]
    source: Mapping[str, Any]

    @classmethod
    def of(cls, document: Any) -> "ModelDocument":
        """The record of a document loaded from JSON (a mapping); one that
        already is a ModelDocument is returned as it is. Never raises: a
        member that is missing or unreadable is None or empty."""
        if isinstance(document, ModelDocument):
            return document
        source = _mapping(document)
        record = _mapping(source.get("Model_info"))
        sigma = record.get("sigma")
        return cls(
            model_type=source.get("Model_type"),
            points=_points(source.get("Points")),
            maxdata=_array(record, "maxdata"), mindata=_array(record, "mindata"),
            v1=_array(record, "v1"), w1=_array(record, "w1"), v2=_array(record, "v2"), w2=_array(record, "w2"),
            sigma=float(sigma) if isinstance(sigma, (int, float)) and not isinstance(sigma, bool) else None,
            calibration=_mapping(source.get("Calibration")),
            training=_mapping(source.get("Training")),
            record=record, source=source)

    @classmethod
    def load(cls, path: str) -> "ModelDocument":
        """The record of the document in the JSON file ``path``."""
        with open(path, encoding="utf-8") as fh:
            return cls.of(json.load(fh))

    def as_json(self) -> Mapping[str, Any]:
        """The mapping the document was loaded from, unchanged: written
        back, it gives the same bytes."""
        return self.source

    @property
    def width(self) -> int:
        """P, the number of points (from ``maxdata``)."""
        if self.maxdata is None:
            raise KeyError("maxdata")
        return len(self.maxdata)

    @property
    def half_range(self) -> np.ndarray:
        """Per point, half its training range: one unit of the scaled domain."""
        if self.maxdata is None or self.mindata is None:
            raise KeyError("maxdata" if self.maxdata is None else "mindata")
        return (self.maxdata - self.mindata) / 2

    @property
    def weights(self) -> Weights:
        """The network's weights, in the record's order (v1, v2, w1, w2)."""
        if self.v1 is None or self.v2 is None or self.w1 is None or self.w2 is None:
            raise KeyError("v1, v2, w1 and w2")
        return Weights(self.v1, self.v2, self.w1, self.w2)


# What an entry point takes: the record, or the mapping loaded from JSON,
# which it reads as one (:meth:`ModelDocument.of`).
Document = Union[ModelDocument, Mapping[str, Any]]
