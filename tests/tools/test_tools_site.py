"""A site's own model: its history CSV read, a model trained, validated and
calibrated from it, the CSV served by the simulated services, and replays
through the module; the README's walk-through run as written."""
import json
import os
import re
import shlex
import stat
import subprocess
import sys

import numpy as np
import pytest

from tools_helpers import SOURCE, mistake, subprocess_env
from test_tools_training import RECORD_KEYS, check_record
from quav_tools.monitoring import alarms, monitor
from quav_tools.commands.evaluate import main as eval_main
from quav_tools.commands.evaluate import windows
from quav_tools.data import EXAMPLE_HISTORY
from quav_tools.commands.example_history import main as example_history_main
from quav_tools.files.history import read_history, write_history
from quav_tools.simulated.recorded import RecordedPlant
from quav_tools.simulated.plant import Plant, sample_times
from quav_tools.files.times import Zone, format_time, parse_time
from quav_tools.simulated.simulator import Simulator
from quav_tools.commands.train import main as train_main
from quav_tools.commands.train import split
from quav_tools.monitoring.network import reconstruct

UNIT_CSV = EXAMPLE_HISTORY  # this checkout's copy
README = os.path.join(SOURCE, "..", "README.md")
T0 = "2026-02-01 00:00:00"


def plant_csv(path, n, seed=3, period=600000, cells=None, points=None):
    plant = Plant(seed=seed) if points is None else Plant(seed=seed, points=points)
    t = sample_times(parse_time(T0), parse_time(T0) + (n - 1) * period, period)
    data = plant.values(t)
    write_history(str(path), plant.points, t, data, cells=cells)
    return t, data


# -- reading a history CSV ----------------------------------------------

@pytest.mark.parametrize("text, points, times, bad", [
    # named time column; blanks, NaN, inf and historian texts are left out and counted
    ("Time,A,B\n2026-01-01 00:00:00,1,Bad\n2026-01-01 00:01:00,,2\n2026-01-01 00:02:00,NaN,inf\n"
     "2026-01-01 00:03:00,4,Scan Timeout\n",
     ["A", "B"], 4, {"A": {"blank": 1, "NaN": 1}, "B": {"Bad": 1, "inf": 1, "Scan Timeout": 1}}),
    # no time column at all
    ("A;B\n1;2\n3;4\n", ["A", "B"], None, {}),
    # a time column found by its content, in another format, with a semicolon export and its decimal comma
    ("stamp;A\n2026-01-01T00:00:00;1,5\n2026-01-01T00:10:00;Bad\n", ["A"], 2, {"A": {"Bad": 1}}),
    # spreadsheets' trailing empty cells; a byte order mark
    ("\ufeffTimestamp,A\n2026-01-01 00:00,1,,\n2026-01-01 00:10,2\n", ["A"], 2, {}),
])
def test_history_cells_without_a_number_are_counted_per_point(tmp_path, text, points, times, bad):
    path = tmp_path / "h.csv"
    path.write_bytes(text.encode("utf-8"))
    h = read_history(str(path))
    assert h.points == points
    assert (h.times is None) if times is None else len(h.times) == times
    assert {p: k for p, k in zip(h.bad.points, h.bad.kinds) if k} == bad
    assert h.bad.counts == [sum(bad.get(p, {}).values()) for p in points]
    assert np.isnan(h.data).sum() == h.bad.total()


def test_rows_out_of_time_order_are_sorted_and_served_by_time(tmp_path):
    path = tmp_path / "h.csv"
    path.write_text("Time,A\n2026-01-01 00:10:00,2\n2026-01-01 00:00:00,1\n2026-01-01 00:20:00,Bad\n")
    h = read_history(str(path))
    assert h.reordered and h.data[:, 0].tolist()[:2] == [1.0, 2.0]
    plant = RecordedPlant(h)
    t = np.array([parse_time("2026-01-01 00:%02d:00" % m) for m in (0, 5, 10, 20)])
    assert plant.available(t).tolist() == [True, False, True, True]
    # the historian holds the last good value over the bad cell; cleaning drops it
    assert plant.values(t[[0, 2, 3]], ["A"])[:, 0].tolist() == [1.0, 2.0, 2.0]
    assert plant.valid(t[[0, 2, 3]], ["A"]).tolist() == [True, True, False]


