"""clean_main end to end: the cleaned path, the fallback from raw history,
and what ends the call."""
import collections.abc
import json
import os
import signal
import sys
import traceback
import types

import numpy as np
import pytest
import requests

import QUAV_fit
from sample_requests import model_record, request
from servers import closed_port

pytest_plugins = ["services_fixtures"]

KEYS = ["sampleData", "reconData", "errorData", "R", "SPE", "paraState", "CleanOrNot"]
CLEAR = [[1.5, 2.5, 3.5], [10, 20, 30], [7, 8, 9.25]]
# What the historian holds per point: two rows for every period asked.
HISTORY = {"TAG1": [1.0, 2.0], "TAG2": [11.0, 12.0], "TAG3": [21.0, 22.0]}


def serve_history(historian, values=HISTORY):
    def answer(r):
        name = dict(r.params())["ItemName"]
        return json.dumps(json.dumps([[k, v] for k, v in enumerate(values[name])]))

    historian.answer_with(answer)


def chain(error):
    seen = []
    while error is not None:
        seen.append(error)
        error = error.__context__
    return seen


def frames(error):
    return [f.name for f in traceback.extract_tb(error.__traceback__) if f.filename == "QUAV_fit"]


class Recorded(collections.abc.Mapping):
    """A request that notes which keys are read, in order."""

    def __init__(self, info):
        self.info, self.read = info, []

    def __getitem__(self, key):
        self.read.append(key)
        return self.info[key]

    def __iter__(self):
        return iter(self.info)

    def __len__(self):
        return len(self.info)


CLEANED_KEYS = ["condition", "time", "point", "dead", "limit", "uplow", "model"]
FALLBACK_KEYS = ["point", "time", "interval", "model"]


def test_cleaned_path(cleaning, historian):
    cleaning.answer(json.dumps({"ClearData": CLEAR}))
    info = Recorded(request())
    before = dict(info.info)
    result = QUAV_fit.clean_main(info)

    assert list(result) == KEYS
    assert result["CleanOrNot"] is True
    assert result["sampleData"] == CLEAR
    assert type(result["sampleData"][1][0]) is float  # one array, so one element type
    expected = QUAV_fit.QUAV_Test(model_record(3), np.array(CLEAR).T)
    assert result["reconData"] == expected["reconData"]
    assert info.read == CLEANED_KEYS
    assert info.info == before
    assert historian.requests == []


def test_integer_samples_stay_integers(cleaning):
    data = [[1, 2], [10, 20], [7, 8]]
    cleaning.answer(json.dumps({"ClearData": data}))
    result = QUAV_fit.clean_main(request())
    assert result["sampleData"] == data
    assert all(type(v) is int for row in result["sampleData"] for v in row)


def test_fallback_path(cleaning, historian, site):
    site.set("_CLEAN_IP", "127.0.0.1:%d" % closed_port())
    serve_history(historian)
    info = Recorded(request(point="TAG2,TAG1,TAG3", time="a,b;c,d", interval=900))
    result = QUAV_fit.clean_main(info)

    assert list(result) == KEYS
    assert result["CleanOrNot"] is False
    assert result["sampleData"] == [HISTORY["TAG2"] * 2, HISTORY["TAG1"] * 2, HISTORY["TAG3"] * 2]
    history = np.array(result["sampleData"]).T
    assert result["reconData"] == QUAV_fit.QUAV_Test(model_record(3), history)["reconData"]
    assert [dict(r.params())["ItemName"] for r in historian.requests] == ["TAG2"] * 2 + ["TAG1"] * 2 + ["TAG3"] * 2
    assert {dict(r.params())["SamplingPeriod"] for r in historian.requests} == {"900"}
    assert info.read == CLEANED_KEYS + FALLBACK_KEYS
    assert cleaning.requests == []


