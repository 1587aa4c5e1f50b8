"""What quav-eval tells about samples the model could not judge, and the
sample times a plot is drawn over."""
import json
import math

import pytest

from test_tools_commands import command, run
from quav_tools.answers import recorded, served_times
from quav_tools.example import example_request
from quav_tools.example import demo_plant
from quav_tools.plant import parse_time
from quav_tools.report import format_table, summarize
from quav_tools.simulator import Simulator
from quav_tools.sitedir import write_site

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
    from quav_tools.report import alarm_spans
    assert alarm_spans(np.array(x, dtype=float), np.array(alarm, dtype=bool)) == spans


@pytest.mark.parametrize("row, text", [
    ({"rms": 0.8437, "band": 1.1634, "flagged": False},
     "whole-window RMS 0.844 under band 1.163 (3 sigma): not flagged"),
    ({"rms": 3.96, "band": 2.521, "flagged": True}, "whole-window RMS 3.960 over band 2.521 (3 sigma): FLAGGED"),
    ({"rms": 0.5, "band": NAN, "flagged": False}, "whole-window RMS 0.500 (no band: the model has no sigma)"),
])
def test_each_panel_says_what_its_verdict_judges(row, text):
    from quav_tools.report import verdict
    assert verdict(row) == text


@pytest.mark.parametrize("units, expected", [
    (None, ["point units", "point units"]), ({"B": "bar"}, ["point units", "bar"]),
    (["t/h", " "], ["t/h", "point units"]),
])
def test_axes_carry_the_points_units_where_they_are_known(units, expected):
    from quav_tools.report import unit_of
    assert [unit_of(units, p, j) for j, p in enumerate(["A", "B"])] == expected