@pytest.mark.parametrize("zone", ["Europe/Berlin", "America/New_York"])
def test_the_repeated_hour_gives_the_same_instants_whichever_way_the_file_runs(tmp_path, zone):
    """Ten-minute samples over the autumn change, written in local time
    oldest first and newest first: both read as the instants written."""
    z = Zone(zone)
    change = {"Europe/Berlin": "2026-10-25 01:00:00", "America/New_York": "2026-11-01 06:00:00"}[zone]
    instants = [parse_time(change) + (m - 100) * 60000 for m in range(0, 210, 10)]  # 21 rows
    rows = ["%s,%d" % (z.format(t), i) for i, t in enumerate(instants)]
    assert len({r.split(",")[0] for r in rows}) < len(rows)  # the same clock times twice
    for order in (rows, rows[::-1]):
        path = tmp_path / "h.csv"
        path.write_text("Time,A\n" + "\n".join(order) + "\n")
        h = read_history(str(path), zone=z)
        assert h.times.tolist() == instants and h.data[:, 0].tolist() == list(range(len(rows)))
        assert h.duplicates == 0


@pytest.mark.parametrize("tz, cell", [
    ("Europe/Berlin", "0001-01-01 00:00:00"), ("UTC", "0001-01-01 00:00:00"), ("UTC", "1000000000000000"),
    ("Europe/Berlin", "1000000000000000"), ("UTC", "2200-01-01 00:00:00"),
])
def test_a_time_no_history_holds_is_one_line_naming_its_cell(tmp_path, capsys, tz, cell):
    path = tmp_path / "h.csv"
    t, _ = plant_csv(path, 60)
    lines = path.read_text().splitlines()
    lines[5] = cell + lines[5][lines[5].index(","):]
    path.write_text("\n".join(lines) + "\n")
    out = tmp_path / "m.json"
    assert train_main([str(path), "--out", str(out), "--tz", tz]) == 2
    err = mistake(capsys.readouterr().err, "quav-train")
    assert "line 6, column 1 (Time): %r" % cell in err and "1970 to 2199" in err
    assert not out.exists()


@pytest.mark.parametrize("content, needle", [
    (None, "cannot read"),
    (b"", "is empty"),
    (b"Time,A,B\n", "no samples"),
    (b"Time,A,A\n2026-01-01 00:00:00,1,2\n", "'A' appears twice"),
    (b"Time,A,\n2026-01-01 00:00:00,1,2\n", "column 3 of the header row has no name"),
    (b"Time,A,B\n2026-01-01 00:00:00,1,2\n2026-01-01 00:01:00,1\n", "line 3 has 2 cells, the header row 3"),
    (b"Time,A\n2026-01-01 00:00:00,1\n" + b"\xff\xfe\n", "not UTF-8"),
    (b"Time\n2026-01-01 00:00:00\n", "no point columns"),
    (b"Time,A,B\n" + b"".join(b"2026-01-01 00:%02d:00,4,5\n" % m for m in range(40)),
     "no points left to train on: 2 that do not vary in the training part: A, B"),
    (b"Time,A,B\n" + b"".join(b"2026-01-01 00:%02d:00,%s\n" % (m, b"1,Bad" if m % 2 else b"Bad,2") for m in range(40)),
     "no points left to train on: 2 with more than 5.0% of their cells without a usable number (--max-bad): "
     "A (50.0%), B (50.0%)"),
])
def test_quav_train_refuses_a_bad_file_in_one_line(tmp_path, capsys, content, needle):
    path = tmp_path / "h.csv"
    if content is not None:
        path.write_bytes(content)
    out = tmp_path / "m.json"
    assert train_main([str(path), "--out", str(out)]) == 2
    err = capsys.readouterr().err
    assert needle in mistake(err, "quav-train")
    assert not out.exists()


