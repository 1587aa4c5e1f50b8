"""Pieces shared by the benchmarks: a throw-away site for the module, random
models and samples, the numpy formulation of the model test, and timing and
memory helpers.

The scripts in this directory are run as ``python bench/<script>.py``, which
puts this directory first on sys.path, so they import this file as
``common``.
"""
import atexit
import contextlib
import gc
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import time
from typing import Callable, Dict, List, Sequence, Tuple

import numpy as np

from quav_tools.files.sitedir import temporary_site

HERE = os.path.dirname(os.path.abspath(__file__))

# The model test as whole-array numpy steps, every intermediate a fresh N x P
# array: the formulation the tests compare QUAV_Test against value for value
# is also the baseline it is measured against.
sys.path.append(os.path.join(os.path.dirname(HERE), "tests"))
# After the path is set; the benchmarks take it from here.
from reference import model_test as numpy_model_test  # noqa: E402,F401


def use_site() -> str:
    """Make a temporary site directory, put it first on sys.path and remove
    it again at exit. Returns the directory. The site sets no time limits, so
    the module's own apply, and points nowhere yet: the benchmarks set the
    addresses on the imported `config` once their servers are up (the module
    reads them at every call)."""
    site = contextlib.ExitStack()
    directory = site.enter_context(temporary_site("127.0.0.1", "127.0.0.1:1", timeout=None))
    atexit.register(site.close)
    sys.path.insert(0, directory)
    return directory


def import_module():
    """Import QUAV_fit through a fresh site. The installed module is used, not
    a build tree: the benchmarks measure what `pip install .` gives."""
    use_site()
    import QUAV_fit  # noqa: E402

    return QUAV_fit


def parse_layers(text: str) -> Tuple[int, ...]:
    widths = tuple(int(w) for w in text.split("-"))
    if len(widths) != 5 or widths[0] != widths[4] or min(widths) < 1:
        raise ValueError("layers must read P-M1-K-M2-P, for instance 6-5-2-5-6, not %r" % text)
    return widths


def make_model(layers: Sequence[int], seed: int) -> Dict[str, object]:
    """A model record of the given widths with random weights, as plain lists
    (what a decoded model document holds). Weights are scaled by the fan-in so
    that the sigmoid layers are not saturated and the outputs are ordinary
    numbers, as with a trained model."""
    p, m1, k, m2, _ = layers
    rng = np.random.default_rng(seed)

    def weights(rows: int, cols: int) -> List[List[float]]:
        return (rng.standard_normal((rows, cols)) / np.sqrt(rows)).tolist()

    mindata = rng.uniform(10.0, 50.0, p)
    maxdata = mindata + rng.uniform(20.0, 150.0, p)
    return {
        "v1": weights(p, m1),
        "v2": weights(k, m2),
        "w1": weights(m1, k),
        "w2": weights(m2, p),
        "maxdata": maxdata.tolist(),
        "mindata": mindata.tolist(),
    }


DATA_KINDS = ("uniform", "walk", "walk01", "steps", "continuous")
WEIGHTS = ("random", "fitted")


