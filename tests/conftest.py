import os
import sys

# The host's site provides `config` and the sibling `QUAV_Fit`; the tests
# carry their own.
SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "site")
if SITE not in sys.path:
    sys.path.insert(0, SITE)


# -- a time limit of each test's own
#
# A test that waits for ever (a planted fault that removes a bound, a
# service stand-in that never answers) must fail by itself and let the rest
# of the suite go on, not hold the whole run until CI's outer limit. The
# limit is an alarm on the main thread: its handler raises inside the test,
# which pytest reports as that test's failure. Every wait the tests make
# (sockets, subprocesses, joins, sleeps) is interrupted by the signal on
# every interpreter from 3.6 on. Tests must not use ITIMER_REAL themselves.
# QUAV_TEST_TIME_LIMIT sets the seconds (0 switches the limit off); a test
# that is slow by design says so with @pytest.mark.time_limit(seconds).
import signal  # noqa: E402

import pytest  # noqa: E402

DEFAULT_TIME_LIMIT = 300.0


class TestTimeLimit(Exception):
    """Raised in a test that ran past its time limit."""

    __test__ = False  # not a test class, whatever its name


def pytest_configure(config):
    config.addinivalue_line("markers", "time_limit(seconds): this test's own time limit")


def _limit_of(item) -> float:
    marker = item.get_closest_marker("time_limit")
    if marker is not None:
        return float(marker.args[0])
    return float(os.environ.get("QUAV_TEST_TIME_LIMIT", DEFAULT_TIME_LIMIT))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    limit = _limit_of(item)
    if limit <= 0 or not hasattr(signal, "setitimer"):
        yield
        return

    def expired(signum, frame):
        raise TestTimeLimit("%s ran past its time limit of %g s" % (item.nodeid, limit))

    previous = signal.signal(signal.SIGALRM, expired)
    # Setup, the test and teardown together: a fixture that hangs is a hang too.
    signal.setitimer(signal.ITIMER_REAL, limit)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
