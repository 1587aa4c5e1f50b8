"""Alarm limits from out-of-sample residuals and a fitted tail, the T2 on the
bottleneck, held values and the stretches the cleaning service removed, and
the bottleneck chosen on validation data."""
import json
import re

import numpy as np
import pytest

import tools_helpers  # noqa: F401  (puts this checkout's package first)
from quav_tools.monitoring import alarms, calibration, monitor, statistics, stuck
from quav_tools.files.history import write_history
from quav_tools.files.times import HOUR_MS
from quav_tools.simulated.plant import Fault, Plant, sample_times
from quav_tools.files.times import parse_time
from quav_tools.simulated.simulator import clean
from quav_tools.commands.train import AUTO, TrainingOptions, UsageError, parse_layers, train_document
from quav_tools.commands.train import main as train_main
from quav_tools.monitoring.network import forward, scale

T0 = parse_time("2026-02-01 00:00:00")


def ar1(n, rho, seed=0):
    rng = np.random.default_rng(seed)
    e = rng.normal(size=n)
    out = np.empty(n)
    out[0] = e[0]
    for i in range(1, n):
        out[i] = rho * out[i - 1] + np.sqrt(1 - rho * rho) * e[i]
    return out


@pytest.mark.parametrize("g, h", [(0.01, 3.0), (2.0, 1.0), (0.5, 12.0)])
def test_the_tail_fitted_to_a_weighted_chi_squared_recovers_it(g, h):
    from scipy import stats
    s = g * np.random.default_rng(1).chisquare(h, size=200000)
    fg, fh = calibration.tail_parameters(s)
    assert (fg, fh) == (pytest.approx(g, rel=0.03), pytest.approx(h, rel=0.03))
    assert calibration.tail_limit(s, 99) == pytest.approx(g * stats.chi2.ppf(0.99, h), rel=0.03)


@pytest.mark.parametrize("rho, share", [(0.0, 1.0), (0.8, 0.2 / 1.8), (0.95, 0.05 / 1.95)])
def test_autocorrelated_samples_count_for_fewer(rho, share):
    n = 50000
    assert calibration.effective_samples(ar1(n, rho)) == pytest.approx(n * share, rel=0.1)


@pytest.mark.parametrize("values", [
    np.tile([1.0, -1.0], 50),                 # lag-1 autocorrelation near -1
    ar1(5000, -0.6),
])
def test_samples_that_alternate_count_for_no_more_than_they_are(values):
    assert calibration.effective_samples(values) == len(values)


def test_the_expected_rate_comes_with_an_interval_that_widens_with_autocorrelation():
    white, slow = ar1(20000, 0.0), ar1(20000, 0.9)
    limit_w, limit_s = np.percentile(white, 99), np.percentile(slow, 99)
    a, b = calibration.expected_false_alarms(white, limit_w), calibration.expected_false_alarms(slow, limit_s)
    for r in (a, b):
        assert r["low"] < r["rate"] < r["high"] and r["rate"] == pytest.approx(0.01, abs=1e-4)
    assert b["high"] - b["low"] > 2 * (a["high"] - a["low"])


@pytest.mark.parametrize("hits, n", [(0, 300), (300, 300), (0, 1.5), (3, 7.25)])
def test_the_rate_interval_holds_the_rate_even_at_its_ends(hits, n):
    low, high = calibration.rate_interval(hits, n)
    assert 0.0 <= low <= hits / n <= high <= 1.0 and high - low > 0


@pytest.mark.parametrize("n, folds, expected", [
    (10, 4, [(0, 2), (2, 5), (5, 8), (8, 10)]), (3, 8, [(0, 1), (1, 2), (2, 3)]), (9, 1, [(0, 9)]),
])
def test_blocks_cover_the_rows_in_time_order(n, folds, expected):
    assert calibration.blocks(n, folds) == expected


