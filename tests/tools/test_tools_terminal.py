"""The commands on a terminal and in a pipe: bars that fit the terminal and
say what they do, a quiet end when the reader closes the pipe, mistakes told
with the usage line, no abbreviated options."""
import io
import os
import subprocess
import sys
import threading
import time

import pytest

from tools_helpers import mistake, subprocess_env
from test_tools_commands import command, run
from test_tools_site import plant_csv
from quav_tools.frame import cli
from quav_tools.frame.progress import Progress, Screen
from quav_tools.files.sitedir import write_site

COMMANDS = {
    "quav-demo": ("quav_tools.commands.demo", "Demo"), "quav-eval": ("quav_tools.commands.evaluate", "Evaluate"),
    "quav-sim": ("quav_tools.simulated.simulator", "Simulate"), "quav-train": ("quav_tools.commands.train", "Train"),
    "quav-check": ("quav_tools.commands.check", "Check"),
}


def cmd(name):
    return command(name, COMMANDS[name][0])


def parser_of(name):
    import importlib
    module, cls = COMMANDS[name]
    return getattr(importlib.import_module(module), cls)().parser()


class Terminal(io.StringIO):
    def isatty(self):
        return True

    def frames(self):
        return self.getvalue().split("\r")[1:]


class Clock:
    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


# -- progress bars --------------------------------------------------------------

# The longest bars the commands draw, with the notes they give.
BARS = [
    ("training", 2000, "iterations", True, "start 2/4, validation residual 0.00123"),
    ("replay", 365, "windows", False, "up to 2026-03-01 23:55:00"),
    ("alarm limits", 8, "refits", False, ""),
]


