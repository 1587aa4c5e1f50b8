"""The alarm statistics as one type, their limits made together, the alarm
periods' delays, older documents alarming as they did, and what the
per-point and EWMA statistics see that the SPE dilutes."""
import json
import os

import numpy as np
import pytest

from test_tools_commands import command, run
from test_tools_findings import old_style
from quav_tools.monitoring import joint, monitor
from quav_tools.commands.evaluate import ReplayRow, format_replay
from quav_tools.simulated.example import demo_plant, example_model_text, example_request
from quav_tools.monitoring.network import reconstruct
from quav_tools.simulated.simulator import Simulator
from quav_tools.files.sitedir import write_site
from quav_tools.commands.train import TrainingOptions, format_report, train_document

EVAL = command("quav-eval", "quav_tools.evaluate")
DATA = os.path.join(os.path.dirname(__file__), "data")
P, FACTORS, STEP = 30, 3, 180000
T0 = 1767225600000
NAMES = [s.name for s in monitor.STATISTICS]


def plant_run(n, seed, shift=None, spread=1.0, start=200):
    """P points driven by three slow factors, each with noise of its own;
    from ``start`` one point shifted (``shift``: point, size) or every
    point's noise ``spread`` times wider, the points' means unmoved."""
    loadings = np.random.default_rng(0).normal(size=(FACTORS, P))
    rng = np.random.default_rng(seed)
    f, e = np.zeros((n, FACTORS)), rng.normal(size=(n, FACTORS))
    for i in range(1, n):
        f[i] = 0.9 * f[i - 1] + np.sqrt(1 - 0.81) * e[i]
    noise = 0.3 * rng.normal(size=(n, P))
    noise[start:] *= spread
    x = 10 + f @ loadings + noise
    if shift is not None:
        x[start:, shift[0]] += shift[1]
    return x


def train_plant(alarming=None):
    data = plant_run(1000, 1, start=1000)
    default = joint.ALARMING
    if alarming is not None:
        joint.ALARMING = tuple((n, 0) for n in alarming)
    try:
        return train_document(data, T0 + STEP * np.arange(len(data)), ["P%02d" % j for j in range(P)],
                              TrainingOptions((10, FACTORS, 10), maxiter=300, patience=30, folds=4))
    finally:
        joint.ALARMING = default


@pytest.fixture(scope="module")
def trained():
    """A model whose every statistic alarms (as a document that lists them
    all does)."""
    return train_plant(NAMES)


def test_by_default_the_statistics_that_hold_on_a_new_run_alarm_and_the_others_are_shown():
    doc, report = train_plant()
    result = result_of(doc, plant_run(300, 9))
    a = monitor.assess(doc, result)
    assert list(a.limits) == ["SPE", "per-point"] == doc["Calibration"]["joint_99"]["alarming"]
    panels = monitor.panels(doc, result, a)
    assert [q.name for q in panels] == NAMES
    assert [q.name for q in panels if q.limit is None] == ["T2", "EWMA mean", "EWMA spread"]
    # each keeps its own limit in the document, and the report tells which
    # do not alarm
    assert all(st.own_limit(doc, 99) is not None for st in monitor.STATISTICS)
    assert "\n  shown but not alarming: T2, EWMA mean, EWMA spread (" in format_report_of(doc, report)


def result_of(doc, x):
    """An EvaluationResult of samples ``x`` as the module makes it."""
    return {"errorData": (x - reconstruct(doc["Model_info"], x)).T.tolist(), "sampleData": x.T.tolist()}


