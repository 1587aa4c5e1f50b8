import numpy as np
import pytest

from quav_tools.files.times import DAY_MS, HOUR_MS
from quav_tools.simulated.plant import Fault, LOOPS, Plant, SECTIONS, WIDE_POINTS, sample_times
from quav_tools.files.times import format_time, parse_time

T0 = parse_time("2026-03-01 00:00:00")
# Faults of every kind that moves values through the hidden factors, for the
# purity test: they too must be functions of the time alone.
MID = T0 + 30 * HOUR_MS
WIDE_FAULTS = [Fault("variability", "TI231", MID, 3.0), Fault("upset", "TI253", MID, 2.0),
               Fault("compensated", "XV222", MID, 4.0), Fault("noise", "PI241", MID, 2.0),
               Fault("stuck", "TI274", MID)]


@pytest.mark.parametrize("make, first, second", [
    (lambda seed: Plant(seed=seed), "TI103", "FI101"),
    (lambda seed: Plant(seed=seed, faults=[Fault("variability", "TI103", MID, 3.0),
                                           Fault("upset", "PI104", MID, -2.0)]), "TI103", "FI101"),
    (lambda seed: Plant(seed=seed, kind="wide", faults=WIDE_FAULTS), "XV222", "TI221"),
], ids=["unit", "unit-faults", "wide-faults"])
def test_a_sample_depends_only_on_seed_point_and_time(make, first, second):
    plant = make(3)
    long = sample_times(T0, T0 + 48 * HOUR_MS, 60_000)
    short = long[1000:2000:5]  # other window, other period, same instants
    full = plant.values(long)
    assert np.array_equal(plant.values(short), full[1000:2000:5])
    assert np.array_equal(make(3).values(short), full[1000:2000:5])
    # a point subset in another order gives the same columns
    i, j = plant.points.index(first), plant.points.index(second)
    assert np.array_equal(plant.values(short, [first, second]), full[1000:2000:5][:, [i, j]])
    assert not np.allclose(make(4).values(short), full[1000:2000:5])


def test_a_wide_plant_of_some_points_serves_the_same_values_for_them():
    t = sample_times(T0, T0 + 6 * HOUR_MS, 300_000)
    some = ["TI254", "FI201", "XV212"]
    full = Plant(seed=2, kind="wide").values(t, some)
    assert np.array_equal(Plant(seed=2, kind="wide", points=some).values(t), full)


def test_a_new_seed_is_a_new_run_not_a_continuation():
    """The slow state (fouling, activity, weather, composition) and the
    operating point move little within a run from one day to the next, but
    are drawn afresh for each seed."""
    day = sample_times(T0, T0 + DAY_MS, 300_000)
    next_day = day + DAY_MS
    plants = [Plant(seed=s, kind="wide") for s in range(12)]
    slow = ("foul", "act")
    for name in slow:
        today = np.array([p.disturbances(day)[name].mean() for p in plants])
        tomorrow = np.array([p.disturbances(next_day)[name].mean() for p in plants])
        assert np.std(today) > 0.5                               # runs differ...
        assert np.mean(np.abs(tomorrow - today)) < 0.6 * np.std(today)  # ...more than days of one run
    # A controlled point sits at its own run's setpoint: the runs' means
    # differ by more than the noise of one run's daily mean.
    j = WIDE_POINTS.index("TI221")
    means = np.array([p.values(day)[:, j].mean() for p in plants])
    one_run = plants[0].values(day)[:, j]
    assert np.std(means) > 3 * one_run.std() / np.sqrt(len(day))
    # The unit plant's operating point moves too: its load's mean differs.
    loads = [Plant(seed=s).factors(sample_times(T0, T0 + 20 * DAY_MS, 3_600_000))[:, 0].mean() for s in range(12)]
    assert np.std(loads) > 0.005


def test_control_loops_hold_their_point_and_move_their_valve():
    t = sample_times(T0, T0 + 7 * DAY_MS, 300_000)
    plant = Plant(seed=5, kind="wide")
    data = plant.values(t)
    noise = {r.name: r.noise for r in plant._rows}
    u = plant.disturbances(t)
    for mv, cv in LOOPS.items():
        held, moved = data[:, WIDE_POINTS.index(cv)], data[:, WIDE_POINTS.index(mv)]
        if cv != "FI201":  # the feed's setpoint follows the load
            assert held.std() < 1.3 * noise[cv], cv
        assert moved.std() > 5 * noise[mv], mv
        # the valve absorbs its unit's disturbance, which the held point does not show
        d = u["u:" + plant.section_of(mv)]
        resid = moved - np.polyval(np.polyfit(u["load"], moved, 2), u["load"])
        assert abs(np.corrcoef(resid, d)[0, 1]) > 0.3, mv
        assert abs(np.corrcoef(held - held.mean(), d)[0, 1]) < 0.3, cv


