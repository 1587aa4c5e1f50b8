"""What quav-eval tells about samples the model could not judge, and the
sample times a plot is drawn over."""
import json
import math

import pytest

from test_tools_commands import command, run
from quav_tools.files.answers import recorded, served_times
from quav_tools.simulated.example import example_request
from quav_tools.simulated.example import demo_plant
from quav_tools.files.times import parse_time
from quav_tools.monitoring.report import format_table, summarize
from quav_tools.simulated.simulator import Simulator
from quav_tools.files.sitedir import write_site

NAN = float("nan")


def test_a_nan_sample_is_counted_and_kept_out_of_the_rms():
    # A NaN in one point makes the sample's reconstruction NaN on every point.
    result = {"sampleData": [[1.0, NAN, 3.0], [4.0, 5.0, 6.0]],
              "reconData": [[1.0, NAN, 3.0], [NAN, NAN, NAN]],
              "errorData": [[3.0, NAN, 4.0], [0.0, NAN, 0.0]]}
    rows = summarize(result, ["A", "B"])
    assert [(r["nan"], r["nan_resid"], r["samples"]) for r in rows] == [(1, 1, 3), (0, 1, 3)]
    assert math.isclose(rows[0]["rms"], math.sqrt(12.5)) and rows[0]["max"] == 4.0
    table = format_table(rows)
    assert table.splitlines()[2].split()[:3] == ["A", "3", "1"]
    assert table.splitlines()[-1].startswith("1 sample with a NaN in some point: reconstructed as NaN")


@pytest.fixture(scope="module")
def demo_site(tmp_path_factory):
    with Simulator(demo_plant()) as sim:
        directory = tmp_path_factory.mktemp("report")
        write_site(str(directory / "site"), sim.zor_ip, sim.clean_ip)
        request = directory / "request.json"
        request.write_text(json.dumps(example_request()))
        yield sim, directory


def test_quav_eval_tells_the_missing_samples_on_each_path(demo_site):
    sim, directory = demo_site
    eval_cmd = command("quav-eval", "quav_tools.evaluate") + ["--site", str(directory / "site"),
                                                              str(directory / "request.json")]
    proc = run(eval_cmd, directory)
    assert proc.returncode == 0, proc.stderr
    # the demo's condition FI101>=25 leaves out 25 of two days' 576 five-minute samples
    assert ("missing: 25 of the 576 samples asked for in the request's periods (on the 300000 ms grid), for "
            "every point (left out by the cleaning service)") in proc.stdout
    assert " NaN " in proc.stdout.splitlines()[0]


@pytest.mark.parametrize("cleaning_up", [True, False], ids=["cleaned", "raw-history"])
def test_served_times_come_from_the_answers(pointed, cleaning_up):
    request = example_request()
    with Simulator(demo_plant()) as sim:
        module = pointed(sim)
        if not cleaning_up:
            sim.stop_cleaning()
        with recorded(module) as calls:
            result = module.clean_main(request)
    n = len(result["errorData"][0])
    times = served_times(calls, result["CleanOrNot"], "FI101", n)
    assert result["CleanOrNot"] is cleaning_up
    assert len(times) == n and times == sorted(times)
    assert times[0] == parse_time("2026-01-05 00:00:00") and times[-1] <= parse_time("2026-01-06 23:55:00")
    assert all(t % 300000 == 0 for t in times)
    assert (n < 576) == cleaning_up
    assert served_times(calls, result["CleanOrNot"], "FI101", n + 1) is None


def test_the_recorder_puts_the_modules_requests_back(quav):
    before = quav.requests
    with recorded(quav):
        assert quav.requests is not before
    assert quav.requests is before


def test_quav_eval_plots_over_time(demo_site):
    pytest.importorskip("matplotlib")
    _, directory = demo_site
    png = directory / "eval.png"
    proc = run(command("quav-eval", "quav_tools.evaluate") + ["--site", str(directory / "site"), "--plot", str(png),
                                                              str(directory / "request.json")], directory)
    assert proc.returncode == 0, proc.stderr
    assert "plot written to %s\n" % png in proc.stderr and "times unknown" not in proc.stderr
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


