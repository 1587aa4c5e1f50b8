"""QUAV_fit.QUAV_Test against the numpy formulation of the same steps.

Both call the same numba forward pass, QUAV_fit.QUAV_Fit, so the difference
is the scaling, unscaling, rounding and building of the result lists. For each
model and sample count the script checks once that both give the same result,
then prints the median time of each over --repeats calls, their ratio, and
the growth of the peak resident size that one call causes, measured in
fresh interpreters (this script again, in its --measure-one mode), which
also time their one call: the first big call of a fresh process.

    python bench/bench_model_test.py [--repeats 3] [--samples 100000] [--kinds uniform walk walk01 steps continuous]
                                     [--weights random fitted] [--only module] [--fresh 3]
"""
import argparse
import json
import os
import sys
from typing import Any, List, Set, Tuple

import common

DEFAULT_MODELS = ["50-30-5-30-50"]
DEFAULT_SAMPLES = [100000]
SEED = 20260101


def setup(QUAV_fit, layers, samples, seed, kind="uniform", weights="random"):
    return common.case(common.parse_layers(layers), samples, seed, kind, weights)


def implementations(QUAV_fit, model, data):
    return {
        "module": lambda: QUAV_fit.QUAV_Test(model, data),
        "numpy": lambda: common.numpy_model_test(model, data, QUAV_fit.QUAV_Fit),
    }


def measure_one(args) -> None:
    """Child mode: the first big call of one implementation in a fresh
    process, its seconds and the growth of the peak resident size."""
    QUAV_fit = common.import_module()
    model, data = setup(QUAV_fit, args.layers, args.samples, args.seed, args.kind, args.weight)
    # Compile (or load from numba's cache) the forward pass first: its cost
    # belongs to the load, not to the call measured here.
    small = data[:2].copy()
    implementations(QUAV_fit, model, small)[args.measure_one]()
    call = implementations(QUAV_fit, model, data)[args.measure_one]
    print(json.dumps(common.first_call(call)))


def breakdown(QUAV_fit, model, data, repeats):
    """Medians of the parts both implementations share: the forward pass, and
    numpy's tolist() of three N x P matrices, which is what creating the
    three lists of new floats (samples, reconstruction, residuals) costs when
    done by numpy's own C loop. Whatever an implementation spends beyond
    their sum is its own scaling, rounding and bookkeeping."""
    import numpy as np

    weights = [np.array(model[k], dtype=float) for k in ("v1", "v2", "w1", "w2")]
    scaled = np.ascontiguousarray(data)
    per_point = data.T
    fit = common.median([common.timed(lambda: QUAV_fit.QUAV_Fit(scaled, *weights)) for _ in range(repeats)])
    lists = common.median([common.timed(lambda: (per_point.tolist(), per_point.tolist(), per_point.tolist()))
                           for _ in range(repeats)])
    return fit, lists