def test_every_statistic_calibrates_evaluates_and_is_walked_by_each_consumer(trained):
    doc, report = trained
    cal = doc["Calibration"]
    x = plant_run(300, 9)
    result = result_of(doc, x)
    a = monitor.assess(doc, result)
    assert list(a.limits) == NAMES and list(a.by) == NAMES
    for st in monitor.STATISTICS:
        values = st.values(doc, result)
        assert values.shape == (300,) and np.all(np.isfinite(values)), st.name
        own95, own99 = st.own_limit(doc, 95), st.own_limit(doc, 99)
        assert 0 < own95[0] < own99[0] <= st.limit(doc, 99)[0], st.name
        assert cal["joint_99"]["limits"][st.name] == st.limit(doc, 99)[0]
        # a document without the statistic's members has no values for it
        # (the SPE needs none) and so no limit
        bare = {"Model_info": doc["Model_info"], "Calibration": {"spe_99": 1.0}}
        assert (st.values(bare, result) is None) == (st.name != "SPE")
    text = format_report_of(doc, report)
    for name in NAMES[2:]:
        assert "%s limits: 95%%" % name in text
    assert "the alarming statistics together at 99%: each at" in text
    assert [q.name for q in monitor.panels(doc, result, a)] == NAMES
    lines = monitor.format_alarms(a)
    assert lines.startswith(", ".join("%s limit %.4g" % (n, a.limits[n][0]) + " (%s)" % a.limits[n][1]
                                      for n in NAMES))
    assert "by more than one %d (a sample alarms when any is above its limit)" % a.several in lines
    row = ReplayRow("a", "b", 0, 0, samples=a.samples, alarms=a.alarms, fraction=a.fraction, cleaned=True,
                    shares=[], by={n: a.count(n) for n in a.limits})
    head = format_replay([row], a.limits).splitlines()[0]
    assert all("by " + n in head for n in NAMES)


def format_report_of(doc, report):
    from types import SimpleNamespace
    history = SimpleNamespace(data=np.zeros((report.n, P)), bad_times=0, path="h.csv", points=report.points,
                              reordered=False, duplicates=0, bad=SimpleNamespace(total=lambda: 0),
                              span_text=lambda zone=None: "span")
    return format_report(history, report.n, report, 1.0)


def test_the_limits_together_keep_the_rate_on_the_held_out_rows(trained):
    doc, _ = trained
    j = doc["Calibration"]["joint_99"]
    # five statistics each at the whole 1% would pass together more often:
    # each is set at one smaller share, with room for the parts' spread
    assert 0 < j["share"] < 1 and 99 < j["level_each"] < 100
    assert 0.005 <= j["rate"]["rate"] <= 0.01 and j["rate"]["rows_rate"] <= j["rate"]["rate"]
    assert j["rate"]["low"] <= j["rate"]["rate"] <= j["rate"]["high"]
    assert list(j["limits"]) == NAMES and all(j["limits"][n] > 0 for n in NAMES)
    d = doc["Calibration"]["alarm_delays"]
    assert d["met"] and d["periods_per_day"] <= min(d["target_per_day"], d["periods_per_day_without_delays"])


@pytest.mark.parametrize("spread, low, high", [(1.0, -0.3, 0.3), (2.0, 1.0, 1.6)])
def test_a_run_is_told_how_far_its_level_lies_from_the_history(trained, spread, low, high):
    # every point's noise ``spread`` times the history's from the first
    # sample on: the SPE's level moves by the log of its square
    doc, report = trained
    a = monitor.assess(doc, result_of(doc, plant_run(600, 9, spread=spread, start=0)))
    assert list(a.levels) == NAMES
    level, room = a.levels["SPE"]
    assert low < level < high and room > 0
    # a history this short is told so, with the most the limits allow
    most = max(v["ahead"] + 2 * v["room"] for v in doc["Calibration"]["joint_99"]["levels"].values())
    assert ("note: %d rows are too few to show how a separate run differs. They hold one run" % report.n
            in format_report_of(doc, report).replace("\n", " "))
    assert "level up to %.2f times the history's" % np.exp(most) in format_report_of(doc, report)
    assert all(a.levels[n][0] > 0.3 for n in ("per-point", "EWMA spread")) == (spread > 1)
    line = [t for t in monitor.format_alarms(a).splitlines() if t.startswith("level against the history's:")]
    assert line and "SPE %.2f times" % np.exp(level) in line[0]
    # a statistic at a given limit says nothing of it, and a document
    # written before the levels alarms as it did, without the line
    result = result_of(doc, plant_run(300, 9))
    assert "SPE" not in monitor.assess(doc, result, given={"SPE": 1.0}).levels
    before = json.loads(json.dumps(doc))
    for key in ("joint_95", "joint_99"):
        before["Calibration"][key].pop("levels")
    old, new = monitor.assess(before, result), monitor.assess(doc, result)
    assert old.levels == {} and "level against" not in monitor.format_alarms(old)
    assert old.limits == new.limits and np.array_equal(old.alarm, new.alarm)


