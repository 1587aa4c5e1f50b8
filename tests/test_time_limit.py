"""The suite's own time limit per test: a test that hangs fails by itself,
within its limit, and the tests after it still run."""
import os
import subprocess
import sys
import textwrap
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))


def test_a_hanging_test_fails_alone_and_the_rest_goes_on(tmp_path):
    (tmp_path / "conftest.py").write_text(open(os.path.join(HERE, "conftest.py")).read())
    (tmp_path / "test_hangs.py").write_text(textwrap.dedent("""
        import socket
        import subprocess
        import sys
        import time

        import pytest

        def test_sleeps():
            time.sleep(60)

        def test_waits_on_a_silent_peer():
            a, b = socket.socketpair()
            a.recv(1)

        def test_waits_on_a_child():
            subprocess.run([sys.executable, "-c", "import time; time.sleep(60)"])

        @pytest.mark.time_limit(30)
        def test_slow_by_design():
            time.sleep(1.5)

        def test_after_them():
            pass
    """))
    env = dict(os.environ, QUAV_TEST_TIME_LIMIT="1")
    started = time.monotonic()
    report = tmp_path / "report.xml"
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                          "--junitxml", str(report), str(tmp_path)],
                         cwd=str(tmp_path), env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         universal_newlines=True, timeout=120)
    took = time.monotonic() - started
    assert run.returncode == 1, run.stdout
    assert "3 failed, 2 passed" in run.stdout, run.stdout
    # Each hanging test is failed by its own limit, not by a neighbour's.
    failed = {}
    for case in ET.parse(str(report)).getroot().iter("testcase"):
        for failure in case.findall("failure"):
            failed[case.get("name")] = failure.get("message", "")
    assert sorted(failed) == ["test_sleeps", "test_waits_on_a_child", "test_waits_on_a_silent_peer"], failed
    for name, message in failed.items():
        assert "test_hangs.py::%s ran past its time limit of 1 s" % name in message, (name, message)
    assert took < 60, took