# -- what the plot's panels say ------------------------------------------------

@pytest.mark.parametrize("x, alarm, spans", [
    ([0, 1, 2, 3, 4], [0, 1, 1, 0, 1], [[0.5, 2.5], [3.5, 4.5]]),
    # the samples at 2 and 3 were left out: a run of alarms across the gap is shaded as two
    ([0, 1, 4, 5, 6], [0, 1, 1, 1, 0], [[0.5, 1.5], [3.5, 5.5]]),
    ([0, 1, 2], [0, 0, 0], []),
])
def test_alarm_shading_covers_only_the_samples_seen(x, alarm, spans):
    import numpy as np
    from quav_tools.monitoring.report import alarm_spans
    assert alarm_spans(np.array(x, dtype=float), np.array(alarm, dtype=bool)) == spans


@pytest.mark.parametrize("row, text", [
    ({"rms": 0.8437, "band": 1.1634, "flagged": False},
     "whole-window RMS 0.844 under band 1.163 (3 sigma): not flagged"),
    ({"rms": 3.96, "band": 2.521, "flagged": True}, "whole-window RMS 3.960 over band 2.521 (3 sigma): FLAGGED"),
    ({"rms": 0.5, "band": NAN, "flagged": False}, "whole-window RMS 0.500 (no band: the model has no sigma)"),
])
def test_each_panel_says_what_its_verdict_judges(row, text):
    from quav_tools.monitoring.report import verdict
    assert verdict(row) == text


@pytest.mark.parametrize("units, expected", [
    (None, ["point units", "point units"]), ({"B": "bar"}, ["point units", "bar"]),
    (["t/h", " "], ["t/h", "point units"]),
])
def test_axes_carry_the_points_units_where_they_are_known(units, expected):
    from quav_tools.monitoring.report import unit_of
    assert [unit_of(units, p, j) for j, p in enumerate(["A", "B"])] == expected


# -- the plots' contents ---------------------------------------------------------

@pytest.mark.parametrize("training, name", [
    ({"source": "unit_history.csv", "command": "quav-train unit_history.csv"}, "model of unit_history.csv"),
    ({"command": "python -m quav_tools.example_model"}, "model made by python -m quav_tools.example_model"),
    (None, "model QUAV_AE"),
])
def test_a_plots_title_names_the_model_the_site_and_the_range_in_its_zone(training, name):
    from quav_tools.monitoring.report import model_name, title_of
    from quav_tools.files.times import Zone
    doc = {"Model_type": "QUAV_AE"}
    if training is not None:
        doc["Training"] = training
    assert model_name(doc) == name
    start, end = parse_time("2026-03-01 00:00:00"), parse_time("2026-03-08 23:50:00")
    assert title_of(name, "sim-site", (start, end), Zone("Europe/Berlin")) == (
        "%s; site sim-site; 2026-03-01 01:00:00 to 2026-03-09 00:50:00 (Europe/Berlin)" % name)


def _spans_labelled(ax, label):
    """(from, to) of the spans a panel shades in the colour of the one labelled ``label``."""
    def across(p):  # a Rectangle on newer matplotlib, a Polygon on 3.3
        xs = [p.get_x(), p.get_x() + p.get_width()] if hasattr(p, "get_width") else [x for x, _ in p.get_xy()]
        return round(min(xs), 9), round(max(xs), 9)
    colour = [p.get_facecolor() for p in ax.patches if p.get_label() == label][:1]
    return [across(p) for p in ax.patches if [p.get_facecolor()] == colour]


