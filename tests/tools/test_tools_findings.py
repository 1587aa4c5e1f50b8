"""quav-eval's findings beyond the SPE: which statistic alarms, points that
held one value, and the stretches the cleaning service left out."""
import json

import numpy as np
import pytest

from test_tools_commands import command, run
from tools_helpers import STUCK_FROM, STUCK_POINT
from quav_tools.monitoring import alarms, findings, monitor
from quav_tools.commands.evaluate import ReplayRow, format_replay
from quav_tools.simulated.example import demo_plant, example_model_text, example_request
from quav_tools.simulated.simulator import Simulator
from quav_tools.files.sitedir import write_site

EVAL = command("quav-eval", "quav_tools.evaluate")
STUCK_DAY = STUCK_FROM.split()[0]
NOBODY = "127.83.251.7:9"  # nothing listens there: the cleaned path fails, the raw history serves


def old_style(doc):
    """A document as quav-train wrote it before the out-of-sample limits
    and the T2: the validation percentiles alone."""
    doc = json.loads(json.dumps(doc))
    doc["Calibration"] = {k: v for k, v in doc["Calibration"].items()
                          if not k.startswith("t2_") and not k.startswith("spe_limit")}
    return doc


@pytest.fixture
def stuck_site(tmp_path, sim):
    """The conftest's plant, TI105 stuck from 06:00, with every point's dead
    zones cleared (the demo request's setting) over the first half day."""
    request = example_request(start=STUCK_DAY + " 00:00:00", end=STUCK_DAY + " 11:55:00")
    assert request["dead"] == "1,1,1,1,1,1"
    path = tmp_path / "request.json"
    path.write_text(json.dumps(request))

    def site(clean_ip=None):
        directory = tmp_path / ("site-raw" if clean_ip else "site")
        write_site(str(directory), sim.zor_ip, clean_ip or sim.clean_ip, timeout=5)
        return [str(x) for x in ("--site", directory, path)]
    return site


REMOVED = "removed by the cleaning service: 1 stretch, 72 samples (times in %s):"


@pytest.mark.parametrize("args, raw, said", [
    ([], False, ["held values: 1 point holds one value longer than 60 min, 1 stretch in all (per point its "
                 "longest, times in UTC):",
                 "from 2026-02-01 06:00:00 to 2026-02-01 11:55:00 (5.9 h, 72 samples)",
                 REMOVED % "UTC",
                 "  2026-02-01 06:00:00 to 2026-02-01 11:55:00 (72 samples): dead zone of TI105"]),
    (["--replay", "--window", "3h", "--hold", "2h"], False,
     ["longer than 2.0 h", "from 2026-02-01 06:00:00 to 2026-02-01 11:55:00", REMOVED % "UTC",
      "  2026-02-01 06:00:00 to 2026-02-01 11:55:00 (72 samples): dead zone of TI105"]),
    (["--tz", "Asia/Tokyo"], False, [REMOVED % "Asia/Tokyo",
                                     "  2026-02-01 15:00:00 to 2026-02-01 20:55:00 (72 samples): dead zone of TI105"]),
    # from raw history the stuck point is served, and still reported as held
    ([], True, ["from 2026-02-01 06:00:00 to 2026-02-01 11:55:00 (5.9 h, 72 samples)"]),
    (["--hold", "6h"], False, ["held values: none (no point holds one value longer than 6.0 h)"]),
])
def test_a_stuck_point_is_reported_also_when_cleaning_removed_all_its_samples(stuck_site, args, raw, said):
    proc = run(EVAL + args + stuck_site(NOBODY if raw else None), ".")
    assert proc.returncode == 0, proc.stderr
    for text in said:
        assert text in proc.stdout, proc.stdout
    assert ("removed by the cleaning service" in proc.stdout) is not raw
    if raw:
        # why the cleaned path failed, in a few words
        note = [ln for ln in proc.stderr.splitlines() if ln.startswith("note: ")]
        assert len(note) == 1 and note[0].endswith(" did not serve this request (connection refused); the result "
                                                   "comes from raw history"), proc.stderr
    held = [ln for ln in proc.stdout.splitlines() if ln.startswith("  %s holds " % STUCK_POINT)]
    assert len(held) == (0 if "6h" in args else 1), proc.stdout
    assert "Traceback" not in proc.stderr