@pytest.mark.parametrize("columns", [120, 80, 60, 30])
@pytest.mark.parametrize("what, total, unit, at_most, note", BARS, ids=[b[0].split()[0] for b in BARS])
def test_every_frame_fits_the_terminal_and_is_redrawn_in_place(columns, what, total, unit, at_most, note):
    clock, tty = Clock(), Terminal()
    with Progress(what, total, unit, at_most=at_most, tick_s=None,
                  screen=Screen(tty, clock=clock, columns=lambda: columns)) as bar:
        for done in range(0, total // 2, max(1, total // 40)):
            clock.now += 0.5
            bar.step(done, note)
            clock.now += 5
            bar.tick()  # a long wait: the frame says what is running
    frames = tty.frames()
    assert len(frames) > 2 and all("\n" not in f for f in frames[:-1]) and frames[-1].endswith("\n")
    assert max(len(f.rstrip("\n")) for f in frames) <= columns - 1, frames
    if columns >= 80:  # room for everything but, at most, a cut note
        assert all(what in f and "/%d %s" % (total, unit) in f for f in frames[:-1]), frames
        assert any("running 5s" in f for f in frames), frames


def test_the_terminals_width_comes_from_columns(monkeypatch):
    monkeypatch.setenv("COLUMNS", "50")
    clock, tty = Clock(), Terminal()
    with Progress("replay", 365, "windows", tick_s=None, screen=Screen(tty, clock=clock)) as bar:
        for done in range(1, 20):
            clock.now += 1
            bar.step(done, "up to 2026-03-01 23:55:00")
    assert max(len(f.rstrip("\n")) for f in tty.frames()) == 49


@pytest.mark.parametrize("first_at, second_at, shows", [
    (0.0, None, False),      # one step is no measure
    (0.0, 0.00001, False),   # two steps microseconds apart are none either
    (0.0, 0.5, False),
    (0.0, 5.0, True),        # one refit took 5 s
    (30.0, 35.0, True),      # the bar was made long before its first step: only steps count
])
def test_no_rate_or_time_left_before_there_is_a_measure(first_at, second_at, shows):
    clock, tty = Clock(), Terminal()
    bar = Progress("alarm limits", 8, "refits", tick_s=None,
                   screen=Screen(tty, clock=clock, columns=lambda: 120))
    clock.now = first_at
    bar.step(1)
    if second_at is not None:
        clock.now = second_at
        bar.drawn_at = None  # drawn whatever the redraw interval
        bar.step(2)
    last = tty.frames()[-1]
    assert (" left" in last) is shows and ("/s" in last or " each" in last) is shows, last
    if shows:
        assert "5s each  30s left" in last


def test_a_bar_that_stands_still_says_what_it_waits_for():
    clock, tty = Clock(), Terminal()
    bar = Progress("training", 2000, "iterations", at_most=True, tick_s=None,
                   screen=Screen(tty, clock=clock, columns=lambda: 120))
    for it in range(1, 844):
        clock.now = it * 0.1  # each drawn
        bar.step(it, "validation residual 0.00123")
    clock.now += 0.05
    bar.step(856, "validation residual 0.00121")  # within the redraw interval: not drawn on its own
    assert "843/2000" in tty.frames()[-1]
    clock.now += 1
    bar.tick()
    assert "856/2000" in tty.frames()[-1]  # the last count reaches the terminal without another step
    clock.now += 4
    bar.tick()
    assert "iteration 857/2000 running 5s" in tty.frames()[-1]
    clock.now += 1
    bar.close("chose iteration 756")
    last = tty.frames()[-1]
    assert "|########################| 856 iterations, stopped early (at most 2000)" in last
    assert "chose iteration 756" in last and "left" not in last and "running" not in last
    log = io.StringIO()
    with Progress("training", 2000, "iterations", at_most=True, screen=Screen(log)) as bar:
        bar.step(856)
    assert log.getvalue().splitlines()[-1].startswith("training: 856 iterations in 0s (stopped early)")


def test_the_bar_is_redrawn_while_no_step_comes_and_not_after_it_closed():
    tty = Terminal()
    bar = Progress("replay", 4, "windows", tick_s=0.01, screen=Screen(tty, columns=lambda: 80))
    bar.step(1)
    deadline = time.monotonic() + 30
    while len(tty.frames()) < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert len(tty.frames()) >= 3
    bar.close()
    assert not bar.ticker.is_alive()
    closed = tty.getvalue()
    time.sleep(0.05)
    assert tty.getvalue() == closed and closed.endswith("\n")
    assert bar.ticker not in threading.enumerate()


def test_training_ends_its_bar_before_the_refits_start(tmp_path, monkeypatch):
    from quav_tools.commands.train import main as train_main
    csv = tmp_path / "h.csv"
    plant_csv(csv, 200)
    tty = Terminal()
    monkeypatch.setattr(sys, "stderr", tty)
    monkeypatch.setenv("COLUMNS", "80")
    assert train_main([str(csv), "--out", str(tmp_path / "m.json"), "--max-iter", "20", "--folds", "3"]) == 0
    lines = tty.getvalue().split("\n")
    training = lines[0].split("\r")[1:]
    refits = lines[1].split("\r")[1:]
    assert training[-1].startswith("training |") and all(f.startswith("training") for f in training)
    # the refits' bar starts at none done, before the first refit, so its
    # first refit is timed whole
    assert refits[0].startswith("alarm limits |") and " 0/3 refits" in refits[0]
    assert " 3/3 refits" in refits[-1]
    assert all(len(f) <= 79 for f in training + refits)


# -- a closed pipe ------------------------------------------------------------------

@pytest.fixture
def site(tmp_path):
    write_site(str(tmp_path / "site"), "127.83.251.7", "127.83.251.7:9", timeout=2)
    return str(tmp_path / "site")


@pytest.mark.parametrize("name, args", [
    ("quav-demo", []),
    ("quav-sim", ["--seed", "1"]),
    ("quav-train", ["CSV", "--max-iter", "5", "--folds", "0"]),
    ("quav-check", ["--site", "SITE"]),
    ("quav-eval", ["--help"]),
    ("quav-train", ["--version"]),
])
def test_every_command_ends_quietly_when_the_reader_has_gone(tmp_path, site, name, args):
    csv = tmp_path / "h.csv"
    plant_csv(csv, 60)
    args = [{"CSV": str(csv), "SITE": site}.get(a, a) for a in args]
    read, write = os.pipe()
    os.close(read)  # the reader is gone before the first line
    try:
        proc = subprocess.run(cmd(name) + args, cwd=str(tmp_path), env=subprocess_env(), stdout=write,
                              stderr=subprocess.PIPE, universal_newlines=True, timeout=180)
    finally:
        os.close(write)
    assert proc.returncode == cli.CLOSED_PIPE_STATUS, proc.stderr
    for noise in ("Broken pipe", "Errno", "Traceback", "Exception ignored"):
        assert noise not in proc.stderr, proc.stderr


def test_the_demo_into_head(tmp_path):
    proc = subprocess.run(["bash", "-c", '"$@" | head -1; exit "${PIPESTATUS[0]}"', "demo"] + cmd("quav-demo"),
                          cwd=str(tmp_path), env=subprocess_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=180)
    assert proc.returncode == cli.CLOSED_PIPE_STATUS and proc.stderr == "", proc.stderr
    assert len(proc.stdout.splitlines()) == 1


# -- mistakes and options -------------------------------------------------------------

@pytest.mark.parametrize("name, args, needle", [
    # --sit is no --site: the site is still missing
    ("quav-check", ["--sit", "SITE"], "the following arguments are required: --site"),
    ("quav-check", ["--sit=SITE"], "the following arguments are required: --site"),
    ("quav-check", ["--site", "SITE", "--sit=SITE"], "unrecognized arguments: --sit=SITE"),
    ("quav-train", ["--max-it", "5", "h.csv"], "unrecognized arguments: --max-it"),
    ("quav-eval", ["--rep", "r.json"], "unrecognized arguments: --rep"),
    ("quav-sim", ["--cle", "5"], "unrecognized arguments: --cle"),
    ("quav-demo", ["--verb"], "unrecognized arguments: --verb"),
    ("quav-check", [], "the following arguments are required: --site"),
    ("quav-demo", ["--tz", "Nowhere"], "unknown time zone"),   # the tools' own check
])
def test_a_mistake_shows_the_usage_line_and_where_to_read_more(tmp_path, site, name, args, needle):
    proc = run(cmd(name) + [site if a == "SITE" else a for a in args], tmp_path)
    assert proc.returncode == cli.USAGE_STATUS and proc.stdout == "", proc.stderr
    assert needle in mistake(proc.stderr, name)


@pytest.mark.parametrize("name", sorted(COMMANDS))
def test_no_option_is_taken_by_an_abbreviation_and_short_ones_cluster(name):
    ap = parser_of(name)
    needed = []  # what the command cannot do without, so that only the option is judged
    for a in ap._actions:
        if not a.option_strings and a.nargs is None:
            needed.append("x")
        elif a.required:
            needed += [a.option_strings[-1], "x"]
    longs = [o for a in ap._actions for o in a.option_strings if o.startswith("--")]
    for option in longs:
        short = option[:-1]
        if short not in longs:
            assert ap.parse_known_args(needed + [short])[1] == [short], option
    # -vv and -qv are clusters of short options, not abbreviations
    args, extra = ap.parse_known_args(needed + ["-vvq"])
    assert args.verbose == 2 and args.quiet and not extra


def test_a_required_option_shows_as_required():
    ap = parser_of("quav-check")
    assert " --site DIR " in " ".join(ap.format_usage().split()) + " " and "[--site" not in ap.format_usage()
    assert "(required)" in " ".join(ap.format_help().split())
    assert cli.short_usage(ap) == "usage: quav-check --site DIR [options] [REQUEST.json]"
    assert cli.short_usage(parser_of("quav-eval")) == "usage: quav-eval [options] REQUEST.json"
