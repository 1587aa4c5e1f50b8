"""Small windows, as a host evaluates them every few minutes: QUAV_Test, the
cleaned clean_main and its fallback against their plain formulations, at a
day of 5-minute samples (288 x 20, 288 x 50) and a week (2,016 x 50), the
median of many calls after a warm-up; then where one call's time goes.

    python bench/bench_small_windows.py [--windows 288x20 288x50 2016x50] [--calls 100]
                                        [--kinds walk] [--weights fitted]
"""
import argparse
import json
import sys
import time
import types

import requests

import bench_clean_main as workflow
import common

DEFAULT_WINDOWS = ["288x20", "288x50", "2016x50"]
PATHS = ("QUAV_Test", "cleaned", "fallback")


def layers_for(points: int) -> str:
    """A network of the shape the bench's big model has (50-30-5-30-50),
    for any number of points."""
    return "%d-%d-%d-%d-%d" % (points, max(2, points * 3 // 5), max(1, points // 10), max(2, points * 3 // 5),
                               points)


def implementations(QUAV_fit, config, prepared, path):
    if path == "QUAV_Test":
        record = json.loads(prepared.info["model"])["Model_info"]
        data = QUAV_fit.get_history_value(prepared.info["point"], prepared.info["time"],
                                          prepared.info["interval"])
        return {"module": lambda: QUAV_fit.QUAV_Test(record, data),
                "plain": lambda: common.numpy_model_test(record, data, QUAV_fit.QUAV_Fit)}
    return workflow.implementations(QUAV_fit, config, prepared.info)


def alternate(impls, calls):
    """Per implementation, the wall seconds of `calls` calls made one of each
    in turn, after as many untimed calls of each."""
    seconds = {name: [] for name in impls}
    for timed in (False, True):
        for _ in range(calls):
            for name, fn in impls.items():
                started = time.perf_counter()
                result = fn()
                took = time.perf_counter() - started
                del result
                if timed:
                    seconds[name].append(took)
    return {name: common.median(values) for name, values in seconds.items()}


class Clock:
    """Stand-ins for what the workflow hands to the namespace, `requests.get`,
    `json.loads` and `QUAV_Fit`, that add their seconds up per call."""

    def __init__(self, get, loads, fit):
        self.spent = {"get": 0.0, "loads": 0.0, "fit": 0.0}
        self.requests = []  # the arguments of every requests.get of the last call
        timed_get = self._timing("get", get)

        def recording_get(*args, **kwargs):
            self.requests.append((args, kwargs))
            return timed_get(*args, **kwargs)
        self.get = recording_get
        self.loads = self._timing("loads", loads)
        self.fit = self._timing("fit", fit)

    def _timing(self, key, fn):
        def timed(*args, **kwargs):
            started = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                self.spent[key] += time.perf_counter() - started
        return timed

    def reset(self):
        del self.requests[:]
        for key in self.spent:
            self.spent[key] = 0.0


def split_calls(QUAV_fit, config, prepared, path, calls):
    """Medians of one call's parts for both sides: the whole call, inside
    `requests.get`, inside `json.loads` of the model document, inside the
    forward pass, and the rest. The module's namespace and the plain
    formulation's module get the same stand-ins."""
    rows = {}
    for side in ("module", "plain"):
        if side == "module":
            # The namespace's json stays the imported one: the module reads
            # the answers' numbers itself only then. Its one json.loads per
            # path, of the model document, is timed apart below.
            clock = Clock(QUAV_fit.requests.get, json.loads, QUAV_fit.QUAV_Fit)
            saved = (QUAV_fit.requests, QUAV_fit.QUAV_Fit)
            QUAV_fit.requests = types.SimpleNamespace(get=clock.get)
            QUAV_fit.QUAV_Fit = clock.fit
            try:
                fn = implementations(QUAV_fit, config, prepared, path)["module"]
                parts = _parts(fn, clock, calls)
            finally:
                QUAV_fit.requests, QUAV_fit.QUAV_Fit = saved
            text = prepared.info["model"]
            decodes = {"QUAV_Test": 0, "cleaned": 1, "fallback": 2}[path]
            parts["loads"] = decodes * alternate({"loads": lambda: json.loads(text)}, calls)["loads"]
            parts["requests"] = list(clock.requests)
        else:
            clock = Clock(requests.get, json.loads, QUAV_fit.QUAV_Fit)
            saved_plain = (workflow.requests, workflow.json)
            workflow.requests = types.SimpleNamespace(get=clock.get, RequestException=requests.RequestException)
            workflow.json = types.SimpleNamespace(loads=clock.loads)
            try:
                impl = implementations(types.SimpleNamespace(QUAV_Fit=clock.fit, QUAV_Test=QUAV_fit.QUAV_Test,
                                                             get_history_value=QUAV_fit.get_history_value,
                                                             clean_main=QUAV_fit.clean_main),
                                       config, prepared, path)
                parts = _parts(impl["plain"], clock, calls)
            finally:
                workflow.requests, workflow.json = saved_plain
        rows[side] = parts
    return rows


def _parts(fn, clock, calls):
    per_call = []
    for timed in (False, True):
        for _ in range(calls):
            clock.reset()
            started = time.perf_counter()
            result = fn()
            took = time.perf_counter() - started
            del result
            if timed:
                per_call.append(dict(clock.spent, call=took))
    return {key: common.median([c[key] for c in per_call]) for key in per_call[0]}


def http_alone(sent):
    """A function that makes the requests that the module's call sent
    (`sent`, the arguments of each requests.get, a refused one among them)
    again, with nothing else: the HTTP client's own time and the loopback
    exchange under it."""
    def fetch():
        for args, kwargs in sent:
            try:
                requests.get(*args, **kwargs).content
            except requests.RequestException:
                pass
    return fetch


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--windows", nargs="+", default=DEFAULT_WINDOWS,
                        help="windows NxP, samples by points (default: %s)" % " ".join(DEFAULT_WINDOWS))
    parser.add_argument("--calls", type=int, default=100,
                        help="timed calls of each implementation per path, after as many untimed (default 100)")
    parser.add_argument("--paths", nargs="+", choices=PATHS, default=list(PATHS))
    parser.add_argument("--kinds", nargs="+", choices=common.DATA_KINDS, default=["walk"],
                        help="data kinds (default: walk)")
    parser.add_argument("--weights", nargs="+", choices=common.WEIGHTS, default=["fitted"],
                        help="random weights, or weights fitted to the data (default: fitted)")
    parser.add_argument("--seed", type=int, default=workflow.SEED)
    args = parser.parse_args(argv)
    windows = []
    for text in args.windows:
        try:
            n, p = (int(x) for x in text.lower().split("x"))
        except ValueError:
            parser.error("a window reads NxP, for instance 288x20, not %r" % text)
        windows.append((n, p))
    if args.calls < 1:
        parser.error("--calls must be at least 1")

    QUAV_fit = common.import_module()
    import config

    print("small windows: the module against the plain formulation, median of %d calls each after as many"
          " untimed" % args.calls)
    print(common.describe_machine())
    header = "%-10s %-8s %-7s %-6s | %8s %8s %6s | %9s %8s %8s %8s | %8s %8s %6s" % (
        "path", "window", "data", "model", "module", "plain", "ratio", "get alone", "get", "decode", "pass",
        "module", "plain", "ratio")
    print("%-36s | %-24s | %-36s | %s" % ("", "call, ms", "parts, ms: module / plain", "the rest, ms"))
    print(header)
    print("-" * len(header))
    failures = 0
    for n, p in windows:
        for kind in args.kinds:
            for weights in args.weights:
                failures += run_window(QUAV_fit, config, args, n, p, kind, weights)
    print()
    print("ratio: plain ms / module ms (above 1: the module is faster). get alone: the requests of one")
    print("module call made again with nothing else (the HTTP client's own time and the loopback exchange),")
    print("timed in turn with the two calls; get, decode, pass: inside requests.get, json.loads and the")
    print("forward pass during the call, the module's on the first line, the plain formulation's (whose")
    print("json.loads reads every answer too) below it. The module's decode is json.loads of the model")
    print("document alone, as often as the path reads it (once cleaned, twice on the fallback).")
    print("rest: the call minus the HTTP client's own time (get alone) and the forward pass, module (m.) and")
    print("plain (p.), and their ratio (above 2: the module's part is at most half the formulation's). What")
    print("the module's get takes beyond get alone is the exchange bound's share. The services answer from")
    print("a process of their own.")
    return 1 if failures else 0


