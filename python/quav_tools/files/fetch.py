"""Every read the tools make of a service, bounded as a whole.

A limit on each wait, which is what the HTTP library's ``timeout`` gives,
does not bound an answer: a service that sends one byte every few seconds
never lets a wait run out. Here the connection has its own limit, and from
then on every wait of the socket is given at most the time left until the
deadline for the whole answer (status line, headers and body), so the read
ends by then whatever the service sends; the body is given up once it
passes a size. What went wrong is told as its cause first, short enough for
a terminal line; the whole text goes to the log (shown under -v).
"""
import errno
import http.client
import io
import logging
import socket
import time
from typing import Any, Dict, NamedTuple, Optional, Tuple, Union
from urllib.parse import urlencode, urlsplit

from ..frame.cli import LOGGER

LOG = logging.getLogger(LOGGER + ".tools")

Limits = Union[float, Tuple[float, float]]
# Bytes read from the socket at a time.
CHUNK = 65536


class ServiceError(Exception):
    """A read that did not give a whole answer: ``cause`` says why in a
    few words, ``where`` is the service's host:port."""

    def __init__(self, cause: str, where: str):
        super().__init__("%s (%s)" % (cause, where))
        self.cause, self.where = cause, where


class Answer(NamedTuple):
    status: int
    body: bytes
    charset: Optional[str]
    seconds: float

    @property
    def text(self) -> str:
        # The services send UTF-8; a charset they name is taken as named.
        try:
            return self.body.decode(self.charset or "utf-8", errors="replace")
        except LookupError:
            return self.body.decode("utf-8", errors="replace")


def limits_of(limits: Limits) -> Tuple[float, float]:
    return (float(limits[0]), float(limits[1])) if isinstance(limits, tuple) else (float(limits), float(limits))


def size_text(n: int) -> str:
    for unit, size in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= size:
            return "%.4g %s" % (n / size, unit)
    return "%d byte%s" % (n, "" if n == 1 else "s")


class _Deadline:
    """The socket as http.client sees it, each wait given at most the time
    left (and never more than the read limit)."""

    def __init__(self, sock: socket.socket, deadline: float, wait: float):
        self._sock, self._deadline, self._wait = sock, deadline, wait
        self.received = 0

    def _arm(self) -> None:
        left = self._deadline - time.monotonic()
        if left <= 0:
            raise socket.timeout("timed out")
        self._sock.settimeout(min(left, self._wait))

    def recv_into(self, buffer: Any, nbytes: int = 0, flags: int = 0) -> int:
        self._arm()
        n = self._sock.recv_into(buffer, nbytes, flags)
        self.received += n
        return n

    def sendall(self, data: bytes) -> None:
        # Sent in pieces so that a peer that stops reading meets the deadline too.
        view = memoryview(data)
        while view:
            self._arm()
            sent = self._sock.send(view[:CHUNK])
            view = view[sent:]

    def makefile(self, mode: str = "rb", *args: Any, **kwargs: Any) -> io.BufferedReader:
        return io.BufferedReader(socket.SocketIO(self, "rb"))  # type: ignore[arg-type]

    def _decref_socketios(self) -> None:
        pass

    def close(self) -> None:
        # http.client closes its connection while the answer is still being
        # read (as a socket's own makefile allows); the socket is closed by
        # get() once the answer is in.
        pass


def _connect_cause(exc: OSError, connect: float) -> str:
    if isinstance(exc, socket.timeout):
        return "no connection within %.3g s" % connect
    if isinstance(exc, ConnectionRefusedError):
        return "connection refused"
    if isinstance(exc, socket.gaierror):
        return "host name not found"
    if exc.errno in (errno.EHOSTUNREACH, errno.ENETUNREACH):
        return "no route to the host"
    return "cannot connect: %s" % (exc.strerror.lower() if exc.strerror else exc)