@pytest.mark.parametrize("above, delays, periods", [
    # (first, last, onset, still open) of each period
    ([0, 1, 1, 0, 0], (1, 1, 1), [(1, 2, 1, False)]),
    ([1, 0, 1, 0, 0], (2, 3, 1), [(2, 2, 0, False)]),       # 2 of 3: starts on the second
    ([1, 0, 0, 1, 0, 0], (2, 3, 1), []),                    # 1 of 3, twice: k - 1 of n never starts
    ([1, 1, 0, 1, 0, 0], (1, 1, 2), [(0, 3, 0, False)]),    # one below (m - 1) does not end it
    ([1, 1, 0, 0, 1, 0, 0], (1, 1, 2), [(0, 1, 0, False), (4, 4, 4, False)]),  # m below ends it
    ([0, 1, 1, 1], (3, 3, 1), [(3, 3, 1, True)]),           # the data end in alarm: open
    ([1, 0, 1], (1, 1, 2), [(0, 2, 0, True)]),              # ends with fewer than m below: open
])
def test_alarm_periods_start_after_k_of_n_and_end_after_m_below(above, delays, periods):
    alarm, found = monitor.delayed(np.array(above, dtype=bool), monitor.Delays(*delays))
    assert found == periods
    expected = np.zeros(len(above), dtype=bool)
    for first, last, _, _ in periods:
        expected[first:last + 1] = True
    assert alarm.tolist() == expected.tolist()


def test_a_period_says_when_it_started_how_late_and_what_raised_it():
    from quav_tools.files.times import Zone
    record = {"maxdata": [2.0, 2.0], "mindata": [0.0, 0.0]}
    spe = [0.0, 2.0, 0.0, 2.0, 2.0, 0.0, 2.0, 0.0, 0.0, 0.0]
    errors = np.column_stack([np.sqrt(spe), np.zeros(10)])
    doc = {"Model_info": record, "Points": ["A", "B"],
           "Calibration": {"spe_99": 1.0, "alarm_delays": {"k": 2, "n": 3, "m": 2}}}
    times = [T0 + STEP * i for i in range(10)]
    held = [{"point": "B", "start": times[8], "end": times[9], "value": 1.5, "samples": 2}]
    a = monitor.assess(doc, {"errorData": errors.T.tolist(), "sampleData": errors.T.tolist()}, times=times,
                       held=held)
    first, stuck = a.periods
    assert (first.first, first.last, first.onset, first.delay, first.statistics) == (3, 6, 1, 2, ("SPE",))
    assert (stuck.first, stuck.last, stuck.statistics, stuck.points) == (8, 9, ("held",), [["B", 1.0]])
    assert a.by["SPE"].sum() == 4 and a.alarm.tolist() == [i in (3, 4, 5, 6, 8, 9) for i in range(10)]
    text = monitor.format_alarms(a, times=times, zone=Zone("UTC"))
    assert "alarm periods start after 2 of 3 samples above a limit and end after 2 below" in text
    assert "2026-01-01 00:09:00 to 2026-01-01 00:18:00 (4 samples, SPE, peak SPE 2, delay 2 samples (6 min)): A 100%" \
        in text
    assert "2026-01-01 00:24:00 to 2026-01-01 00:27:00 (2 samples, held): B holds 1.5 for 3 min" in text