def test_the_point_panels_shade_the_rolling_rms_above_the_band_and_the_stretches_left_out():
    pytest.importorskip("matplotlib")
    import matplotlib.dates as mdates
    from matplotlib import pyplot
    from quav_tools.monitoring.report import REMOVED, ROLLING_ABOVE, Shading, figure
    from quav_tools.files.times import Zone
    step = 300000
    t0 = parse_time("2026-03-01 00:00:00")
    # 40 samples with samples 20 and 21 left out; the residual is large from sample 30 on
    times = [t0 + i * step for i in range(42) if i not in (20, 21)]
    err = [0.01 if t < t0 + 30 * step else 1.0 for t in times]
    result = {"sampleData": [[1.0] * len(times)], "reconData": [[1.0] * len(times)], "errorData": [err]}
    record = {"sigma": 0.1, "maxdata": [1.0], "mindata": [-1.0]}   # band 0.3
    fig = figure(result, ["A"], record, shading=Shading(times=times, zone=Zone("UTC"),
                                                        removed=[(t0 + 20 * step, t0 + 21 * step)]))
    try:
        samples_ax, rms_ax = fig.axes[0], fig.axes[1]

        def at(ms):
            return round(mdates.date2num(Zone("UTC").datetime(ms)), 9)
        # the stretch left out covers both its samples, half a step either side
        assert _spans_labelled(samples_ax, REMOVED) == [(at(t0 + 19.5 * step), at(t0 + 21.5 * step))]
        over = _spans_labelled(rms_ax, ROLLING_ABOVE)
        assert len(over) == 1 and over[0][1] == at(t0 + 41.5 * step)
        assert at(t0 + 29.5 * step) <= over[0][0] <= at(t0 + 32.5 * step)
        assert "rolling RMS above it at" in rms_ax.get_title(loc="left")
    finally:
        pyplot.close(fig)


def test_the_replay_figure_has_a_panel_per_statistic_and_a_strip_of_findings():
    pytest.importorskip("matplotlib")
    import numpy as np
    from matplotlib import pyplot
    from quav_tools.monitoring.monitor import Panel
    from quav_tools.monitoring.report import UNSEEN, ReplayShading, ReplayWindow, replay_figure
    from quav_tools.files.times import Zone
    step, t0 = 300000, parse_time("2026-03-01 00:00:00")
    windows = []
    for w in range(2):   # two windows of 10 samples; the second alarms
        times = [t0 + (w * 10 + i) * step for i in range(10)]
        spe = np.full(10, 5.0 if w else 0.1)
        panels = [Panel("SPE", spe, 1.0, "99%", "u"), Panel("T2", np.ones(10), 9.0, "99%", "u")]
        windows.append(ReplayWindow(times, panels, np.full(10, bool(w))))
    unseen = [(t0 + 20 * step, t0 + 29 * step)]
    fig = replay_figure(windows, "title", Zone("UTC"), shading=ReplayShading(
        removed=[(t0 + 3 * step, t0 + 3 * step)], held=[("TI102", t0, t0 + 5 * step, "", 1.0)], unseen=unseen))
    try:
        *panels, strip = fig.axes
        assert [a.get_title(loc="left").split(":")[0] for a in panels] == ["SPE", "T2"]
        assert panels[0].get_title(loc="left").startswith("SPE: 10 of 20 samples above the limit 1, 10 in alarm")
        assert [t.get_text() for t in strip.get_yticklabels()] == ["alarm periods", "removed", "held: TI102",
                                                                   "not drawn"]
        # every panel names the windows with nothing drawn, so that no samples do not read as healthy
        assert all(UNSEEN in a.get_legend_handles_labels()[1] for a in panels)
    finally:
        pyplot.close(fig)


def test_quav_eval_draws_the_whole_replay(demo_site):
    pytest.importorskip("matplotlib")
    _, directory = demo_site
    png = directory / "replay.png"
    proc = run(command("quav-eval", "quav_tools.evaluate") + ["--site", str(directory / "site"), "--replay",
                                                              "--json", "--plot", str(png),
                                                              str(directory / "request.json")], directory)
    assert proc.returncode == 0, proc.stderr
    assert "plot written to %s\n" % png in proc.stderr
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert len(json.loads(proc.stdout)["windows"]) == 2   # what the plot keeps stays out of the JSON
