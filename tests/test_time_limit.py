"""The suite's own time limit per test: a test that hangs fails by itself,
within its limit, and the tests after it still run."""
import os
import subprocess
import sys
import textwrap
import time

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
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-rf", str(tmp_path)],
                         cwd=str(tmp_path), env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         universal_newlines=True, timeout=120)
    took = time.monotonic() - started
    assert run.returncode == 1, run.stdout
    assert "3 failed, 2 passed" in run.stdout, run.stdout
    assert run.stdout.count("ran past its time limit of 1 s") == 3, run.stdout
    assert took < 60, took
