"""Progress on standard error: on a terminal a bar with the count, the rate
and the time left, rewritten in place on one line of the terminal's width;
elsewhere (a log file, a pipe) one line when the work starts and one when it
ends, so a log holds two lines and not one per step."""
import os
import shutil
import sys
import threading
import time
from typing import Any, Callable, List, NamedTuple, Optional, Tuple

BAR = 24
# Below this the bar tells nothing a count does not; it is left out.
MIN_BAR = 8
# A terminal is redrawn at most this often: faster would cost more than the
# steps of a quick training.
REDRAW_S = 0.1
# No rate and no time left until the work has gone on this long since the
# first step: a rate from a few microseconds reads as nonsense.
MEASURE_S = 1.0
# While no step comes the bar is redrawn this often, so its clock shows that
# the work goes on.
TICK_S = 1.0
# A step this long overdue is said to be awaited, with the time waited.
WAIT_S = 3.0
FALLBACK_COLUMNS = 80


def _duration(s: float) -> str:
    s = int(round(s))
    if s < 60:
        return "%ds" % s
    if s < 3600:
        return "%dm%02ds" % divmod(s, 60)
    h, rest = divmod(s, 3600)
    return "%dh%02dm" % (h, rest // 60)


def _rate(per_s: float) -> str:
    if per_s >= 10:
        return "%.0f/s" % per_s
    if per_s >= 1:
        return "%.1f/s" % per_s
    return "%s each" % _duration(1.0 / per_s)


def columns(stream: Any) -> int:
    """The width of the terminal the bar is drawn on: COLUMNS where it is
    set, else the terminal of standard output, else the bar's own stream's
    (standard output may be the pipe while standard error is the terminal)."""
    width = shutil.get_terminal_size((0, 0)).columns
    if width <= 0:
        try:
            width = os.get_terminal_size(stream.fileno()).columns
        except (AttributeError, ValueError, OSError):
            width = 0
    return width if width > 0 else FALLBACK_COLUMNS


class Texts(NamedTuple):
    """What one frame of a bar says."""
    what: str          # the work, first on the line
    done: str          # how much of it is done, e.g. "3/10 windows"
    timing: str        # the time it took, or the rate and the time left
    running: str = ""  # what a bar that stands still waits for; goes before the bar
    note: str = ""     # the last step's note; goes after the bar


def fit_line(texts: Texts, bar: Optional[Tuple[int, int]], *, width: int, bar_width: int = BAR) -> Tuple[str, int]:
    """One frame in at most ``width`` characters, and the bar's width in it.
    ``bar`` is (done, total), or None for no bar; the bar, at most
    ``bar_width`` wide, goes between ``texts.running`` and ``texts.note``. A
    note is shown whole or not at all; what is still too wide is cut at the
    end."""
    what, count, timing, running, note = texts

    def frame(with_bar: bool, parts: List[str]) -> Tuple[str, int]:
        tail = "  ".join([timing] + parts)
        if bar is None or not with_bar:
            return "%s %s  %s" % (what, count, tail), 0
        w = min(bar_width, width - len(what) - len(count) - len(tail) - 6)
        filled = int(w * min(bar[0], bar[1]) / bar[1]) if w > 0 else 0
        return "%s |%s%s| %s  %s" % (what, "#" * filled, "-" * (w - filled), count, tail), w

    tries = [(True, [running, note]), (True, [running]), (False, [running]), (True, [note]), (True, []),
             (False, [])]  # type: List[Tuple[bool, List[str]]]
    for with_bar, shown in tries:
        line, w = frame(with_bar, [t for t in shown if t])
        if len(line) <= width and (not w or w >= MIN_BAR):
            return line, w
    return _cut(frame(False, [])[0], width), 0


def _cut(text: str, width: int) -> str:
    return text if len(text) <= width else text[:max(0, width - 3)] + "..."[:width]


class Screen(NamedTuple):
    """Where a bar is drawn and how its time is read."""
    stream: Any = None                                # where it is written; standard error when None
    clock: Callable[[], float] = time.monotonic       # seconds, for the time taken and the rate
    columns: Optional[Callable[[], int]] = None       # the terminal's width; found as columns() finds it when None


class Progress:
    """``step(done, note)`` after each unit of work, ``close(note)`` at the
    end. ``total`` may be None when the end is not known beforehand (the
    bar then shows the count and the rate). ``at_most``: the total bounds
    the work, which may end sooner (the last frame then says it stopped
    early). ``tick_s``: how often a terminal's bar is redrawn while no step
    comes (None: only on steps). ``screen``: where it is drawn (standard
    error, the monotonic clock, the terminal's width, unless told)."""

    def __init__(self, what: str, total: Optional[int], unit: str, *, quiet: bool = False, at_most: bool = False,
                 tick_s: Optional[float] = TICK_S, screen: Screen = Screen()):
        stream, clock, width = screen
        self.what, self.total, self.unit = what, total, unit
        self.stream = stream if stream is not None else sys.stderr
        self.quiet = quiet
        self.tty = bool(getattr(self.stream, "isatty", lambda: False)())
        self.clock = clock
        self.t0 = clock()
        self.done, self.drawn_at, self.width = 0, None, 0  # type: int, Optional[float], int
        self.note = ""
        self.bar_width = BAR
        self.closed = False
        self.at_most = at_most
        self.started = False
        # The rate is measured from the first step on: whatever came before
        # it (the first unit itself, or setting up) is no measure of a step.
        self.first = None  # type: Optional[Tuple[float, int]]
        self.stepped_at = self.t0
        self.columns = width or (lambda: columns(self.stream))
        self.tick_s = tick_s
        self.lock = threading.Lock()
        self.ticker = None  # type: Optional[threading.Thread]
        self.stop = threading.Event()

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

    def measured(self, now: float) -> Optional[float]:
        """Steps a second since the first step, once that is a measure."""
        if self.first is None:
            return None
        took, steps = now - self.first[0], self.done - self.first[1]
        return steps / took if took >= MEASURE_S and steps > 0 else None

    def text(self, note: str = "", final: bool = False, width: Optional[int] = None) -> str:
        now = self.clock()
        took = now - self.t0
        early = final and self.at_most and self.total is not None and self.done < self.total
        if self.total and early:
            count = "%d %s, stopped early (at most %d)" % (self.done, self.unit, self.total)
        elif self.total:
            count = "%d/%d %s" % (self.done, self.total, self.unit)
        else:
            count = "%d %s" % (self.done, self.unit)
        rate = None if final else self.measured(now)
        timing = _duration(took)
        if rate is not None:
            timing = _rate(rate)
            if self.total and self.done < self.total:
                timing += "  %s%s left" % ("at most " if self.at_most else "",
                                           _duration((self.total - self.done) / rate))
        running = ""
        if not final and now - self.stepped_at >= WAIT_S and (not self.total or self.done < self.total):
            # Say which unit the time goes to, so a bar that stands still
            # still tells what it is doing.
            one = self.unit[:-1] if self.unit.endswith("s") else self.unit
            running = "%s %d%s running %s" % (one, self.done + 1, "/%d" % self.total if self.total else "",
                                              _duration(now - self.stepped_at))
        # A finished bar is shown full: the work is done, however early.
        bar = None if not self.total else (self.total if early else self.done, self.total)
        # The bar only narrows, so that it does not jump as the texts beside
        # it grow and shrink.
        line, used = fit_line(Texts(self.what, count, timing, running, note), bar,
                              width=(width or self.columns()) - 1, bar_width=self.bar_width)
        self.bar_width = used or self.bar_width
        return line

    def step(self, done: int, note: str = "") -> None:
        now = self.clock()
        with self.lock:
            self.done, self.note, self.stepped_at = done, note, now
            if self.first is None:
                self.first = (now, done)
        self._start()
        if self.quiet or not self.tty:
            return
        if self.drawn_at is not None and now - self.drawn_at < REDRAW_S and done != self.total:
            return
        self._redraw()
        self._tick_on()

    def tick(self) -> None:
        """Redraw with the time gone on, if no step has drawn lately."""
        if self.closed or self.drawn_at is None:
            return
        if self.clock() - self.drawn_at >= (self.tick_s or TICK_S) * 0.9:
            self._redraw()

    def _redraw(self) -> None:
        with self.lock:
            if self.closed:
                return
            self.drawn_at = self.clock()
            self._draw(self.text(self.note))

    def _tick_on(self) -> None:
        if self.ticker is not None or self.tick_s is None:
            return
        tick_s = self.tick_s

        def ticking() -> None:
            while not self.stop.wait(tick_s):
                try:
                    self.tick()
                except (OSError, ValueError):  # the terminal went away: the main thread will hear of it
                    return
        self.ticker = threading.Thread(target=ticking, name="progress " + self.what, daemon=True)
        self.ticker.start()

    def _tick_off(self) -> None:
        self.stop.set()
        if self.ticker is not None and self.ticker is not threading.current_thread():
            self.ticker.join()

    def _draw(self, text: str) -> None:
        # Pad over what a shorter line leaves of the one before, but never
        # past the terminal's last column but one: a line that wraps cannot
        # be rewritten in place.
        pad = max(0, min(self.width, self.columns() - 1) - len(text))
        self.stream.write("\r" + text + " " * pad)
        self.stream.flush()
        self.width = len(text)

    def close(self, note: Optional[str] = None) -> None:
        """The last frame or line; without a note of its own it keeps the
        last step's."""
        if self.closed:
            return
        self._tick_off()
        note = self.note if note is None else note
        self._start()
        with self.lock:
            if self.quiet:
                self.closed = True
                return
            if self.tty:
                self._draw(self.text(note, final=True))
                self.stream.write("\n")
                self.stream.flush()
            else:
                took = self.clock() - self.t0
                early = self.at_most and self.total is not None and self.done < self.total
                self._line("%s: %d %s in %s%s%s" % (self.what, self.done, self.unit, _duration(took),
                                                    " (stopped early)" if early else "", ", " + note if note else ""))
            self.closed = True

    def __enter__(self) -> "Progress":
        return self

    def __exit__(self, *exc: Any) -> None:
        if exc[0] is None:
            self.close()
            return
        self._tick_off()
        with self.lock:
            self.closed = True
            if self.tty and not self.quiet and self.width:
                # Interrupted: end the bar's line, so the message after it starts on its own.
                self.stream.write("\n")
                self.stream.flush()
