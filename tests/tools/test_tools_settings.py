"""The one table of the site's settings, held to what the module itself
takes and refuses, and lent whole to the module when a process uses
another site."""
import math
import sys
import types

import numpy as np
import pytest

from quav_tools.commands import check
from quav_tools.simulated.example import example_request
from quav_tools.files.sitedir import MOST_SECONDS, SETTINGS, lent_settings, setting, site_on_path, write_site

LIMITS = [10, 2.5, (3, 10), (3, None), None, MOST_SECONDS, 9.2e9,
          0, -1, True, "10", math.nan, math.inf, (5,), (5, 60, 1), [5, 60], (0, 10), (5, -1), 9.3e9,
          MOST_SECONDS + 1]
CASES = (
    [("_ZOR_TIMEOUT", v) for v in LIMITS] + [("_CLEAN_TIMEOUT", v) for v in LIMITS]
    + [("_MAX_ANSWER_BYTES", v) for v in (0, 1, 256 << 20, None, sys.maxsize,
                                          sys.maxsize + 1, -1, True, False, 1.5, "1000", np.int64(1000))]
    + [("_BLAS_THREADS", v) for v in (0, 1, 4096, None, 4097, -1, True, 2.0, "2", 1 << 70)]
)
SHORT = dict(start="2026-02-01 00:00:00", end="2026-02-01 00:55:00")


def module_refuses(quav, sim, name, value):
    """Whether the module refuses ``value`` for the setting, asked of the
    module itself against a simulator that serves every request."""
    import config
    site = types.SimpleNamespace(_ZOR_IP=sim.zor_ip, _CLEAN_IP=sim.clean_ip)
    setattr(site, name, value)
    with lent_settings(getattr(quav, "config", config), site):
        if name == "_CLEAN_TIMEOUT":
            # a refused limit fails the cleaned path, and the raw history serves
            return quav.clean_main(example_request(**SHORT))["CleanOrNot"] is False
        try:
            if name == "_BLAS_THREADS":
                quav.clean_main(example_request(**SHORT))
            else:
                quav.get_history_value("FI101", "%s,%s" % (SHORT["start"], SHORT["end"]), 300000)
        except Exception as exc:
            # an answer given up under a bound is the bound at work, no refusal
            return name != "_MAX_ANSWER_BYTES" or str(exc).startswith("config._MAX_ANSWER_BYTES must")
        return False


@pytest.mark.parametrize("name, value", CASES, ids=["%s=%r" % c for c in CASES])
def test_the_table_refuses_what_the_module_refuses(quav, sim, name, value):
    refused = module_refuses(quav, sim, name, value)
    assert (setting(name).refused(value) is not None) == refused
    # and quav-check fails the site on it, and on nothing else
    config = types.SimpleNamespace(_ZOR_IP=sim.zor_ip, _CLEAN_IP=sim.clean_ip)
    setattr(config, name, value)
    fails, _ = check.settings_problems(config)
    assert [f.split()[0] for f in fails] == ([name] if refused else []), fails


def test_the_table_names_every_setting_the_module_reads():
    import re
    import os
    src = os.path.join(os.path.dirname(__file__), "..", "..", "src", "state", "constants.hpp")
    if not os.path.exists(src):
        pytest.skip("no sources beside the tests")
    with open(src) as fh:
        read = set(re.findall(r'"(_[A-Z_]+)"', fh.read()))
    assert read == set(SETTINGS)


@pytest.mark.parametrize("line, error", [
    ("_BLAS_THREADS = 'many'", "config._BLAS_THREADS must be"),
    ("_MAX_ANSWER_BYTES = 0", "decodes to more than 0 bytes"),
])
def test_a_second_site_is_lent_whole(quav, sim, tmp_path, line, error):
    # The first site's setting reaches the module; the second, which sets
    # none, gets the module's defaults, not what the first left.
    first, second = str(tmp_path / "first"), str(tmp_path / "second")
    write_site(first, sim.zor_ip, sim.clean_ip)
    with open(first + "/config.py", "a") as fh:
        fh.write(line + "\n")
    write_site(second, sim.zor_ip, sim.clean_ip)
    with site_on_path(first) as module:
        with pytest.raises((TypeError, ValueError), match=error):
            module.clean_main(example_request(**SHORT))
    with site_on_path(second) as module:
        assert module.clean_main(example_request(**SHORT))["CleanOrNot"] is True
    assert not hasattr(quav.config, "_BLAS_THREADS") and not hasattr(quav.config, "_MAX_ANSWER_BYTES")