@pytest.fixture(scope="module")
def demo_sim():
    with Simulator(demo_plant()) as s:
        yield s


@pytest.mark.parametrize("name, document", [("old", lambda d: old_style(d)), ("new", lambda d: d)])
def test_documents_from_before_alarm_as_they_did(tmp_path, demo_sim, name, document):
    # the lines quav-eval printed for these documents before the statistics
    # became one type, for one evaluation and a replay in 6-hour windows
    with open(os.path.join(DATA, "alarm_lines_%s_document.txt" % name), encoding="utf-8") as fh:
        before = fh.read().splitlines()
    doc = document(json.loads(example_model_text()))
    write_site(str(tmp_path / "site"), demo_sim.zor_ip, demo_sim.clean_ip)
    path = tmp_path / "request.json"
    path.write_text(json.dumps(example_request(model_text=json.dumps(doc))))
    site = ["--site", str(tmp_path / "site"), str(path)]
    one, replay = run(EVAL + site, tmp_path), run(EVAL + site + ["--replay", "--quiet", "--window", "6h"], tmp_path)
    assert one.returncode == 0 and replay.returncode == 0, one.stderr + replay.stderr
    lines = one.stdout.splitlines()
    a = next(i for i, ln in enumerate(lines) if "samples in alarm" in ln)
    b = next(i for i, ln in enumerate(lines) if ln.startswith("held values"))
    table = replay.stdout.splitlines()
    c = next(i for i, ln in enumerate(table) if ln.startswith("alarm: "))
    assert lines[a:b] + ["--- replay, 6h windows"] + table[:c + 1] == before


def test_the_module_ignores_the_new_members(pointed, demo_sim):
    plain = json.loads(example_model_text())
    more = json.loads(json.dumps(plain))
    more["Calibration"].update({"points_centre": [0.0] * 6, "points_scale": [1.0] * 6, "points_limit_99": 4.0,
                                "joint_99": {"level_each": 99.8, "limits": {"SPE": 0.01}},
                                "alarm_delays": {"k": 2, "n": 3, "m": 2}})
    module = pointed(demo_sim)
    a = module.clean_main(example_request(model_text=json.dumps(plain)))
    b = module.clean_main(example_request(model_text=json.dumps(more)))
    assert a["errorData"] == b["errorData"] and a["reconData"] == b["reconData"]
    assert monitor.assess(more, b).delays == monitor.Delays(2, 3, 2)


@pytest.mark.parametrize("fault, caught_by, spe_below", [
    # one point shifted by three of its residual's standard deviations: a
    # ninth of the 30 points' summed SPE
    ({"shift": (5, 3.0)}, "EWMA mean", 0.1),
    # every point's noise 1.8 times wider, no mean moved (a history of
    # 1,000 rows leaves more room between runs than a longer one)
    ({"spread": 1.8}, "EWMA spread", 0.5),
])
def test_what_the_spe_dilutes_the_new_statistics_catch(trained, fault, caught_by, spe_below):
    doc, _ = trained
    if "shift" in fault:
        j, k = fault["shift"]
        half = (doc["Model_info"]["maxdata"][j] - doc["Model_info"]["mindata"][j]) / 2
        fault = {"shift": (j, k * doc["Calibration"]["ewma_scale"][j] * half)}
    a = monitor.assess(doc, result_of(doc, plant_run(960, 7, **fault)))
    normal = monitor.assess(doc, result_of(doc, plant_run(960, 7)))
    late = slice(300, None)  # the EWMAs have settled
    assert np.mean(a.by["SPE"][late]) < spe_below
    assert np.mean(a.by[caught_by][late]) > 0.9 and np.mean(a.alarm[late]) > 0.9
    assert np.mean(normal.by[caught_by][late]) < 0.05
