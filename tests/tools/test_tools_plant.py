import numpy as np
import pytest

from quav_tools.plant import HOUR_MS, Fault, Plant, format_time, parse_time, sample_times

T0 = parse_time("2026-03-01 00:00:00")


def test_a_sample_depends_only_on_seed_point_and_time():
    plant = Plant(seed=3)
    long = sample_times(T0, T0 + 48 * HOUR_MS, 60_000)
    short = long[1000:1100:5]  # other window, other period, same instants
    full = plant.values(long)
    assert np.array_equal(plant.values(short), full[1000:1100:5])
    assert np.array_equal(Plant(seed=3).values(short), full[1000:1100:5])
    # a point subset in another order gives the same columns
    assert np.array_equal(plant.values(short, ["TI103", "FI101"]), full[1000:1100:5][:, [2, 0]])
    assert not np.allclose(Plant(seed=4).values(short), full[1000:1100:5])


def test_points_are_driven_by_few_factors():
    data = Plant(seed=7).values(sample_times(T0, T0 + 14 * 24 * HOUR_MS, 300_000))
    z = (data - data.mean(0)) / data.std(0)
    s = np.linalg.svd(z, compute_uv=False) ** 2
    assert s[:2].sum() / s.sum() > 0.97   # two hidden factors...
    assert s[2] / s.sum() > 1e-4          # ...plus noise and a little curvature


def test_planted_faults_change_only_their_point_from_their_start():
    start = T0 + 6 * HOUR_MS
    t = sample_times(T0, T0 + 12 * HOUR_MS, 300_000)
    healthy = Plant(seed=1).values(t)
    after = t >= start
    for fault, check in [
        (Fault("drift", "TI103", start, 2.0),
         lambda d: np.allclose(d[after], 2.0 * (t[after] - start) / HOUR_MS, atol=2e-3)),
        (Fault("step", "TI103", start, -4.0), lambda d: np.allclose(d[after], -4.0, atol=2e-3)),
        (Fault("stuck", "TI103", start), lambda d: np.ptp(healthy[after, 2] + d[after]) == 0),
    ]:
        faulty = Plant(seed=1, faults=[fault]).values(t)
        diff = faulty - healthy
        assert np.array_equal(faulty[~after], healthy[~after]), fault.kind
        assert np.all(diff[:, [0, 1, 3, 4, 5]] == 0), fault.kind
        assert check(diff[:, 2]), fault.kind


def test_time_texts_and_fault_specs():
    assert format_time(parse_time("2026-01-05 12:34:56")) == "2026-01-05 12:34:56"
    assert parse_time("1970-01-01 00:00:01") == 1000
    for bad in ["2026-01-05T12:00:00", "2026-01-05", "2026-13-01 00:00:00", "", 5]:
        with pytest.raises(ValueError):
            parse_time(bad)
    f = Fault.parse("step,PI104,2026-01-06 00:00:00,5")
    assert (f.kind, f.point, f.size, format_time(f.start)) == ("step", "PI104", 5.0, "2026-01-06 00:00:00")
    for bad in ["melt,PI104,2026-01-06 00:00:00", "step,PI104", "drift,PI104,yesterday,1"]:
        with pytest.raises(ValueError):
            Fault.parse(bad)
    with pytest.raises(ValueError):
        Plant(faults=[Fault("stuck", "NOPE", T0)])
