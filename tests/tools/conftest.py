"""Fixtures: a running simulator, and the QUAV_fit extension pointed at it."""
import types

import pytest

from tools_helpers import STUCK_FROM, STUCK_POINT  # also puts this checkout's package first
from quav_tools.simulated.plant import Fault, Plant
from quav_tools.files.times import parse_time
from quav_tools.simulated.simulator import Simulator
from quav_tools.files.sitedir import lent_settings


@pytest.fixture(scope="module")
def sim():
    plant = Plant(seed=7, faults=[Fault("stuck", STUCK_POINT, parse_time(STUCK_FROM))])
    with Simulator(plant) as s:
        yield s


@pytest.fixture(scope="module")
def quav():
    """The extension, importable from the test site."""
    try:
        import QUAV_fit
    except ImportError as exc:  # extension not built in this environment
        pytest.skip("QUAV_fit not importable: %s" % exc)
    return QUAV_fit


@pytest.fixture
def pointed(quav):
    """Point the extension's config at a given simulator for one test."""
    import config

    def point(simulator, clean_ip=None):
        src = types.SimpleNamespace(_ZOR_IP=simulator.zor_ip, _CLEAN_IP=clean_ip or simulator.clean_ip,
                                    _ZOR_TIMEOUT=10, _CLEAN_TIMEOUT=10)
        ctx = lent_settings(getattr(quav, "config", config), src)
        ctx.__enter__()
        stack.append(ctx)
        return quav

    stack = []
    yield point
    for ctx in reversed(stack):
        ctx.__exit__(None, None, None)
