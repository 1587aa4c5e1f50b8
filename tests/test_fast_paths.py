"""The answers' numbers read straight from the body bytes give exactly what
the straightforward route (text, json.loads, np.array) gives: same values,
element types and key order, same exception on a bad body, same "aaa"
lines. The straightforward route is forced by rebinding the module's `json`
to a thin stand-in, which no fast route serves."""
import json
import shutil
import subprocess
import types

import numpy as np
import pytest
import requests
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import QUAV_fit
from sample_requests import request

pytest_plugins = ["services_fixtures"]

PLAIN_JSON = types.SimpleNamespace(loads=json.loads)
HYPOTHESIS = settings(max_examples=60, deadline=None,
                      suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])

# Number texts that numpy and the host treat in every way that matters.
NUMBER_TEXTS = [
    "0", "-0", "7", "-12", "9007199254740993", "-9007199254740993", "9223372036854775807",
    "-9223372036854775808", "9223372036854775808", "-9223372036854775809", "18446744073709551616",
    "-0.0", "0.0", "1.5", "5e-324", "-5e-324", "2.2250738585072014e-308", "1e308", "1.7976931348623157e308",
    "1e309", "-1e309", "1e-400", "1E5", "1e+5", "1e-5", "0.5e0", "2.5E-3", "123456789012345678901234567890.5",
    "0.1000000000000000055511151231257827", "NaN", "Infinity", "-Infinity", "-0e0", "-0.0E+2", "-0E-3",
]
# Texts that are no JSON number, or no number at all.
NOT_NUMBERS = ["01", "1.", ".5", "+1", "-", "1e", "1e+", "--1", "0x10", "true", "null", '"1"', "[1]", "{}"]
BLANKS = ["", " ", "\n", "\t", "\r\n  "]

integer_text = st.integers(-2**70, 2**70).map(str)
real_text = st.floats(allow_nan=False, allow_infinity=False).flatmap(
    lambda f: st.sampled_from([repr(f), "%e" % f, "%E" % f, "%.3e" % f, ("%.17g" % f).replace("e+", "e")]))
number_text = st.one_of(integer_text, real_text, st.sampled_from(NUMBER_TEXTS))
value_text = st.one_of(number_text, number_text, st.sampled_from(NOT_NUMBERS))
blank = st.sampled_from(BLANKS)


def outcome(call):
    """What a call gives, in a form where -0.0, NaN, int and float differ."""
    try:
        value = call()
    except Exception as e:  # noqa: BLE001 (every kind is compared)
        # clean_main's own fallback fails on the missing interval; the
        # cleaned path's failure is its context.
        cause = e.__context__ if isinstance(e, KeyError) and e.__context__ is not None else e
        return ("raises", type(cause), str(cause))
    if isinstance(value, np.ndarray):
        return ("array", value.dtype.str, value.shape, value.strides, repr(value.tolist()))
    return ("result", repr(value))


def both_routes(monkeypatch, call):
    fast = outcome(call)
    with monkeypatch.context() as m:
        m.setattr(QUAV_fit, "json", PLAIN_JSON)
        straight = outcome(call)
    return fast, straight


@pytest.fixture
def text_reads(monkeypatch):
    """Counts reads of Response.text: the straightforward route reads it,
    a fast route that served does not."""
    reads = []
    original = requests.Response.text

    def text(self):
        reads.append(1)
        return original.fget(self)

    monkeypatch.setattr(requests.Response, "text", property(text))
    return reads


# --- the cleaning service's answer ----------------------------------------------

def clear_data_body(draw_points, sep=", ", space=""):
    inner = [space + "[" + space + sep.join(p) + space + "]" + space for p in draw_points]
    return "[" + sep.join(inner) + "]"


