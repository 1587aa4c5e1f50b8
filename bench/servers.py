"""Loopback stand-ins for the historian and the cleaning service that answer
bodies prepared in advance, so that what a benchmark measures is the client's
work and not the services'.

Each server is quav_tools.simulated.loopback's, bound in the benchmark's process and
served from a child process of its own (`ServingProcess`): served from a
thread of the benchmark's process, the server's request parsing took the GIL
from the client it answered, so every request's time held some of the
server's work, and how much of it depended on when the interpreter switched
threads. The answers are whole HTTP responses built once as bytes; a request
costs the server the parsing of its request line and headers, a dictionary
lookup and one sendall.
"""
import multiprocessing
import random
import socket
from typing import Callable, Dict, List, Optional, cast
from urllib.parse import parse_qs, urlsplit

from quav_tools.files.endpoints import HISTORIAN_PORT  # the module always sends history requests there
from quav_tools.simulated.loopback import (  # noqa: F401 (the scripts take it here)
    LoopbackServer, QuietHandler, bind, closed_port)


def prepared_response(body: bytes, content_type: Optional[str]) -> bytes:
    """Status line, headers and body as one bytes object, so that an answer
    goes out in a single sendall: a separate small write for the headers
    followed by the body can stall on Nagle's algorithm and delayed ACKs."""
    head = "HTTP/1.0 200 OK\r\n"
    if content_type is not None:
        head += "Content-Type: %s\r\n" % content_type
    head += "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
    return head.encode("latin-1") + body


class _Handler(QuietHandler):
    """Answers the server's `answer(path)`: the whole prepared response."""

    def setup(self) -> None:
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def do_GET(self) -> None:  # noqa: N802 (the library's name)
        self.wfile.write(cast(PreparedServer, self.server).answer(self.path))
        self.close_connection = True


class PreparedServer(LoopbackServer):
    def __init__(self, address, answer: Callable[[str], bytes]):
        self.answer = answer  # request path -> the whole prepared response
        super().__init__(address, _Handler, name="bench-server")


def cleaning_service(body: bytes, content_type: Optional[str]) -> PreparedServer:
    """The cleaning service bound to a free port of 127.0.0.1, answering
    `body` to every query once served."""
    response = prepared_response(body, content_type)
    return PreparedServer(("127.0.0.1", 0), lambda path: response)


def historian(bodies: Dict[str, bytes], content_type: Optional[str], seed: int) -> PreparedServer:
    """The historian bound to port 9000 of a random 127.x.y.z address,
    answering bodies[ItemName] once served."""
    responses = {name: prepared_response(body, content_type) for name, body in bodies.items()}
    empty = prepared_response(b'"[]"', content_type)

    def answer(path: str) -> bytes:
        names = parse_qs(urlsplit(path).query, keep_blank_values=True).get("ItemName", [""])
        return responses.get(names[0], empty)

    return bind(lambda address: PreparedServer(address, answer), HISTORIAN_PORT, rng=random.Random(seed))


def _serve(bound: List[PreparedServer], pipe, parents_end) -> None:
    """The child's whole life: serve until the parent says stop or its end
    of the pipe closes (the parent ended)."""
    # The fork gave this process a copy of the parent's end too; while it is
    # open here, the parent's going would not end the wait below.
    parents_end.close()
    for server in bound:
        server.start()
    pipe.send("serving")
    try:
        pipe.recv()
    except EOFError:
        pass
    for server in bound:
        server.stop()
        server.server_close()


class ServingProcess:
    """Bound servers served by a forked child process, so that their Python
    code runs on other cores and under another GIL than the client's. The
    parent keeps the server objects for their addresses and closes its copies
    of their sockets. stop() tells the child to stop and waits for it."""

    def __init__(self, bound: List[PreparedServer]):
        context = multiprocessing.get_context("fork")
        self._pipe, theirs = context.Pipe()
        self._child = context.Process(target=_serve, args=(bound, theirs, self._pipe), name="bench-services",
                                      daemon=True)
        self._child.start()
        theirs.close()
        for server in bound:
            server.server_close()
        try:
            ready = self._pipe.poll(30) and self._pipe.recv() == "serving"
        except EOFError:  # the child ended before it served
            ready = False
        if not ready:
            self.stop()
            raise RuntimeError("the benchmark's services did not start")

    def stop(self) -> None:
        try:
            self._pipe.send("stop")
        except OSError:  # the child has gone already
            pass
        self._pipe.close()
        self._child.join(30)
        if self._child.is_alive():
            self._child.terminate()
            self._child.join()
