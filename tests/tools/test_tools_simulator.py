import json
import threading

import numpy as np
import pytest
import requests

from tools_helpers import STUCK_FROM, STUCK_POINT, cleaning_url, refused
from quav_tools.simulated.plant import Plant, sample_times
from quav_tools.files.times import parse_time
from quav_tools.files.endpoints import CLEANING_PATH, HISTORIAN_PATH, HISTORIAN_PORT
from quav_tools.simulated.simulator import Simulator, dead_zone

DAY = "2026-02-01"
PERIODS = [{"StartingTime": DAY + " 00:00:00", "TerminalTime": DAY + " 11:55:00"},
           {"StartingTime": DAY + " 18:00:00", "TerminalTime": DAY + " 23:55:00"}]
POINTS = ["FI101", "TI103", STUCK_POINT]


def items(dead=()):
    return [{"ItemName": p, "ClearDeadZone": "true" if p in dead else "false"} for p in POINTS]


def history(sim, point, start, end, period=300000):
    r = requests.get("http://%s:%d%s" % (sim.zor_ip, HISTORIAN_PORT, HISTORIAN_PATH),
                     headers={"Content-Type": "application/json;charset=utf-8"},
                     params={"ItemName": point, "StartingTime": start, "TerminalTime": end,
                             "SamplingPeriod": period}, timeout=10)
    return r


def cleaned(sim, constraint, dead=()):
    r = requests.get(cleaning_url(sim.clean_ip, items(dead), PERIODS, constraint), timeout=10)
    assert r.status_code == 200, r.text
    doc = r.json()
    data = doc["ClearData"]
    assert len(data) == len(POINTS) and len({len(col) for col in data}) == 1
    return np.array(data), np.array(doc["SampleTime"])


def test_historian_answers_a_json_string_the_extension_can_read(sim):
    r = history(sim, "TI103", DAY + " 10:00:00", DAY + " 10:30:00")
    assert r.status_code == 200
    assert isinstance(json.loads(r.text), str)  # the array travels as a JSON string
    rows = json.loads(r.text.replace('"[', "[").replace(']"', "]"))  # the extension's adjustment
    times = sample_times(parse_time(DAY + " 10:00:00"), parse_time(DAY + " 10:30:00"), 300000)
    assert [row[0] for row in rows] == times.tolist() and all(isinstance(row[0], int) for row in rows)
    assert [row[1] for row in rows] == sim.plant.values(times, ["TI103"])[:, 0].tolist()


def test_both_services_serve_the_same_samples(sim):
    data, times = cleaned(sim, "1==1 and ()")
    assert len(times) == 144 + 72
    for j, point in enumerate(POINTS):
        values = []
        for per in PERIODS:
            r = history(sim, point, per["StartingTime"], per["TerminalTime"])
            values += [row[1] for row in json.loads(json.loads(r.text))]
        assert values == data[j].tolist(), point


def test_range_clauses_and_the_condition_drop_sample_times_for_every_point(sim):
    full, t_full = cleaned(sim, "1==1 and ()")
    lo, hi = np.percentile(full[1], [20, 80])
    lo, hi = int(lo), int(hi)
    ranged, t_ranged = cleaned(sim, "[TI103]>%d and [TI103]<%d  and ()" % (lo, hi))
    keep = (full[1] > lo) & (full[1] < hi)
    assert 0 < keep.sum() < len(t_full)
    assert np.array_equal(ranged, full[:, keep]) and np.array_equal(t_ranged, t_full[keep])
    # a condition on a point that is not among the requested ones
    conditioned, _ = cleaned(sim, "1==1 and (PI104>=40 or [TI102]<30)")
    other = sim.plant.values(t_full, ["PI104", "TI102"])
    assert np.array_equal(conditioned, full[:, (other[:, 0] >= 40) | (other[:, 1] < 30)])


def test_dead_zone_clearing_removes_a_stuck_sensor_only_when_asked(sim):
    kept, t_kept = cleaned(sim, "1==1 and ()")
    cleared, t_cleared = cleaned(sim, "1==1 and ()", dead=POINTS)
    stuck_from = parse_time(STUCK_FROM)
    # without clearing the stuck value shows; with it, those times are gone for all points
    assert np.ptp(kept[2][t_kept >= stuck_from]) == 0 and (t_kept >= stuck_from).sum() > 6
    assert np.array_equal(t_cleared, t_kept[t_kept < stuck_from])
    assert np.array_equal(cleared, kept[:, t_kept < stuck_from])
    # healthy noisy points have no dead zones to clear
    only_healthy, _ = cleaned(sim, "1==1 and ()", dead=["FI101", "TI103"])
    assert np.array_equal(only_healthy, kept)


