"""Fixtures shared by the service and workflow tests: the two loopback
servers, the site's `config` pointed at them, and recorders for the module's
`requests` and `json`. Test modules load it with
pytest_plugins = ["services_fixtures"]."""
import json
import types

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


@pytest.fixture(scope="module")
def faulty():
    """A cleaning service and a historian of the module's own, for answers
    that stall or break on purpose: whatever they leave behind stays out of
    the shared servers."""
    servers = {"cleaning": start_cleaning(), "historian": start_historian()}
    yield servers
    for s in servers.values():
        s.close()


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
