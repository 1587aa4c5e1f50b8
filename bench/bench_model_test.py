"""QUAV_fit.QUAV_Test against the numpy formulation of the same steps.

Both call the same numba forward pass, QUAV_fit.QUAV_Fit, so the difference
is the scaling, unscaling, rounding and building of the result lists. For each
model and sample count the script checks once that both give the same result,
then prints the median time of each over --repeats calls, their ratio, and
the growth of the peak resident size that one call causes, measured in a
fresh interpreter per figure (this script again, in its --measure-one mode).

    python bench/bench_model_test.py [--repeats 5] [--samples 1000 100000]
"""
import argparse
import json
import os
import sys

import common

DEFAULT_MODELS = ["6-5-2-5-6", "50-30-5-30-50"]
DEFAULT_SAMPLES = [1000, 100000]
SEED = 20260101


def setup(QUAV_fit, layers, samples, seed):
    model = common.make_model(common.parse_layers(layers), seed)
    data = common.make_samples(model, samples, seed)
    return model, data


def implementations(QUAV_fit, model, data):
    return {
        "module": lambda: QUAV_fit.QUAV_Test(model, data),
        "numpy": lambda: common.numpy_model_test(model, data, QUAV_fit.QUAV_Fit),
    }


def measure_one(args) -> None:
    """Child mode: the peak growth of one call of one implementation."""
    QUAV_fit = common.import_module()
    model, data = setup(QUAV_fit, args.layers, args.samples, args.seed)
    # Compile (or load from numba's cache) the forward pass first: its cost
    # belongs to the load, not to the call measured here.
    small = data[:2].copy()
    implementations(QUAV_fit, model, small)[args.measure_one]()
    call = implementations(QUAV_fit, model, data)[args.measure_one]
    growth, method = common.peak_growth_kib(call)
    print(json.dumps({"growth_kib": growth, "method": method}))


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
    parser.add_argument("--repeats", type=int, default=5, help="timed calls of each implementation (default 5)")
    parser.add_argument("--samples", type=int, nargs="+", default=DEFAULT_SAMPLES,
                        help="sample counts N (default: 1000 100000)")
    parser.add_argument("--models", nargs="+", default=DEFAULT_MODELS,
                        help="layer widths P-M1-K-M2-P (default: 6-5-2-5-6 50-30-5-30-50)")
    parser.add_argument("--seed", type=int, default=SEED)
    parser.add_argument("--no-memory", action="store_true", help="skip the peak-memory measurements")
    parser.add_argument("--breakdown", action="store_true",
                        help="also time the forward pass alone and the cheapest way to build the result lists")
    parser.add_argument("--measure-one", choices=["module", "numpy"], help=argparse.SUPPRESS)
    parser.add_argument("--layers", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.measure_one:
        args.samples = args.samples[0]
        measure_one(args)
        return 0
    if args.repeats < 1:
        parser.error("--repeats must be at least 1")

    QUAV_fit = common.import_module()
    print("QUAV_Test against the numpy formulation, median of %d calls each" % args.repeats)
    print(common.describe_machine())
    header = "%-14s %8s  %10s %10s %8s  %11s %11s %8s" % (
        "model", "N", "module s", "numpy s", "speed-up", "module MiB", "numpy MiB", "memory")
    print(header)
    print("-" * len(header))
    failures = 0
    methods = set()
    breakdowns = []
    script = os.path.abspath(__file__)
    for layers in args.models:
        for samples in args.samples:
            model, data = setup(QUAV_fit, layers, samples, args.seed)
            impls = implementations(QUAV_fit, model, data)
            # Not timed: both must give the same result, key for key. This
            # first call also compiles or loads the forward pass.
            if not common.same_result(impls["module"](), impls["numpy"]()):
                print("%-14s %8d  results differ" % (layers, samples))
                failures += 1
                continue
            times = {name: [] for name in impls}
            for _ in range(args.repeats):
                # Alternate, so that a burst of load from elsewhere on the
                # machine falls on both.
                for name, fn in impls.items():
                    times[name].append(common.timed(fn))
            t_mod = common.median(times["module"])
            t_np = common.median(times["numpy"])
            if args.breakdown:
                breakdowns.append((layers, samples, t_mod, t_np, breakdown(QUAV_fit, model, data, args.repeats)))
            del model, data, impls
            if args.no_memory:
                mem = "%11s %11s %8s" % ("-", "-", "-")
            else:
                growth = {}
                for name in ("numpy", "module"):
                    child = common.run_child(script, ["--measure-one", name, "--layers", layers,
                                                      "--samples", str(samples), "--seed", str(args.seed)])
                    growth[name] = child["growth_kib"] / 1024.0
                    methods.add(child["method"])
                ratio = growth["module"] / growth["numpy"] if growth["numpy"] > 0 else float("nan")
                mem = "%11.1f %11.1f %7.2fx" % (growth["module"], growth["numpy"], ratio)
            print("%-14s %8d  %10.4f %10.4f %7.2fx  %s" % (layers, samples, t_mod, t_np, t_np / t_mod, mem))
            sys.stdout.flush()
    if breakdowns:
        print_breakdown(breakdowns)
    print()
    print("speed-up: numpy time / module time (above 1: the module is faster).")
    print("MiB: growth of the peak resident size over one call, in a fresh process each (%s)."
          % ", ".join(sorted(methods)) if methods else "MiB: not measured.")
    print("memory: module peak growth / numpy peak growth (below 1: the module needs less).")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