def test_each_block_is_reconstructed_by_a_fit_that_never_saw_it():
    x = np.arange(40, dtype=float).reshape(20, 2)
    x_val = -np.ones((3, 2))
    seen = []

    def fit(rows, val):
        assert val is x_val
        seen.append(set(rows[:, 0].tolist()))
        return len(seen)  # the weights: which refit this is

    out = calibration.out_of_sample_residuals(x, x_val, fit, lambda w, rows: rows - w, folds=4)
    for i, (a, b) in enumerate(calibration.blocks(20, 4)):
        assert not seen[i] & set(x[a:b, 0].tolist()) and len(seen[i]) == 20 - (b - a)
        assert (out[a:b] == i + 1).all()  # that block's residual came from refit i


@pytest.mark.parametrize("cal, expected", [
    ({"spe_99": 0.25}, 0.25),  # a document from before: alarms exactly as it did
    ({"spe_99": 0.25, "spe_limit_99": 0.5}, 0.5),
    ({"spe_99": 0.25, "spe_limit_99": float("nan")}, 0.25), ({"spe_99": 0.25, "spe_limit_99": True}, 0.25),
    ({"spe_limit_95": 0.5}, None),
])
def test_the_out_of_sample_limit_is_used_when_the_document_has_one(cal, expected):
    doc = {"Model_type": "AANN", "Model_info": {}, "Calibration": cal}
    assert alarms.limit_of(doc, 99) == expected
    member = alarms.limit_member(doc, 99)
    assert (member is None) == (expected is None) and (member is None or cal[member] == expected)


@pytest.fixture(scope="module")
def small_model():
    rng = np.random.default_rng(3)
    p, m1, k = 4, 3, 2
    record = {"v1": rng.normal(size=(p, m1)).tolist(), "w1": rng.normal(size=(m1, k)).tolist(),
              "v2": rng.normal(size=(k, m1)).tolist(), "w2": rng.normal(size=(m1, p)).tolist(),
              "maxdata": [2.0, 3.0, 4.0, 5.0], "mindata": [0.0, -1.0, 1.0, 2.0]}
    data = rng.uniform(0.0, 2.0, size=(500, p)) + np.array([0.0, -1.0, 1.0, 2.0])
    return record, data


def test_t2_uses_the_bottleneck_of_the_record_and_whitens_the_training_scores(small_model):
    record, data = small_model
    mats = [np.asarray(record[k]) for k in ("v1", "v2", "w1", "w2")]
    x = scale(data, np.asarray(record["maxdata"]), np.asarray(record["mindata"]))
    scores = statistics.bottleneck(record, data)
    assert scores == pytest.approx(forward(x, mats)[1])
    doc = {"Model_type": "AANN", "Model_info": record, "Calibration": statistics.whitening(scores)}
    t2 = statistics.t2(doc, data)
    # whitened with the training covariance, the training T2 averages K (n-1)/n
    assert np.mean(t2) == pytest.approx(2 * 499 / 500)
    shifted = statistics.t2(doc, data + np.array([0.0, 0.0, 0.0, 3.0]))
    assert np.mean(shifted) > 2 * np.mean(t2)


def test_a_bottleneck_direction_without_variance_never_alarms():
    scores = np.column_stack([np.random.default_rng(0).normal(size=300), np.full(300, 0.25)])
    w = statistics.whitening(scores)
    t2 = statistics.hotelling(scores + np.array([0.0, 1e-12]), w["t2_mean"], w["t2_whitening"])
    assert np.all(np.isfinite(t2)) and np.max(t2) < 20


