"""Loopback stand-ins for the historian and the cleaning service that answer
bodies prepared in advance, so that what a benchmark measures is the client's
work and not the services'.

Each server runs in a thread of the benchmark's process. The answers are
whole HTTP responses built once as bytes; a request costs the server the
parsing of its request line and headers, a dictionary lookup and one
sendall, which releases the GIL while the kernel copies the body.
"""
import random
import socket
import socketserver
import threading
from http.server import BaseHTTPRequestHandler, HTTPServer
from typing import Callable, Dict, Optional
from urllib.parse import parse_qs, urlsplit

from quav_tools.endpoints import HISTORIAN_PORT  # the module always sends history requests there


def prepared_response(body: bytes, content_type: Optional[str]) -> bytes:
    """Status line, headers and body as one bytes object, so that an answer
    goes out in a single sendall: a separate small write for the headers
    followed by the body can stall on Nagle's algorithm and delayed ACKs."""
    head = "HTTP/1.0 200 OK\r\n"
    if content_type is not None:
        head += "Content-Type: %s\r\n" % content_type
    head += "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
    return head.encode("latin-1") + body


class _Handler(BaseHTTPRequestHandler):
    def setup(self) -> None:
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def do_GET(self) -> None:  # noqa: N802 (the library's name)
        self.wfile.write(self.server.answer(self.path))
        self.close_connection = True
        self.server.requests += 1

    def log_message(self, format: str, *args: object) -> None:
        pass  # one line per request would cost more than the answer


class PreparedServer(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, answer: Callable[[str], bytes]):
        super().__init__(address, _Handler)
        self.answer = answer  # request path -> the whole prepared response
        self.requests = 0
        self._thread = threading.Thread(target=self.serve_forever, name="bench-server", daemon=True)
        self._thread.start()

    @property
    def host(self) -> str:
        return self.server_address[0]

    @property
    def port(self) -> int:
        return self.server_address[1]

    def stop(self) -> None:
        self.shutdown()
        self.server_close()
        self._thread.join()


def cleaning_service(body: bytes, content_type: Optional[str]) -> PreparedServer:
    """The cleaning service on a free port of 127.0.0.1, answering `body` to
    every query."""
    response = prepared_response(body, content_type)
    return PreparedServer(("127.0.0.1", 0), lambda path: response)


def historian(bodies: Dict[str, bytes], content_type: Optional[str], seed: int) -> PreparedServer:
    """The historian on port 9000 of a random 127.x.y.z address, answering
    bodies[ItemName]. The port is fixed by the module, so a random address
    keeps it from meeting other users of the machine on 127.0.0.1:9000."""
    responses = {name: prepared_response(body, content_type) for name, body in bodies.items()}
    empty = prepared_response(b'"[]"', content_type)

    def answer(path: str) -> bytes:
        names = parse_qs(urlsplit(path).query, keep_blank_values=True).get("ItemName", [""])
        return responses.get(names[0], empty)

    rng = random.Random(seed)
    last: Optional[OSError] = None
    for _ in range(20):
        address = "127.%d.%d.%d" % (rng.randint(1, 254), rng.randint(0, 255), rng.randint(1, 254))
        try:
            return PreparedServer((address, HISTORIAN_PORT), answer)
        except OSError as exc:  # taken by someone else: try another address
            last = exc
    raise RuntimeError("no free 127.x.y.z address for the historian's port 9000: %s" % last)


def closed_port() -> int:
    """A port of 127.0.0.1 that nothing listens on (just released by us), so a
    connection to it is refused at once."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]