@st.composite
def cleaning_bodies(draw):
    points = draw(st.integers(1, 3))
    samples = draw(st.integers(1, 4))
    rows = [[draw(value_text) for _ in range(samples)] for _ in range(points)]
    if draw(st.integers(0, 5)) == 0:
        rows[-1] = rows[-1][:-1] or ["1", "2"]  # unequal lengths
    b = draw(blank)
    clear = clear_data_body(rows, sep=draw(st.sampled_from([",", ", ", " ,\n"])), space=b)
    members = ['"ClearData"%s:%s%s' % (b, draw(blank), clear)]
    extra = draw(st.sampled_from([None, '"SampleTime": [1, 2.5, "x"]', '"note": "a\\"b\\\\ \\u00e9 \u00e9 ]"',
                                  '"deep": {"a": [{"b": null}, true, false]}', '"ClearData": [[1]]',
                                  '"Clear\\u0044ata": [[1]]', '"bad": "\\x"', '"n": NaN', '"big": 1' + "0" * 30]))
    if extra:
        members.insert(draw(st.integers(0, 1)), extra)
    body = b + "{" + b + ("," + b).join(members) + b + "}" + draw(blank)
    cut = draw(st.sampled_from([None, None, None, "truncate", "bom", "trailing"]))
    if cut == "truncate":
        body = body[:draw(st.integers(0, len(body) - 1))]
    elif cut == "bom":
        body = "\ufeff" + body
    elif cut == "trailing":
        body += " x"
    return body.encode("utf-8"), points


def clean_call(cleaning, body, points, content_type="application/json"):
    cleaning.answer(body, content_type=content_type)
    names = ["P%d" % j for j in range(points)]
    info = request(points=names)
    del info["interval"]  # a failed cleaned path then ends the call at once
    return lambda: QUAV_fit.clean_main(info)


@HYPOTHESIS
@given(case=cleaning_bodies())
def test_cleaning_answers_generated(cleaning, monkeypatch, case):
    body, points = case
    fast, straight = both_routes(monkeypatch, clean_call(cleaning, body, points))
    assert fast == straight


CLEANING_CASES = [
    # (body, points, content type, whether the bytes are read directly)
    ('{"ClearData": [[1.5, 2.5], [10, 20], [7, 8]]}', 3, "application/json", True),
    ('{"ClearData": [[1, 2], [10, 20]]}', 2, "application/json", True),
    ('{"ClearData":[[1,2],[3,4.5]],"SampleTime":[1,2]}', 2, "application/json; charset=utf-8", True),
    ('{"ClearData": [[9007199254740993, 1], [-0, 2.5]]}', 2, "application/json", True),
    ('{"ClearData": [[-0.0, 5e-324], [1e308, 1E5]]}', 2, "application/json", True),
    # Negative zero written with an exponent takes the quick conversion.
    ('{"ClearData": [[-0e0, -0.0E+2], [0e0, -0E-3]]}', 2, "application/json", True),
    # The quick conversion (exponents within +-22) and the bounds of it.
    ('{"ClearData": [[1e-5, 2.5E-3, -3.25e-7, 12.5e-1], [1e+5, 1E22, 1e-22, -0.5E+1]]}', 2, "application/json", True),
    ('{"ClearData": [[1e23, 1e-23, 47856959858438490e-15], [7686172017296431478e-18, 1.5e-21, 4e0]]}', 2,
     "application/json", True),
    ('{"ClearData": [[16777217, -123456789], [2.5, 3]]}', 2, "application/json", True),
    ('{"ClearData": [[1e309, 1], [2, 3]]}', 2, "application/json", False),
    ('{"ClearData": [[NaN, 1], [2, 3]]}', 2, "application/json", False),
    ('{"ClearData": [[9223372036854775808, 1], [2, 3]]}', 2, "application/json", False),
    ('{"ClearData": []}', 1, "application/json", False),
    ('{"ClearData": [[], []]}', 2, "application/json", False),
    ('{"ClearData": [[1, 2], [3]]}', 2, "application/json", False),
    ('{"ClearData": [1, 2]}', 1, "application/json", False),
    ('{"ClearData": "[[1, 2]]"}', 1, "application/json", False),
    ('{"ClearData": [[1, 2]], "ClearData": [[3, 4]]}', 1, "application/json", False),
    ('{"ClearData": [[1, true]]}', 1, "application/json", False),
    ('{"ClearData": [[1, 2]], "x": "\u00e9"}', 1, "application/json; charset=latin-1", False),
    ('{"ClearData": [[1, 2]]', 1, "application/json", False),
    ('{"clearData": [[1, 2]]}', 1, "application/json", False),
    ('[[1, 2]]', 1, "application/json", False),
    ('', 1, "application/json", False),
]