@pytest.mark.parametrize("args, needle", [
    (["--layers", "5,2"], "--layers takes three"),
    (["--validation", "0"], "--validation must be"),
    (["--from", "yesterday"], "--from 'yesterday' is not a time"),
    (["--exclude", "NOPE"], "--exclude names no column"),
    (["--folds", "1"], "--folds must be 0 or at least 2"),
    (["--from", "0001-01-01 00:00:00", "--tz", "Europe/Berlin"], "--from '0001-01-01 00:00:00' is outside"),
    (["--out", "/nonexistent-dir/m.json"], "no directory"),
])
def test_quav_train_refuses_bad_options_in_one_line(tmp_path, capsys, args, needle):
    path = tmp_path / "h.csv"
    plant_csv(path, 60)
    assert train_main([str(path)] + args) == 2
    assert needle in capsys.readouterr().err


# -- training from a CSV --------------------------------------------------

@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("trained")
    csv = tmp / "h.csv"
    t, data = plant_csv(csv, 700, cells={(10, 0): "Bad", (11, 2): "", (650, 4): "Scan Timeout"})
    paths = [tmp / "a.json", tmp / "b.json"]
    for p in paths:
        assert train_main([str(csv), "--out", str(p), "--request", str(tmp / "r.json")]) == 0
    return csv, t, data, paths, tmp


def test_same_data_and_seed_give_the_same_model_bit_for_bit(trained, tmp_path, capsys):
    csv, _, _, (a, b), _ = trained
    doc_a, doc_b = json.loads(a.read_text()), json.loads(b.read_text())
    assert doc_a.pop("Training").pop("command") != doc_b.pop("Training").pop("command")  # --out differs
    assert json.dumps(doc_a) == json.dumps(doc_b)  # every digit of every weight and limit
    assert os.path.exists(str(a) + ".bak") is False and os.path.exists(str(b)) and not os.path.exists(str(b) + ".tmp")
    other = tmp_path / "c.json"
    assert train_main([str(csv), "--out", str(other), "--init-seed", "1"]) == 0
    assert json.loads(other.read_text())["Model_info"]["v1"] != json.loads(a.read_text())["Model_info"]["v1"]
    assert "--seed" not in capsys.readouterr().err
    # training again onto an existing file keeps the previous one; the
    # option's first name still serves, with a note
    assert train_main([str(csv), "--out", str(other), "--seed", "2"]) == 0
    assert "note: --seed is now --init-seed" in capsys.readouterr().err
    assert json.loads((tmp_path / "c.json.bak").read_text())["Training"]["seed"] == 1
    assert json.loads(other.read_text())["Training"]["seed"] == 2


