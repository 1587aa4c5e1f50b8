"""What every command shares: --version, one line and status 2 for a
mistake, one line and status 130 on Ctrl-C with everything it started
stopped, the module's log records on -v; and the small parts under the
commands: times in the site's zone, the progress line."""
import io
import json
import os
import signal
import subprocess
import sys

import pytest

from tools_helpers import mistake, refused, subprocess_env
from test_tools_commands import command, run
from test_tools_site import plant_csv
from quav_tools import __version__
from quav_tools.frame import cli
from quav_tools.simulated.example import example_request
from quav_tools.frame.progress import Progress, Screen, _duration
from quav_tools.files.sitedir import write_site
from quav_tools.files.times import TimeOutOfRange, TimeReader, Zone, read_time

COMMANDS = {
    "quav-demo": "quav_tools.commands.demo", "quav-eval": "quav_tools.commands.evaluate",
    "quav-sim": "quav_tools.simulated.simulator", "quav-train": "quav_tools.commands.train",
    "quav-check": "quav_tools.commands.check",
}


def cmd(name):
    return command(name, COMMANDS[name])


@pytest.mark.parametrize("name", sorted(COMMANDS))
def test_every_command_tells_its_version(tmp_path, name):
    proc = run(cmd(name) + ["--version"], tmp_path)
    assert proc.returncode == 0 and proc.stdout.strip() == "%s %s" % (name, __version__), proc.stderr


# -- a user's mistakes --------------------------------------------------------

@pytest.fixture
def files(tmp_path):
    """A request, a site pointing nowhere, a history, and files that are wrong
    in one way each."""
    good = example_request()
    paths = {}

    def write(name, text):
        path = tmp_path / name
        path.write_text(text, encoding="utf-8")
        paths[name.split(".")[0].upper()] = str(path)

    write("request.json", json.dumps(good))
    order = good["point"].split(",")
    order[0], order[1] = order[1], order[0]
    write("shuffled.json", json.dumps(dict(good, point=",".join(order))))
    write("other.json", json.dumps(dict(good, point=good["point"].replace("TI106", "TI107"))))
    write("comma.csv", "Time,A,\"B,C\"\n2026-01-01 00:00:00,1,2\n")
    write("huge.csv", "Time,A\n2026-01-01 00:00:00," + "1" * 140000 + "\n")
    (tmp_path / "nul.csv").write_bytes(b"Time,A\n2026-01-01 00:00:00,1\x00\n2026-01-01 00:01:00,2\n")
    paths["NUL"] = str(tmp_path / "nul.csv")
    write_site(str(tmp_path / "site"), "127.83.251.7", "127.83.251.7:9", timeout=2)
    paths["SITE"] = str(tmp_path / "site")
    return paths


@pytest.mark.parametrize("name, args, needle", [
    ("quav-eval", ["--site", "SITE", "SHUFFLED"], "the request names the model's points in another order: "
                                                  "TI102 is point 1 of the request but FI101"),
    ("quav-eval", ["--site", "SITE", "OTHER"], "TI107 not in the model; the model's TI106 not in the request"),
    ("quav-eval", ["--site", "SITE", "--replay", "--window", "infd", "REQUEST"], "--window takes a length"),
    ("quav-eval", ["--site", "SITE", "--replay", "--window", "nand", "REQUEST"], "--window takes a length"),
    ("quav-eval", ["--site", "SITE", "--hold", "5s", "REQUEST"], "--hold takes a length such as 30m"),
    ("quav-eval", ["--site", "SITE", "--tz", "Mars/Olympus", "REQUEST"], "unknown time zone 'Mars/Olympus'"),
    ("quav-eval", ["--site", "SITE", "--nonsense", "REQUEST"], "unrecognized arguments: --nonsense"),
    ("quav-eval", ["--site", "SITE", "--replay", "--from", "2026-03-29 02:30:00", "--tz", "Europe/Berlin",
                   "REQUEST"], "--from '2026-03-29 02:30:00' is not a time"),
    ("quav-train", ["COMMA"], "the point name 'B,C' holds a comma"),
    ("quav-train", ["HUGE"], "line 2 cannot be read as CSV: field larger than field limit"),
    ("quav-train", ["--max-iter", "x", "HUGE"], "--max-iter: invalid int value"),
    ("quav-sim", ["--csv", "HUGE"], "line 2 cannot be read as CSV"),
    ("quav-sim", ["--csv", "COMMA"], "holds a comma"),
    ("quav-demo", ["--tz", "Nowhere"], "unknown time zone"),
    ("quav-check", [], "the following arguments are required: --site"),
    ("quav-check", ["--site", "SITE", "--bogus"], "unrecognized arguments"),
], ids=lambda v: v if isinstance(v, str) and v.startswith("quav") else None)
def test_a_mistake_is_one_line_and_status_2(tmp_path, files, name, args, needle):
    proc = run(cmd(name) + [files.get(a, a) for a in args], tmp_path)
    assert proc.returncode == 2, proc.stderr
    assert needle in mistake(proc.stderr, name)
    assert proc.stdout == ""