def test_the_fallback_fetches_through_the_namespace(cleaning, monkeypatch, site):
    site.set("_CLEAN_IP", "127.0.0.1:%d" % closed_port())
    interval = object()  # handed on untouched, whatever it is
    calls = []

    def get_history_value(*args, **kwargs):
        calls.append((args, kwargs))
        return np.array([[1.0, 2.0, 3.0]])

    monkeypatch.setattr(QUAV_fit, "get_history_value", get_history_value)
    info = request(interval=interval)
    result = QUAV_fit.clean_main(info)
    assert calls == [((info["point"], info["time"], interval), {})]
    assert calls[0][0][2] is interval
    assert result["sampleData"] == [[1.0], [2.0], [3.0]]


def test_a_fallback_leaves_the_callers_handled_exception(cleaning, historian, site):
    site.set("_CLEAN_IP", "127.0.0.1:%d" % closed_port())
    serve_history(historian)
    try:
        raise LookupError("the caller's own")
    except LookupError as own:
        assert QUAV_fit.clean_main(request())["CleanOrNot"] is False
        assert sys.exc_info()[1] is own
    assert sys.exc_info() == (None, None, None)


def _remove(key):
    return lambda info, cleaning, site: info.pop(key)


def _set(**fields):
    return lambda info, cleaning, site: info.update(fields)


def _answer(body):
    return lambda info, cleaning, site: cleaning.answer(body)


def _down(info, cleaning, site):
    site.set("_CLEAN_IP", "127.0.0.1:%d" % closed_port())


def _no_address(info, cleaning, site):
    site.remove("_CLEAN_IP")


def _stall(info, cleaning, site):
    site.set("_CLEAN_TIMEOUT", (1, 0.2))
    cleaning.stall()


# Every way the cleaned path can fail, and whether the query went out first.
FAILURES = [
    ("no-condition", _remove("condition"), False),
    ("condition-no-text", _set(condition=5), False),
    ("no-uplow", _remove("uplow"), False),
    ("short-dead", _set(dead="0,0"), False),
    ("short-limit", _set(limit="0"), False),
    ("missing-pair", _set(limit="0,0,1", uplow="0,1"), False),
    ("single-number", _set(limit="1,0,0", uplow="5"), False),
    ("no-address", _no_address, False),
    ("service-down", _down, False),  # nothing listens where the query went
    ("never-answers", _stall, True),
    ("garbage", _answer("<html>Service Unavailable</html>"), True),
    ("array", _answer("[1, 2]"), True),
    ("no-clear-data", _answer('{"clearData": []}'), True),
    ("clear-data-number", _answer('{"ClearData": 5}'), True),
    ("clear-data-null", _answer('{"ClearData": null}'), True),
    ("clear-data-empty", _answer('{"ClearData": []}'), True),
    ("ragged", _answer('{"ClearData": [[1, 2], [3], [4, 5]]}'), True),
    ("texts", _answer('{"ClearData": [["a", "b"], ["c", "d"], ["e", "f"]]}'), True),
    ("two-points-of-three", _answer('{"ClearData": [[1, 2], [3, 4]]}'), True),
]