@pytest.mark.parametrize("values, dcount, expected", [
    ([1, 1, 1, 2, 2, 3], 3, [1, 1, 1, 0, 0, 0]),
    ([1, 1, 1, 2, 2, 3], 2, [1, 1, 1, 1, 1, 0]),
    ([5, 5, 4, 5, 5, 5, 5], 4, [0, 0, 0, 1, 1, 1, 1]),
    ([], 6, []),
])
def test_dead_zone_runs(values, dcount, expected):
    assert dead_zone(np.array(values, dtype=float), dcount).astype(int).tolist() == expected


GOOD = {"ItemsInfo": str(items()), "SamplingTimePeriods": str(PERIODS), "Constraint": "1==1 and ()",
        "SamplingPeriod": "300000", "DCount": "6"}


@pytest.mark.parametrize("change, needle", [
    ({"ItemsInfo": "[{'ItemName': 'FI101', 'ClearDeadZone': 'true'"}, "ItemsInfo is not a literal"),
    ({"ItemsInfo": "__import__('os').getcwd()"}, "ItemsInfo is not a literal"),
    ({"ItemsInfo": "[]"}, "non-empty list"),
    ({"ItemsInfo": "[{'ItemName': 'NOPE', 'ClearDeadZone': 'true'}]"}, "unknown point 'NOPE'"),
    ({"ItemsInfo": "[{'ItemName': 'FI101', 'ClearDeadZone': 'yes'}]"}, "ClearDeadZone"),
    ({"ItemsInfo": "[{'ItemName': 5, 'ClearDeadZone': 'true'}]"}, "lacks the text ItemName"),
    ({"SamplingTimePeriods": "[{'StartingTime': 'S1', 'TerminalTime': 'E1'}]"}, "YYYY-MM-DD HH:MM:SS"),
    ({"SamplingTimePeriods": "[{'StartingTime': '%s 10:00:00', 'TerminalTime': '%s 09:00:00'}]" % (DAY, DAY)},
     "before it starts"),
    ({"SamplingTimePeriods": "{'StartingTime'"}, "SamplingTimePeriods is not a literal"),
    ({"Constraint": "1==1 and (a====1)"}, "write '='"),
    ({"Constraint": "1==1 and (a==1)"}, "unknown point 'a'"),
    ({"Constraint": "[FI101]>0 and"}, "Constraint"),
    ({"SamplingPeriod": "fast"}, "SamplingPeriod"),
    ({"SamplingPeriod": "1"}, "too many samples"),
    ({"DCount": "1"}, "DCount"),
])
def test_bad_cleaning_queries_get_400_and_a_reason(sim, change, needle):
    query = dict(GOOD, **change)
    r = requests.get("http://%s%s" % (sim.clean_ip, CLEANING_PATH), params=query, timeout=10)
    assert r.status_code == 400 and needle in r.text, r.text
    # and the service is still there
    assert requests.get("http://%s%s" % (sim.clean_ip, CLEANING_PATH), params=GOOD,
                        timeout=10).status_code == 200


@pytest.mark.parametrize("params, needle", [
    ({"ItemName": "NOPE"}, "unknown point"),
    ({"StartingTime": "10:30 on day 5"}, "YYYY-MM-DD HH:MM:SS"),
    ({"SamplingPeriod": None}, "missing parameter SamplingPeriod"),
    ({"SamplingPeriod": "-5"}, "positive whole number"),
])
def test_bad_history_queries_get_400_and_a_reason(sim, params, needle):
    query = dict({"ItemName": "FI101", "StartingTime": DAY + " 00:00:00", "TerminalTime": DAY + " 01:00:00",
                  "SamplingPeriod": 300000}, **params)
    r = requests.get("http://%s:%d%s" % (sim.zor_ip, HISTORIAN_PORT, HISTORIAN_PATH),
                     params=query, timeout=10)
    assert r.status_code == 400 and needle in r.text, r.text


def test_stopping_closes_the_ports_and_joins_the_threads():
    before = set(threading.enumerate())
    sim = Simulator(Plant(seed=1)).start()
    host, clean_port = sim.host, int(sim.clean_ip.rsplit(":", 1)[1])
    assert host.startswith("127.") and host != "127.0.0.1"
    assert history(sim, "FI101", DAY + " 00:00:00", DAY + " 00:05:00").status_code == 200
    sim.stop_cleaning()
    assert refused(host, clean_port) and not refused(host, HISTORIAN_PORT)
    sim.stop()
    assert refused(host, HISTORIAN_PORT)
    assert set(threading.enumerate()) <= before
    with pytest.raises(ValueError):
        Simulator(host="0.0.0.0")
