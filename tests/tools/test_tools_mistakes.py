"""A user's mistake gets one line on standard error and exit status 2 from
every command, found before any work starts where it can be: no
traceback, no table printed first, no servers started."""
import json
import os

import pytest

from test_tools_commands import command, run
from tools_helpers import mistake
from quav_tools.simulated.example import example_request
from quav_tools.files.sitedir import write_site

try:
    import matplotlib  # noqa: F401 (whether it imports is all that is asked)
    HAVE_MATPLOTLIB = True
except ImportError:
    HAVE_MATPLOTLIB = False

EVAL = ("quav-eval", "quav_tools.commands.evaluate")
SIM = ("quav-sim", "quav_tools.simulated.simulator")
DEMO = ("quav-demo", "quav_tools.commands.demo")
PLOT_NEEDS = "needs matplotlib"


@pytest.fixture
def files(tmp_path):
    """A request, a good site pointing nowhere, and a site whose config.py
    does not parse."""
    request = tmp_path / "request.json"
    request.write_text(json.dumps(example_request()))
    backwards = tmp_path / "backwards.json"
    backwards.write_text(json.dumps(example_request(start="2026-02-02 00:00:00", end="2026-02-01 00:00:00")))
    good = tmp_path / "site"
    write_site(str(good), "127.83.251.7", "127.83.251.7:9", timeout=2)
    bad = tmp_path / "bad-site"
    write_site(str(bad), "127.83.251.7", "127.83.251.7:9")
    (bad / "config.py").write_text("_ZOR_IP = '127.0.0.1'\n_CLEAN_IP = \n")
    return {"REQUEST": str(request), "SITE": str(good), "BAD_SITE": str(bad), "BACKWARDS": str(backwards)}


@pytest.mark.parametrize(
    "tool, args, needle, plotting",
    [
        (EVAL, ["--site", "BAD_SITE", "REQUEST"], "config.py has a syntax error at line 2", False),
        (EVAL, ["--site", "SITE", "BACKWARDS"],
         "the request's period '2026-02-02 00:00:00,2026-02-01 00:00:00' ends before it starts", False),
        (EVAL, ["--site", "SITE", "--plot", "/nonexistent/dir/x.png", "REQUEST"],
         "there is no directory /nonexistent/dir", True),
        (EVAL, ["--site", "SITE", "--plot", "x.pnq", "REQUEST"], "the file name must end in one of", True),
        (SIM, ["--site", "/proc/nope"], "cannot make the site directory /proc/nope", False),
        (SIM, ["--clean-port", "-5"], "--clean-port takes a port from 0 to 65535", False),
        (SIM, ["--clean-port", "70000"], "--clean-port takes a port from 0 to 65535", False),
        (SIM, ["--fault", "compensated,TI103,2026-01-06 00:00:00,2"], "moves a manipulated point", False),
        (SIM, ["--plant", "wide", "--fault", "step,TI103,2026-01-06 00:00:00,2"], "unknown point 'TI103'", False),
        (DEMO, ["--plot", "/nonexistent/dir/x.png"], "there is no directory /nonexistent/dir", True),
        (DEMO, ["--plot", "demo.pnq"], "the file name must end in one of", True),
    ],
    ids=["eval-config-syntax", "eval-period-backwards", "eval-plot-missing-dir", "eval-plot-suffix",
         "sim-site-unwritable", "sim-negative-port", "sim-port-too-large", "sim-compensated-unit",
         "sim-wide-unknown-point", "demo-plot-missing-dir", "demo-plot-suffix"],
)
def test_a_users_mistake_gets_one_line_and_status_2(tmp_path, files, tool, args, needle, plotting):
    args = [files.get(a, a) for a in args]
    proc = run(command(*tool) + args, tmp_path)
    if plotting and not HAVE_MATPLOTLIB:
        needle = PLOT_NEEDS
    assert proc.returncode == 2, (proc.stdout, proc.stderr)
    assert needle in mistake(proc.stderr, tool[0])
    # found before the work: nothing evaluated, nothing served
    assert proc.stdout == ""
    assert not os.path.exists(str(tmp_path / "x.pnq")) and not os.path.exists(str(tmp_path / "demo.pnq"))