@pytest.mark.parametrize("move", [1e-12, 1.0, -40.0])
def test_moving_along_a_direction_without_variance_leaves_the_t2_as_it_was(move):
    rng = np.random.default_rng(3)
    live = rng.normal(size=(300, 2)) @ np.array([[1.0, 0.3], [0.0, 0.5]])
    # the third score a blend of the first two: no variance across them
    scores = np.column_stack([live, live @ np.array([0.6, -0.8])])
    w = statistics.whitening(scores)
    dead = np.array([0.6, -0.8, -1.0]) / np.sqrt(2.0)
    before = statistics.hotelling(scores, w["t2_mean"], w["t2_whitening"])
    after = statistics.hotelling(scores + move * dead, w["t2_mean"], w["t2_whitening"])
    assert after == pytest.approx(before, rel=1e-6, abs=1e-9)


@pytest.mark.parametrize("cal, t2_limit", [
    ({"spe_99": 0.1}, None),  # a document from before has no T2
    ({"t2_mean": [0.0, 0.0], "t2_whitening": [[1.0, 0.0], [0.0, 1.0]], "t2_99": 9.0}, 9.0),
    ({"t2_mean": [0.0, 0.0], "t2_whitening": [[1.0, 0.0], [0.0, 1.0]], "t2_99": -1.0}, None),
])
def test_documents_without_t2_give_none(small_model, cal, t2_limit):
    record, data = small_model
    doc = {"Model_type": "AANN", "Model_info": record, "Calibration": cal}
    limit = monitor.T2().limit(doc, 99)
    assert (limit[0] if limit else None) == t2_limit
    assert (statistics.t2(doc, data[:5]) is None) == ("t2_mean" not in cal)


P = 600000  # ten-minute samples


@pytest.mark.parametrize("column, times, hold, expected", [
    # (first, last) of the stretches held longer than `hold` samples' time
    ([1, 2, 3, 3, 3, 3, 3, 4], None, 3, [(2, 6)]),
    ([1, 2, 3, 3, 3, 4], None, 3, []),  # held for less than allowed
    ([1, 2, 3, 3, 3, 3, 4], None, 3, []),  # held for exactly as long as allowed
    ([1, 2, 3, 3, 3, 3, 4], None, 2, [(2, 5)]),  # one sample interval longer
    ([3, 3, 3, float("nan"), 3, 3, 3], None, 1, [(0, 2), (4, 6)]),  # NaN is no value
    ([5, 5, 5, 5, 5, 5], [0, 1, 2, 5, 6, 7], 1, [(0, 2), (3, 5)]),  # a gap ends a stretch
])
def test_held_values_are_stretches_longer_than_allowed(column, times, hold, expected):
    t = T0 + P * np.asarray(times if times is not None else range(len(column)), dtype=np.int64)
    found = stuck.held_values(t, np.asarray(column, dtype=float)[:, None], ["A"], hold_ms=hold * P, period_ms=P)
    assert [(f["first"], f["last"]) for f in found] == expected
    for f in found:
        assert f["held_ms"] == f["end"] - f["start"] and f["samples"] == f["last"] - f["first"] + 1


@pytest.mark.parametrize("period_ms, hold_ms", [(300000, HOUR_MS), (10000, HOUR_MS), (600000, 2 * HOUR_MS)])
def test_the_default_hold_follows_the_sample_interval(period_ms, hold_ms):
    assert stuck.default_hold_ms(period_ms) == hold_ms


