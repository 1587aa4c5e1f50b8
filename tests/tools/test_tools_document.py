"""The model document read as a record: what the monitoring reads from it,
and the mapping it came from kept as it was."""
import json

import numpy as np
import pytest

from quav_tools.data import EXAMPLE_MODEL
from quav_tools.monitoring import monitor
from quav_tools.monitoring.document import ModelDocument
from quav_tools.monitoring.network import reconstruct


def test_a_loaded_document_keeps_its_mapping_and_reads_its_members_with_their_shapes():
    with open(EXAMPLE_MODEL) as fh:
        text = fh.read()
    doc = ModelDocument.load(EXAMPLE_MODEL)
    assert json.dumps(doc.as_json()) == json.dumps(json.loads(text))
    assert ModelDocument.of(doc) is doc
    p = len(doc.points)
    assert doc.maxdata.shape == doc.mindata.shape == (p,)
    m1, k = doc.w1.shape
    assert doc.v1.shape == (p, m1) and doc.v2.shape[0] == k and doc.w2.shape == (doc.v2.shape[1], p)
    assert doc.calibration is doc.source["Calibration"] and doc.record is doc.source["Model_info"]


@pytest.mark.parametrize("source", [
    {}, {"Model_info": {}}, {"Model_info": None, "Calibration": [1], "Points": []},
    {"Model_info": {"maxdata": "x", "v1": [[1.0], [2.0, 3.0]], "sigma": True}, "Training": "x"},
])
def test_a_document_without_its_members_reads_as_none_and_empty(source):
    doc = ModelDocument.of(source)
    assert (doc.maxdata, doc.v1, doc.points, doc.sigma) == (None, None, None, None)
    assert (doc.calibration, doc.training) == ({}, {}) and doc.as_json() is source


def test_the_record_and_the_mapping_alarm_alike():
    with open(EXAMPLE_MODEL) as fh:
        plain = json.load(fh)
    record = plain["Model_info"]
    lo, hi = np.asarray(record["mindata"]), np.asarray(record["maxdata"])
    rng = np.random.default_rng(4)
    data = lo + (hi - lo) * rng.uniform(0.2, 0.8, size=(200, len(lo)))
    for _ in range(30):  # onto what the network reproduces, then half of it off
        data = reconstruct(record, data)
    data[100:] += (hi - lo) * rng.normal(0.0, 0.02, size=(100, len(lo)))
    result = {"errorData": (data - reconstruct(record, data)).T.tolist(), "sampleData": data.T.tolist()}
    a, b = monitor.assess(plain, result), monitor.assess(ModelDocument.of(plain), result)
    assert 0 < a.alarms < a.samples and list(a.limits) == ["SPE", "T2"]
    assert a.alarm.tolist() == b.alarm.tolist() and a.limits == b.limits
    assert all(np.array_equal(a.values[n], b.values[n]) for n in a.values)
    assert monitor.format_alarms(a) == monitor.format_alarms(b)
