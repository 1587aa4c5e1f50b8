"""Reference leaks: every exported function, on its success paths and on each
family of error paths, called thousands of times in a row, must leave the
interpreter's count of allocated blocks where it was after a warm-up.

A reference kept by mistake on any path grows the count by at least one
block per call, so a few thousand calls against a small fixed allowance
tell a leak from the interpreter's own noise (free lists, caches that fill
once). The services are played in-process by a stand-in for the module's
`requests` so that the loops stay fast and measure the module alone; two
tests at the end repeat the service paths against the real loopback
servers, with half the calls. The last one fails the load part-way, short
of memory, and counts what the tables hold once it is retried.

QUAV_LEAK_CALLS sets the number of calls per window (default 600); run with
-s to see the measured growth of every case.
"""
import gc
import importlib
import json
import os
import random
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
import requests

import QUAV_fit
from sample_requests import model_document, model_record
from sample_requests import request as clean_request
from servers import closed_port, start_cleaning, start_historian

pytest_plugins = ["services_fixtures"]

CALLS = int(os.environ.get("QUAV_LEAK_CALLS", "600"))
WARMUP = 200
# Blocks the interpreter may gain once (a free list growing, a cache entry)
# whatever the number of calls; a leak of one object per call exceeds it
# six times over at the default count, in every window.
ALLOWANCE = 100


# The interpreter caches attribute lookups in a table of a few thousand
# entries, placed by the address of the name and each holding a reference to
# it. A name made afresh at every lookup (PyObject_GetAttrString in C code,
# the HTTP server's "do_" + method, datetime's lookup of time.struct_time for
# every Date header) takes a new entry each time and stays alive there until
# another lookup displaces it, so over thousands of round trips the table
# fills and the block count rises by a hundred or more per window long after
# any warm-up: a slow rise that looks like a small leak and is not one.
# Emptying the table at each reading removes that noise and nothing that a
# leaked reference would hold.
clear_type_cache = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache


def settled():
    """Waits for threads that are still finishing (the loopback servers'
    handlers) so that their frames are not counted, empties the attribute
    cache, then collects."""
    deadline = time.monotonic() + 5
    while threading.active_count() > settled.threads and time.monotonic() < deadline:
        time.sleep(0.01)
    clear_type_cache()
    gc.collect()
    return sys.getallocatedblocks()


def block_growth(once, calls, warmup, windows):
    """The growth over each of `windows` runs of `calls` calls."""
    for _ in range(warmup):
        once()
    growths = []
    for _ in range(windows):
        before = settled()
        for _ in range(calls):
            once()
        growths.append(settled() - before)
    return growths


def assert_flat(name, once, calls=CALLS, allowance=ALLOWANCE, warmup=WARMUP, windows=2):
    """A leak grows every window by at least one block per call; the
    interpreter's noise settles, so the smallest window is what counts."""
    settled.threads = threading.active_count()
    growths = block_growth(once, calls, warmup, windows)
    growth = min(growths)
    print("\nleak check %-55s %5d calls %+5d blocks (allowance %d)%s"
          % (name, calls, growth, allowance, "" if windows == 1 else " windows %s" % growths))
    assert growth <= allowance, "%s: %s blocks more after %d calls" % (name, growths, calls)


def outcome(expected, function, *args, **kwargs):
    """One call that must end as `expected`: an exception class, or a
    predicate on the result."""

    def once():
        if isinstance(expected, type) and issubclass(expected, BaseException):
            try:
                function(*args, **kwargs)
            except expected:
                return
            raise AssertionError("%s did not raise %s" % (function.__name__, expected.__name__))
        result = function(*args, **kwargs)
        assert expected(result), result

    return once


def binding_errors(function, calls):
    """One round of calls, each (args, kwargs), that must all be refused
    with a TypeError before the function's body runs."""

    def once():
        for args, kwargs in calls:
            try:
                function(*args, **kwargs)
            except TypeError:
                continue
            raise AssertionError(args)

    return once


# -- the services, in-process ----------------------------------------------

class Response:
    def __init__(self, text, content_type="application/json"):
        self.headers = {"content-type": content_type}
        self.encoding = None
        self.text = text


def history_rows(values):
    return json.dumps(json.dumps([[k, v] for k, v in enumerate(values)]))