@pytest.mark.skipif(sys.version_info >= (3, 11), reason="the csv module reads NUL bytes from 3.11 on")
@pytest.mark.parametrize("name", ["quav-train", "quav-sim"])
def test_a_nul_byte_in_a_csv_is_one_line(tmp_path, files, name):
    args = [files["NUL"]] if name == "quav-train" else ["--csv", files["NUL"]]
    proc = run(cmd(name) + args, tmp_path)
    assert proc.returncode == 2 and "cannot be read as CSV" in mistake(proc.stderr, name)


# -- Ctrl-C ---------------------------------------------------------------------

def interrupted(args, cwd, ready):
    """Runs a command, sends it SIGINT once ``ready(proc)`` returns, and
    gives back (status, stderr)."""
    # A shell's background job starts with SIGINT ignored, and a Python that
    # starts so leaves it ignored: the command gets the default back, as
    # from a terminal.
    proc = subprocess.Popen(args, cwd=str(cwd), env=subprocess_env(), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, universal_newlines=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        ready(proc)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    return proc.returncode, err


# What a shell reports for a process ended by SIGINT, and what scripts test
# for: written out here, not taken from the code under test.
CANCELLED_STATUS = 130


def cancelled(name, status, err):
    assert status == CANCELLED_STATUS, err
    assert err.splitlines()[-1] == "%s: %s" % (name, cli.CANCELLED) and "Traceback" not in err, err


@pytest.fixture
def silent_cleaning(tmp_path):
    """A site whose cleaning service accepts requests and never answers; the
    event is set once the command's request has arrived."""
    import threading
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
    from servers import start_cleaning
    server = start_cleaning()
    arrived = threading.Event()
    server.stall(lambda request: arrived.set())
    write_site(str(tmp_path / "site"), "127.83.251.7", "%s:%d" % server.server_address[:2], timeout=60)
    try:
        yield str(tmp_path / "site"), arrived
    finally:
        server.close()


@pytest.mark.parametrize("name, args", [
    ("quav-eval", ["--site", "SITE", "REQUEST"]),
    ("quav-eval", ["--site", "SITE", "--replay", "--spe-limit", "1", "REQUEST"]),
    ("quav-check", ["--site", "SITE", "REQUEST"]),
])
def test_ctrl_c_while_waiting_for_a_service(tmp_path, files, silent_cleaning, name, args):
    site, arrived = silent_cleaning
    args = [site if a == "SITE" else files.get(a, a) for a in args]
    status, err = interrupted(cmd(name) + args, tmp_path, lambda proc: arrived.wait(60))
    cancelled(name, status, err)


def test_ctrl_c_while_training(tmp_path):
    csv = tmp_path / "h.csv"
    plant_csv(csv, 700)
    out = tmp_path / "m.json"

    def training(proc):  # off a terminal, the first progress line says the training began
        assert proc.stderr.readline().startswith("training: at most")

    status, err = interrupted(cmd("quav-train") + [str(csv), "--out", str(out), "--max-iter", "1000000",
                                                   "--patience", "1000000"], tmp_path, training)
    cancelled("quav-train", status, err)
    assert not out.exists() and not os.path.exists(str(out) + ".tmp")


def test_ctrl_c_in_the_demo_stops_its_servers_and_removes_its_site(tmp_path, monkeypatch, capsys):
    from quav_tools.commands import demo
    made = {}
    real = demo.temporary_site

    def noted(*args, **kwargs):
        made["host"] = args[0]
        cm = real(*args, **kwargs)
        made["site"] = cm.__enter__()
        return _Exit(cm)

    class _Exit:
        def __init__(self, cm):
            self.cm = cm

        def __enter__(self):
            return made["site"]

        def __exit__(self, *exc):
            return self.cm.__exit__(*exc)

    def interrupt(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(demo, "temporary_site", noted)
    monkeypatch.setattr(demo, "format_table", interrupt)  # Ctrl-C in the middle of the first evaluation
    assert demo.main([]) == CANCELLED_STATUS
    assert capsys.readouterr().err == "quav-demo: %s\n" % cli.CANCELLED
    assert not os.path.exists(made["site"]) and refused(made["host"], 9000)


# -- the module's log records ----------------------------------------------------

def test_v_shows_why_the_cleaned_path_failed(tmp_path, files):
    # the cleaning service does not answer at all; the historian does not either
    proc = run(cmd("quav-eval") + ["-v", "--site", files["SITE"], files["REQUEST"]], tmp_path)
    assert proc.returncode == 2
    assert "QUAV_fit INFO cleaned path failed, raw history serves: ConnectionError" in proc.stderr
    assert proc.stderr.splitlines()[-1].startswith("quav-eval: cannot reach the historian")


# -- times in the site's zone -----------------------------------------------------

BERLIN = "Europe/Berlin"


@pytest.mark.parametrize("zone, cells, expected", [
    # epoch seconds and milliseconds
    ("UTC", ["1772323200", "1772323200000", "1772323200.5"], ["2026-03-01 00:00:00", "2026-03-01 00:00:00",
                                                              "2026-03-01 00:00:00.500"]),
    # milliseconds of 1973 to 2001 are no seconds (those would be past 2199); seconds up to
    # the end of 2199, milliseconds from there on
    ("UTC", ["100000000000", "999999999999", "999999999", "7258118399", "7258118400"],
     ["1973-03-03 09:46:40", "2001-09-09 01:46:39.999", "2001-09-09 01:46:39", "2199-12-31 23:59:59",
      "1970-03-26 00:08:38.400"]),
    # ISO 8601 with an offset or Z, whatever the site's zone
    (BERLIN, ["2026-03-01T01:00:00+01:00", "2026-03-01T00:00:00Z", "2026-03-01 05:30:00+0530",
              "2026-02-28T19:00:00-05:00"], ["2026-03-01 00:00:00"] * 4),
    # local times; the clock skips 02:00-03:00 in spring
    (BERLIN, ["2026-03-29 01:50:00", "2026-03-29 03:00:00"], ["2026-03-29 00:50:00", "2026-03-29 01:00:00"]),
    # in autumn 02:00-03:00 comes twice: the second pass is read as the later hour
    (BERLIN, ["2026-10-25 01:30:00", "2026-10-25 02:00:00", "2026-10-25 02:30:00", "2026-10-25 02:00:00",
              "2026-10-25 02:30:00", "2026-10-25 03:00:00"],
     ["2026-10-24 23:30:00", "2026-10-25 00:00:00", "2026-10-25 00:30:00", "2026-10-25 01:00:00",
      "2026-10-25 01:30:00", "2026-10-25 02:00:00"]),
    # hourly samples: the repeated hour's one clock time twice
    ("America/New_York", ["2026-11-01 00:00", "2026-11-01 01:00", "2026-11-01 01:00", "2026-11-01 02:00"],
     ["2026-11-01 04:00:00", "2026-11-01 05:00:00", "2026-11-01 06:00:00", "2026-11-01 07:00:00"]),
    # not times
    ("UTC", ["", "Bad", "2026-02-30 00:00:00"], [None, None, None]),
])
def test_time_cells_are_read_in_every_form_an_export_writes(zone, cells, expected):
    read = TimeReader(Zone(zone))
    got = [read(c) for c in cells]
    utc = Zone("UTC")

    def text(ms):
        if ms is None:
            return None
        return utc.format(ms) + (".%03d" % (ms % 1000) if ms % 1000 else "")
    assert [text(ms) for ms in got] == expected


@pytest.mark.parametrize("zone", ["UTC", BERLIN])
@pytest.mark.parametrize("cell", [
    "0001-01-01 00:00:00",   # what some exports write for a missing time
    "9999-12-31 23:59:59", "1969-12-31 23:00:00", "2200-01-01T00:00:00Z", "0001-01-01T00:00:00+01:00",
    "1000000000000000",      # milliseconds a thousand times too large
    "-5", "1" * 400,         # before the epoch; past what a float holds
])
def test_a_time_no_history_holds_is_refused_not_read(zone, cell):
    with pytest.raises(TimeOutOfRange) as info:
        TimeReader(Zone(zone))(cell)
    assert info.value.text == cell
    assert read_time(cell, Zone(zone)) is None  # an option's time: no time, never an overflow


def test_a_skipped_clock_time_is_no_time_and_zones_come_from_tz(monkeypatch):
    assert read_time("2026-03-29 02:30:00", Zone(BERLIN)) is None
    monkeypatch.setenv("TZ", ":" + BERLIN)
    zone = Zone()
    assert zone.name == BERLIN and zone.format(read_time("2026-07-01 00:00:00"), with_zone=True) == \
        "2026-07-01 02:00:00 CEST"
    monkeypatch.delenv("TZ")
    monkeypatch.setattr("quav_tools.files.times.LOCALTIME", "/nonexistent/localtime")  # a machine with no zone
    assert Zone().name == "UTC"


def test_a_history_in_local_time_trains_and_reports_in_that_zone(tmp_path, capsys):
    from quav_tools.commands.train import main as train_main
    csv = tmp_path / "h.csv"
    t, data = plant_csv(csv, 200)
    berlin = Zone(BERLIN)
    lines = csv.read_text().splitlines()
    lines[1:] = [berlin.format(ms) + line[line.index(","):] for ms, line in zip(t.tolist(), lines[1:])]
    csv.write_text("\n".join(lines) + "\n")
    out = tmp_path / "m.json"
    assert train_main([str(csv), "--tz", BERLIN, "--out", str(out), "--request", str(tmp_path / "r.json"),
                       "--max-iter", "20"]) == 0
    report = capsys.readouterr().out
    assert "%s to %s (Europe/Berlin)" % (berlin.format(t[0]), berlin.format(t[-1])) in report
    request = json.loads((tmp_path / "r.json").read_text())
    utc = Zone("UTC")
    assert request["time"] == "%s,%s" % (utc.format(t[0]), utc.format(t[-1]))  # the services' times


# -- progress ------------------------------------------------------------------------

class Terminal(io.StringIO):
    def isatty(self):
        return True


def test_progress_is_a_bar_on_a_terminal_and_two_lines_elsewhere():
    now = [0.0]
    tty = Terminal()
    with Progress("replay", 4, "windows", tick_s=None,
                  screen=Screen(tty, clock=lambda: now[0], columns=lambda: 80)) as bar:
        for i in range(1, 5):
            now[0] += 3
            bar.step(i, "up to day %d" % i)
    drawn = tty.getvalue().split("\r")[1:]
    assert drawn[0].startswith("replay |######------------------| 1/4 windows") and "up to day 1" in drawn[0]
    assert "3s each  6s left" in drawn[1]  # a window every 3 s, once there is a measure
    assert drawn[-1].endswith("\n") and "4/4" in drawn[-1] and drawn[-1].count("\n") == 1
    log = io.StringIO()
    with Progress("replay", 48, "windows", screen=Screen(log)) as bar:
        for i in range(1, 49):
            bar.step(i)
    assert [ln.split(":")[0] for ln in log.getvalue().splitlines()] == ["replay", "replay"]
    assert log.getvalue().splitlines()[0] == "replay: 48 windows"
    quiet = io.StringIO()
    with Progress("replay", 3, "windows", quiet=True, screen=Screen(quiet)) as bar:
        bar.step(3)
    assert quiet.getvalue() == ""


@pytest.mark.parametrize("seconds, text", [
    (0, "0s"), (59.4, "59s"), (59.6, "1m00s"), (61, "1m01s"), (3599, "59m59s"), (3600, "1h00m"),
    (3725, "1h02m"), (3659, "1h00m"), (36000 + 59 * 60 + 59, "10h59m"), (90000, "25h00m"),
])
def test_a_duration_reads_as_hours_minutes_and_seconds(seconds, text):
    assert _duration(seconds) == text


def test_a_shorter_line_leaves_nothing_of_a_longer_one():
    tty = Terminal()
    bar = Progress("training", 10, "iterations", screen=Screen(tty))
    bar._draw("x" * 30)
    bar._draw("y" * 10)
    assert tty.getvalue().split("\r")[-1] == "y" * 10 + " " * 20


def test_the_request_quav_sim_writes_is_one_the_host_can_pass_as_json_load_gives_it(tmp_path):
    from quav_tools.files.sitedir import site_on_path
    proc = subprocess.Popen(cmd("quav-sim") + ["--site", str(tmp_path / "site"), "--quiet"], cwd=str(tmp_path),
                            env=subprocess_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            universal_newlines=True)
    try:
        for line in proc.stdout:
            if line.startswith("Ctrl-C"):
                break
        with open(str(tmp_path / "site" / "example_request.json"), encoding="utf-8") as fh:
            request = json.load(fh)
        with site_on_path(str(tmp_path / "site")) as module:
            result = module.clean_main(request)
        assert result["CleanOrNot"] is True and len(result["errorData"]) == 6
    finally:
        proc.send_signal(signal.SIGINT)
        proc.communicate(timeout=30)
    assert proc.returncode == 0  # Ctrl-C is how the simulator is stopped
