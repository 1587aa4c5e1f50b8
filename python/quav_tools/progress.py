"""Progress on standard error: on a terminal a bar with the count, the rate
and the time left, rewritten in place; elsewhere (a log file, a pipe) one
line when the work starts and one when it ends, so a log holds two lines and
not one per step."""
import sys
import time
from typing import Any, Callable, Optional

BAR = 24
# A terminal is redrawn at most this often: faster would cost more than the
# steps of a quick training.
REDRAW_S = 0.1


def _duration(s: float) -> str:
    s = int(round(s))
    if s < 60:
        return "%ds" % s
    if s < 3600:
        return "%dm%02ds" % divmod(s, 60)
    h, rest = divmod(s, 3600)
    return "%dh%02dm" % (h, rest // 60)


class Progress:
    """``step(done, note)`` after each unit of work, ``close(note)`` at the
    end. ``total`` may be None when the end is not known beforehand (the
    bar then shows the count and the rate)."""

    def __init__(self, what: str, total: Optional[int], unit: str, stream: Any = None, quiet: bool = False,
                 clock: Callable[[], float] = time.monotonic, at_most: bool = False):
        self.what, self.total, self.unit = what, total, unit
        self.stream = stream if stream is not None else sys.stderr
        self.quiet = quiet
        self.tty = bool(getattr(self.stream, "isatty", lambda: False)())
        self.clock = clock
        self.t0 = clock()
        self.done, self.drawn_at, self.width = 0, None, 0  # type: int, Optional[float], int
        self.closed = False
        self.at_most = at_most  # the total bounds the work, which may end sooner
        self.started = False

    def _start(self) -> None:
        """The first line off a terminal, once the work has begun (a mistake
        found before it then stays the only line)."""
        if self.started:
            return
        self.started = True
        if not self.quiet and not self.tty:
            count = "%s%d %s" % ("at most " if self.at_most else "", self.total, self.unit) if self.total else "started"
            self._line("%s: %s" % (self.what, count))

    def _line(self, text: str) -> None:
        self.stream.write(text + "\n")
        self.stream.flush()

    def text(self, note: str = "", final: bool = False) -> str:
        took = self.clock() - self.t0
        rate = self.done / took if took > 0 else 0.0
        parts = []
        if self.total:
            filled = int(BAR * min(self.done, self.total) / self.total)
            parts.append("|%s%s| %d/%d %s" % ("#" * filled, "-" * (BAR - filled), self.done, self.total, self.unit))
        else:
            parts.append("%d %s" % (self.done, self.unit))
        parts.append("%.1f/s" % rate if rate < 10 else "%.0f/s" % rate)
        if self.total and rate > 0 and self.done < self.total and not final:
            parts.append("%s%s left" % ("at most " if self.at_most else "", _duration((self.total - self.done) / rate)))
        else:
            parts.append(_duration(took))
        if note:
            parts.append(note)
        return "%s %s" % (self.what, "  ".join(parts))

    def step(self, done: int, note: str = "") -> None:
        self.done = done
        self._start()
        if self.quiet or not self.tty:
            return
        now = self.clock()
        if self.drawn_at is not None and now - self.drawn_at < REDRAW_S and done != self.total:
            return
        self.drawn_at = now
        self._draw(self.text(note))

    def _draw(self, text: str) -> None:
        # Pad over what a longer line before left, so nothing of it stays.
        pad = max(0, self.width - len(text))
        self.stream.write("\r" + text + " " * pad)
        self.stream.flush()
        self.width = len(text)

    def close(self, note: str = "") -> None:
        if self.closed:
            return
        self.closed = True
        self._start()
        if self.quiet:
            return
        if self.tty:
            self._draw(self.text(note, final=True))
            self.stream.write("\n")
            self.stream.flush()
        else:
            took = self.clock() - self.t0
            self._line("%s: %d %s in %s%s" % (self.what, self.done, self.unit, _duration(took),
                                              ", " + note if note else ""))

    def __enter__(self) -> "Progress":
        return self

    def __exit__(self, *exc: Any) -> None:
        if exc[0] is None:
            self.close()
        elif self.tty and not self.quiet and self.width:
            # Interrupted: end the bar's line, so the message after it starts on its own.
            self.stream.write("\n")
            self.stream.flush()