class Services:
    """Stands in for `requests`: the cleaning service and the historian
    answer what a case sets, a text or an exception to raise."""

    def __init__(self):
        self.cleaning = requests.ConnectionError("cleaning service down")
        self.historian = history_rows([1.0, 2.0])

    def get(self, url, headers=None, params=None, timeout=None, stream=None):
        answer = self.cleaning if "GetCleaningData" in url else self.historian
        if callable(answer) and not isinstance(answer, type):
            answer = answer(params)
        if isinstance(answer, type) and issubclass(answer, BaseException):
            raise answer
        if isinstance(answer, BaseException):
            # A fresh exception each time: one instance raised again and
            # again would collect every traceback it passed through.
            raise type(answer)(*answer.args)
        return Response(answer)


@pytest.fixture
def services(monkeypatch):
    s = Services()
    monkeypatch.setattr(QUAV_fit, "requests", s)
    # The "aaa" line of a non-array answer goes nowhere rather than into a
    # capture buffer that would grow with the count: the module looks up
    # `print` in its namespace before the built-ins.
    monkeypatch.setattr(QUAV_fit, "print", lambda *args, **kwargs: None, raising=False)
    return s


# -- isnumber and QUAV_Fit --------------------------------------------------

ISNUMBER_CASES = [
    ("digits", ["-10", "200"], lambda r: r is True),
    ("not digits", ["1.5", "2"], lambda r: r is False),
    ("empty", [], lambda r: r is True),
    ("element without replace", ["1", 5], AttributeError),
    ("not iterable", None, TypeError),
    ("bytes element", [b"1"], TypeError),
]


@pytest.mark.parametrize("limits, expected", [c[1:] for c in ISNUMBER_CASES], ids=[c[0] for c in ISNUMBER_CASES])
def test_isnumber(limits, expected):
    assert_flat("isnumber " + repr(limits), outcome(expected, QUAV_fit.isnumber, limits))


def test_isnumber_binding_errors():
    calls = [((), {}), (([], []), {}), (([],), {"limits": []})]
    assert_flat("isnumber binding errors", binding_errors(QUAV_fit.isnumber, calls))


def test_forward_pass():
    m = model_record(3)
    args = [np.zeros((4, 3))] + [np.array(m[k]) for k in ("v1", "v2", "w1", "w2")]
    assert_flat("QUAV_Fit", outcome(lambda r: r.shape == (4, 3), QUAV_fit.QUAV_Fit, *args))


# -- QUAV_Test --------------------------------------------------------------

MODEL = model_record(3)
DATA = np.linspace(-5.0, 95.0, 12).reshape(4, 3)


def without(key):
    return {k: v for k, v in MODEL.items() if k != key}


def replaced(**fields):
    return dict(MODEL, **fields)


class ShapedList(list):
    """Exports no buffer but reports a shape, as some frames do."""
    shape = (2, 3)


def well_formed(result):
    return list(result) == ["sampleData", "reconData", "errorData", "R", "SPE", "paraState"] and all(
        len(result[k]) == 3 for k in ("sampleData", "reconData", "errorData", "paraState"))


MODEL_TEST_CASES = [
    ("float64", MODEL, DATA, well_formed),
    ("int64", MODEL, DATA.astype(np.int64), well_formed),
    ("float32 strided", MODEL, DATA.astype(np.float32)[::2], well_formed),
    ("byte-swapped", MODEL, DATA.astype(">f8"), well_formed),
    ("shaped list", MODEL, ShapedList([[1, 2, 3], [4, 5, 6]]), well_formed),
    ("no samples", MODEL, np.zeros((0, 3)), well_formed),
    ("NaN weights", replaced(v1=[[float("nan")] * 5] * 3), DATA, well_formed),
    ("equal range", replaced(maxdata=[1.0] * 3, mindata=[1.0] * 3), DATA, well_formed),
    ("missing key", without("w1"), DATA, KeyError),
    ("record not a mapping", [1, 2], DATA, TypeError),
    ("non-numeric weights", replaced(v2=[["a", "b"]]), DATA, ValueError),
    ("ragged weights", replaced(w2=[[1.0, 2.0], [3.0]]), DATA, ValueError),
    ("empty weights", replaced(v1=[]), DATA, ValueError),
    ("weights that do not chain", replaced(v2=MODEL["w1"]), DATA, ValueError),
    ("range of wrong length", replaced(maxdata=[1.0, 2.0]), DATA, ValueError),
    ("nested list", MODEL, DATA.tolist(), AttributeError),
    ("one dimension", MODEL, DATA[0], ValueError),
    ("three dimensions", MODEL, DATA.reshape(2, 2, 3), ValueError),
    ("wrong column count", MODEL, np.zeros((4, 2)), ValueError),
    ("object elements", MODEL, DATA.astype(object), TypeError),
    ("text elements", MODEL, np.array([["a", "b", "c"]]), TypeError),
]


