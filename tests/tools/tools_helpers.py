"""Helpers shared by the quav_tools tests (kept apart from conftest so that
test modules can import them by a name no other test directory uses)."""
import os
import socket
import sys
from urllib.parse import quote

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "python"))
# Test the package in this checkout, also when an older copy is installed.
if SOURCE not in sys.path:
    sys.path.insert(0, SOURCE)

# A stuck sensor for the dead-zone tests, well inside one day of data.
STUCK_FROM = "2026-02-01 06:00:00"
STUCK_POINT = "TI105"


def subprocess_env(**extra):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([SOURCE] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    env.update(extra)
    return env


def cleaning_url(clean_ip, items, periods, constraint, period=None, dcount=6):
    """The query exactly as the extension builds it (Python repr texts,
    every reserved byte percent-encoded)."""
    # Imported here, not at the top: this module loads with the tools'
    # conftest, before the extension, and on 3.6 numba's start-up (through
    # pkg_resources) warns about a package already imported when it finds
    # the build's egg-info for it in the repository root.
    from quav_tools.files.endpoints import CLEANING_PATH, CLEANING_PERIOD_MS

    def q(s):
        return quote(str(s), safe="")

    period = CLEANING_PERIOD_MS if period is None else period
    return ("http://%s%s?ItemsInfo=%s&SamplingTimePeriods=%s&Constraint=%s&SamplingPeriod=%s&DCount=%s"
            % (clean_ip, CLEANING_PATH, q(items), q(periods), q(constraint), q(period), dcount))


def refused(host, port):
    """True when nothing accepts connections at host:port."""
    with socket.socket() as s:
        s.settimeout(2)
        return s.connect_ex((host, port)) != 0


def mistake(err, prog):
    """The message of a user's mistake as every command tells it on standard
    error: the usage line with where to read more, then the one line that
    says what is wrong, and nothing else."""
    lines = err.splitlines()
    assert len(lines) == 2, err
    usage, message = lines
    assert usage.startswith("usage: %s " % prog) and usage.endswith("(see %s --help)" % prog), err
    assert message.startswith(prog + ": "), err
    return message
