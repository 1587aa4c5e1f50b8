"""Loopback stand-ins for the historian and the cleaning service.

Both are real HTTP servers (quav_tools.simulated.loopback's) that record every request
as it arrived on the wire and answer whatever the running test set, or
misbehave on purpose: stall, or write a broken answer.

The pytest fixtures that start them and point the site's `config` at them
live in services_fixtures.py.
"""
import threading
import time
from urllib.parse import parse_qsl

from quav_tools.files.endpoints import (  # noqa: F401 (the tests take them here)
    CLEANING_PATH, HISTORIAN_PATH, HISTORIAN_PORT)
from quav_tools.simulated.loopback import (  # noqa: F401 (closed_port: likewise)
    LoopbackServer, QuietHandler, bind, closed_port)


class Request:
    """One request as it arrived: the raw target split at its first "?"."""

    def __init__(self, target, headers):
        self.target = target
        self.path, _, self.query = target.partition("?")
        self.headers = headers

    def params(self):
        """The query as (name, value) pairs, decoded the way a form server
        decodes it (a plus sign is a blank)."""
        return parse_qsl(self.query, keep_blank_values=True, strict_parsing=False)

    def __repr__(self):
        return "Request(%r)" % (self.target,)


class Answer:
    """What a server sends: a body with a status and a content type, or the
    result of a callable given the Request, or nothing at all (stall)."""

    def __init__(self, body=b"", status=200, content_type="application/json", stall=None, fault=None):
        self.body = body
        self.status = status
        self.content_type = content_type
        self.stall = stall
        self.fault = fault  # (fault, released): writes the answer itself


class Server(LoopbackServer):
    def __init__(self, address, port):
        self.requests = []
        self._stalls = []
        super().__init__((address, port), _Handler, name="test-server")
        self.reset()
        self.start()

    # -- what the test sets --------------------------------------------------
    def reset(self):
        # Stalled handlers are let go, so that no thread outlives its test.
        with self._lock:
            self.requests = []
            for released in self._stalls:
                released.set()
            self._stalls = []
        self._answer = Answer(b"[]")

    def answer(self, body=b"", status=200, content_type="application/json"):
        """Every request gets this body (text is sent as UTF-8)."""
        self._answer = Answer(body, status, content_type)

    def answer_with(self, function):
        """function(request) returns a body, or an Answer."""
        self._answer = function

    def stall(self, on_request=None):
        """Accept requests and never answer them (until the next reset);
        on_request(request), when given, runs as each one arrives."""
        released = threading.Event()
        with self._lock:
            self._stalls.append(released)
        stalled = Answer(stall=released)
        if on_request is None:
            self._answer = stalled
        else:
            self._answer = lambda request: (on_request(request), stalled)[1]

    def fault(self, fault):
        """Every request is answered by fault.write(handler, released), which
        writes a broken answer straight to the connection; `released` is set
        at the next reset, which ends any wait early."""
        released = threading.Event()
        with self._lock:
            self._stalls.append(released)
        self._answer = Answer(fault=(fault, released))

    # -- what the tests read -------------------------------------------------
    def targets(self):
        return [r.target for r in self.requests]

    def queries(self):
        return [r.query for r in self.requests]

    def close(self):
        self.reset()
        self.stop()


class _Handler(QuietHandler):
    def do_GET(self):
        server = self.server
        request = Request(self.path, dict(self.headers.items()))
        with server._lock:
            server.requests.append(request)
        answer = server._answer
        if callable(answer):
            answer = answer(request)
            if not isinstance(answer, Answer):
                answer = Answer(answer)
        if answer.stall is not None:
            answer.stall.wait()
            self.close_connection = True
            return
        if answer.fault is not None:
            fault, released = answer.fault
            try:
                fault.write(self, released)
            except OSError:
                pass  # the module gave up on the answer, as it should
            self.close_connection = True
            return
        body = answer.body.encode("utf-8") if isinstance(answer.body, str) else answer.body
        self.send_answer(answer.status, answer.content_type, body)


def start_historian():
    # A random 127.83.x.y address for every start keeps port 9000 free of
    # clashes with other runs.
    return bind(lambda address: Server(*address), HISTORIAN_PORT, network="127.83")


def start_cleaning():
    return Server("127.0.0.1", 0)


def timed(function, *args):
    """What a call gave (its result, or the exception it raised) and how long
    it took: these services stall on purpose, and how long the module waits
    for them is what the tests look at."""
    start = time.monotonic()
    try:
        return function(*args), time.monotonic() - start
    except Exception as e:
        return e, time.monotonic() - start
