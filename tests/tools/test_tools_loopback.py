"""The loopback server that the simulator, the tests' stand-ins and the
benchmarks run on: where it binds, and that stopping it leaves no thread."""
import random
import threading
import time

import pytest
import requests

from tools_helpers import refused  # also puts this checkout's package first
from quav_tools.files.endpoints import HISTORIAN_PORT
from quav_tools.simulated.loopback import LoopbackServer, QuietHandler, bind


class _Held(QuietHandler):
    """Answers once the test lets it go."""

    def do_GET(self):  # noqa: N802 (http.server naming)
        self.server.entered.set()
        self.server.go.wait(30)
        self.send_answer(200, "text/plain", b"done")


class _Server(LoopbackServer):
    def __init__(self, address):
        self.entered, self.go = threading.Event(), threading.Event()
        super().__init__(address, _Held)


def test_a_taken_address_is_passed_over_for_another():
    first = bind(_Server, HISTORIAN_PORT, rng=random.Random(5)).start()
    try:
        second = bind(_Server, HISTORIAN_PORT, rng=random.Random(5)).start()
        try:
            assert first.host != second.host and first.port == second.port == HISTORIAN_PORT
            assert first.host.startswith("127.") and second.host.startswith("127.")
        finally:
            second.stop()
        with pytest.raises(OSError, match="cannot bind port 9000"):
            bind(_Server, HISTORIAN_PORT, host=first.host)
    finally:
        first.stop()
    with pytest.raises(ValueError, match="loopback"):
        _Server(("0.0.0.0", 0))


def test_stop_waits_for_an_answer_in_progress_and_leaves_no_thread():
    before = set(threading.enumerate())
    server = bind(_Server, 0, network="127.83").start()
    got = []
    client = threading.Thread(target=lambda: got.append(
        requests.get("http://%s:%d/" % (server.host, server.port), timeout=30).text))
    client.start()
    assert server.entered.wait(30)
    stopping = threading.Thread(target=server.stop)
    stopping.start()
    deadline = time.monotonic() + 30
    while not refused(server.host, server.port) and time.monotonic() < deadline:
        time.sleep(0.01)
    # The port is closed; the answer in progress is still held, so stop()
    # must still be waiting for its worker.
    assert stopping.is_alive()
    server.go.set()
    stopping.join(30)
    assert not stopping.is_alive()
    assert not [t for t in threading.enumerate() if t.name.startswith(server.name)]
    client.join(30)
    assert got == ["done"] and set(threading.enumerate()) <= before


def test_stop_lets_a_stuck_answer_go_after_its_deadline():
    server = bind(_Server, 0, network="127.83")
    server.join_seconds = 0.2
    server.start()
    client = threading.Thread(target=lambda: requests.get(
        "http://%s:%d/" % (server.host, server.port), timeout=30))
    client.start()
    try:
        assert server.entered.wait(30)
        stopping = threading.Thread(target=server.stop)
        stopping.start()
        stopping.join(10)
        assert not stopping.is_alive()
    finally:
        server.go.set()
        client.join(30)