def test_the_model_is_complete_trained_on_the_early_part_and_calibrated_on_the_late(trained, quav):
    _, t, data, (a, _), tmp = trained
    doc = json.loads(a.read_text())
    complete = np.ones(len(data), dtype=bool)
    complete[[10, 11, 650]] = False
    d, tt = data[complete], t[complete]
    cut = split(len(d), 0.25)
    record = doc["Model_info"]
    assert list(record) == RECORD_KEYS and doc["Model_type"] == "AANN"
    check_record(record, d[:cut], m1=5, k=len(record["w1"][0]), m2=5)
    tr = doc["Training"]
    assert tr["training_part"] == {"rows": cut, "start": format_time(tt[0]), "end": format_time(tt[cut - 1])}
    assert tr["validation_part"]["start"] == format_time(tt[cut]) and tr["validation_part"]["rows"] == len(d) - cut
    assert 0 < tr["iteration"] <= tr["iterations_run"] and tr["bad_cells"] == {"FI101": 1, "TI103": 1, "TI105": 1}
    # the limits are the percentiles of the validation samples' SPE, as the module's residuals give it
    val = d[cut:]
    res = quav.QUAV_Test(record, val)
    s = alarms.spe(alarms.scaled_residuals(np.array(res["errorData"]).T, record))
    cal = doc["Calibration"]
    for level in (95, 99):
        assert cal["spe_%d" % level] == pytest.approx(np.percentile(s, level), rel=0.02)
        assert np.mean(s > cal["spe_%d" % level]) <= (100 - level) / 100 + 0.01
    assert cal["band_99"] == pytest.approx(np.percentile(np.abs(val - reconstruct(record, val)), 99, axis=0), rel=1e-4)
    # the request covers the whole CSV and names the model's points
    req = json.loads((tmp / "r.json").read_text())
    assert req["time"] == "%s,%s" % (format_time(t[0]), format_time(t[-1])) and req["interval"] == 600000
    assert req["point"] == ",".join(doc["Points"]) and json.loads(req["model"])["Model_info"] == record


def test_the_written_request_is_one_the_host_can_pass_as_json_load_gives_it(trained, pointed):
    csv, t, data, _, tmp = trained
    with open(str(tmp / "r.json"), encoding="utf-8") as fh:
        request = json.load(fh)
    unit_sim = Simulator(RecordedPlant(read_history(str(csv)))).start()
    try:
        result = pointed(unit_sim).clean_main(request)
    finally:
        unit_sim.stop()
    assert result["CleanOrNot"] is True and len(result["errorData"]) == data.shape[1]
    assert len(result["errorData"][0]) == len(t) - 3  # every row but the three with a bad cell


def test_an_overfitting_network_is_stopped_early_and_reported(tmp_path, capsys):
    # few samples of many noisy points and a wide network: the validation
    # residual turns up long before the training residual stops falling
    points = ["X%d" % j for j in range(12)]
    csv = tmp_path / "h.csv"
    plant_csv(csv, 50, seed=9, points=points)
    out = tmp_path / "m.json"
    assert train_main([str(csv), "--out", str(out), "--layers", "30,8,30", "--patience", "50"]) == 0
    text = capsys.readouterr().out
    tr = json.loads(out.read_text())["Training"]
    assert tr["iteration"] + 50 == tr["iterations_run"] < 4000
    assert re.search(r"iterations: chose %d of %d run; validation residual stopped improving"
                     % (tr["iteration"], tr["iterations_run"]), text)
    ratio = tr["validation_mean_square_scaled"] / tr["train_mean_square_scaled"]
    assert ratio > 2 and ("WARNING: the validation residual is %.1f times" % ratio) in text
    assert "<- validation much worse" in text


# -- alarms -----------------------------------------------------------------

@pytest.mark.parametrize("mask, expected", [
    ([], []), ([0, 0], []), ([1], [[0, 0]]), ([1, 1, 0, 1], [[0, 1], [3, 3]]), ([0, 1, 1, 1], [[1, 3]]),
])
def test_alarm_periods_are_runs_of_alarm_samples(mask, expected):
    assert alarms.runs(np.array(mask, dtype=bool)) == expected


def test_each_points_share_of_the_spe_in_an_alarm_period():
    record = {"maxdata": [2.0, 11.0, 1.0], "mindata": [0.0, 1.0, -1.0]}  # half ranges 1, 5, 1
    errors = np.array([[0.0, 0.0, 0.0], [0.3, 0.0, 0.4], [0.0, 5.0, 0.0], [0.0, 0.0, 0.1]])
    doc = {"Model_info": record, "Points": ["A", "B", "C"], "Calibration": {"spe_99": 0.2}}
    a = monitor.assess(doc, {"errorData": errors.T.tolist(), "sampleData": errors.T.tolist()})
    assert a.values["SPE"].tolist() == pytest.approx([0.0, 0.25, 1.0, 0.01])
    assert (a.alarms, a.fraction) == (2, 0.5)
    assert a.periods[0].first == 1 and a.periods[0].last == 2
    assert a.periods[0].points == [["B", pytest.approx(0.8)], ["C", pytest.approx(0.128)],
                                   ["A", pytest.approx(0.072)]]
    assert "sample 1 to sample 2 (2 samples, peak SPE 1): B 80%, C 13%, A 7%" in monitor.format_alarms(a)