def test_a_stuck_point_is_found_in_raw_history_and_named_for_what_cleaning_removed():
    stuck_at = T0 + 10 * HOUR_MS
    plant = Plant(seed=7, faults=[Fault("stuck", "TI103", stuck_at)])
    start, end = "2026-02-01 00:00:00", "2026-02-01 23:55:00"
    request = {"point": ",".join(plant.points), "dead": "0,0,1,0,0,0", "limit": "1,0,0,0,0,0",
               "uplow": "29,40;;;;;", "time": "%s,%s" % (start, end)}
    items = [{"ItemName": p, "ClearDeadZone": "true" if d == "1" else "false"}
             for p, d in zip(plant.points, request["dead"].split(","))]
    constraint = "[FI101]>29 and [FI101]<40  and (TI105<1000)"
    _, kept = clean(plant, items, [{"StartingTime": start, "TerminalTime": end}], constraint=constraint,
                    period_ms=300000, dcount=6)
    t = sample_times(parse_time(start), parse_time(end), 300000)
    raw = plant.values(t)
    held = stuck.held_values(t, raw, plant.points)
    assert [(f["point"], f["start"], f["end"]) for f in held] == [("TI103", stuck_at, int(t[-1]))]
    removed = stuck.removed_stretches(request, t, raw, kept)
    assert removed and sum(r["samples"] for r in removed) == len(t) - len(kept)
    assert all(r["unexplained"] == 0 for r in removed)  # the condition removed nothing
    # FI101 dips under its lower limit twice before the stuck valve, and
    # again in the last hour, where TI103's dead zone also removes it all
    first, second, last = removed
    assert (first["limits"], first["dead_zone"], second["limits"]) == (["FI101"], [], ["FI101"])
    assert first["end"] < stuck_at and last["dead_zone"] == ["TI103"] and last["limits"] == ["FI101"]
    assert (last["start"], last["end"]) == (stuck_at, int(t[-1]))


@pytest.mark.parametrize("at", [0, 10])
def test_a_value_at_a_range_limit_is_outside_its_clause(at):
    """The clause is [A]>lower and [A]<upper: a value on either limit is
    one the cleaning service removes, and the limits explain it."""
    request = {"point": "A", "dead": "0", "limit": "1", "uplow": "0,10"}
    t = T0 + 300000 * np.arange(5, dtype=np.int64)
    values = np.array([[5.0], [5.0], [float(at)], [5.0], [5.0]])
    removed = stuck.removed_stretches(request, t, values, np.delete(t, 2))
    assert [(r["first"], r["last"], r["limits"], r["unexplained"]) for r in removed] == [(2, 2, ["A"], 0)]


@pytest.mark.parametrize("request_, dead, ranges", [
    ({"point": "A,B,C", "dead": "1, 1,0", "limit": "1,1,1", "uplow": "0,10;0.5,3;-5,-1,7"},
     [True, False, False], [(0, 10), None, (-5, -1)]),
    ({"point": "A,B", "dead": "1", "limit": "0,1", "uplow": ";"}, [True, False], [None, None]),
])
def test_the_request_flags_are_read_as_the_cleaning_query_reads_them(request_, dead, ranges):
    assert stuck.request_flags(request_)[1:] == (dead, ranges)


@pytest.mark.parametrize("text, expected", [("auto", AUTO), ("Auto", AUTO), ("4,2,4", (4, 2, 4))])
def test_layers_are_three_widths_or_auto(text, expected):
    assert parse_layers(text) == expected


def test_parse_layers_still_refuses_other_text():
    with pytest.raises(UsageError, match="or auto"):
        parse_layers("automatic")


@pytest.fixture(scope="module")
def short_history():
    plant = Plant(seed=5, noise_memory_ms=2 * HOUR_MS)
    t = sample_times(T0, T0 + 399 * P, P)
    return plant, t, plant.values(t)


@pytest.mark.parametrize("layers, folds", [(None, 8), (AUTO, 8), (None, 0)])
def test_a_trained_document_carries_both_limits_and_how_they_were_made(short_history, layers, folds):
    plant, t, data = short_history
    doc, report = train_document(data, t, plant.points, TrainingOptions(layers, maxiter=150, patience=30, folds=folds))
    cal = doc["Calibration"]
    n_out = len(data) if folds else report.n - report.cut
    assert (cal["spe_out_of_sample_samples"], cal["spe_out_of_sample_folds"]) == (n_out, folds)
    for level in alarms.LEVELS:
        assert cal["spe_limit_%d" % level] == max(cal["spe_out_of_sample_%d" % level], cal["spe_tail_%d" % level])
        assert alarms.limit_of(doc, level) == cal["spe_limit_%d" % level]
        assert cal["t2_%d" % level] == max(cal["t2_percentile_%d" % level], cal["t2_f_%d" % level],
                                           cal["t2_tail_%d" % level])
        rate = cal["spe_false_alarms_%d" % level]
        assert rate["low"] <= rate["rate"] <= rate["high"] and rate["samples"] == n_out
    assert cal["spe_99"] > 0
    assert statistics.t2(doc, data).shape == (len(data),)
    tried = doc["Training"].get("layers_tried", [])
    if layers == AUTO:
        assert [t_["chosen"] for t_ in tried].count(True) == 1 and doc["Training"]["layers_chosen"] == "auto"
        assert next(t_["layers"] for t_ in tried if t_["chosen"]) == doc["Training"]["layers"]
    else:
        assert tried == []


