"""The default network sized by its history, and limits that hold on a
separate run: the weight budget, the bottleneck chosen by block
cross-validation, the room a limit leaves for the spread between blocks, and
the interval given for a separate run's rate."""
import re

import numpy as np
import pytest

import tools_helpers  # noqa: F401  (puts this checkout's package first)
from quav_tools.monitoring import alarms, calibration
from quav_tools.files.times import HOUR_MS
from quav_tools.simulated.plant import Plant, sample_times
from quav_tools.files.times import parse_time
from quav_tools.commands.train import (NUMBERS_PER_WEIGHT, TrainingOptions, bottleneck_press, format_report,
                                       limit_lines, sized_layers, train_document, weight_budget, weights_of)

T0 = parse_time("2026-02-01 00:00:00")


def factors(n, p, k, noise=0.3, seed=0):
    """n rows of p points driven by k independent factors, plus noise,
    scaled into about [-1, 1]."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, k)) @ rng.normal(size=(k, p)) + noise * rng.normal(size=(n, p))
    return x / np.abs(x).max(axis=0)


@pytest.mark.parametrize("rows, p", [(40, 6), (375, 6), (7500, 6), (375, 52), (1515, 92), (375, 92), (7500, 52)])
def test_the_default_network_never_has_more_weights_than_the_training_rows_support(rows, p):
    (m1, k, m2), info = sized_layers(factors(rows, p, 3))
    budget = rows * p // NUMBERS_PER_WEIGHT
    assert info["weight_budget"] == budget == weight_budget(rows, p)
    assert info["weights"] == weights_of(p, m1, k, m2)
    assert m1 == m2 > k >= 1
    if info["over_budget"]:
        # only when even the smallest network does not fit, and then it is that one
        assert (m1, k) == (2, 1) and weights_of(p, 2, 1, 2) > budget
    else:
        assert info["weights"] <= budget
    # the wide plant's old default had 6,264 weights on 375 rows
    if (rows, p) == (375, 52):
        assert not info["over_budget"] and info["weights"] <= 780 and k == 3


@pytest.mark.parametrize("k, p, noise", [(1, 8, 0.2), (3, 12, 0.3), (3, 40, 0.5), (5, 20, 0.2)])
def test_the_bottleneck_is_the_number_of_drivers(k, p, noise):
    x = factors(3000, p, k, noise)
    press = bottleneck_press(x)
    assert int(np.argmin(press)) + 1 == k
    # more components than drivers predict held-out points worse, not better
    assert press[min(k, len(press) - 1)] > press[k - 1]
    assert sized_layers(x)[0][1] == k


def lognormal_blocks(levels, rows=200, g=0.1, h=5.0, seed=0):
    rng = np.random.default_rng(seed)
    return [g * np.exp(v) * rng.chisquare(h, size=rows) for v in levels]


def test_a_noisier_last_part_raises_the_limit_and_is_named():
    steady = lognormal_blocks([0.0] * 9)
    noisy = steady[:-1] + [steady[-1] * 2.5]
    flat = calibration.spe_members(steady[-1], np.concatenate(steady), 8, share=0.5)
    moved = calibration.spe_members(noisy[-1], np.concatenate(noisy), 8, share=0.5)
    assert flat["spe_between_blocks"] == pytest.approx(0.0, abs=0.05)
    # one part unlike the rest does not set the spread of them all, but as the
    # most recent it sets a floor under the limit: it passes it at the rate
    assert moved["spe_between_blocks"] < 0.1
    assert moved["spe_limit_99"] > 1.5 * flat["spe_limit_99"]
    assert np.mean(noisy[-1] > moved["spe_limit_99"]) <= 0.005
    assert flat["spe_false_alarms_99"]["disagree"] == []
    assert moved["spe_false_alarms_99"]["disagree"] == ["validation part"]
    # and the interval holds a run like the last part as well as one like the others
    r, limit = moved["spe_false_alarms_99"], moved["spe_limit_99"]
    assert r["low"] <= np.mean(np.concatenate(noisy[:-1]) > limit) and np.mean(noisy[-1] > limit) <= r["high"]
    cal = dict(moved, **calibration.t2_members(np.random.default_rng(1).normal(size=(500, 2)),
                                               np.random.default_rng(2).normal(size=(200, 2))))
    text = "\n".join(limit_lines(cal))
    assert "the parts disagree: the validation part (200 rows) stands above the other parts" in text
    # the rate it gives at the limit lies inside the interval the report states
    passes, up_to = (float(v) for v in re.search(r"limit ([0-9.]+)% of the time.*interval \(up to ([0-9.]+)%\)",
                                                 text).groups())
    assert passes <= up_to and up_to == pytest.approx(100 * r["high"], abs=0.01)


def test_the_interval_holds_a_separate_runs_rate_in_nine_histories_of_ten():
    # Each history: 8 training blocks and a validation part whose level
    # moves between runs; the next run has a level of its own.
    rng = np.random.default_rng(5)
    held, rates = 0, []
    for i in range(60):
        levels = rng.normal(0.0, 0.3, size=10)
        parts = lognormal_blocks(levels[:9], seed=i)
        m = calibration.spe_members(parts[-1], np.concatenate(parts), 8, share=0.5)
        run = lognormal_blocks([levels[9]], rows=2000, seed=1000 + i)[0]
        rate = float(np.mean(run > m["spe_limit_99"]))
        r = m["spe_false_alarms_99"]
        held += r["low"] <= rate <= r["high"]
        rates.append(rate)
    assert held >= 54
    # and on average a run passes the limit at its share of the level's rate
    assert 0.0025 < np.mean(rates) < 0.01


@pytest.fixture(scope="module")
def history():
    plant = Plant(seed=5, noise_memory_ms=2 * HOUR_MS)
    t = sample_times(T0, T0 + 479 * 600000, 600000)
    return plant, t, plant.values(t)


def test_a_trained_document_says_how_it_was_sized_and_keeps_its_members(history, tmp_path):
    from quav_tools.files.history import read_history, write_history
    plant, t, data = history
    doc, report = train_document(data, t, plant.points, TrainingOptions(maxiter=150, patience=30))
    cal = doc["Calibration"]
    csv = tmp_path / "h.csv"
    write_history(str(csv), plant.points, t, data)
    text = format_report(read_history(str(csv)), len(data), report, 1.0)
    assert "sized by the history: at most one weight per %d numbers" % NUMBERS_PER_WEIGHT in text
    # the members an older reader looks for are all still written
    for level in alarms.LEVELS:
        for key in ("spe_%d", "band_%d", "spe_limit_%d", "spe_limit_%d_from", "spe_out_of_sample_%d", "spe_tail_%d",
                    "t2_%d", "t2_f_%d", "t2_percentile_%d"):
            assert key % level in cal, key % level
        assert {"rate", "low", "high", "samples", "effective_samples", "validation_rate"} <= set(
            cal["spe_false_alarms_%d" % level])
    for key in ("layers", "layers_chosen", "layers_rule", "weights", "weight_budget"):
        assert key in doc["Training"], key
    assert doc["Training"]["weights"] <= doc["Training"]["weight_budget"]


def test_a_rate_interval_over_few_samples_stays_a_share_of_the_samples():
    # six parts of three samples, their levels far apart: the upper point of
    # a run's count would pass the run's own samples
    rng = np.random.default_rng(23)
    parts = [rng.chisquare(2, 3) * scale for scale in (1.0, 3.0, 0.5, 6.0, 1.5, 10.0)]
    out = calibration.run_members(parts, ["block %d" % i for i in range(6)],
                                  lambda rate: float(np.percentile(np.concatenate(parts), 100.0 * (1.0 - rate))),
                                  least_room=True)
    for level in calibration.LEVELS:
        assert 0.0 <= out[level]["low"] <= out[level]["rate"] <= out[level]["high"] <= 1.0, out[level]


@pytest.mark.parametrize("block_rows, last, moved", [(40, 2.0, True), (40, 0.5, False), (400, 2.0, False)])
def test_a_short_historys_limits_allow_for_the_validation_part_lying_above_the_blocks(block_rows, last, moved):
    # eight blocks alike and the last part (the validation part) at
    # ``last`` times their level: a short history's separate run is taken
    # to lie as far above the blocks, a long history's is not (its limit is
    # moved only by a last part that disagrees, as before)
    rng = np.random.default_rng(5)
    base = [rng.chisquare(3, block_rows) for _ in range(9)]

    def limit(parts):
        return calibration.run_members(parts, ["block %d" % i for i in range(9)],
                                       lambda rate: 0.0, levels=[99], least_room=True)[99]
    alike, shifted = limit(base), limit(base[:-1] + [base[-1] * last])
    assert shifted["ahead"] == (pytest.approx(np.log(last), abs=0.15) if moved else 0.0)
    if block_rows * 9 < calibration.ROOM_ROWS:
        assert (shifted["limit"] > 1.5 * alike["limit"]) == moved


@pytest.mark.parametrize("sampling, rows, floor", [
    (0.0, 2000, 0.15), (0.0, 10000, 0.15), (0.01, 2000, 0.30), (0.01, 10000, 0.30),
    # a quarter of the rows: both terms twice as large
    (0.0, 500, 0.30), (0.01, 500, 0.60), (0.0001, 500, 0.30)])
def test_the_room_between_runs_grows_for_a_short_history_in_both_its_terms(sampling, rows, floor):
    # a short history has seen one operating point for a few days: its
    # separate runs lie further off than its parts' sampling alone says
    assert calibration.room_floor(sampling, rows) == pytest.approx(floor)
