"""Services that misbehave on purpose, for the tools' own reads: one that
accepts and never answers, one that trickles its answer a byte at a time,
one whose body never ends. Real HTTP servers on loopback addresses; a
stopped server lets every handler still waiting go at once."""
import threading
import time

from quav_tools.files.endpoints import HISTORIAN_PORT
from quav_tools.simulated.loopback import LoopbackServer, QuietHandler, bind

ANSWER = b'"[[1772323200000, 47.5]]"'


class _Handler(QuietHandler):
    def do_GET(self):
        server = self.server
        server.asked.append((time.monotonic(), self.path))
        released = server.released
        self.close_connection = True
        try:
            if server.mode == "silent":
                released.wait()
            elif server.mode == "trickle":
                head = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(ANSWER)
                for byte in head + ANSWER:
                    if released.wait(server.every):
                        return
                    self.wfile.write(bytes([byte]))
                    self.wfile.flush()
            elif server.mode == "endless":
                self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n")
                while not released.is_set():
                    self.wfile.write(b"[1772323200000, 47.5], " * 4096)
        except OSError:
            pass  # the reader gave up, as it should


class Hostile(LoopbackServer):
    """mode: "silent", "trickle" (a byte every ``every`` seconds) or
    "endless"."""

    def __init__(self, address, mode, every=0.5):
        self.mode, self.every = mode, every
        self.asked = []
        self.released = threading.Event()
        super().__init__(address, _Handler, name="hostile-" + mode)

    def stop(self):
        self.released.set()
        super().stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def historian(mode, every=0.5):
    """A hostile service on port 9000 of a random 127.83.x.y address (not
    yet started)."""
    return bind(lambda address: Hostile(address, mode, every), HISTORIAN_PORT, network="127.83")
