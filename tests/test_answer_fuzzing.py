"""Property tests of clean_main over what the two services answer, served by
the real loopback servers: random JSON, ClearData and history rows of every
shape, truncated bodies, NaN and Infinity literals, huge integers, deep
nesting, HTML error pages, empty bodies and bytes that are not UTF-8. The
call returns a result of the documented form, one list per point, or raises
an Exception; a cleaned result holds exactly what the service sent."""
import json

import numpy as np
from hypothesis import event, given, strategies as st

import QUAV_fit
from common_fuzzing import FUZZ, check_result
from sample_requests import request
from servers import closed_port

pytest_plugins = ["services_fixtures"]

POINTS = 3
HTML = "<!DOCTYPE html><html><head><title>500 Internal Server Error</title></head><body>busy</body></html>"

numbers = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.floats(-1000, 1000),
    st.integers(-1000, 1000),
    st.integers(),
    st.sampled_from([10**400, -10**30, 2**63, 2**64 - 1, -2**63 - 1, 0, -0.0]),
)
scalars = st.one_of(st.none(), st.booleans(), numbers, st.text(max_size=4))
json_values = st.recursive(
    scalars,
    lambda inner: st.one_of(st.lists(inner, max_size=4), st.dictionaries(st.text(max_size=3), inner, max_size=3)),
    max_leaves=15)


def rows_of(n_points, element=numbers):
    return st.integers(0, 4).flatmap(
        lambda n: st.lists(st.lists(element, min_size=n, max_size=n), min_size=n_points, max_size=n_points))


clear_data = st.one_of(
    rows_of(POINTS), rows_of(POINTS), rows_of(POINTS, st.floats(-100, 100)),
    st.integers(0, 5).flatmap(rows_of),                       # too few or too many points
    st.lists(st.lists(numbers, max_size=4), max_size=4),      # ragged
    rows_of(POINTS, scalars),                                 # texts, nulls, booleans among the values
    json_values,
)
history_rows = st.lists(st.one_of(st.tuples(st.integers(0, 9), numbers).map(lambda row: list(row)),
                                  st.lists(scalars, max_size=3), json_values), max_size=5)


def json_text(value):
    # Python's encoder writes NaN and Infinity literals, as some services do.
    return json.dumps(value, allow_nan=True)


@st.composite
def bodies(draw, document):
    """(body, status, content type) of one answer."""
    kind = draw(st.sampled_from(["json"] * 5 + ["truncated", "nested", "html", "empty", "bytes", "random"]))
    status, ctype = 200, draw(st.sampled_from(["application/json", "application/json; charset=utf-8", "text/plain",
                                               None]))
    if kind == "json":
        body = draw(document)
    elif kind == "truncated":
        whole = draw(document)
        body = whole[:draw(st.integers(0, max(len(whole) - 1, 0)))]
    elif kind == "nested":
        depth = draw(st.sampled_from([10, 100, 1000, 100000]))
        body = "[" * depth + draw(st.sampled_from(["", "1", "]" * depth]))
    elif kind == "html":
        body, status, ctype = HTML, draw(st.sampled_from([500, 502, 404, 200])), "text/html"
    elif kind == "empty":
        body = ""
    elif kind == "bytes":
        body = draw(st.binary(max_size=40))
    else:
        body = json_text(draw(json_values))
    return body, status, ctype


cleaning_documents = st.one_of(
    clear_data.map(lambda d: json_text({"ClearData": d})),
    st.tuples(clear_data, st.dictionaries(st.text(max_size=3), json_values, max_size=2)).map(
        lambda t: json_text(dict(t[1], ClearData=t[0]))),
    json_values.map(json_text),
)
history_documents = st.one_of(
    history_rows.map(lambda rows: json_text(json_text(rows))),   # the historian's JSON string holding the array
    history_rows.map(json_text),
    json_values.map(json_text),
)


def as_lists(clear):
    return np.array(clear).tolist()


@FUZZ
@given(answer=bodies(cleaning_documents))
def test_any_cleaning_answer(cleaning, historian, answer):
    body, status, ctype = answer
    cleaning.answer(body, status, ctype)
    historian.answer(json.dumps([[0, 1.5], [1, 2.5]]))
    try:
        result = QUAV_fit.clean_main(request())
    except Exception as e:  # the fallback itself cannot fail here
        raise AssertionError("the healthy historian did not serve the fallback") from e
    event("cleaned" if result["CleanOrNot"] else "fell back")
    if result["CleanOrNot"]:
        check_result(result, POINTS, clean_main=True)
        sent = json.loads(body)["ClearData"]
        assert result["sampleData"] == as_lists(sent) or np.isnan(np.array(sent, dtype=float)).any()
    else:
        check_result(result, POINTS, 2, clean_main=True)


@FUZZ
@given(answer=bodies(history_documents))
def test_any_historian_answer(historian, site, answer):
    body, status, ctype = answer
    historian.answer(body, status, ctype)
    site.set("_CLEAN_IP", "127.0.0.1:%d" % closed_port())
    try:
        result = QUAV_fit.clean_main(request())
    except Exception as e:
        event("raised " + type(e).__name__)
        return
    event("fell back")
    check_result(result, POINTS, clean_main=True)
    assert result["CleanOrNot"] is False