@pytest.mark.parametrize("model, data, expected", [c[1:] for c in MODEL_TEST_CASES],
                         ids=[c[0] for c in MODEL_TEST_CASES])
def test_model_test(request, model, data, expected):
    assert_flat("QUAV_Test " + request.node.callspec.id, outcome(expected, QUAV_fit.QUAV_Test, model, data))


def test_model_test_binding_errors():
    calls = [((MODEL,), {}), ((MODEL, DATA, 1), {}), ((MODEL, DATA), {"model": MODEL}),
             ((), {"model": MODEL, "data": DATA})]
    assert_flat("QUAV_Test binding errors", binding_errors(QUAV_fit.QUAV_Test, calls))


# -- get_history_value ------------------------------------------------------

def per_point(counts):
    return lambda params: history_rows([1.0] * counts[params["ItemName"]])


HISTORY_CASES = [
    # (name, historian answer, points, time, expected)
    ("two points, two periods", history_rows([1.0, 2.5]), "P1,P2", "a,b;c,d", lambda r: r.shape == (4, 2)),
    ("bare array", "[[0, 1], [1, 2]]", "P1", "a,b", lambda r: r.shape == (2, 1)),
    ("empty answers", "[]", "P1,P2", "a,b", lambda r: r.shape == (0, 2)),
    ("not JSON", "<html>busy</html>", "P1", "a,b", ValueError),
    ("not an array", '{"a": 1}', "P1", "a,b", ValueError),
    ("row without a number", '[[0, "x"]]', "P1", "a,b", ValueError),
    ("row too short", "[[0]]", "P1", "a,b", IndexError),
    ("row an object", '[{"a": 1}]', "P1", "a,b", KeyError),
    ("unequal counts", per_point({"P1": 2, "P2": 3}), "P1,P2", "a,b", ValueError),
    ("period without comma", history_rows([1.0]), "P1", "a,b;c", IndexError),
    ("points not text", history_rows([1.0]), 5, "a,b", AttributeError),
    ("unreachable", requests.ConnectionError("down"), "P1", "a,b", requests.ConnectionError),
    ("time limit", requests.ReadTimeout("slow"), "P1", "a,b", requests.ReadTimeout),
]


@pytest.mark.parametrize("answer, points, time, expected", [c[1:] for c in HISTORY_CASES],
                         ids=[c[0] for c in HISTORY_CASES])
def test_history(request, services, answer, points, time, expected):
    services.historian = answer
    once = outcome(expected, QUAV_fit.get_history_value, points, time, 60)
    assert_flat("get_history_value " + request.node.callspec.id, once)


def test_history_without_address(services, site):
    site.remove("_ZOR_IP")
    assert_flat("get_history_value without _ZOR_IP",
                outcome(AttributeError, QUAV_fit.get_history_value, "P1", "a,b", 60))


# -- clean_main -------------------------------------------------------------

CLEAR = json.dumps({"ClearData": [[1.5, 2.5], [10, 20], [7, 8]]})
HISTORY = history_rows([1.0, 2.0])


def cleaned(result):
    return result["CleanOrNot"] is True and len(result["sampleData"]) == 3


def fell_back(result):
    return result["CleanOrNot"] is False and len(result["sampleData"]) == 3


def missing(key):
    info = clean_request()
    del info[key]
    return info


CLEAN_MAIN_CASES = [
    # (name, request, cleaning answer, historian answer, expected)
    ("cleaned", clean_request(), CLEAR, HISTORY, cleaned),
    ("cleaned with range clauses", clean_request(limit="1,0,1", uplow="0,100;;-5,5", dead="1,0,1"), CLEAR, HISTORY,
     cleaned),
    ("cleaning service down", clean_request(), requests.ConnectionError("down"), HISTORY, fell_back),
    ("cleaning answer not JSON", clean_request(), "<html><body>500</body></html>", HISTORY, fell_back),
    ("cleaning answer without ClearData", clean_request(), '{"a": 1}', HISTORY, fell_back),
    ("ClearData of wrong shape", clean_request(), json.dumps({"ClearData": [[1.0], [2.0]]}), HISTORY, fell_back),
    ("ClearData ragged", clean_request(), json.dumps({"ClearData": [[1.0], [2.0, 3.0], [4.0]]}), HISTORY, fell_back),
    ("cleaning time limit", clean_request(), requests.ReadTimeout("slow"), HISTORY, fell_back),
    ("missing condition", missing("condition"), CLEAR, HISTORY, fell_back),
    ("short dead list", clean_request(dead="0"), CLEAR, HISTORY, fell_back),
    ("field not text", clean_request(limit=1), CLEAR, HISTORY, fell_back),
    ("fallback: historian down", clean_request(), requests.ConnectionError("down"), requests.ConnectionError("down"),
     requests.ConnectionError),
    ("fallback: history not JSON", clean_request(), "", "<html>", ValueError),
    ("fallback: history not an array", clean_request(), "", "{}", ValueError),
    ("fallback: missing interval", missing("interval"), "", HISTORY, KeyError),
    ("fallback: model not JSON", clean_request(model="{"), CLEAR, HISTORY, ValueError),
    ("fallback: model without Model_type", clean_request(model=json.dumps({"Model_info": model_record(3)})), CLEAR,
     HISTORY, KeyError),
    ("fallback: model of wrong size", clean_request(model=model_document(2)), CLEAR, HISTORY, ValueError),
    ("fallback: weights that do not chain", clean_request(model=json.dumps(
        {"Model_type": "AANN", "Model_info": dict(model_record(3), v2=model_record(3)["w1"])})), CLEAR, HISTORY,
     ValueError),
    ("request not a mapping", ["point"], CLEAR, HISTORY, TypeError),
    ("interrupt during the query", clean_request(), KeyboardInterrupt, HISTORY, KeyboardInterrupt),
]


