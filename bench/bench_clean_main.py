"""QUAV_fit.clean_main end to end against a plain Python formulation of the
same workflow (requests.get, json.loads, numpy and the same numba forward
pass), on loopback services that answer prepared bodies.

Two paths are measured:

* cleaned: the cleaning service answers {"ClearData": [...one list per point...]};
* fallback: the cleaning service is down (its address is a closed port), so
  both implementations fetch the raw history, one request per point, from a
  historian that answers each point's rows as a JSON string.

For each path the script checks once that both give the same result, then
prints the median time of each over --repeats calls and their ratio.

    python bench/bench_clean_main.py [--samples 100000] [--repeats 3]
"""
from __future__ import annotations

import argparse
import gc
import json
import sys
import time
from typing import Dict, List
from urllib.parse import quote

import numpy as np
import requests

import common
import servers

SEED = 20260101
START_MS = 1767225600000  # 2026-01-01 00:00:00 UTC
INTERVAL_MS = 1000
# The module's own time limits when the site sets none (connect, read).
HISTORIAN_TIMEOUT = (5.0, 60.0)
CLEANING_TIMEOUT = (5.0, 120.0)


# --- the plain Python formulation -------------------------------------------------

def isnumber(limits):
    flag = True
    for item in limits:
        item = item.replace("-", "")
        if item.isdigit() == False:  # noqa: E712 (the comparison the workflow makes)
            flag = False
            break
    return flag


def get_history_value(config, points, time_text, interval):
    url = "http://" + format(config._ZOR_IP) + ":9000/zorwebapi/zortime/GetSamplingValueArrayFloat"
    headers = {"Content-Type": "application/json;charset=utf-8"}
    point_array = points.split(",")
    time_span = time_text.split(";")
    value_array = []
    for point in point_array:
        value_group = []
        for period in time_span:
            para = {"ItemName": point, "StartingTime": period.split(",")[0],
                    "TerminalTime": period.split(",")[1], "SamplingPeriod": interval}
            response = requests.get(url, headers=headers, params=para, timeout=HISTORIAN_TIMEOUT)
            content = response.text.replace('"[', "[").replace(']"', "]")
            value = json.loads(content)
            if not isinstance(value, list):
                print("aaa")
            for row in value:
                value_group.append(row[1])
        value_array.append(value_group)
    return np.transpose(np.array(value_array))


def cleaned_samples(config, info):
    condition = info["condition"].replace("=", "==").replace(">=", ">").replace("<=", "<")
    times = info["time"].split(";")
    points = info["point"].split(",")
    interval = 300000
    dead = info["dead"].split(",")
    limit = info["limit"].split(",")
    uplower = info["uplow"].split(";")
    res = json.loads(info["model"])
    res["Model_type"]
    count = 0
    ItemsInfo = []
    SamplingTimePeriods = []
    Constraint = ""
    for i in range(len(points)):
        iteminfo = {"ItemName": points[i], "ClearDeadZone": "true" if dead[i] == "1" else "false"}
        if limit[i] == "1":
            limits = uplower[i].split(",")
            if isnumber(limits) == True:  # noqa: E712
                count += 1
                Constraint += ("[" + points[i] + "]>" + limits[0] + " and " +
                               "[" + points[i] + "]<" + limits[1] + " and ")
        ItemsInfo.append(iteminfo)
    Constraint = Constraint[:-4] if count != 0 else "1==1"
    Constraint += " and (" + condition + ")"
    for period in times:
        timess = period.split(",")
        SamplingTimePeriods.append({"StartingTime": timess[0], "TerminalTime": timess[1]})
    Constraint = Constraint.replace("\n", " ")
    url = ("http://%s/zorwebapi/zortime/GetCleaningData?ItemsInfo=%s&SamplingTimePeriods=%s"
           "&Constraint=%s&SamplingPeriod=%s&DCount=6") % (
        format(config._CLEAN_IP), quote(str(ItemsInfo), safe=""), quote(str(SamplingTimePeriods), safe=""),
        quote(Constraint, safe=""), quote(str(interval), safe=""))
    response = requests.get(url, timeout=CLEANING_TIMEOUT)
    content = json.loads(response.text)
    origndata = np.array(list(content["ClearData"]))
    return res, origndata


def plain_clean_main(config, QUAV_Fit, info):
    try:
        res, origndata = cleaned_samples(config, info)
        result = common.numpy_model_test(res["Model_info"], np.transpose(origndata), QUAV_Fit)
        result["sampleData"] = origndata.tolist()
        result["CleanOrNot"] = True
        return result
    except Exception:
        pass
    data = get_history_value(config, info["point"], info["time"], info["interval"])
    res = json.loads(info["model"])
    res["Model_type"]
    result = common.numpy_model_test(res["Model_info"], data, QUAV_Fit)
    result["sampleData"] = np.transpose(data).tolist()
    result["CleanOrNot"] = False
    return result