@pytest.mark.parametrize("body, points, content_type, direct", CLEANING_CASES)
def test_cleaning_answers(cleaning, monkeypatch, text_reads, body, points, content_type, direct):
    call = clean_call(cleaning, body.encode("utf-8"), points, content_type)
    fast = outcome(call)
    reads = len(text_reads)
    with monkeypatch.context() as m:
        m.setattr(QUAV_fit, "json", PLAIN_JSON)
        straight = outcome(call)
    assert fast == straight
    if direct:
        assert fast[0] == "result" and reads == 0


@pytest.fixture
def decimal_comma(tmp_path, monkeypatch):
    """The host's numeric locale set to one that writes 1,5 for 1.5, as a
    host set up for its operators' language may have it."""
    import locale
    localedef = shutil.which("localedef")
    if not localedef:
        pytest.skip("needs localedef to make a locale")
    made = subprocess.run([localedef, "-i", "de_DE", "-f", "UTF-8", str(tmp_path / "de_DE.UTF-8")],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if made.returncode not in (0, 1):  # 1: warnings only
        pytest.skip("the C library's locale sources are not installed")
    monkeypatch.setenv("LOCPATH", str(tmp_path))
    before = locale.setlocale(locale.LC_NUMERIC)
    locale.setlocale(locale.LC_NUMERIC, "de_DE.UTF-8")
    assert locale.localeconv()["decimal_point"] == ","
    yield
    locale.setlocale(locale.LC_NUMERIC, before)


# Texts beyond the quick conversions, which the exact conversion reads.
EXACT_TEXTS = ['{"ClearData": [[0.1000000000000000055511151231257827, 1.7976931348623157e308, 5e-324],'
               ' [123456789012345678901234567890.5, 2.2250738585072014e-308, 1e23]]}',
               '{"ClearData": [[47856959858438490e-15, -9.999999999999999e22], [1.5e-300, 4.9e-324]]}']


@pytest.mark.parametrize("body", EXACT_TEXTS)
def test_exact_conversions_are_the_same_under_a_decimal_comma_locale(cleaning, monkeypatch, text_reads,
                                                                     decimal_comma, body):
    fast, straight = both_routes(monkeypatch, clean_call(cleaning, body.encode("utf-8"), 2))
    assert fast == straight
    # Read straight from the bytes: a locale-bound conversion would stop at
    # the point and hand every such answer to the slow route.
    assert fast[0] == "result" and len(text_reads) == 1


# --- the historian's answers ----------------------------------------------------

@st.composite
def history_answer(draw):
    rows = []
    for _ in range(draw(st.integers(0, 4))):
        width = draw(st.sampled_from([2, 2, 2, 3, 1]))
        members = [draw(st.one_of(integer_text, st.sampled_from(["1767225600000", "1.5", '"t"'])))]
        members += [draw(value_text) for _ in range(width - 1)]
        rows.append("[" + ",".join(members) + "]")
    b = draw(blank)
    text = "[" + b + ("," + b).join(rows) + b + "]"
    form = draw(st.sampled_from(["string", "string", "bare", "spaced string", "object", "truncated"]))
    if form == "string":
        return json.dumps(text)
    if form == "spaced string":
        return '"' + b + text + b + '"'
    if form == "object":
        return '{"rows": %s}' % text
    if form == "truncated":
        return json.dumps(text)[:draw(st.integers(0, len(text)))]
    return text


def history_call(historian, answers, periods):
    """`answers`: per point, one body per period."""
    def answer(r):
        params = dict(r.params())
        return answers[int(params["ItemName"][1:])][int(params["StartingTime"])]

    historian.answer_with(answer)
    names = ",".join("P%d" % p for p in range(len(answers)))
    time = ";".join("%d,e" % t for t in range(periods))
    return lambda: QUAV_fit.get_history_value(names, time, 60)


@HYPOTHESIS
@given(data=st.data())
def test_history_answers_generated(historian, monkeypatch, capfd, data):
    points = data.draw(st.integers(1, 3))
    periods = data.draw(st.integers(1, 2))
    answers = [[data.draw(history_answer()) for _ in range(periods)] for _ in range(points)]
    call = history_call(historian, answers, periods)
    capfd.readouterr()
    fast = outcome(call)
    fast_out = capfd.readouterr().out
    with monkeypatch.context() as m:
        m.setattr(QUAV_fit, "json", PLAIN_JSON)
        straight = outcome(call)
    assert fast == straight
    assert fast_out == capfd.readouterr().out


HISTORY_CASES = [
    # (per point, per period bodies; whether every answer is read directly)
    ([['"[[1,2.5],[2,2.75]]"'], ['"[[1,3],[2,4]]"']], True),
    ([['[[1, 2], [2, 3]]', '"[[3, 4]]"'], ['"[[1,5],[2,6]]"', '"[[3,7.5]]"']], True),
    ([[' \t"[[1,9007199254740993],[2,-0]]"\n']], True),
    ([['"[[1,-0.0],[2,5e-324],[3,1E5]]"']], True),
    ([['"[[1,1e-5],[2,2.5E-3],[3,-3.25e-7],[4,1e+5],[5,1E22],[6,1e-22],[7,1e23],[8,47856959858438490e-15]]"']], True),
    ([['"[]"'], ['"[]"']], True),
    ([['"[[1,16777217],[2,3,4]]"', '"[[3,-0.5]]"'], ['"[[1,16777217,5]]"', '"[[2,2.5],[3,7]]"']], True),
    ([['"[[1,2]]"', '"[[1,\\"2\\"]]"'], ['"[[1,2]]"', '"[[1,2]]"']], False),
    ([['"[[1,2]]"', '[["t",2.5]]'], ['"[[1,2]]"', '"[[1,2]]"']], False),
    ([['"[[1,2]]"', '"[[1,NaN]]"'], ['"[[1,3]]"', '"[[1,4]]"']], False),
    ([['"[[1,2]]"'], ['"[[1,2],[2,3]]"']], False),
    ([['"[[1,1e309]]"']], False),
    ([['"[[1,%d]]"' % 2**70]], False),
    ([['"[[1]]"']], False),
    ([['"[[1,true]]"']], False),
    ([['"[1,2]"']], False),
    ([['{"a": 1}']], False),
    ([['" [[1,2]]"']], False),
    ([['"[[1,2]]" x']], False),
    # Answers read directly, then one that only json.loads can read (an
    # integer beyond every integer type, so an array of objects): the earlier
    # integers stay integers beside the reals, exact beyond 2**53 too.
    ([['"[[1,1],[2,2.5]]"'], ['"[[1,%d],[2,3]]"' % 10**400]], False),
    ([['"[[1,9007199254740993],[2,-0.0]]"', '"[[1,%d]]"' % 2**70]], False),
    ([['"[[1,7]]"'], ['"[[1,2.5]]"'], ['"[[1,%d]]"' % -2**64]], False),
    ([['"[[1,2.5]]"', '"[[1,4]]"'], ['"[[1,NaN]]"', '"[[1,5]]"'], ['"[[1,6]]"', '"[[1,%d]]"' % 10**20]], False),
]


@pytest.mark.parametrize("answers, direct", HISTORY_CASES)
def test_history_answers(historian, monkeypatch, capfd, text_reads, answers, direct):
    call = history_call(historian, answers, len(answers[0]))
    fast = outcome(call)
    fast_out = capfd.readouterr().out
    reads = len(text_reads)
    with monkeypatch.context() as m:
        m.setattr(QUAV_fit, "json", PLAIN_JSON)
        straight = outcome(call)
    assert fast == straight
    assert fast_out == capfd.readouterr().out
    if direct:
        assert fast[0] == "array" and reads == 0


# Values that only the straightforward route reads: integers beyond int64
# (some beyond every integer type, which gives an array of objects), numbers
# out of the double range, NaN and the infinities.
PLAIN_ONLY = ["9223372036854775808", "18446744073709551616", "-18446744073709551617", "1" + "0" * 400,
              "1e309", "NaN", "-Infinity"]
OBJECTS_ONLY = PLAIN_ONLY[2:4]  # the array of objects keeps every value as json.loads made it


@st.composite
def switching_answers(draw):
    """Per point and period, one answer of number rows; some answers hold a
    value that only the straightforward route reads, so the route changes
    between the points and periods of one fetch."""
    points = draw(st.integers(1, 3))
    periods = draw(st.integers(1, 2))
    rows = draw(st.integers(1, 3))
    fast_value = st.one_of(st.integers(-2**63, 2**63 - 1).map(str), real_text,
                           st.sampled_from(["9007199254740993", "-0", "-0.0", "1"]))
    answers = []
    for _ in range(points):
        bodies = []
        for _ in range(periods):
            values = [draw(fast_value) for _ in range(rows)]
            if draw(st.booleans()):
                values[draw(st.integers(0, rows - 1))] = draw(st.sampled_from(PLAIN_ONLY + OBJECTS_ONLY))
            bodies.append(json.dumps("[" + ",".join("[%d,%s]" % (i, v) for i, v in enumerate(values)) + "]"))
        answers.append(bodies)
    return answers, periods


@HYPOTHESIS
@given(case=switching_answers())
def test_history_answers_that_switch_route(historian, monkeypatch, case):
    answers, periods = case
    fast, straight = both_routes(monkeypatch, history_call(historian, answers, periods))
    assert fast == straight


# --- what the namespace holds still rules ------------------------------------------

def test_a_rebound_np_gets_the_lists(cleaning, historian, monkeypatch):
    given = []

    def array(obj, *args, **kwargs):
        given.append(obj)
        return np.array(obj, *args, **kwargs)

    stand_in = types.SimpleNamespace(**{k: getattr(np, k) for k in dir(np) if not k.startswith("__")})
    stand_in.array = array
    monkeypatch.setattr(QUAV_fit, "np", stand_in)
    cleaning.answer('{"ClearData": [[1.5, 2.5], [10, 20], [7, 8]]}')
    assert QUAV_fit.clean_main(request())["CleanOrNot"] is True
    historian.answer('"[[1,2.5],[2,2.75]]"')
    QUAV_fit.get_history_value("A,B", "s,e", 60)
    assert [[1.5, 2.5], [10, 20], [7, 8]] in given
    assert [[2.5, 2.75], [2.5, 2.75]] in given


def test_an_answer_of_another_kind_is_read_through_its_text(cleaning, monkeypatch):
    class Answer(requests.Response):
        @property
        def text(self):
            return '{"ClearData": [[1, 2], [3, 4], [5, 6]]}'

    def get(*args, **kwargs):
        response = requests.get(*args, **kwargs)
        response.__class__ = Answer
        return response

    monkeypatch.setattr(QUAV_fit, "requests", types.SimpleNamespace(get=get))
    cleaning.answer('{"ClearData": [[7, 8], [9, 10], [11, 12]]}')
    assert QUAV_fit.clean_main(request())["sampleData"] == [[1, 2], [3, 4], [5, 6]]


@pytest.mark.parametrize("clear", [[[1.5, 2.5], [10, 20], [7, 8]], [[1, 2], [10, 20], [7, 8]]])
def test_sample_lists_whoever_evaluates(cleaning, historian, monkeypatch, clear):
    """The module's own model test leaves sampleData as clean_main would
    set it; any other gets it set again."""
    cleaning.answer(json.dumps({"ClearData": clear}))
    own = QUAV_fit.clean_main(request())
    historian.answer_with(lambda r: json.dumps([[0, v] for v in clear[int(dict(r.params())["ItemName"][-1]) - 1]]))
    own_fallback = QUAV_fit.clean_main(request(condition=None))

    original = QUAV_fit.QUAV_Test

    def wrapped(model, data):
        result = original(model, data)
        result["sampleData"] = "replaced"
        return result

    monkeypatch.setattr(QUAV_fit, "QUAV_Test", wrapped)
    other = QUAV_fit.clean_main(request())
    other_fallback = QUAV_fit.clean_main(request(condition=None))
    assert repr(own) == repr(other)
    assert repr(own_fallback) == repr(other_fallback)
    assert own["sampleData"] == clear and own_fallback["sampleData"] == clear


# --- the short decimal form, read in one pass ---------------------------------------

def decimal_texts():
    """Texts of the form nearly every sample has, -?digits(.digits)?, around
    the bounds of the one-pass reading: every mantissa below 10,000 at one to
    four places, mantissas about 2**53 and 10**19 at every place, leading
    and trailing zeros, 19 to 21 digits."""
    texts = []
    for places in range(1, 5):
        for m in range(10000):
            digits = str(m).rjust(places + 1, "0")
            texts.append(digits[:-places] + "." + digits[-places:])
    edges = [2**53 - 1, 2**53, 2**53 + 1, 2**53 + 2, 2**63 - 1, 10**19 - 1, 10**18, 123456789012345678,
             12345678901234567890, 10**20 + 1]
    for m in edges:
        digits = str(m)
        if m < 2**63:  # larger integers are the straightforward route's
            texts.append(digits)
        for places in range(1, len(digits)):
            texts.append(digits[:-places] + "." + digits[-places:])
        texts.append("0." + digits)
    texts += ["0", "0.0", "0.5", "0.000001", "0." + "0" * 18 + "1", "0." + "0" * 19 + "1", "1." + "0" * 18,
              "1." + "0" * 19, "100000.000", "4.35", "0.1", "0.2", "0.3", "9.999999999999999", "17.01"]
    return texts + ["-" + t for t in texts[::7]]


def history_body(values):
    return json.dumps("[" + ", ".join("[%d, %s]" % (i, v) for i, v in enumerate(values)) + "]")


def test_short_decimals_as_the_host_reads_them(historian, monkeypatch, text_reads):
    texts = decimal_texts()
    call = history_call(historian, [[history_body(texts)]], 1)
    fast = outcome(call)
    assert fast[0] == "array" and not text_reads
    with monkeypatch.context() as m:
        m.setattr(QUAV_fit, "json", PLAIN_JSON)
        straight = outcome(call)
    assert fast == straight
    # As numpy makes float64 of what json.loads gives: "-0" is the int 0.
    assert fast[-1] == repr([[float(json.loads(t))] for t in texts])


short_decimal = st.tuples(st.booleans(), st.integers(0, 10**22), st.integers(0, 22)).map(
    lambda t: ("-" if t[0] else "") + (str(t[1])[:-t[2]] or "0") + ("." + str(t[1]).rjust(t[2], "0")[-t[2]:]
                                                                    if t[2] else ""))


@HYPOTHESIS
@given(values=st.lists(short_decimal, min_size=1, max_size=40), sep=st.sampled_from([",", ", ", " , "]))
def test_short_decimals_generated(cleaning, monkeypatch, values, sep):
    body = '{"ClearData": [[%s], [%s]]}' % (sep.join(values), sep.join(reversed(values)))
    fast, straight = both_routes(monkeypatch, clean_call(cleaning, body.encode(), 2))
    assert fast == straight