def make_samples(model: Dict[str, object], n: int, seed: int, decimals: int = -1,
                 kind: str = "uniform") -> np.ndarray:
    """An n x P float64 sample matrix inside the model's ranges.

    ``uniform``: independent uniform values (rounded to `decimals` if given).
    ``walk``, ``walk01``: what plant points look like; per point a random walk
    at the resolution of 0.01 (``walk``) or 0.1 (``walk01``), every value a
    whole number of steps, with one point in ten (at least one) stuck at a
    single value, as a frozen sensor reports.
    ``steps``: the same walk at 0.01 with steps of up to five units a sample,
    so that neighbouring samples repeat each other far less often.
    ``continuous``: a walk of normally spread steps, every digit kept, as
    some historians store their values: hardly a value repeats.

    Built in place where it can be, so that making it leaves few freed
    temporaries behind: the memory figures take the peak before the call as
    their base, and a larger peak from the set-up would hide part of the
    call's own."""
    lo = np.asarray(model["mindata"], dtype=float)
    hi = np.asarray(model["maxdata"], dtype=float)
    rng = np.random.default_rng(seed + 1)
    if kind == "uniform":
        data = rng.random((n, lo.size))
        data *= hi - lo
        data += lo
        if decimals >= 0:
            np.around(data, decimals, out=data)
        return data
    if kind not in ("walk", "walk01", "steps", "continuous"):
        raise ValueError("unknown data kind %r" % kind)
    step, places, most = {"walk": (0.01, 2, 1), "walk01": (0.1, 1, 1), "steps": (0.01, 2, 5),
                          "continuous": (0.01, -1, 0)}[kind]
    p = lo.size
    # Steps of up to ``most`` resolution units either way (or normally spread
    # ones, for continuous values); the walk is kept inside the middle of the
    # range by reflecting at its quarter marks.
    if most:
        units = rng.integers(-most, most + 1, size=(n, p)).astype(np.float64)
    else:
        units = rng.standard_normal((n, p))
    np.cumsum(units, axis=0, out=units)
    start = np.round((lo + hi) / 2 / step)
    room = np.maximum(np.floor((hi - lo) / 4 / step), 1.0)
    units += room  # 0 .. 2 * room is inside, folded back beyond
    np.remainder(units, 4 * room, out=units)
    units = np.where(units > 2 * room, 4 * room - units, units)
    units -= room
    units += start
    stuck = rng.choice(p, size=max(1, p // 10), replace=False)
    units[:, stuck] = units[0, stuck]
    units *= step
    if places >= 0:
        np.around(units, places, out=units)
    return units


def fit_model(layers: Sequence[int], data: np.ndarray, seed: int, rows: int = 20000) -> Dict[str, object]:
    """A model record fitted to `data`, so that its residuals are as small as
    a trained model's: ranges from the data, then a seeded least-squares fit
    of each linear layer (the bottleneck to the data's leading principal
    components, the output to the data) through random sigmoid layers. On at
    most `rows` samples, a second or less."""
    p, m1, k, m2, _ = layers
    rng = np.random.default_rng(seed + 7)
    take = data[rng.choice(data.shape[0], size=min(rows, data.shape[0]), replace=False)]
    low, high = take.min(axis=0), take.max(axis=0)
    margin = np.maximum((high - low) * 0.05, 0.5)
    mindata, maxdata = low - margin, high + margin
    x = (2 * take - (maxdata + mindata)) / (maxdata - mindata)

    def sigmoid(z):
        return 1 / (1 + np.exp(-z))

    v1 = rng.standard_normal((p, m1)) / np.sqrt(p)
    h1 = sigmoid(x @ v1)
    centred = x - x.mean(axis=0)
    _, _, vt = np.linalg.svd(centred, full_matrices=False)
    scores = centred @ vt[:k].T
    w1 = np.linalg.lstsq(np.column_stack([h1]), scores, rcond=None)[0]
    out1 = h1 @ w1
    v2 = rng.standard_normal((k, m2)) / np.sqrt(max(k, 1)) / max(out1.std(), 1e-9)
    h2 = sigmoid(out1 @ v2)
    w2 = np.linalg.lstsq(h2, x, rcond=None)[0]
    return {
        "v1": v1.tolist(), "v2": v2.tolist(), "w1": w1.tolist(), "w2": w2.tolist(),
        "maxdata": maxdata.tolist(), "mindata": mindata.tolist(),
    }


def case(layers: Sequence[int], n: int, seed: int, kind: str, weights: str, decimals: int = -1):
    """The model and samples of one benchmark case: `weights` ``random``
    (today's random model, the data inside its ranges) or ``fitted`` (fitted
    to the data, which is made inside the random model's ranges first)."""
    model = make_model(layers, seed)
    data = make_samples(model, n, seed, decimals, kind)
    if weights == "fitted":
        model = fit_model(layers, data, seed)
    elif weights != "random":
        raise ValueError("unknown weights %r" % weights)
    return model, data


def same_result(a: dict, b: dict) -> bool:
    """Equal keys in equal order and equal values (no NaN occurs with the
    benchmarks' models, so == is exact)."""
    return list(a) == list(b) and a == b


def timed(fn: Callable[[], object]) -> float:
    """Seconds taken by one call. The result is dropped after the clock stops:
    freeing millions of floats is the caller's cost, not the call's."""
    return timed_whole(fn)["call"]


def timed_whole(fn: Callable[[], object]) -> Dict[str, float]:
    """One call as the host pays for it: ``call`` (wall seconds of the call
    alone), ``whole`` (the call, then a young and a middle-generation
    collection of the cyclic collector with the result alive, as the host's
    next allocations bring them, then dropping the result), and the CPU
    seconds of the process (every thread, BLAS's among them) over each.

    BLAS threads keep spinning for a while after a product; a pause before
    the call lets those of the call before (the other implementation's, in
    an interleaved run) settle, so that each call's CPU time is its own."""
    gc.collect()
    time.sleep(0.3)
    cpu0, wall0 = time.process_time(), time.perf_counter()
    result = fn()
    wall1, cpu1 = time.perf_counter(), time.process_time()
    gc.collect(0)
    gc.collect(1)
    del result
    wall2, cpu2 = time.perf_counter(), time.process_time()
    return {"call": wall1 - wall0, "whole": wall2 - wall0, "call_cpu": cpu1 - cpu0, "whole_cpu": cpu2 - cpu0}


def medians(runs: Sequence[Dict[str, float]]) -> Dict[str, float]:
    return {key: statistics.median(run[key] for run in runs) for key in runs[0]}


def median(values: Sequence[float]) -> float:
    return statistics.median(values)


def _status_kib(field: str) -> int:
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def _reset_peak() -> bool:
    """Reset the kernel's high-water mark of this process's resident size to
    its current size (Linux 4.0 and later). Without it the peak left by
    importing numba and compiling the forward pass, far above anything a
    small call needs, would hide the call's own peak."""
    try:
        with open("/proc/self/clear_refs", "w") as fh:
            fh.write("5")
        return True
    except OSError:
        return False


def peak_growth_kib(fn: Callable[[], object]) -> Tuple[int, str]:
    """Growth of the process's peak resident size over one call, in KiB, and
    how it was measured. Counts every allocation, the C++ side's and numpy's
    as well as the host's objects."""
    gc.collect()
    if _reset_peak():
        before = _status_kib("VmRSS")
        result = fn()
        after = _status_kib("VmHWM")
        method = "VmHWM"
    else:
        # Linux reports ru_maxrss in KiB. This misses whatever part of the
        # call's peak stays below the peak reached before it.
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        result = fn()
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        method = "ru_maxrss"
    del result
    return after - before, method


def first_call(fn: Callable[[], object]) -> Dict[str, object]:
    """The first big call of a fresh process, timed as `timed_whole` times a
    call (call alone, then the young and middle collections with the result
    alive and dropping it), together with the growth of the peak resident
    size over the call, as `peak_growth_kib` measures it. The peak is read
    between the call and the collections; reading it takes microseconds."""
    gc.collect()
    time.sleep(0.3)
    reset = _reset_peak()
    before = _status_kib("VmRSS") if reset else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    wall0 = time.perf_counter()
    result = fn()
    wall1 = time.perf_counter()
    after = _status_kib("VmHWM") if reset else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    wall2 = time.perf_counter()
    gc.collect(0)
    gc.collect(1)
    del result
    wall3 = time.perf_counter()
    return {"call": wall1 - wall0, "whole": (wall1 - wall0) + (wall3 - wall2), "growth_kib": after - before,
            "method": "VmHWM" if reset else "ru_maxrss"}


def fresh_medians(children: Sequence[dict]) -> Dict[str, float]:
    """Medians of the figures of several fresh processes."""
    return {key: statistics.median(child[key] for child in children) for key in ("call", "whole", "growth_kib")}


def run_child(script: str, args: Sequence[str]) -> dict:
    """Run `script` in a fresh interpreter and return the JSON object that it
    prints on its last line of output."""
    proc = subprocess.run([sys.executable, script, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True)
    if proc.returncode != 0:
        raise RuntimeError("measurement %s %s failed:\n%s" % (script, " ".join(args), proc.stderr))
    return json.loads(proc.stdout.strip().splitlines()[-1])


def describe_machine() -> str:
    import numba

    load = os.getloadavg() if hasattr(os, "getloadavg") else (float("nan"),) * 3
    return "python %s, numpy %s, numba %s, %d CPUs, load %.2f %.2f %.2f" % (
        platform.python_version(), np.__version__, numba.__version__, os.cpu_count() or 0, *load)