def print_breakdown(rows):
    print()
    print("Where the time goes (seconds, medians):")
    header = "%-14s %8s  %10s %10s %12s %12s %12s" % (
        "model", "N", "forward", "3x tolist", "module rest", "numpy rest", "module own")
    print(header)
    print("-" * len(header))
    for layers, samples, t_mod, t_np, (fit, lists) in rows:
        print("%-14s %8d  %10.4f %10.4f %12.4f %12.4f %12.4f" % (
            layers, samples, fit, lists, t_mod - fit, t_np - fit, t_mod - fit - lists))
    print("rest: the call minus the forward pass; module own: module rest minus 3x tolist.")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=3, help="timed calls of each implementation (default 3)")
    parser.add_argument("--samples", type=int, nargs="+", default=DEFAULT_SAMPLES,
                        help="sample counts N (default: 100000)")
    parser.add_argument("--models", nargs="+", default=DEFAULT_MODELS,
                        help="layer widths P-M1-K-M2-P (default: 50-30-5-30-50)")
    parser.add_argument("--kinds", nargs="+", choices=common.DATA_KINDS, default=list(common.DATA_KINDS),
                        help="data kinds (default: all of them)")
    parser.add_argument("--weights", nargs="+", choices=common.WEIGHTS, default=list(common.WEIGHTS),
                        help="random weights, or weights fitted to the data (default: both)")
    parser.add_argument("--only", choices=["module", "numpy"],
                        help="time one implementation alone (for sizes where the other would not fit)")
    parser.add_argument("--seed", type=int, default=SEED)
    parser.add_argument("--no-memory", action="store_true",
                        help="skip the fresh processes (the first-call figures and the peak memory)")
    parser.add_argument("--fresh", type=int, default=3,
                        help="fresh processes per implementation and case (default 3)")
    parser.add_argument("--breakdown", action="store_true",
                        help="also time the forward pass alone and the cheapest way to build the result lists")
    parser.add_argument("--measure-one", choices=["module", "numpy"], help=argparse.SUPPRESS)
    parser.add_argument("--layers", help=argparse.SUPPRESS)
    parser.add_argument("--kind", default="uniform", help=argparse.SUPPRESS)
    parser.add_argument("--weight", default="random", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.measure_one:
        args.samples = args.samples[0]
        measure_one(args)
        return 0
    if args.repeats < 1 or args.fresh < 1:
        parser.error("--repeats and --fresh must be at least 1")

    QUAV_fit = common.import_module()
    names = [args.only] if args.only else ["module", "numpy"]
    print("QUAV_Test against the numpy formulation, median of %d calls each" % args.repeats)
    print(common.describe_machine())
    header = "%-14s %-10s %-6s %8s | %7s %7s %6s | %7s %7s %6s | %6s %6s | %8s %8s %6s" % (
        "model", "data", "model", "N", "module", "numpy", "ratio", "module", "numpy", "ratio",
        "module", "numpy", "module", "numpy", "memory")
    print("%-42s | %-22s | %-22s | %-13s | %s" % ("", "call alone, s", "whole cost, s", "CPU / wall",
                                                  "peak MiB"))
    print(header)
    print("-" * len(header))
    failures = 0
    methods: Set[str] = set()
    breakdowns: List[Tuple[Any, ...]] = []
    fresh: List[Any] = []
    script = os.path.abspath(__file__)
    for layers in args.models:
        for samples in args.samples:
            for kind in args.kinds:
                for weights in args.weights:
                    failures += run_case(QUAV_fit, args, script, names, layers, samples, kind, weights,
                                         methods, breakdowns, fresh)
    if fresh:
        print_fresh(fresh, args.fresh)
    if breakdowns:
        print_breakdown(breakdowns)
    print()
    print("ratio: numpy seconds / module seconds (above 1: the module is faster).")
    print("call alone: the call's wall seconds; whole cost: the call, gc.collect(0) and gc.collect(1) with the")
    print("result alive, then dropping the result. CPU / wall: process CPU seconds (every thread) over the")
    print("whole cost's wall seconds.")
    print("MiB: growth of the peak resident size over the first big call of a fresh process, median of the")
    print("fresh processes (%s)." % ", ".join(sorted(methods)) if methods else "MiB: not measured.")
    print("memory: module peak growth / numpy peak growth (below 1: the module needs less).")
    return 1 if failures else 0


def print_fresh(rows, count):
    print()
    print("First big call in a fresh interpreter, after compiling the forward pass on two samples"
          " (median of %d processes each):" % count)
    header = "%-42s | %7s %7s %6s | %7s %7s %6s" % ("", "module", "numpy", "ratio", "module", "numpy", "ratio")
    print("%-39s | %-22s | %-22s" % ("", "call alone, s", "whole cost, s"))
    print(header)
    print("-" * len(header))
    for label, fresh in rows:
        cells = []
        for key in ("call", "whole"):
            if len(fresh) == 2:
                cells.append("%7.3f %7.3f %5.2fx" % (fresh["module"][key], fresh["numpy"][key],
                                                     fresh["numpy"][key] / fresh["module"][key]))
            else:
                cells.append(" ".join("%7.3f" % fresh[n][key] if n in fresh else "%7s" % "-"
                                      for n in ("module", "numpy")) + " %6s" % "-")
        print("%s | %s | %s" % (label, cells[0], cells[1]))


def run_case(QUAV_fit, args, script, names, layers, samples, kind, weights, methods, breakdowns, fresh_rows):
    model, data = setup(QUAV_fit, layers, samples, args.seed, kind, weights)
    impls = implementations(QUAV_fit, model, data)
    label = "%-14s %-10s %-6s %8d" % (layers, kind, weights, samples)
    if not args.only:
        # Not timed: both must give the same result, key for key. This
        # first call also compiles or loads the forward pass.
        if not common.same_result(impls["module"](), impls["numpy"]()):
            print("%s  results differ" % label)
            return 1
    else:
        impls[args.only]()
    runs = {name: [] for name in names}
    for _ in range(args.repeats):
        # Alternate, so that a burst of load from elsewhere on the machine
        # falls on both.
        for name in names:
            runs[name].append(common.timed_whole(impls[name]))
    med = {name: common.medians(runs[name]) for name in names}
    if args.breakdown and not args.only:
        breakdowns.append((layers, samples, med["module"]["call"], med["numpy"]["call"],
                           breakdown(QUAV_fit, model, data, args.repeats)))
    del model, data, impls
    growth = {}
    if not args.no_memory:
        children = {name: [] for name in names}
        for _ in range(args.fresh):
            # Alternating, as the calls in this process are.
            for name in names:
                child = common.run_child(script, ["--measure-one", name, "--layers", layers, "--samples",
                                                  str(samples), "--seed", str(args.seed), "--kind", kind,
                                                  "--weight", weights])
                children[name].append(child)
                methods.add(child["method"])
        fresh = {name: common.fresh_medians(children[name]) for name in names}
        growth = {name: fresh[name]["growth_kib"] / 1024.0 for name in names}
        fresh_rows.append((label, fresh))

    def figure(name, key, form="%7.3f"):
        return form % med[name][key] if name in med else "%7s" % "-"

    def ratio(key):
        if "module" in med and "numpy" in med:
            return "%5.2fx" % (med["numpy"][key] / med["module"][key])
        return "%6s" % "-"

    def cpu(name):
        return "%6.2f" % (med[name]["whole_cpu"] / med[name]["whole"]) if name in med else "%6s" % "-"

    def mib(name):
        return "%8.1f" % growth[name] if name in growth else "%8s" % "-"

    mem = "%5.2fx" % (growth["module"] / growth["numpy"]) if len(growth) == 2 and growth["numpy"] > 0 else "%6s" % "-"
    print("%s | %s %s %s | %s %s %s | %s %s | %s %s %s" % (
        label, figure("module", "call"), figure("numpy", "call"), ratio("call"),
        figure("module", "whole"), figure("numpy", "whole"), ratio("whole"), cpu("module"), cpu("numpy"),
        mib("module"), mib("numpy"), mem))
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