def test_a_units_points_share_its_disturbance():
    """Beside the load and the ambient, the points of a unit move together:
    what is left of them after the plant-wide factors correlates within the
    unit more than across units."""
    t = sample_times(T0, T0 + 10 * DAY_MS, 300_000)
    plant = Plant(seed=1, kind="wide")
    data = plant.values(t)
    f = plant.disturbances(t)
    basis = np.column_stack([np.ones(len(t))] + [f[k] for k in ("load", "load2", "amb", "comp", "foul", "act")])
    left = data - basis @ np.linalg.lstsq(basis, data, rcond=None)[0]
    corr = np.abs(np.corrcoef(left, rowvar=False))
    within, across = [], []
    for a, pa in enumerate(WIDE_POINTS):
        for b, pb in enumerate(WIDE_POINTS[:a]):
            (within if plant.section_of(pa) == plant.section_of(pb) else across).append(corr[a, b])
    assert np.percentile(within, 75) > 0.5 > 4 * np.percentile(across, 90)
    assert len(WIDE_POINTS) >= 50 and len(SECTIONS) >= 5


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


# Each fault kind through the hidden process: (plant kind, fault, points
# that must move, a check of the difference on the fault's point).
START = T0 + 12 * HOUR_MS
PROCESS_FAULTS = [
    ("unit", Fault("noise", "PI104", START, 4.0), ["PI104"], "no-mean-shift"),
    ("unit", Fault("variability", "TI103", START, 4.0), ["TI103", "PI104"], "no-mean-shift"),
    ("unit", Fault("upset", "TI103", START, 3.0), ["TI103", "PI104"], "shift"),
    ("wide", Fault("variability", "TI253", START, 4.0), list(SECTIONS["column"]), "no-mean-shift"),
    ("wide", Fault("upset", "TI253", START, 3.0), list(SECTIONS["column"]), "shift"),
    ("wide", Fault("compensated", "XV222", START, 5.0), ["XV222", "TI221"], "settles"),
]


@pytest.mark.parametrize("kind, fault, moving, how", PROCESS_FAULTS,
                         ids=["%s-%s" % (k, f.kind) for k, f, _, _ in PROCESS_FAULTS])
def test_process_faults_move_what_they_drive_and_nothing_else(kind, fault, moving, how):
    t = sample_times(T0, T0 + 3 * DAY_MS, 300_000)
    plant = Plant(seed=4, kind=kind)
    healthy, faulty = plant.values(t), Plant(seed=4, kind=kind, faults=[fault]).values(t)
    after = t >= fault.start
    assert np.array_equal(faulty[~after], healthy[~after])
    moved = [p for j, p in enumerate(plant.points) if not np.array_equal(faulty[:, j], healthy[:, j])]
    # a unit's held points may pass on no more than rounding of its disturbance
    assert set(moved) <= set(moving) and fault.point in moved, moved
    j = plant.points.index(fault.point)
    diff = faulty[after, j] - healthy[after, j]
    noise = plant._rows[j].noise
    if how == "no-mean-shift":
        # the point varies more, about the mean it had
        assert diff.std() > noise and abs(diff.mean()) < 0.25 * diff.std()
    elif how == "shift":
        assert abs(diff.mean()) > 2 * noise
    else:  # the manipulated point settles at the shift; its held point's bump dies away
        settled = t[after] - fault.start > HOUR_MS
        assert np.allclose(diff[settled], fault.size, atol=2e-3)
        cv = plant.points.index(LOOPS[fault.point])
        bump = faulty[after, cv] - healthy[after, cv]
        assert np.abs(bump).max() > 0.5 * plant._rows[cv].noise
        assert np.all(np.abs(bump[t[after] - fault.start > 4 * HOUR_MS]) < 2e-3)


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
    for kind, size in [("noise", 0.0), ("variability", -1.0)]:
        with pytest.raises(ValueError, match="above 0"):
            Fault(kind, "TI103", T0, size)
    for plant_kind, point in [("unit", "TI103"), ("wide", "TI221"), ("wide", "TI253")]:
        with pytest.raises(ValueError, match="manipulated point"):
            Plant(kind=plant_kind, faults=[Fault("compensated", point, T0, 1.0)])
    with pytest.raises(ValueError, match="controlled point TI221"):
        Plant(kind="wide", points=["XV222"], faults=[Fault("compensated", "XV222", T0, 1.0)])
    with pytest.raises(ValueError, match="no point"):
        Plant(kind="wide", points=["TI103"])
    with pytest.raises(ValueError, match="kind"):
        Plant(kind="narrow")