@pytest.mark.parametrize("memory_ms, low, high", [(0, -0.05, 0.05), (3 * HOUR_MS, 0.6, 0.95)])
def test_the_plant_noise_can_be_autocorrelated_and_keeps_its_size(memory_ms, low, high):
    t = sample_times(T0, T0 + 19999 * 300000, 300000)
    noise = Plant(seed=2, noise_memory_ms=memory_ms)._noise(1, t)
    assert low < np.corrcoef(noise[1:], noise[:-1])[0, 1] < high
    assert np.std(noise) == pytest.approx(1.0, abs=0.1)
    # a time's noise is the same whatever window asks for it
    assert Plant(seed=2, noise_memory_ms=memory_ms)._noise(1, t[7:9]).tolist() == noise[7:9].tolist()


def test_quav_train_reports_the_limits_and_the_networks_it_tried(tmp_path, capsys, short_history):
    plant, t, data = short_history
    csv = tmp_path / "h.csv"
    write_history(str(csv), plant.points, t, data)
    assert train_main([str(csv), "--layers", "auto", "--max-iter", "150", "--patience", "30"]) == 0
    out = capsys.readouterr().out
    doc = json.loads((tmp_path / "h.model.json").read_text())
    tried = doc["Training"]["layers_tried"]
    chosen = "-".join(str(v) for v in doc["Training"]["layers"])
    assert "network %s, %d weights (chosen on the validation part)" % (chosen, doc["Training"]["weights"]) in out
    assert re.search(r"^    %s .*<- chosen$" % chosen, out, re.M)
    assert len(re.findall(r"^    6-", out, re.M)) == len(tried)
    cal = doc["Calibration"]
    assert "99%%: %.4g, the %s" % (cal["spe_limit_99"], cal["spe_limit_99_from"]) in out
    assert "expect %.2f%% false alarms" % (100 * cal["spe_false_alarms_99"]["rate"]) in out


def test_folds_beyond_the_rows_refit_one_block_a_row_and_say_so(tmp_path, capsys, short_history):
    plant, t, data = short_history
    csv = tmp_path / "h.csv"
    write_history(str(csv), plant.points, t[:40], data[:40])
    assert train_main([str(csv), "--folds", "100000", "--max-iter", "20", "--patience", "5"]) == 0
    out = capsys.readouterr().out
    cal = json.loads((tmp_path / "h.model.json").read_text())["Calibration"]
    assert cal["spe_out_of_sample_folds"] == 30  # the 30 rows of the training part
    assert ", 30 blocks of the training part each through a refit without it" in out
    assert "30 time-ordered blocks" in cal["spe_limit_how"] and "100000" not in out + cal["spe_limit_how"]


def test_the_t2_of_an_evaluation_result_is_that_of_its_samples(small_model, quav):
    record, data = small_model
    doc = {"Model_type": "AANN", "Model_info": record,
           "Calibration": statistics.whitening(statistics.bottleneck(record, data))}
    result = quav.QUAV_Test(record, data[:50])
    assert monitor.T2().values(doc, result) == pytest.approx(statistics.t2(doc, data[:50]))
