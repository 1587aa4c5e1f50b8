"""Fixtures shared by the service and workflow tests: the two loopback
servers, the site's `config` pointed at them, a recorder for the module's
`requests` and a small model. Test modules load it with
pytest_plugins = ["services_fixtures"] and import its helpers by name."""
import json
import types

import numpy as np
import pytest
import requests

import config
import QUAV_fit
from servers import start_cleaning, start_historian


@pytest.fixture(scope="session")
def _servers():
    historian = start_historian()
    cleaning = start_cleaning()
    yield historian, cleaning
    historian.close()
    cleaning.close()


@pytest.fixture
def historian(_servers, monkeypatch):
    server = _servers[0]
    server.reset()
    monkeypatch.setattr(config, "_ZOR_IP", server.host)
    yield server
    server.reset()


@pytest.fixture
def cleaning(_servers, monkeypatch):
    server = _servers[1]
    server.reset()
    monkeypatch.setattr(config, "_CLEAN_IP", "127.0.0.1:%d" % server.port)
    yield server
    server.reset()


@pytest.fixture
def site(monkeypatch):
    """Sets or removes settings of `config` for one test; undone after it."""

    class Site:
        def set(self, name, value):
            monkeypatch.setattr(config, name, value, raising=False)

        def remove(self, name):
            monkeypatch.delattr(config, name, raising=False)

    return Site()


@pytest.fixture
def get_calls(monkeypatch):
    """Rebinds the module's `requests` to one whose get records each call
    (positional and keyword arguments) and then makes it for real."""
    calls = []

    def get(*args, **kwargs):
        calls.append((args, kwargs))
        return requests.get(*args, **kwargs)

    monkeypatch.setattr(QUAV_fit, "requests", types.SimpleNamespace(get=get))
    return calls


@pytest.fixture
def loads_inputs(monkeypatch):
    """Rebinds the module's `json` to one whose loads records the texts it is
    given, so a test sees the answer bodies exactly as they were decoded."""
    texts = []

    def loads(text, *args, **kwargs):
        texts.append(text)
        return json.loads(text, *args, **kwargs)

    monkeypatch.setattr(QUAV_fit, "json", types.SimpleNamespace(loads=loads))
    return texts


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