@pytest.fixture(scope="module")
def demo_result(quav):
    import types
    from quav_tools.files.sitedir import lent_settings
    import config
    with Simulator(demo_plant()) as s:
        src = types.SimpleNamespace(_ZOR_IP=s.zor_ip, _CLEAN_IP=s.clean_ip, _ZOR_TIMEOUT=10, _CLEAN_TIMEOUT=10)
        with lent_settings(getattr(quav, "config", config), src):
            return quav.clean_main(example_request())


def test_an_old_document_alarms_on_its_validation_percentile_alone(demo_result):
    new = json.loads(example_model_text())
    doc = old_style(new)
    limit = alarms.limit_of(doc)
    assert alarms.limit_member(doc) == "spe_99" and monitor.T2().limit(doc) is None
    a = monitor.assess(doc, demo_result)
    assert list(a.limits) == ["SPE"] and a.delays == monitor.Delays(1, 1, 1)
    # the alarms are those of the SPE against spe_99, computed here apart
    e = np.asarray(demo_result["errorData"], dtype=float).T
    half = (np.asarray(doc["Model_info"]["maxdata"]) - np.asarray(doc["Model_info"]["mindata"])) / 2
    expected = np.sum((e / half) ** 2, axis=1) > doc["Calibration"]["spe_99"]
    assert a.alarm.tolist() == expected.tolist() and 0 < a.alarms < a.samples
    text = monitor.format_alarms(a)
    assert text.startswith("SPE limit %.4g (99%% of validation): %d of %d samples in alarm"
                           % (limit, a.alarms, a.samples))
    assert "T2" not in text
    table = format_replay([ReplayRow("a", "b", 0, 0, samples=a.samples, alarms=a.alarms, fraction=a.fraction,
                                     cleaned=True, shares=[])], a.limits)
    assert "T2" not in table and "(99% of validation)" in table
    # the same document with its T2 members raises the same SPE alarms
    assert monitor.assess(new, demo_result).by["SPE"].tolist() == a.alarm.tolist()


@pytest.mark.parametrize("t2_99", [3.0, 1e6])
def test_quav_eval_says_which_statistic_alarms(tmp_path, demo_result, t2_99):
    # The demo's T2 rises to about 6 on its second morning: a limit of 3
    # lets the T2 alarm where the SPE does not, one of a million never.
    doc = json.loads(example_model_text())
    doc["Calibration"]["t2_99"] = t2_99
    t2 = monitor.T2().values(doc, demo_result)
    a = monitor.assess(doc, demo_result)
    assert a.count("T2") == int(np.sum(t2 > t2_99))
    assert a.alarms == int(np.sum((a.values["SPE"] > a.limits["SPE"][0]) | (t2 > t2_99)))
    with Simulator(demo_plant()) as sim:
        write_site(str(tmp_path / "site"), sim.zor_ip, sim.clean_ip)
        path = tmp_path / "request.json"
        path.write_text(json.dumps(example_request(model_text=json.dumps(doc))))
        one = run(EVAL + ["--site", str(tmp_path / "site"), str(path)], tmp_path)
        replay = run(EVAL + ["--site", str(tmp_path / "site"), "--replay", "--quiet", str(path)], tmp_path)
    assert one.returncode == 0 and replay.returncode == 0, one.stderr + replay.stderr
    assert ("T2 limit %.4g" % t2_99) in one.stdout
    assert ("in alarm by SPE %d, by T2 %d, by both %d"
            % (a.count("SPE"), a.count("T2"), a.several)) in one.stdout
    kinds = {ln.split(" samples, ")[1].split(",")[0] for ln in one.stdout.splitlines()
             if ln.startswith("  2026-") and " samples, " in ln}
    assert kinds <= {"SPE", "T2", "SPE+T2"} and ("T2" in kinds or "SPE+T2" in kinds) == (t2_99 < 10), one.stdout
    lines = replay.stdout.splitlines()
    assert lines[0].split()[:8] == ["window", "start", "end", "samples", "served", "alarms", "by", "SPE"]
    overall = next(ln for ln in lines if ln.startswith("overall")).split()
    assert overall[1:5] == [str(a.samples), str(a.alarms), str(a.count("SPE")), str(a.count("T2"))]
    assert "or T2 above %.4g (99%%, F bound)" % t2_99 in replay.stdout