@pytest.mark.parametrize("prepare, queried", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_cleaned_failures_fall_back(cleaning, historian, site, prepare, queried):
    info = request()
    prepare(info, cleaning, site)
    serve_history(historian)
    result = QUAV_fit.clean_main(info)
    assert result["CleanOrNot"] is False
    assert result["sampleData"] == [HISTORY["TAG1"], HISTORY["TAG2"], HISTORY["TAG3"]]
    assert len(cleaning.requests) == (1 if queried else 0)
    assert len(historian.requests) == 3


def test_without_interval_only_the_cleaned_path_serves(cleaning, historian, site):
    info = request()
    del info["interval"]
    cleaning.answer(json.dumps({"ClearData": CLEAR}))
    assert QUAV_fit.clean_main(info)["CleanOrNot"] is True

    site.set("_CLEAN_IP", "127.0.0.1:%d" % closed_port())
    with pytest.raises(KeyError, match="interval") as raised:
        QUAV_fit.clean_main(info)
    assert any(isinstance(e, requests.ConnectionError) for e in chain(raised.value))
    assert frames(raised.value) == ["QUAV_fit.clean_main"]
    assert historian.requests == []


@pytest.mark.parametrize(
    "model, error",
    [("{not json", json.JSONDecodeError), (json.dumps({"Model_info": model_record(3)}), KeyError)],
    ids=["no-json", "no-model-type"],
)
def test_an_unusable_model_costs_the_full_fetch(cleaning, historian, model, error):
    serve_history(historian)
    info = Recorded(request(model=model, time="a,b;c,d"))
    with pytest.raises(error) as raised:
        QUAV_fit.clean_main(info)
    # Refused before the query was built, then again after the full fetch.
    assert cleaning.requests == []
    assert len(historian.requests) == 6
    assert info.read == CLEANED_KEYS + FALLBACK_KEYS
    refusals = [e for e in chain(raised.value) if isinstance(e, error)]
    assert len(refusals) == 2 and refusals[0] is raised.value
    assert frames(raised.value) == ["QUAV_fit.clean_main"]


def _no_point(info, cleaning, site):
    del info["point"]


@pytest.mark.parametrize(
    "prepare, history, cleaned_error, error, in_fetch",
    [
        (_down, "{}", requests.ConnectionError, ValueError, True),  # no array: the module's own error
        (_down, "[[0,1]", requests.ConnectionError, json.JSONDecodeError, True),
        (_answer("not json"), "[[0]]", json.JSONDecodeError, IndexError, True),
        (_set(time="a,b;c"), "[[0,1]]", IndexError, IndexError, True),  # the same period fails both
        (_no_point, "[[0,1]]", KeyError, KeyError, False),
    ],
    ids=["down-no-array", "down-no-json", "garbage-short-row", "period-twice", "no-point"],
)
def test_fallback_failures_carry_the_cleaned_error(cleaning, historian, site, prepare, history, cleaned_error,
                                                   error, in_fetch):
    info = request()
    prepare(info, cleaning, site)
    historian.answer(history)
    with pytest.raises(error) as raised:
        QUAV_fit.clean_main(info)
    cleaned = [e for e in chain(raised.value)[1:] if isinstance(e, cleaned_error)]
    assert cleaned
    # The dropped exception also shows where it was dropped, as the host's
    # own traceback of a handled exception would.
    assert frames(cleaned[0])[:1] == ["QUAV_fit.clean_main"]
    names = frames(raised.value)
    assert names[0] == "QUAV_fit.clean_main"
    assert (names[1:2] == ["QUAV_fit.get_history_value"]) is in_fetch


def test_a_historian_that_never_answers_ends_the_call(cleaning, historian, site):
    site.set("_CLEAN_IP", "127.0.0.1:%d" % closed_port())
    site.set("_ZOR_TIMEOUT", (1, 0.2))
    historian.stall()
    with pytest.raises(requests.Timeout) as raised:
        QUAV_fit.clean_main(request())
    assert frames(raised.value)[:2] == ["QUAV_fit.clean_main", "QUAV_fit.get_history_value"]


@pytest.mark.parametrize("stop", [KeyboardInterrupt, SystemExit])
def test_interrupts_during_the_query_end_the_call(cleaning, historian, monkeypatch, stop):
    urls = []

    def get(url, **kwargs):
        urls.append(url)
        raise stop()

    monkeypatch.setattr(QUAV_fit, "requests", types.SimpleNamespace(get=get))
    with pytest.raises(stop):
        QUAV_fit.clean_main(request())
    assert len(urls) == 1 and "/GetCleaningData?" in urls[0]
    assert historian.requests == []


@pytest.mark.skipif(signal.getsignal(signal.SIGINT) is not signal.default_int_handler,
                    reason="needs the host's own keyboard-interrupt handler")
def test_a_keyboard_interrupt_while_the_service_stalls(cleaning, historian, site):
    # The interrupt comes once the query has arrived, while the module waits
    # for an answer that never comes.
    site.set("_CLEAN_TIMEOUT", (1, 30))
    cleaning.stall(on_request=lambda r: os.kill(os.getpid(), signal.SIGINT))
    with pytest.raises(KeyboardInterrupt):
        QUAV_fit.clean_main(request())
    assert len(cleaning.requests) == 1
    assert historian.requests == []
