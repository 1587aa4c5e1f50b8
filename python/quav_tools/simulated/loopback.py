"""HTTP servers on loopback addresses, each served from a thread of the
process that starts it: the simulator's two services, the tests' stand-ins
and the benchmarks' prepared answers all run on this one server.

The historian must sit on port 9000, which the module always adds to
``_ZOR_IP``, so a server for it takes a random 127.x.y.z address rather than
127.0.0.1: parallel runs and anything else on the machine that already holds
127.0.0.1:9000 stay out of its way.
"""
import errno
import random
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer
from typing import Callable, List, Optional, Tuple, TypeVar

S = TypeVar("S", bound="LoopbackServer")


def is_loopback(host: str) -> bool:
    """True for a dotted 127.x.y.z address."""
    try:
        packed = socket.inet_aton(host)
    except OSError:
        return False
    return packed[0] == 127 and host.count(".") == 3


def random_address(rng: Optional[random.Random] = None, network: str = "127") -> str:
    """A random address of ``network`` (its leading octets, for instance
    "127" or "127.83"), every further octet from 1 to 254."""
    rng = rng or random.Random()
    octets = network.split(".")
    octets += [str(rng.randint(1, 254)) for _ in range(4 - len(octets))]
    return ".".join(octets)


def closed_port() -> int:
    """A port of 127.0.0.1 that nothing listens on (bound, then released), so
    that a connection to it is refused at once."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class QuietHandler(BaseHTTPRequestHandler):
    """A handler that logs nothing and sends whole answers."""

    def log_message(self, format: str, *args: object) -> None:  # noqa: A002 (the library's name)
        pass

    def send_answer(self, status: int, content_type: Optional[str], body: bytes, close: bool = False) -> None:
        self.send_response(status)
        if content_type is not None:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        if close:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)


class LoopbackServer(HTTPServer):
    """An HTTP server on a loopback address with one worker thread per
    connection; start() serves it from a daemon thread, stop() shuts it down
    and joins that thread and every worker, so that none outlives it.

    The workers are tracked here because http.server has no threading
    server on 3.6 and socketserver.ThreadingMixIn joins its threads on close
    only from 3.7 on."""

    allow_reuse_address = True
    join_seconds = 30.0

    def __init__(self, address: Tuple[str, int], handler: Callable[..., BaseHTTPRequestHandler],
                 name: str = "loopback") -> None:
        if not is_loopback(address[0]):
            raise ValueError("loopback servers bind 127.x.y.z addresses only, not %r" % (address[0],))
        self.name = name
        self._lock = threading.Lock()
        self._workers: List[threading.Thread] = []
        self._serving: Optional[threading.Thread] = None
        super().__init__(address, handler)

    @property
    def host(self) -> str:
        return str(self.server_address[0])

    @property
    def port(self) -> int:
        return self.server_address[1]

    def start(self: S, poll_interval: float = 0.05) -> S:
        self._serving = threading.Thread(target=self.serve_forever, kwargs={"poll_interval": poll_interval},
                                         name=self.name, daemon=True)
        self._serving.start()
        return self

    def stop(self) -> None:
        if self._serving is not None:
            self.shutdown()
            self._serving.join()
            self._serving = None
        self.server_close()

    def process_request(self, request, client_address):
        worker = threading.Thread(target=self._work, args=(request, client_address),
                                  name=self.name + "-worker", daemon=True)
        with self._lock:
            self._workers = [w for w in self._workers if w.is_alive()]
            self._workers.append(worker)
        worker.start()

    def _work(self, request, client_address):
        try:
            self.finish_request(request, client_address)
        except Exception:
            self.handle_error(request, client_address)
        finally:
            self.shutdown_request(request)

    def server_close(self) -> None:
        super().server_close()
        with self._lock:
            workers, self._workers = self._workers, []
        # An answer still being sent is let go first, but a handler stuck for
        # good (a peer that never reads) must not hold the caller forever:
        # past the deadline the daemon workers are left to the exit.
        deadline = time.monotonic() + self.join_seconds
        for worker in workers:
            worker.join(max(0.0, deadline - time.monotonic()))


def bind(make: Callable[[Tuple[str, int]], S], port: int, *, host: Optional[str] = None,
         rng: Optional[random.Random] = None, network: str = "127", tries: int = 50) -> S:
    """``make((host, port))``, the server bound but not yet started. Without
    ``host``, random addresses of ``network`` are tried until one has the
    port free."""
    if host is not None:
        addresses = [host]
    else:
        rng = rng or random.Random()
        addresses = [random_address(rng, network) for _ in range(tries)]
    last: Optional[OSError] = None
    for address in addresses:
        try:
            return make((address, port))
        except OSError as exc:
            if exc.errno not in (errno.EADDRINUSE, errno.EADDRNOTAVAIL):
                raise
            last = exc
    raise OSError("cannot bind port %d on a loopback address: %s" % (port, last))