# -- the historian's rows as the module reads them ----------------------------

HELD_FROM = "2026-02-01 00:00:00"
HELD_TO = "2026-02-01 06:00:00"  # six hours at five minutes: 73 rows, an odd count


def rows_historian(member, fixed=None):
    """A historian on a loopback address whose rows carry ``member(t)``
    after the time and the value (None: nothing after them); TI105 holds
    47.5 throughout, FI101 moves. ``fixed``: these rows for every query."""
    from urllib.parse import parse_qsl, urlsplit
    from quav_tools.files.endpoints import HISTORIAN_PORT
    from quav_tools.simulated.loopback import LoopbackServer, QuietHandler, bind
    from quav_tools.files.times import format_time, parse_time

    class Rows(QuietHandler):
        def do_GET(self):
            q = dict(parse_qsl(urlsplit(self.path).query))
            s, e, step = parse_time(q["StartingTime"]), parse_time(q["TerminalTime"]), int(q["SamplingPeriod"])
            rows = [] if fixed is None else fixed
            for t in range(s, e + 1, step) if fixed is None else ():
                value = 47.5 if q["ItemName"] == "TI105" else round(50 + 10 * ((t // step) % 7), 1)
                row = [t, value] if member is None else [t, value] + member(t)
                rows.append(row)
            assert format_time(s) == q["StartingTime"]
            self.send_answer(200, "application/json", json.dumps(json.dumps(rows)).encode())

    return bind(lambda address: LoopbackServer(address, Rows, name="rows-historian"), HISTORIAN_PORT,
                network="127.83").start()


@pytest.mark.parametrize("member", [None, lambda t: [192], lambda t: [192, 0, t]],
                         ids=["time-value", "quality", "three-more"])
def test_a_held_point_is_found_whatever_members_follow_the_value(quav, member):
    import types
    import config
    from quav_tools.files.times import parse_time
    from quav_tools.files.sitedir import lent_settings
    server = rows_historian(member)
    try:
        s, e = parse_time(HELD_FROM), parse_time(HELD_TO)
        request = {"point": "FI101,TI105"}
        found = findings.find(request, server.host, [(s, e)], findings.Judging(300000, None, 300000))
        assert found["error"] == "" and found["raw_samples"] == 73
        assert [(h["point"], h["value"], h["start"], h["end"]) for h in found["held"]] == [("TI105", 47.5, s, e)]
        # the values the findings take are those the module takes
        t, x = findings.raw_history(server.host, ["FI101", "TI105"], [(s, e)], 300000)
        with lent_settings(getattr(quav, "config", config), types.SimpleNamespace(_ZOR_IP=server.host,
                                                                                  _CLEAN_IP="127.0.0.1:1")):
            served = quav.get_history_value("FI101,TI105", "%s,%s" % (HELD_FROM, HELD_TO), 300000)
        assert np.asarray(served, dtype=float).tolist() == x.tolist()
        assert t.tolist() == list(range(s, e + 1, 300000))
    finally:
        server.stop()


def test_rows_the_module_refuses_are_not_read_as_history(quav):
    import types
    import config
    from quav_tools.files.times import parse_time
    from quav_tools.files.sitedir import lent_settings
    # a row of its time alone: the module refuses it, and so do the findings
    server = rows_historian(None, fixed=[[1, 2.0], [3]])
    try:
        s, e = parse_time(HELD_FROM), parse_time(HELD_TO)
        found = findings.find({"point": "TI105"}, server.host, [(s, e)], findings.Judging(300000, None, 300000))
        assert found["error"] == "TI105: the row [3] has no number at index 1"
        with lent_settings(getattr(quav, "config", config), types.SimpleNamespace(_ZOR_IP=server.host,
                                                                                  _CLEAN_IP="127.0.0.1:1")):
            with pytest.raises(Exception):
                quav.get_history_value("TI105", "%s,%s" % (HELD_FROM, HELD_TO), 300000)
    finally:
        server.stop()


@pytest.mark.parametrize("window", ["3h", "1d"])
def test_replay_windows_are_read_from_the_raw_history_as_one_period(sim, window):
    # Windows one sampling step apart cover the request's periods without a
    # gap: the raw history is asked once per point, not once per window.
    from quav_tools.commands.evaluate import interval_ms, parse_window, request_periods, windows
    from quav_tools.files.endpoints import CLEANING_PERIOD_MS
    request = example_request(start=STUCK_DAY + " 00:00:00", end="2026-02-02 23:55:00")
    step = interval_ms(request)
    spans = windows(request_periods(request), parse_window(window), step)
    assert len(spans) > 1 and all(b[0] - a[1] == step for a, b in zip(spans, spans[1:]))
    rows = [ReplayRow("", "", s, e) for s, e in spans]
    before = sim.counts()["historian"]
    found = findings.from_rows(request, sim.zor_ip, rows, findings.Judging(step, None, CLEANING_PERIOD_MS))
    assert found["error"] == "" and len(found["held"]) == 1
    assert sim.counts()["historian"] - before == len(request["point"].split(","))


def _held(found):
    return [(h["point"], h["value"], h["start"], h["end"], h["samples"]) for h in found["held"]]


def _removed(found):
    return [(r["start"], r["end"], r["samples"], r["dead_zone"], r["limits"], r["unexplained"])
            for r in found["removed"] or []]


@pytest.mark.parametrize("served, window, interval, hold", [
    ("cleaned", "3h", 300000, None),     # the stuck point's samples all left out, over windows
    ("cleaned", "1d", 60000, 7200000),   # a minute interval: holds looked for in the minutes
    ("cleaned", "2h", 300000, 3600000),  # windows shorter than the hold: a hold spans several
    ("raw", "3h", 300000, None),
])
def test_a_replays_findings_from_its_windows_are_those_of_the_whole_raw_history(sim, pointed, served, window,
                                                                                interval, hold):
    # What the windows read, and the little more read beside them, gives the
    # findings a read of the whole range gives; a raw replay reads nothing more.
    from quav_tools.commands.evaluate import (Replay, parse_window, replay, replay_with_findings, request_periods,
                                              windows)
    from quav_tools.files.endpoints import CLEANING_PERIOD_MS
    module = pointed(sim, NOBODY if served == "raw" else None)
    request = dict(example_request(start=STUCK_DAY + " 00:00:00", end="2026-02-02 11:55:00"), interval=interval)
    doc = json.loads(request["model"])
    spans = windows(request_periods(request), parse_window(window), interval)
    asked = Replay(request, doc, spans)
    judging = findings.Judging(interval, hold, CLEANING_PERIOD_MS)
    whole = findings.from_rows(request, sim.zor_ip, replay(module, asked), judging)
    before = sim.counts()["historian"]
    rows, found = replay_with_findings(module, asked, sim.zor_ip, hold_ms=hold)
    asked = sim.counts()["historian"] - before
    assert whole["error"] == found["error"] == "" and whole["held"]
    assert _held(found) == _held(whole)
    assert _removed(found) == _removed(whole) and (found["removed"] is None) == (served == "raw")
    assert all(r.times is None for r in rows)
    if served == "raw":
        assert asked == len(spans) * len(request["point"].split(","))  # the module's own reads alone


class Refusing:
    """The extension, its evaluation refused for the window that starts at
    ``refused`` (services' time): a window that fails."""
    def __init__(self, module, refused):
        object.__setattr__(self, "module", module)
        object.__setattr__(self, "refused", refused)

    def __getattr__(self, name):
        return getattr(self.module, name)

    def __setattr__(self, name, value):  # the answers' recorder rebinds the module's requests
        setattr(self.module, name, value)

    def clean_main(self, request):
        if request["time"].split(",")[0] == self.refused:
            raise RuntimeError("refused")
        return self.module.clean_main(request)


@pytest.mark.parametrize("t2", [True, False])
def test_a_replayed_window_as_json_names_a_failure_by_its_error_and_the_t2_only_where_there_is_one(sim, pointed, t2):
    from quav_tools.commands.evaluate import Replay, interval_ms, parse_window, replay, request_periods, windows
    from quav_tools.files.times import format_time
    request = example_request(start=STUCK_DAY + " 00:00:00", end=STUCK_DAY + " 05:55:00")  # before the hold
    doc = json.loads(request["model"])
    if not t2:
        doc = old_style(doc)
        request = dict(request, model=json.dumps(doc))
    spans = windows(request_periods(request), parse_window("2h"), interval_ms(request))
    rows = replay(Refusing(pointed(sim), format_time(spans[1][0])), Replay(request, doc, spans, keep=True))
    got = [r.as_json() for r in rows]
    json.dumps(got)  # the figures alone: no periods, times nor what the plot draws
    where = ["start", "end", "start_ms", "end_ms"]
    assert got[1] == dict(zip(where, got[1].values()), error="RuntimeError: refused", samples=0, alarms=0)
    assert list(got[1]) == where + ["error", "samples", "alarms"]
    evaluated = where + ["samples", "alarms", "fraction", "cleaned", "shares", "periods", "longest", "by",
                         "alarm_periods", "spe_alarms"] + (["t2_alarms"] if t2 else [])
    assert [list(w) for w in got[::2]] == [evaluated, evaluated] and all(w["samples"] for w in got[::2])
    assert [r.plot is not None for r in rows] == [True, False, True]
    assert "failed: RuntimeError: refused" in format_replay(rows, monitor.limits_of(doc, 99, None))


@pytest.mark.parametrize("cuts", [[], [7], [3, 4, 40, 41], list(range(1, 60, 5))])
def test_holds_taken_a_piece_at_a_time_are_those_of_the_whole(cuts):
    # Held values judged on pieces of the raw history, in order, the pieces
    # overlapping or not: what is open at a piece's end carries on.
    from quav_tools.monitoring import stuck
    rng = np.random.default_rng(3)
    t = 60000 * np.arange(80, dtype=np.int64)
    t = np.delete(t, [30, 55])  # gaps end a hold
    x = np.repeat(rng.integers(0, 3, size=(len(t) // 4 + 1, 3)), 4, axis=0)[:len(t)].astype(float)
    x[10:35, 1] = 5.0  # across a gap
    x[5:7, 2] = np.nan
    limits = {"A": 120000, "B": 240000, "C": 0}
    whole = stuck.held_values(t, x, ["A", "B", "C"], period_ms=60000, limits=limits)
    holds = findings._Holds(["A", "B", "C"], limits, 60000)
    edges = [0] + cuts + [len(t)]
    for a, b in zip(edges[:-1], edges[1:]):
        for j, name in enumerate("ABC"):
            # each piece also gives again the last sample of the one before
            holds.feed(name, t[max(0, a - 1):b], x[max(0, a - 1):b, j])
    assert holds.done() == whole and whole
