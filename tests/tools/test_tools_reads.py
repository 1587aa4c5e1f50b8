"""The tools' own reads of the services: each ends within its limits
whatever the service sends, quav-check asks both services at once and
names a failure's cause first, and quav-eval's evaluation is out before the
raw history is read."""
import json
import queue
import re
import subprocess
import threading
import time

import pytest

import hostile
from test_tools_commands import command, run
from tools_helpers import STUCK_FROM, subprocess_env
from quav_tools.commands import check
from quav_tools.files import fetch
from quav_tools.monitoring import findings
from quav_tools.files.endpoints import HISTORIAN_PATH
from quav_tools.simulated.example import example_request
from quav_tools.files.sitedir import write_site

CHECK = command("quav-check", "quav_tools.check")
EVAL = command("quav-eval", "quav_tools.evaluate")
NOBODY = "127.83.251.7"  # nothing listens there
# Past a read's limits, what a loaded machine may add before it ends.
SLACK = 2.0


@pytest.fixture(params=["trickle", "silent", "endless"])
def bad_historian(request):
    with hostile.historian(request.param, every=0.5) as server:
        yield server


def test_a_read_ends_within_its_limits_whatever_the_service_sends(bad_historian):
    url = "http://%s:%d%s" % (bad_historian.host, bad_historian.port, HISTORIAN_PATH)
    start = time.monotonic()
    with pytest.raises(fetch.ServiceError) as raised:
        fetch.get(url, {"ItemName": "A"}, (1.0, 2.0), most=1 << 20)
    took = time.monotonic() - start
    assert took < 3.0 + SLACK, took
    cause = {"trickle": "no whole answer within 3 s, ", "silent": "silent for 2 s",
             "endless": "answer larger than 1 MiB"}[bad_historian.mode]
    assert raised.value.cause.startswith(cause) and raised.value.where == "%s:9000" % bad_historian.host


def test_a_wait_begun_late_is_cut_at_the_deadline():
    # A byte every 3.5 s keeps every wait within the 4 s read limit; the
    # wait begun after the first byte must end at the deadline (4.5 s), not
    # 4 s after it began.
    with hostile.historian("trickle", every=3.5) as server:
        url = "http://%s:%d%s" % (server.host, server.port, HISTORIAN_PATH)
        start = time.monotonic()
        with pytest.raises(fetch.ServiceError, match=r"^no whole answer within 4.5 s, 1 byte came"):
            fetch.get(url, None, (0.5, 4.0))
        assert time.monotonic() - start < 4.5 + SLACK


def test_the_raw_history_read_ends_within_its_limit(bad_historian):
    start = time.monotonic()
    with pytest.raises(findings.HistoryUnavailable, match=r"^A: "):
        findings.raw_history(bad_historian.host, ["A", "B"], [(1772323200000, 1772326800000)], 600000, timeout=1.0)
    assert time.monotonic() - start < 2.0 + SLACK
    assert len(bad_historian.asked) == 1  # the first read that fails ends it


def test_quav_check_asks_both_services_at_once(tmp_path, capsys, monkeypatch):
    monkeypatch.setattr(check, "CHECK_TIMEOUT", (1.0, 3.0))
    with hostile.historian("silent") as server:
        write_site(str(tmp_path), server.host, "%s:%d" % (server.host, server.port))
        start = time.monotonic()
        status = check.main(["--site", str(tmp_path)])
        took = time.monotonic() - start
        asked = [t for t, _ in server.asked]
    out = capsys.readouterr().out
    assert status == 1
    for what in ("historian", "cleaning"):
        assert re.search(r"^FAIL  %-9s silent for 3 s \(%s:9000, after \d+ ms\)$" % (what, re.escape(server.host)),
                         out, re.M), out
    # one after the other, the second would be asked 3 s after the first
    assert len(asked) == 2 and abs(asked[1] - asked[0]) < 1.5, asked
    assert took < 4.0 + SLACK, took


def test_a_check_failure_gives_its_cause_first_and_the_whole_text_under_v(tmp_path):
    write_site(str(tmp_path / "site"), NOBODY, NOBODY + ":9")
    proc = run(CHECK + ["--site", "site"], tmp_path)
    fails = [ln for ln in proc.stdout.splitlines() if ln.startswith("FAIL")]
    assert proc.returncode == 1 and len(fails) == 2, proc.stdout
    for line, where in zip(fails, ("historian connection refused (%s:9000, " % NOBODY,
                                   "cleaning  connection refused (%s:9, " % NOBODY)):
        assert line.startswith("FAIL  " + where) and len(line) <= 80, line
    assert proc.stderr == ""
    verbose = run(CHECK + ["-v", "--site", "site"], tmp_path)
    assert verbose.returncode == 1
    assert "http://%s:9000%s" % (NOBODY, HISTORIAN_PATH) in verbose.stderr and "Connection refused" in verbose.stderr


@pytest.mark.parametrize("text, cause", [
    ("ConnectionError: HTTPConnectionPool(host='127.83.251.7', port=9): Max retries exceeded with url: /x?"
     + "ItemsInfo=%5B%7B" * 80 + " (Caused by NewConnectionError('<urllib3.connection.HTTPConnection object at "
     "0x7f>: Failed to establish a new connection: [Errno 111] Connection refused'))", "connection refused"),
    ("ReadTimeout: HTTPConnectionPool(host='h', port=9): Read timed out. (read timeout=120)", "timed out"),
    # a cause it does not know: the text, cut at a word when it is long
    ("ValueError: the cleaning service's answer has 5 rows for 6 points",
     "ValueError: the cleaning service's answer has 5 rows for 6 points"),
    ("ValueError: " + "word " * 100, "ValueError:" + " word" * 21 + " ..."),
])
def test_a_long_error_text_comes_down_to_its_cause(text, cause):
    got = fetch.short_cause(text)
    assert got == cause and len(got) <= fetch.CAUSE_WIDTH


def test_quav_eval_shows_its_evaluation_before_it_reads_the_raw_history(tmp_path, sim):
    # The cleaning service serves; the historian, read only for the
    # findings, accepts and never answers.
    day = STUCK_FROM.split()[0]
    request = tmp_path / "request.json"
    request.write_text(json.dumps(example_request(start=day + " 00:00:00", end=day + " 05:55:00")))
    with hostile.historian("silent") as historian:
        write_site(str(tmp_path / "site"), historian.host, sim.clean_ip)
        proc = subprocess.Popen(EVAL + ["--site", "site", "request.json"], cwd=str(tmp_path), env=subprocess_env(),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
        try:
            # read by a thread of its own: lines buffered in the pipe's
            # reader do not wake a select()
            arrived = queue.Queue()  # type: queue.Queue
            threading.Thread(target=lambda: [arrived.put(ln) for ln in proc.stdout], daemon=True).start()
            lines = []

            def read_until(done, seconds):
                deadline = time.monotonic() + seconds
                while not done() and time.monotonic() < deadline:
                    try:
                        lines.append(arrived.get(timeout=0.2))
                    except queue.Empty:
                        pass

            read_until(lambda: any(ln.startswith("missing: ") for ln in lines), 120)
            assert any(ln.startswith("missing: ") for ln in lines), "".join(lines)
            # the evaluation is out while the findings still wait on the historian
            read_until(lambda: False, 2.0)
            assert not any(ln.startswith("held values") for ln in lines), "".join(lines)
            assert proc.poll() is None and len(historian.asked) == 1, "".join(lines)
        finally:
            proc.kill()
            proc.communicate()