def get(url: str, params: Optional[Dict[str, Any]] = None, limits: Limits = (3.0, 10.0),
        most: Optional[int] = 1 << 20) -> Answer:
    """GET ``url`` with ``params`` (a query, encoded as the HTTP library
    encodes one): the connection within ``limits[0]`` seconds and the whole
    answer within both limits together from the start; ``most`` bytes of
    body at most (None: no bound). Raises ServiceError."""
    connect, read = limits_of(limits)
    parts = urlsplit(url)
    host, port = parts.hostname or "", parts.port or 80
    where = "%s:%d" % (host, port)
    target = parts.path or "/"
    query = "&".join(q for q in (parts.query, urlencode(params) if params else "") if q)
    if query:
        target += "?" + query
    start = time.monotonic()
    deadline = start + connect + read
    sock = None
    received = 0
    try:
        try:
            sock = socket.create_connection((host, port), timeout=connect)
        except OSError as exc:
            LOG.info("GET %s: %s", url, exc, exc_info=True)
            raise ServiceError(_connect_cause(exc, connect), where) from None
        conn = http.client.HTTPConnection(host, port)
        bounded = _Deadline(sock, deadline, read)
        conn.sock = bounded  # type: ignore[assignment]
        try:
            conn.request("GET", target, headers={"Accept": "application/json", "Accept-Encoding": "identity",
                                                 "Connection": "close"})
            response = conn.getresponse()
            pieces = []
            while True:
                piece = response.read(CHUNK)
                if not piece:
                    break
                received += len(piece)
                if most is not None and received > most:
                    raise ServiceError("answer larger than %s" % size_text(most), where)
                pieces.append(piece)
        except ServiceError:
            raise
        except socket.timeout as exc:
            LOG.info("GET %s: %s", url, exc, exc_info=True)
            if time.monotonic() >= deadline - 0.01:
                cause = "no whole answer within %.3g s, %s came" % (connect + read, size_text(bounded.received))
            elif bounded.received:
                cause = "silent for %.3g s after %s" % (read, size_text(bounded.received))
            else:
                cause = "silent for %.3g s" % read
            raise ServiceError(cause, where) from None
        except (http.client.HTTPException, OSError) as exc:
            LOG.info("GET %s: %s", url, exc, exc_info=True)
            if isinstance(exc, http.client.RemoteDisconnected):
                cause = "closed the connection without answering"
            elif isinstance(exc, http.client.IncompleteRead):
                cause = "answer cut short"
            elif isinstance(exc, http.client.HTTPException):
                cause = "not an HTTP answer (%s)" % type(exc).__name__
            elif isinstance(exc, ConnectionResetError):
                cause = "connection reset"
            else:
                cause = (exc.strerror or str(exc) or type(exc).__name__).lower()
            raise ServiceError(cause, where) from None
        charset = response.headers.get_content_charset()
        return Answer(response.status, b"".join(pieces), charset, time.monotonic() - start)
    finally:
        if sock is not None:
            sock.close()


# The texts of the HTTP library's errors (as the module's records carry
# them) and the cause each means, looked for in this order.
KNOWN_CAUSES = (
    ("Connection refused", "connection refused"),
    ("Read timed out", "timed out"),
    ("Connect timeout", "no connection in time"),
    ("timed out", "timed out"),
    ("Name or service not known", "host name not found"),
    ("nodename nor servname", "host name not found"),
    ("No route to host", "no route to the host"),
    ("Network is unreachable", "no route to the host"),
    ("Connection reset", "connection reset"),
    ("Connection aborted", "connection closed without an answer"),
    ("RemoteDisconnected", "connection closed without an answer"),
    ("decodes to more than", "answer larger than _MAX_ANSWER_BYTES"),
)
# What a line of the tools gives a cause it does not know.
CAUSE_WIDTH = 120


def short_cause(text: str, width: int = CAUSE_WIDTH) -> str:
    """The cause in a long error text, in a few words: a known one by name,
    else the text's start, cut at a word within ``width``."""
    for needle, cause in KNOWN_CAUSES:
        if needle in text:
            return cause
    flat = " ".join(text.split())
    if len(flat) <= width:
        return flat
    cut = flat[:width - 1].rsplit(" ", 1)[0]
    return cut + " ..."
