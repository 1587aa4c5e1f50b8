"""Loopback stand-ins for the historian and the cleaning service.

Both are real HTTP servers (standard library only) that record every request
as it arrived on the wire and answer whatever the running test set. The
historian must sit on port 9000, which the module always adds, so it takes a
random 127.x.y.z address instead of 127.0.0.1: parallel runs and anything
else on the machine that already holds 127.0.0.1:9000 stay out of its way.

The pytest fixtures that start them and point the site's `config` at them
live in services_fixtures.py.
"""
import errno
import random
import socket
import socketserver
import threading
from http.server import BaseHTTPRequestHandler, HTTPServer
from urllib.parse import parse_qsl

from quav_tools.endpoints import CLEANING_PATH, HISTORIAN_PATH, HISTORIAN_PORT  # noqa: F401 (the tests take them here)


class _ThreadingServer(socketserver.ThreadingMixIn, HTTPServer):
    # What http.server.ThreadingHTTPServer is where it exists.
    daemon_threads = True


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


class Server:
    def __init__(self, address, port):
        self.requests = []
        self._lock = threading.Lock()
        self._stalls = []
        self.reset()
        self._httpd = _ThreadingServer((address, port), self._handler_class())
        self.host, self.port = self._httpd.server_address[:2]
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()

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
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join(5)

    def _handler_class(self):
        server = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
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
                self.send_response(answer.status)
                if answer.content_type is not None:
                    self.send_header("Content-Type", answer.content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        return Handler


def start_historian():
    # 127.0.0.0/8 is all loopback on the hosts we run on; a random address
    # keeps port 9000 free of clashes with other runs.
    rng = random.Random()
    for _ in range(50):
        address = "127.83.%d.%d" % (rng.randrange(1, 255), rng.randrange(1, 255))
        try:
            return Server(address, HISTORIAN_PORT)
        except OSError as e:
            if e.errno not in (errno.EADDRINUSE, errno.EADDRNOTAVAIL):
                raise
    raise RuntimeError("no free 127.83.x.y address for port 9000")


def closed_port():
    """A loopback port that nothing listens on (bound, then released)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_cleaning():
    return Server("127.0.0.1", 0)