@pytest.mark.parametrize("info, clean, history, expected", [c[1:] for c in CLEAN_MAIN_CASES],
                         ids=[c[0] for c in CLEAN_MAIN_CASES])
def test_clean_main(request, services, info, clean, history, expected):
    services.cleaning, services.historian = clean, history
    assert_flat("clean_main " + request.node.callspec.id, outcome(expected, QUAV_fit.clean_main, info))


def test_clean_main_binding_errors():
    calls = [((), {}), ((1, 2), {}), ((), {"info": {}}), (({},), {"info": {}})]
    assert_flat("clean_main binding errors", binding_errors(QUAV_fit.clean_main, calls))


# -- the real HTTP client, against loopback servers --------------------------

LOOPBACK_CALLS = max(CALLS // 2, 300)


def test_service_paths_over_loopback(cleaning, historian, site):
    """The same paths through the real `requests`: the module's handling of
    real responses and of the HTTP library's exceptions leaks nothing
    either. Half the calls, since each is a round trip: still three times
    the allowance for a leak of one object per call."""
    calls = LOOPBACK_CALLS

    def forgetting(once):
        # The servers keep every request they saw; forget them as we go.
        def call():
            once()
            cleaning.requests.clear()
            historian.requests.clear()
        return call

    cleaning.answer(CLEAR)
    historian.answer(HISTORY)
    info = clean_request()
    assert_flat("clean_main cleaned, loopback", forgetting(outcome(cleaned, QUAV_fit.clean_main, info)),
                calls, warmup=100)

    cleaning.answer("<html>", status=500, content_type="text/html")
    assert_flat("clean_main fallback, loopback", forgetting(outcome(fell_back, QUAV_fit.clean_main, info)),
                calls, warmup=100)

    site.set("_ZOR_IP", "127.85.%d.%d" % tuple(random.randrange(1, 255) for _ in range(2)))  # no historian there
    site.set("_CLEAN_IP", "127.0.0.1:%d" % closed_port())
    assert_flat("clean_main both refused, loopback",
                forgetting(outcome(requests.ConnectionError, QUAV_fit.clean_main, info)),
                calls, warmup=100)


def test_answers_cut_off_over_loopback(historian, site):
    """The module reads answer bodies itself; an answer that ends before
    its announced length fails inside that reader, on both paths."""
    from test_faulty_services import Fault, cut

    calls = LOOPBACK_CALLS
    broken, broken_historian = start_cleaning(), start_historian()
    try:
        for server in (broken, broken_historian):
            server.fault(Fault("closes mid-body", cut))
        site.set("_CLEAN_IP", "127.0.0.1:%d" % broken.port)
        historian.answer(HISTORY)

        def forgetting(once):
            def call():
                once()
                for server in (broken, broken_historian, historian):
                    server.requests.clear()
            return call

        assert_flat("clean_main cleaning answer cut off, loopback",
                    forgetting(outcome(fell_back, QUAV_fit.clean_main, clean_request())), calls, warmup=100)
        site.set("_ZOR_IP", broken_historian.host)
        assert_flat("get_history_value answer cut off, loopback",
                    forgetting(outcome(requests.RequestException, QUAV_fit.get_history_value, "P1", "a,b", 60)),
                    calls, warmup=100)
    finally:
        broken.close()
        broken_historian.close()


# -- the load's tables after a load that failed part-way

SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "site")