@pytest.mark.parametrize("cal, expected", [
    (None, None), ({}, None), ({"spe_99": "0.1"}, None), ({"spe_99": float("nan")}, None),
    ({"spe_99": 0}, None), ({"spe_99": True}, None), ({"spe_99": 0.25, "spe_95": 0.125}, 0.25),
])
def test_a_model_without_a_usable_limit_has_none(cal, expected):
    doc = {"Model_type": "AANN", "Model_info": {}}
    if cal is not None:
        doc["Calibration"] = cal
    assert alarms.limit_of(doc, 99) == expected


@pytest.mark.parametrize("periods, window, step, expected", [
    ([("00:00", "23:50")], "1d", 600000, [("00:00", "23:50")]),
    ([("00:00", "23:50")], "6h", 600000,
     [("00:00", "05:50"), ("06:00", "11:50"), ("12:00", "17:50"), ("18:00", "23:50")]),
    ([("00:00", "08:00")], "6h", 600000, [("00:00", "05:50"), ("06:00", "08:00")]),
    ([("00:00", "01:00"), ("12:00", "12:30")], "1h", 300000,
     [("00:00", "00:55"), ("01:00", "01:00"), ("12:00", "12:30")]),
])
def test_replay_windows_follow_each_other_without_overlap(periods, window, step, expected):
    from quav_tools.commands.evaluate import parse_window
    day = "2026-01-01 "
    ms = [(parse_time(day + a + ":00"), parse_time(day + b + ":00")) for a, b in periods]
    got = [(format_time(a)[11:16], format_time(b)[11:16]) for a, b in windows(ms, parse_window(window), step)]
    assert got == expected


# -- the CSV served, and replays --------------------------------------------

def test_both_services_serve_the_csv_at_its_times(pointed):
    h = read_history(UNIT_CSV)
    unit_sim = Simulator(RecordedPlant(h)).start()
    module = pointed(unit_sim)
    points = h.points
    model = json.dumps({"Model_type": "AANN", "Model_info": json.load(open(os.path.join(
        SOURCE, "quav_tools", "data", "example_model.json")))["Model_info"]})
    day = "2026-03-01"
    request = {"condition": "", "time": "%s 00:00:00,%s 11:50:00" % (day, day), "point": ",".join(points),
               "dead": "0,0,0,0,0,0", "limit": "0,0,0,0,0,0", "uplow": ";;;;;", "model": model, "interval": 600000}
    cleaned = module.clean_main(request)
    rows = (h.times >= parse_time(day + " 00:00:00")) & (h.times <= parse_time(day + " 11:50:00"))
    expect = h.data[rows]
    good = ~np.isnan(expect).any(axis=1)
    assert cleaned["CleanOrNot"] is True and good.sum() == 70  # rows 40 and 41 hold 'Bad'
    assert np.array_equal(np.array(cleaned["sampleData"]).T, expect[good])
    unit_sim.stop_cleaning()
    try:
        raw = module.clean_main(request)
    finally:
        unit_sim.stop()
    held = expect.copy()
    held[40:42, 0] = held[39, 0]
    assert raw["CleanOrNot"] is False and np.array_equal(np.array(raw["sampleData"]).T, held)