# --- the prepared answers ---------------------------------------------------------

def make_request(model, points: List[str], samples: int) -> Dict[str, object]:
    start = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(START_MS / 1000))
    end = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime((START_MS + (samples - 1) * INTERVAL_MS) / 1000))
    # Dead-zone flags and range clauses on some points, so that the query is
    # built as in production; the prepared service ignores what it says.
    lows, highs = model["mindata"], model["maxdata"]
    return {
        "condition": "[%s]>=0" % points[0],
        "time": "%s,%s" % (start, end),
        "point": ",".join(points),
        "dead": ",".join("1" if j % 3 == 0 else "0" for j in range(len(points))),
        "limit": ",".join("1" if j % 2 == 0 else "0" for j in range(len(points))),
        "uplow": ";".join("%d,%d" % (int(lo) - 10, int(hi) + 10) for lo, hi in zip(lows, highs)),
        "model": json.dumps({"Model_type": "AANN", "Model_info": model}),
        "interval": INTERVAL_MS,
    }


def cleaning_body(data: np.ndarray) -> bytes:
    return json.dumps({"ClearData": data.T.tolist()}).encode()


def history_bodies(points: List[str], data: np.ndarray) -> Dict[str, bytes]:
    """Per point, a JSON string holding the text of the [time, value] rows."""
    stamps = [START_MS + i * INTERVAL_MS for i in range(data.shape[0])]
    bodies = {}
    for j, name in enumerate(points):
        rows = ",".join("[%d,%r]" % (t, v) for t, v in zip(stamps, data[:, j].tolist()))
        bodies[name] = json.dumps("[" + rows + "]").encode()
    return bodies


# --- measuring --------------------------------------------------------------------

def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--samples", type=int, default=100000, help="samples per point (default 100000)")
    parser.add_argument("--repeats", type=int, default=3, help="timed calls of each implementation (default 3)")
    parser.add_argument("--paths", nargs="+", choices=["cleaned", "fallback"], default=["cleaned", "fallback"])
    parser.add_argument("--layers", default="50-30-5-30-50", help="model widths P-M1-K-M2-P (default 50-30-5-30-50)")
    parser.add_argument("--content-type", default="application/json; charset=utf-8",
                        help="Content-Type of the answers; 'none' sends none (default: %(default)s)")
    parser.add_argument("--seed", type=int, default=SEED)
    parser.add_argument("--breakdown", action="store_true", help="also time the stages of each path")
    args = parser.parse_args(argv)
    if args.repeats < 1 or args.samples < 1:
        parser.error("--repeats and --samples must be at least 1")
    content_type = None if args.content_type.lower() == "none" else args.content_type

    layers = common.parse_layers(args.layers)
    QUAV_fit = common.import_module()
    import config  # the site module that common.import_module put on the path

    model = common.make_model(layers, args.seed)
    # Four decimals, as historians deliver them; this also keeps the bodies
    # near the size of real ones (about 10 bytes a value).
    data = common.make_samples(model, args.samples, args.seed, decimals=4)
    points = ["TAG%02d" % j for j in range(layers[0])]
    info = make_request(model, points, args.samples)

    started = time.perf_counter()
    clean_body = cleaning_body(data)
    hist_bodies = history_bodies(points, data)
    prepared = time.perf_counter() - started

    print("clean_main against the plain Python formulation, %d samples of %d points, median of %d calls each"
          % (args.samples, layers[0], args.repeats))
    print(common.describe_machine())
    print("answers prepared in %.1f s: cleaning body %.1f MiB, history bodies %.1f MiB in %d answers"
          % (prepared, len(clean_body) / 2**20, sum(map(len, hist_bodies.values())) / 2**20, len(hist_bodies)))

    cleaning = servers.cleaning_service(clean_body, content_type)
    history = servers.historian(hist_bodies, content_type, args.seed)
    del clean_body, hist_bodies  # the servers hold their own copies
    down = servers.closed_port()
    failures = 0
    rows = []
    try:
        config._ZOR_IP = history.host
        for path in args.paths:
            config._CLEAN_IP = "127.0.0.1:%d" % (cleaning.port if path == "cleaned" else down)
            expected = path == "cleaned"
            impls = {
                "module": lambda: QUAV_fit.clean_main(info),
                "plain": lambda: plain_clean_main(config, QUAV_fit.QUAV_Fit, info),
            }
            # Not timed: the same result from both, from the path meant. The
            # first call also compiles or loads the forward pass.
            mod, plain = impls["module"](), impls["plain"]()
            if mod.get("CleanOrNot") is not expected or plain.get("CleanOrNot") is not expected:
                print("%-9s took the wrong path: module CleanOrNot %r, plain %r"
                      % (path, mod.get("CleanOrNot"), plain.get("CleanOrNot")))
                failures += 1
                continue
            if not common.same_result(mod, plain):
                print("%-9s results differ" % path)
                failures += 1
                continue
            del mod, plain
            times = {name: [] for name in impls}
            for _ in range(args.repeats):
                for name, fn in impls.items():
                    times[name].append(common.timed(fn))
            t_mod, t_plain = common.median(times["module"]), common.median(times["plain"])
            stages = breakdown(path, QUAV_fit, config, info, args.repeats) if args.breakdown else None
            rows.append((path, t_mod, t_plain, times, stages))
    finally:
        cleaning.stop()
        history.stop()

    header = "%-9s %10s %10s %9s   %s" % ("path", "module s", "plain s", "speed-up", "all module / plain")
    print(header)
    print("-" * len(header))
    for path, t_mod, t_plain, times, _ in rows:
        every = " ".join("%.2f" % t for t in times["module"]) + " / " + " ".join("%.2f" % t for t in times["plain"])
        print("%-9s %10.3f %10.3f %8.2fx   %s" % (path, t_mod, t_plain, t_plain / t_mod, every))
    for path, t_mod, _, _, stages in rows:
        if stages:
            print()
            print("%s path, stages (seconds, medians; module total %.3f):" % (path, t_mod))
            for name, seconds in stages:
                print("  %-44s %8.3f" % (name, seconds))
    print()
    print("speed-up: plain time / module time (above 1: the module is faster).")
    return 1 if failures else 0