# Texts of the load's tables, in the order they are filled, that nothing but
# the module and the test site refers to the same number of times in every
# process: a reference of the table's is then one the counts show.
TABLE_TEXTS = ["QUAV_Test", "_BLAS_THREADS", "sampleData", "Model_info", "ClearDeadZone", "SamplingPeriod",
               "application/json;charset=utf-8", "1==1", "]>", " and (", "_error_catcher", "_content_consumed",
               "enforce_content_length"]

# Fails the allocation after the first `k` that follow set_nomemory, inside
# `import QUAV_fit`, then (if asked) imports again; prints how each text's
# count of references moved by the failed import and by the whole.
FAIL_AN_ALLOCATION = """
    import json, sys, traceback
    import _testcapi
    held = [sys.intern(t) for t in json.loads(sys.argv[1])]
    def counts():
        return [sys.getrefcount(t) for t in held]
    before = counts()
    k, again = int(sys.argv[2]), sys.argv[3] == "again"
    failed_in_load = False
    if k:
        _testcapi.set_nomemory(k, k + 1)
        try:
            import QUAV_fit
        except MemoryError as e:
            _testcapi.remove_mem_hooks()
            failed_in_load = ("init QUAV_fit" in [f.name for f in traceback.extract_tb(e.__traceback__)]
                              and "numpy" not in sys.modules)
            del e
        except BaseException:
            _testcapi.remove_mem_hooks()
        else:
            _testcapi.remove_mem_hooks()
    after_failure = counts()
    if again:
        import QUAV_fit
    print(json.dumps([failed_in_load, [a - b for a, b in zip(after_failure, before)],
                      [a - b for a, b in zip(counts(), before)]]))
"""


def fail_an_allocation(k, again):
    """Whether the import failed in the module's load (before it imported
    anything), how many of TABLE_TEXTS the failed load made (None if that is
    not a count of entries), and each text's moves (see the child)."""
    code = textwrap.dedent(FAIL_AN_ALLOCATION)
    # Ahead of whatever the suite runs with, which may name the build to test.
    env = dict(os.environ, PYTHONHASHSEED="0",
               PYTHONPATH=os.pathsep.join([SITE] + os.environ.get("PYTHONPATH", "").split(os.pathsep)))
    result = subprocess.run([sys.executable, "-c", code, json.dumps(TABLE_TEXTS), str(k), again], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    if result.returncode:
        return False, None, None, None  # an allocation the interpreter could not do without
    failed_in_load, made, whole = json.loads(result.stdout.splitlines()[-1])
    return failed_in_load, (sum(made) if set(made) <= {0, 1} else None), made, whole


def part_way(probed):
    failed_in_load, count = probed[:2]
    return failed_in_load and count is not None and 0 < count < len(TABLE_TEXTS)


def load_failing_part_way():
    """A `k` whose failed allocation stops the tables' fill between two of
    TABLE_TEXTS, found by doubling and then halving the range: the entries
    made only grow with `k`."""
    low, high = 0, 8
    while high < 1 << 16:
        probed = fail_an_allocation(high, "once")
        if part_way(probed):
            return high
        if probed[1] == len(TABLE_TEXTS):
            break
        low, high = high, high * 2
    while high - low > 1:
        middle = (low + high) // 2
        probed = fail_an_allocation(middle, "once")
        if part_way(probed):
            return middle
        if probed[1] == len(TABLE_TEXTS):
            high = middle
        else:
            low = middle
    pytest.fail("no allocation found that stops the tables' fill part-way")


def can_fail_an_allocation():
    try:
        testcapi = importlib.import_module("_testcapi")  # in the interpreter's tests, which a build may leave out
    except ImportError:
        return False
    return hasattr(testcapi, "set_nomemory")


@pytest.mark.skipif(not can_fail_an_allocation() or sys.version_info >= (3, 12),
                    reason="failing one allocation needs _testcapi.set_nomemory; from 3.12 on interned texts are "
                           "immortal, and the counts no longer show a table's reference")
def test_a_load_that_failed_part_way_makes_only_the_rest_when_retried():
    k = load_failing_part_way()
    probed = fail_an_allocation(k, "again")
    # The failed load made some of the entries, and nothing else was loaded.
    assert part_way(probed), probed
    whole_at_once = fail_an_allocation(0, "again")[3]
    # The retry made the rest once and the first part not again: every text
    # is held as often as in a process whose load never failed.
    assert dict(zip(TABLE_TEXTS, probed[3])) == dict(zip(TABLE_TEXTS, whole_at_once)), (k, probed[2])
