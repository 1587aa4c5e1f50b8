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

For each window and path it also prints the peak memory of one call of
each (a fresh process per figure), the module's own breakdown and the floor
below every implementation: receiving the bodies and creating the result's
new numbers.

    python bench/bench_clean_main.py [--samples 10000 100000] [--repeats 3]
        [--paths cleaned fallback] [--breakdown] [--no-memory]
"""
import argparse
import gc
import json
import os
import sys
import time
import types
from typing import Any, Dict, List, Set
from urllib.parse import quote

import numpy as np
import requests

from quav_tools.files.endpoints import CLEANING_PATH, HISTORIAN_PATH, HISTORIAN_PORT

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
    url = "http://" + format(config._ZOR_IP) + ":%d%s" % (HISTORIAN_PORT, HISTORIAN_PATH)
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
    url = ("http://%s%s?ItemsInfo=%s&SamplingTimePeriods=%s"
           "&Constraint=%s&SamplingPeriod=%s&DCount=6") % (
        format(config._CLEAN_IP), CLEANING_PATH, quote(str(ItemsInfo), safe=""),
        quote(str(SamplingTimePeriods), safe=""), quote(Constraint, safe=""), quote(str(interval), safe=""))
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

class Prepared:
    """A model, a request and running services answering one window."""

    def __init__(self, args, samples: int, kind: str = "uniform", weights: str = "random"):
        self.samples = samples
        self.layers = common.parse_layers(args.layers)
        # Uniform data with four decimals, as historians deliver them; this
        # also keeps the bodies near the size of real ones (about 10 bytes a
        # value). The walks have their own resolution.
        self.model, data = common.case(self.layers, samples, args.seed, kind, weights, decimals=4)
        # A two-sample window of the same model, to compile (or load from
        # numba's cache) the forward pass before anything is measured.
        self.warm_up = np.ascontiguousarray(data[:2])
        self.points = ["TAG%02d" % j for j in range(self.layers[0])]
        self.info = make_request(self.model, self.points, samples)
        started = time.perf_counter()
        clean_body = cleaning_body(data)
        hist_bodies = history_bodies(self.points, data)
        self.seconds = time.perf_counter() - started
        self.sizes = (len(clean_body), sum(map(len, hist_bodies.values())), len(hist_bodies))
        del data
        content_type = None if args.content_type.lower() == "none" else args.content_type
        self.cleaning = servers.cleaning_service(clean_body, content_type)
        self.history = servers.historian(hist_bodies, content_type, args.seed)
        self.serving = servers.ServingProcess([self.cleaning, self.history])
        self.down = servers.closed_port()

    def use(self, config, path: str) -> None:
        config._ZOR_IP = self.history.host
        config._CLEAN_IP = "127.0.0.1:%d" % (self.cleaning.port if path == "cleaned" else self.down)

    def stop(self) -> None:
        self.serving.stop()


def implementations(QUAV_fit, config, info):
    return {
        "module": lambda: QUAV_fit.clean_main(info),
        "plain": lambda: plain_clean_main(config, QUAV_fit.QUAV_Fit, info),
    }


def measure_one(args) -> None:
    """Child mode: the first big call of one implementation on one path in a
    fresh process that has only compiled the forward pass: its seconds and
    the growth of the peak resident size."""
    QUAV_fit = common.import_module()
    import config

    prepared = Prepared(args, args.samples[0], args.kinds[0], args.weights[0])
    try:
        prepared.use(config, args.path)
        QUAV_fit.QUAV_Test(prepared.model, prepared.warm_up)
        call = implementations(QUAV_fit, config, prepared.info)[args.measure_one]
        figures = common.first_call(call)
    finally:
        prepared.stop()
    print(json.dumps(figures))


def module_stages(QUAV_fit, info, repeats):
    """The module's own time, split where it hands work to the namespace:
    `requests.get` (receiving; the wrapper reads the body in full before it
    returns, and the module then takes it as read)
    and `QUAV_Fit` (evaluating) are rebound to timing wrappers for these
    calls, which leaves every fast route serving. What comes before the
    forward pass is decoding, parsing and building the sample matrix (with
    the query, the model document and the scaling, all small); what comes
    after it is building the result lists."""
    fit = QUAV_fit.QUAV_Fit
    original_requests = QUAV_fit.requests
    marks = {}

    def get(*a, **kw):
        started = time.perf_counter()
        try:
            response = requests.get(*a, **kw)
            response.content
            return response
        finally:
            marks["receiving"] += time.perf_counter() - started

    def timed_fit(*a):
        marks["fit_start"] = time.perf_counter()
        try:
            return fit(*a)
        finally:
            marks["fit_end"] = time.perf_counter()

    per_call = []
    QUAV_fit.requests = types.SimpleNamespace(get=get)
    QUAV_fit.QUAV_Fit = timed_fit
    try:
        for _ in range(repeats):
            marks.clear()
            marks["receiving"] = 0.0
            gc.collect()
            started = time.perf_counter()
            result = QUAV_fit.clean_main(info)
            ended = time.perf_counter()
            del result
            per_call.append((marks["receiving"],
                             marks["fit_start"] - started - marks["receiving"],
                             marks["fit_end"] - marks["fit_start"],
                             ended - marks["fit_end"]))
    finally:
        QUAV_fit.requests = original_requests
        QUAV_fit.QUAV_Fit = fit
    names = ["receiving (requests.get, body read in full)",
             "decoding, parsing, building the sample matrix",
             "evaluating (the forward pass, QUAV_Fit)",
             "building the result lists"]
    return [(name, common.median([c[k] for c in per_call])) for k, name in enumerate(names)]


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--samples", type=int, nargs="+", default=[100000],
                        help="samples per point, one or more windows (default 100000)")
    parser.add_argument("--repeats", type=int, default=3, help="timed calls of each implementation (default 3)")
    parser.add_argument("--paths", nargs="+", choices=["cleaned", "fallback"], default=["cleaned"],
                        help="paths to measure (default: cleaned; the fallback's plain side takes ~12 s a call)")
    parser.add_argument("--kinds", nargs="+", choices=common.DATA_KINDS, default=list(common.DATA_KINDS),
                        help="data kinds (default: all of them)")
    parser.add_argument("--weights", nargs="+", choices=common.WEIGHTS, default=list(common.WEIGHTS),
                        help="random weights, or weights fitted to the data (default: both)")
    parser.add_argument("--layers", default="50-30-5-30-50", help="model widths P-M1-K-M2-P (default 50-30-5-30-50)")
    parser.add_argument("--content-type", default="application/json; charset=utf-8",
                        help="Content-Type of the answers; 'none' sends none (default: %(default)s)")
    parser.add_argument("--seed", type=int, default=SEED)
    parser.add_argument("--breakdown", action="store_true",
                        help="also time the plain formulation's stages and the module's parts measured apart")
    parser.add_argument("--no-memory", action="store_true",
                        help="skip the fresh processes (the first-call figures and the peak memory)")
    parser.add_argument("--fresh", type=int, default=3,
                        help="fresh processes per implementation, window and path (default 3)")
    parser.add_argument("--measure-one", choices=["module", "plain"], help=argparse.SUPPRESS)
    parser.add_argument("--path", choices=["cleaned", "fallback"], help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.repeats < 1 or min(args.samples) < 1 or args.fresh < 1:
        parser.error("--repeats, --samples and --fresh must be at least 1")
    if args.measure_one:
        measure_one(args)
        return 0

    QUAV_fit = common.import_module()
    import config  # the site module that common.import_module put on the path

    print("clean_main against the plain Python formulation, median of %d calls each" % args.repeats)
    print(common.describe_machine())
    failures = 0
    methods: Set[str] = set()
    for samples in args.samples:
        for kind in args.kinds:
            for weights in args.weights:
                failures += run_window(QUAV_fit, config, args, samples, kind, weights, methods)
    print()
    print("ratio: plain seconds / module seconds (above 1: the module is faster). call alone: wall seconds of")
    print("the call; whole cost: the call, gc.collect(0) and gc.collect(1) with the result alive, then dropping")
    print("it. CPU / wall: process CPU seconds (every thread) over the whole cost's wall seconds.")
    if methods:
        print("MiB: growth of the peak resident size over the first call of a fresh process that has only"
              " compiled the forward pass, median of the fresh processes (%s); memory: module / plain (below 1:"
              " the module needs less)." % ", ".join(sorted(methods)))
    print("floor: receiving the bodies (requests.get, read in full) plus creating the result's new numbers"
          " (three N x P lists of floats, timed as numpy's tolist).")
    return 1 if failures else 0


def run_window(QUAV_fit, config, args, samples, kind, weights, methods):
    failures = 0
    prepared = Prepared(args, samples, kind, weights)
    print()
    print("%d samples of %d points, %s data, %s model: answers prepared in %.1f s, cleaning body %.1f MiB, "
          "history bodies %.1f MiB in %d answers"
          % (samples, prepared.layers[0], kind, weights, prepared.seconds, prepared.sizes[0] / 2**20,
             prepared.sizes[1] / 2**20, prepared.sizes[2]))
    rows = []
    try:
        QUAV_fit.QUAV_Test(prepared.model, prepared.warm_up)
        for path in args.paths:
            prepared.use(config, path)
            expected = path == "cleaned"
            impls = implementations(QUAV_fit, config, prepared.info)
            # Not timed: the same result from both, from the path meant.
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
                # Alternate, so that a burst of load from elsewhere on
                # the machine falls on both.
                for name, fn in impls.items():
                    times[name].append(common.timed_whole(fn))
            stages = module_stages(QUAV_fit, prepared.info, args.repeats)
            floor = receive_median(prepared, path, args.repeats)
            extra = breakdown(path, QUAV_fit, config, prepared.info, args.repeats) if args.breakdown else None
            rows.append((path, times, stages, floor, extra))
    finally:
        prepared.stop()
    del prepared
    memory, fresh = {}, {}
    if not args.no_memory:
        for path, *_ in rows:
            children = {"plain": [], "module": []}
            for _ in range(args.fresh):
                for name in ("plain", "module"):
                    child = common.run_child(os.path.abspath(__file__), [
                        "--measure-one", name, "--path", path, "--samples", str(samples), "--layers", args.layers,
                        "--seed", str(args.seed), "--content-type", args.content_type,
                        "--kinds", kind, "--weights", weights])
                    children[name].append(child)
                    methods.add(child["method"])
            for name, figures in children.items():
                fresh[path, name] = common.fresh_medians(figures)
                memory[path, name] = fresh[path, name]["growth_kib"] / 1024.0
    print_rows(samples, rows, memory)
    for path, *_ in rows:
        if (path, "module") in fresh:
            m, p = fresh[path, "module"], fresh[path, "plain"]
            print("  first call in a fresh process (median of %d each): call alone %.3f %.3f %.2fx,"
                  " whole cost %.3f %.3f %.2fx" % (args.fresh, m["call"], p["call"], p["call"] / m["call"],
                                                   m["whole"], p["whole"], p["whole"] / m["whole"]))
    sys.stdout.flush()
    return failures


def receive_median(prepared, path, repeats):
    """Medians of what stands below every implementation: receiving the
    bodies, and creating three N x P lists of new floats."""
    info = prepared.info
    if path == "cleaned":
        url = "http://127.0.0.1:%d/" % prepared.cleaning.port

        def receive() -> Any:
            return requests.get(url, timeout=CLEANING_TIMEOUT).content
    else:
        url = "http://%s:%d%s" % (prepared.history.host, HISTORIAN_PORT, HISTORIAN_PATH)
        names = info["point"].split(",")

        def receive() -> Any:
            return [requests.get(url, params={"ItemName": name}, timeout=HISTORIAN_TIMEOUT).content for name in names]
    lists = np.random.default_rng(0).random((prepared.layers[0], prepared.samples))
    receiving = common.median([common.timed(receive) for _ in range(repeats)])
    numbers = common.median([common.timed(lambda: (lists.tolist(), lists.tolist(), lists.tolist()))
                             for _ in range(repeats)])
    return receiving, numbers


def print_rows(samples, rows, memory):
    header = "%-9s %8s | %7s %7s %6s | %7s %7s %6s | %6s %6s | %8s %8s %6s" % (
        "path", "N", "module", "plain", "ratio", "module", "plain", "ratio", "module", "plain",
        "module", "plain", "memory")
    print("%-18s | %-22s | %-22s | %-13s | %s" % ("", "call alone, s", "whole cost, s", "CPU / wall",
                                                  "peak MiB"))
    print(header)
    print("-" * len(header))
    for path, times, _, _, _ in rows:
        med = {name: common.medians(times[name]) for name in times}
        if (path, "module") in memory:
            m, p = memory[path, "module"], memory[path, "plain"]
            mem = "%8.1f %8.1f %5.2fx" % (m, p, m / p if p > 0 else float("nan"))
        else:
            mem = "%8s %8s %6s" % ("-", "-", "-")
        print("%-9s %8d | %7.3f %7.3f %5.2fx | %7.3f %7.3f %5.2fx | %6.2f %6.2f | %s" % (
            path, samples, med["module"]["call"], med["plain"]["call"], med["plain"]["call"] / med["module"]["call"],
            med["module"]["whole"], med["plain"]["whole"], med["plain"]["whole"] / med["module"]["whole"],
            med["module"]["whole_cpu"] / med["module"]["whole"], med["plain"]["whole_cpu"] / med["plain"]["whole"],
            mem))
        print("  every call, module / plain: %s / %s" % (
            " ".join("%.2f" % t["call"] for t in times["module"]),
            " ".join("%.2f" % t["call"] for t in times["plain"])))
    for path, times, stages, (receiving, numbers), extra in rows:
        t_mod = common.medians(times["module"])["call"]
        print("  %s path, the module's own breakdown (seconds, medians of instrumented calls):" % path)
        for name, seconds in stages:
            print("    %-50s %8.3f" % (name, seconds))
        print("    %-50s %8.3f  (module %.2fx the floor)" % (
            "floor: receiving %.3f + three tolist %.3f" % (receiving, numbers), receiving + numbers,
            t_mod / (receiving + numbers)))
        if extra:
            print("  %s path, stages measured apart (seconds, medians):" % path)
            for name, seconds in extra:
                print("    %-50s %8.3f" % (name, seconds))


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
    url = "http://%s:%d%s" % (config._ZOR_IP, HISTORIAN_PORT, HISTORIAN_PATH)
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