def breakdown(path, QUAV_fit, config, info, repeats):
    """Medians of the stages that make up one path, measured apart."""
    def med(fn):
        return common.median([common.timed(fn) for _ in range(repeats)])

    res = json.loads(info["model"])
    stages = []
    if path == "cleaned":
        _, origndata = cleaned_samples(config, info)
        url = "http://%s/" % config._CLEAN_IP
        text = requests.get(url, timeout=CLEANING_TIMEOUT).text
        stages.append(("requests.get + .text of the cleaning answer", med(
            lambda: requests.get(url, timeout=CLEANING_TIMEOUT).text)))
        stages.append(("json.loads of it", med(lambda: json.loads(text))))
        content = json.loads(text)
        stages.append(("np.array of ClearData", med(lambda: np.array(list(content["ClearData"])))))
        del content, text
        samples = np.transpose(origndata)
        stages.append(("QUAV_Test (module)", med(lambda: QUAV_fit.QUAV_Test(res["Model_info"], samples))))
        stages.append(("sampleData again: origndata.tolist()", med(origndata.tolist)))
    else:
        stages.append(("refused cleaning request", med(lambda: _refused(config))))
        stages.append(("requests.get + .text of every history answer", med(lambda: _history_texts(config, info))))
        stages.append(("get_history_value (module)", med(
            lambda: QUAV_fit.get_history_value(info["point"], info["time"], info["interval"]))))
        # The rows of every answer are lists the cyclic collector keeps
        # traversing while they are parsed; this shows what that costs.
        stages.append(("get_history_value (module), collector paused", med(
            lambda: _collector_paused(QUAV_fit.get_history_value, info["point"], info["time"], info["interval"]))))
        stages.append(("get_history_value (plain)", med(
            lambda: get_history_value(config, info["point"], info["time"], info["interval"]))))
        data = QUAV_fit.get_history_value(info["point"], info["time"], info["interval"])
        stages.append(("QUAV_Test (module)", med(lambda: QUAV_fit.QUAV_Test(res["Model_info"], data))))
        stages.append(("sampleData again: data.T.tolist()", med(lambda: np.transpose(data).tolist())))
    return stages


def _collector_paused(fn, *args):
    gc.disable()
    try:
        return fn(*args)
    finally:
        gc.enable()


def _history_texts(config, info):
    url = "http://%s:9000/zorwebapi/zortime/GetSamplingValueArrayFloat" % config._ZOR_IP
    start, end = info["time"].split(",")[:2]
    return [requests.get(url, headers={"Content-Type": "application/json;charset=utf-8"},
                         params={"ItemName": point, "StartingTime": start, "TerminalTime": end,
                                 "SamplingPeriod": info["interval"]}, timeout=HISTORIAN_TIMEOUT).text
            for point in info["point"].split(",")]


def _refused(config):
    try:
        requests.get("http://%s/" % config._CLEAN_IP, timeout=CLEANING_TIMEOUT)
    except requests.RequestException:
        pass


if __name__ == "__main__":
    sys.exit(main())