@pytest.mark.parametrize("args, needle", [
    (["--csv", "/nonexistent/h.csv"], "cannot read /nonexistent/h.csv"),
    (["--csv", UNIT_CSV, "--healthy"], "with --csv the file is served as it is"),
    (["--csv", "NO_TIME"], "has no time column"),
])
def test_quav_sim_refuses_a_csv_it_cannot_serve(tmp_path, capsys, args, needle):
    from quav_tools.simulated.simulator import main as sim_main
    if "NO_TIME" in args:
        path = tmp_path / "h.csv"
        path.write_text("A,B\n1,2\n3,4\n")
        args = ["--csv", str(path)]
    assert sim_main(args + ["--quiet"]) == 2
    assert needle in mistake(capsys.readouterr().err, "quav-sim")


def test_quav_eval_replay_needs_a_limit_and_refuses_bad_options(tmp_path, capsys):
    request = tmp_path / "r.json"
    doc = json.load(open(os.path.join(SOURCE, "quav_tools", "data", "example_model.json")))
    del doc["Calibration"]
    from quav_tools.simulated.example import example_request
    request.write_text(json.dumps(example_request(json.dumps(doc))))
    for args, needle in [([], "no calibrated SPE limit"), (["--window", "3x", "--spe-limit", "1"], "--window takes"),
                         (["--spe-limit", "1", "--from", "soon"], "--from 'soon' is not a time"),
                         (["--spe-limit", "-1"], "--spe-limit must be above 0"),
                         (["--spe-limit", "1", "--window", "1m"], "shorter than the request's sampling interval")]:
        assert eval_main(["--replay", str(request)] + args) == 2
        assert needle in mistake(capsys.readouterr().err, "quav-eval")


# -- the README's walk-through, as written -----------------------------------

def walkthrough_commands():
    with open(README, encoding="utf-8") as fh:
        text = fh.read()
    block = re.search(r"<!-- walk-through -->\s*```sh\n(.*?)```", text, re.S)
    assert block, "the README's walk-through block is missing"
    return [ln for ln in block.group(1).splitlines() if ln.strip() and not ln.lstrip().startswith("#")]


def shims(directory):
    """quav-* commands that run this checkout's tools with this interpreter,
    and python as this interpreter (for python -m quav_tools....)."""
    os.makedirs(str(directory))
    for name, module in (("quav-train", "train"), ("quav-sim", "simulator"), ("quav-eval", "evaluate"),
                         ("quav-check", "check"), ("python", None)):
        path = os.path.join(str(directory), name)
        with open(path, "w") as fh:
            fh.write('#!/bin/sh\nexec %s %s"$@"\n'
                     % (shlex.quote(sys.executable), "-m quav_tools.%s " % module if module else ""))
        os.chmod(path, os.stat(path).st_mode | stat.S_IEXEC)