def run_window(QUAV_fit, config, args, n, p, kind, weights):
    settings = types.SimpleNamespace(layers=layers_for(p), seed=args.seed,
                                     content_type="application/json; charset=utf-8")
    prepared = workflow.Prepared(settings, n, kind, weights)
    failures = 0
    try:
        QUAV_fit.QUAV_Test(prepared.model, prepared.warm_up)
        for path in args.paths:
            prepared.use(config, "fallback" if path == "fallback" else "cleaned")
            impls = implementations(QUAV_fit, config, prepared, path)
            mod, plain = impls["module"](), impls["plain"]()
            if not common.same_result(mod, plain):
                print("%-10s %dx%d results differ" % (path, n, p))
                failures += 1
                continue
            del mod, plain
            calls = args.calls
            parts = split_calls(QUAV_fit, config, prepared, path, calls)
            # The requests made alone take their turn between the two calls,
            # so that the machine's drift over the run (other work, the
            # processor's clock) reaches the three alike: the rest is a
            # difference of medians, and on the fallback a few milliseconds
            # of twenty requests.
            sent = parts["module"]["requests"]
            timed = dict(impls, alone=http_alone(sent)) if sent else impls
            med = alternate(timed, calls)
            alone = med.get("alone", 0.0)
            m, pl = parts["module"], parts["plain"]
            m_rest = med["module"] - alone - m["fit"]
            p_rest = med["plain"] - alone - pl["fit"]
            row = "%-10s %-8s %-7s %-6s | %8.3f %8.3f %5.2fx | %9.3f %8.3f %8.3f %8.3f | %8.3f %8.3f %5.2fx" % (
                path, "%dx%d" % (n, p), kind, weights, med["module"] * 1e3, med["plain"] * 1e3,
                med["plain"] / med["module"], alone * 1e3, m["get"] * 1e3, m["loads"] * 1e3, m["fit"] * 1e3,
                m_rest * 1e3, p_rest * 1e3, p_rest / m_rest if m_rest > 0 else float("inf"))
            print(row)
            print("%-36s | %24s | %9s %8.3f %8.3f %8.3f |" % ("", "", "", pl["get"] * 1e3, pl["loads"] * 1e3,
                                                              pl["fit"] * 1e3))
            sys.stdout.flush()
    finally:
        prepared.stop()
    return failures


if __name__ == "__main__":
    sys.exit(main())
