"""Small models and monitoring requests for the workflow tests."""
import json

import numpy as np


def model_record(points, seed=0, widths=(5, 2, 5)):
    """A trained-looking P-M1-K-M2-P record with random weights; the range
    keeps every point's scaling well defined."""
    m1, k, m2 = widths
    rng = np.random.default_rng(seed)
    return {
        "v1": rng.normal(size=(points, m1)).tolist(),
        "v2": rng.normal(size=(k, m2)).tolist(),
        "w1": rng.normal(size=(m1, k)).tolist(),
        "w2": rng.normal(size=(m2, points)).tolist(),
        "maxdata": (100.0 + 10 * np.arange(points)).tolist(),
        "mindata": (-10.0 * np.arange(1, points + 1)).tolist(),
        "count": 10,
    }


def model_document(points, seed=0):
    return json.dumps({"Model_type": "AANN", "Model_info": model_record(points, seed)})


def request(points=("TAG1", "TAG2", "TAG3"), **fields):
    """A CleanRequest for the given points, every point without dead-zone
    clearing or limits unless a test says otherwise."""
    n = len(points)
    info = {
        "condition": "a=1",
        "time": "2024-01-01 00:00:00,2024-01-01 01:00:00",
        "point": ",".join(points),
        "dead": ",".join(["0"] * n),
        "limit": ",".join(["0"] * n),
        "uplow": ";".join(["0,100"] * n),
        "model": model_document(n),
        "interval": 60000,
    }
    info.update(fields)
    return info