def test_the_walkthrough_runs_as_written_and_finds_the_fault(tmp_path):
    # A fresh directory: the walk-through makes everything it uses. The
    # replay against the site's own services that the README describes after
    # it is run too, with site/ naming a second simulator of the same file.
    shims(tmp_path / "bin")
    env = subprocess_env(PATH=str(tmp_path / "bin") + os.pathsep + os.environ.get("PATH", ""))
    site_services = Simulator(RecordedPlant(read_history(UNIT_CSV))).start()
    from quav_tools.files.sitedir import write_site
    outputs, servers = [], []
    try:
        for line in walkthrough_commands() + ["SITE", "quav-eval --site site --replay request.json"]:
            if line == "SITE":  # the site's own config.py, as an operator writes it
                write_site(str(tmp_path / "site"), site_services.zor_ip, site_services.clean_ip)
                continue
            if line.startswith("quav-sim "):
                proc = subprocess.Popen(["sh", "-c", "exec " + line.split("#")[0]], cwd=str(tmp_path), env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
                servers.append(proc)
                seen = []
                for out in proc.stdout:
                    seen.append(out)
                    if out.startswith("Ctrl-C"):
                        break
                assert seen and seen[-1].startswith("Ctrl-C"), "".join(seen) + proc.stderr.read()
                continue
            proc = subprocess.run(["sh", "-c", line], cwd=str(tmp_path), env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, universal_newlines=True, timeout=180)
            assert proc.returncode == 0, line + "\n" + proc.stderr
            outputs.append((line, proc.stdout))
    finally:
        for proc in servers:
            proc.send_signal(2)
            proc.communicate(timeout=30)
        site_services.stop()
    assert all(proc.returncode == 0 for proc in servers)
    train_out = next(out for line, out in outputs if line.startswith("quav-train "))
    assert "TI106: 1 (NaN 1)" in train_out and "WARNING" not in train_out
    check_out = next(out for line, out in outputs if line.startswith("quav-check "))
    assert [ln.split()[0] for ln in check_out.splitlines()] == ["OK"] * 7, check_out
    replays = [out for line, out in outputs if "--replay" in line]
    assert len(replays) == 2 and replays[0] == replays[1]  # the simulator and the site's services agree
    rows = {m.group(1): (int(m.group(2)), int(m.group(3)), m.group(4)) for m in re.finditer(
        r"^(2026-03-0\d) 00:00:00 .*? (\d+)  cleaned +(\d+) +(?:[\d-]+ +)*[\d.]+%  (.*)$", replays[0], re.M)}
    assert len(rows) == 8
    n_normal = sum(rows[d][0] for d in rows if d < "2026-03-08")
    false_alarms = sum(rows[d][1] for d in rows if d < "2026-03-08")
    samples, fault_alarms, main_points = rows["2026-03-08"]
    assert fault_alarms >= 0.95 * samples and main_points.startswith("TI106")
    # the 99% limit holds on samples the network was not fitted to, so on
    # these days (most of them the training part) at most about 1% alarm
    assert false_alarms / n_normal < 0.02, replays[0]


# -- the example history, for a user without a clone -------------------------

def test_the_installed_package_writes_its_example_history_here(tmp_path):
    # The installed package, not this checkout's: nothing of the checkout on
    # the path, run from an empty directory.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    command = [sys.executable, "-m", "quav_tools.example_history"]
    if subprocess.run([sys.executable, "-c", "import quav_tools"], cwd=str(tmp_path), env=env).returncode:
        pytest.skip("quav_tools is not installed in this environment")
    with open(UNIT_CSV, "rb") as fh:
        example = fh.read()
    for _ in range(2):  # a second run finds the same file and is content with it
        run = subprocess.run(command, cwd=str(tmp_path), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             universal_newlines=True, timeout=120)
        assert run.returncode == 0 and run.stderr == "", run.stderr
        assert (tmp_path / "unit_history.csv").read_bytes() == example
    assert "quav-train unit_history.csv" in run.stdout
    h = read_history(str(tmp_path / "unit_history.csv"))
    assert (len(h.times), h.points[-1], h.bad.total()) == (1152, "TI106", 7)


@pytest.mark.parametrize("where, existing, status, needle", [
    ("dir", None, 0, ""),                       # a directory gets unit_history.csv inside
    ("mine.csv", b"Time,A\n", 2, "mine.csv exists and is not the example history"),
    ("dir/unit_history.csv", b"", 2, "exists and is not the example history"),
    ("missing/h.csv", None, 2, "cannot write"),
])
def test_the_example_history_never_overwrites_another_file(tmp_path, capsys, where, existing, status, needle):
    (tmp_path / "dir").mkdir()
    target = tmp_path / where
    if existing is not None:
        target.write_bytes(existing)
    assert example_history_main([str(target)]) == status
    err = capsys.readouterr().err
    assert (needle in mistake(err, "python -m quav_tools.example_history")) if status else err == "", err
    written = target / "unit_history.csv" if target.is_dir() else target
    if existing is not None:
        assert written.read_bytes() == existing
    elif status == 0:
        assert written.read_bytes() == open(UNIT_CSV, "rb").read()
