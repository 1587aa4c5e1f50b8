"""The cleaning query that clean_main sends, and how it reads the answer."""
import ast
import io
import json
import types
from urllib.parse import parse_qs, quote

import pytest
import requests

import QUAV_fit
from servers import CLEANING_PATH, Answer
from sample_requests import model_document, request

pytest_plugins = ["services_fixtures"]

WORKED = dict(point="TAG1,TAG2,TAG3", dead="1,0,0", limit="1,0,1", uplow="0,100;0,0;-5,5",
              time="S1,E1;S2,E2", condition="a=1", model=model_document(3))


def clear_data(points, samples=2):
    return [[float(10 * p + s) for s in range(samples)] for p in range(points)]


def query(cleaning, info, points=None):
    """Runs clean_main with a service that answers usable samples and returns
    the one query it was sent, decoded as a form server decodes it: a plus
    sign is a blank, and "&" and "=" separate wherever they stand."""
    points = len(info["point"].split(",")) if points is None else points
    cleaning.answer(json.dumps({"ClearData": clear_data(points)}))
    result = QUAV_fit.clean_main(info)
    assert result["CleanOrNot"] is True
    assert len(cleaning.requests) == 1
    sent = cleaning.requests[0].query
    # Every "&" and "=" of a value goes escaped, so a server that splits at
    # each of them finds the same five parameters.
    assert [piece.count("=") for piece in sent.split("&")] == [1] * 5, sent
    form = parse_qs(sent, keep_blank_values=True, strict_parsing=True, errors="strict")
    assert list(form) == ["ItemsInfo", "SamplingTimePeriods", "Constraint", "SamplingPeriod", "DCount"]
    return {name: value for name, (value,) in form.items()}


def test_worked_case(cleaning, historian):
    info = request(**WORKED)
    params = query(cleaning, info)

    items = ("[{'ItemName': 'TAG1', 'ClearDeadZone': 'true'}, {'ItemName': 'TAG2', 'ClearDeadZone': 'false'}, "
             "{'ItemName': 'TAG3', 'ClearDeadZone': 'false'}]")
    periods = "[{'StartingTime': 'S1', 'TerminalTime': 'E1'}, {'StartingTime': 'S2', 'TerminalTime': 'E2'}]"
    constraint = "[TAG1]>0 and [TAG1]<100 and [TAG3]>-5 and [TAG3]<5  and (a==1)"
    assert params == {"ItemsInfo": items, "SamplingTimePeriods": periods, "Constraint": constraint,
                      "SamplingPeriod": "300000", "DCount": "6"}

    sent = cleaning.requests[0]
    assert sent.path == CLEANING_PATH
    assert sent.query == ("ItemsInfo=" + quote(items, safe="") + "&SamplingTimePeriods=" + quote(periods, safe="")
                          + "&Constraint=" + quote(constraint, safe="") + "&SamplingPeriod=300000&DCount=6")
    assert "%20" in sent.query and "%27" in sent.query and "+" not in sent.query
    assert "Content-Type" not in sent.headers  # the request sets no headers of its own
    assert historian.requests == []


def test_worked_case_without_limits(cleaning):
    params = query(cleaning, request(**dict(WORKED, limit="0,0,0")))
    assert params["Constraint"] == "1==1 and (a==1)"


@pytest.mark.parametrize(
    "condition, converted",
    [
        ("a=1", "a==1"),
        ("a>=1", "a>=1"),
        ("a<=1", "a<=1"),
        ("a==1", "a====1"),
        ("a!=1", "a!==1"),
        ("a>1", "a>1"),
        ("a<1", "a<1"),
        ("a=>1", "a==>1"),
        ("", ""),
        ("a=1\nor b=2", "a==1 or b==2"),  # line feeds become blanks
        ("a=1\r\nb<=2\tc", "a==1\r b<=2\tc"),  # carriage returns and tabs stay
        ("x+y=1&z#%2B", "x+y==1&z#%2B"),
        ("a+b>=1", "a+b>=1"),
        ("a + b=1 & c#d%41 %", "a + b==1 & c#d%41 %"),
        ("\u6e29\u5ea6>=5 or Temp\u00e9rature<9", "\u6e29\u5ea6>=5 or Temp\u00e9rature<9"),
    ],
)
def test_condition(cleaning, condition, converted):
    params = query(cleaning, request(condition=condition))
    assert params["Constraint"] == "1==1 and (" + converted + ")"


@pytest.mark.parametrize(
    "name, items",
    [
        ("O'Brien", "[{'ItemName': \"O'Brien\", 'ClearDeadZone': 'false'}]"),
        ('say "hi"', "[{'ItemName': 'say \"hi\"', 'ClearDeadZone': 'false'}]"),
        ("it's \"x\"", "[{'ItemName': 'it\\'s \"x\"', 'ClearDeadZone': 'false'}]"),
        ("a\\b", "[{'ItemName': 'a\\\\b', 'ClearDeadZone': 'false'}]"),
        ("a\tb", "[{'ItemName': 'a\\tb', 'ClearDeadZone': 'false'}]"),
        ("z\u200b\xa0", "[{'ItemName': 'z\\u200b\\xa0', 'ClearDeadZone': 'false'}]"),
        ("a&b=c#d+e%41", "[{'ItemName': 'a&b=c#d+e%41', 'ClearDeadZone': 'false'}]"),
        ("\u6e29\u5ea6 Temp\u00e9rature", "[{'ItemName': '\u6e29\u5ea6 Temp\u00e9rature', 'ClearDeadZone': 'false'}]"),
        ("", "[{'ItemName': '', 'ClearDeadZone': 'false'}]"),
    ],
)
def test_names_round_trip(cleaning, name, items):
    info = request(points=[name], limit="1", uplow="0,5", condition="")
    params = query(cleaning, info)
    assert params["ItemsInfo"] == items
    # The constraint carries the name as written, unquoted.
    assert params["Constraint"] == "[%s]>0 and [%s]<5  and ()" % (name, name)


def test_dead_zone_flags_must_be_exactly_1(cleaning):
    info = request(points=list("ABCDE"), dead="1, 1,1 ,01,true")
    items = ast.literal_eval(query(cleaning, info)["ItemsInfo"])
    assert [i["ClearDeadZone"] for i in items] == ["true", "false", "false", "false", "false"]


@pytest.mark.parametrize(
    "uplow, clause",
    [
        ("0.5,100", None),
        ("1e3,5", None),
        ("5 ,6", None),
        (",", None),
        ("", None),
        ("+1,2", None),
        ("-10,-2", "[P]>-10 and [P]<-2"),
        ("1,2,3", "[P]>1 and [P]<2"),  # a third number is ignored
        ("--1,2-", "[P]>--1 and [P]<2-"),  # copied as written
        ("\u0663,\u0665", "[P]>\u0663 and [P]<\u0665"),
    ],
)
def test_limit_pairs(cleaning, uplow, clause):
    params = query(cleaning, request(points=["P"], limit="1", uplow=uplow))
    expected = "1==1 and (a==1)" if clause is None else clause + "  and (a==1)"
    assert params["Constraint"] == expected


def test_pairs_are_read_only_for_points_with_limit_1(cleaning):
    # TAG1's pair is missing and TAG3 has none at all; only TAG2 is read.
    info = request(limit="0,1, 1", uplow=";-1,1")
    assert query(cleaning, info)["Constraint"] == "[TAG2]>-1 and [TAG2]<1  and (a==1)"


def test_pieces_beyond_the_points_and_a_trailing_comma(cleaning):
    info = request(point="A,B,", model=model_document(3), dead="0,0,1,1,1", limit="0,0,0,1",
                   time="S1,E1,X1;S2,E2")
    params = query(cleaning, info)
    assert params["ItemsInfo"] == ("[{'ItemName': 'A', 'ClearDeadZone': 'false'}, {'ItemName': 'B', "
                                   "'ClearDeadZone': 'false'}, {'ItemName': '', 'ClearDeadZone': 'true'}]")
    assert params["SamplingTimePeriods"] == ("[{'StartingTime': 'S1', 'TerminalTime': 'E1'}, "
                                             "{'StartingTime': 'S2', 'TerminalTime': 'E2'}]")


@pytest.mark.parametrize("answer, clause", [(True, True), (1, True), (1.0, True), ("True", False), (None, False)])
def test_the_limit_check_is_the_namespaces(cleaning, monkeypatch, answer, clause):
    calls = []

    def isnumber(limits):
        calls.append(limits)
        return answer

    monkeypatch.setattr(QUAV_fit, "isnumber", isnumber)
    params = query(cleaning, request(limit="1,0,1", uplow="0.5,1;x;a,b"))
    assert calls == [["0.5", "1"], ["a", "b"]]
    expected = "[TAG1]>0.5 and [TAG1]<1 and [TAG3]>a and [TAG3]<b  and (a==1)" if clause else "1==1 and (a==1)"
    assert params["Constraint"] == expected


def test_the_answer_becomes_one_row_per_point(cleaning):
    data = [[1.5, 2.5], [10, 20], [7, 8]]
    cleaning.answer(json.dumps({"ClearData": data, "Other": "ignored"}), status=500)
    result = QUAV_fit.clean_main(request(**WORKED))
    assert result["CleanOrNot"] is True
    assert result["sampleData"] == data


@pytest.mark.parametrize("rows", [2, 4])
def test_an_answer_for_another_number_of_points_is_refused(cleaning, historian, rows):
    # The model has as many points as the answer has rows, so only the count
    # of points named keeps the answer's rows from passing for the request's.
    cleaning.answer(json.dumps({"ClearData": clear_data(rows)}))
    historian.answer(json.dumps([[0, 1.5]]))
    with pytest.raises(ValueError, match="Data has 3 columns but the model has %d points" % rows):
        QUAV_fit.clean_main(request(model=model_document(rows)))
    assert len(historian.requests) == 3  # the raw history was fetched, and refused in turn


@pytest.mark.parametrize("setting, timeout", [(None, (5, 120)), (3, 3), ((1, 2.5), (1, 2.5))])
def test_time_limits(cleaning, site, get_calls, setting, timeout):
    if setting is not None:
        site.set("_CLEAN_TIMEOUT", setting)
    query(cleaning, request())
    ((args, kwargs),) = get_calls
    assert args == ("http://127.0.0.1:%d%s?%s" % (cleaning.port, CLEANING_PATH, cleaning.requests[0].query),)
    assert kwargs == {"timeout": timeout, "stream": True}


# Limits the HTTP library takes, up to what the socket layer can hold (about
# 292 years): the whole-answer deadline saturates rather than wrapping into
# the past.
@pytest.mark.parametrize("setting", [5e9, (5e9, 5e9), (1, 5e9), 10**9, (9.2e9, 0.5)], ids=repr)
def test_every_limit_the_library_takes_serves(cleaning, site, setting):
    site.set("_CLEAN_TIMEOUT", setting)
    query(cleaning, request())


# Limits the HTTP library or the socket layer refuses: the call ends with the
# library's own error, as a plain requests.get with that limit gives it.
@pytest.mark.parametrize("setting", [-1, 0, (1, -1), True, float("nan"), float("inf"), 1e10, 10**400, "5"],
                         ids=repr)
def test_a_limit_the_library_refuses_gives_its_own_error(cleaning, historian, site, setting):
    historian.answer(json.dumps(json.dumps([[0, 1.0]])))
    url = "http://127.0.0.1:%d%s" % (cleaning.port, CLEANING_PATH)
    with pytest.raises(Exception) as plain:
        requests.get(url, timeout=setting, stream=True).content
    site.set("_CLEAN_TIMEOUT", setting)
    site.set("_ZOR_TIMEOUT", setting)
    # The cleaned path fails and falls back; the fallback fails the same way.
    with pytest.raises(type(plain.value)) as info:
        QUAV_fit.clean_main(request())
    assert str(info.value) == str(plain.value)
    assert len(cleaning.requests) <= 1 and len(historian.requests) <= 1


class TextOnly:
    """A rebound `requests` may hand back anything with a text."""

    def __init__(self, text):
        self.text = text


def bare_response():
    # requests reads no body from an answer with no connection behind it:
    # its text is empty, which json.loads refuses.
    return requests.Response()


def bytes_response(body):
    # An answer whose body is a plain file rather than a connection.
    response = requests.Response()
    response.status_code = 200
    response.raw = io.BytesIO(body.encode())
    return response


HISTORY_TEXT = json.dumps(json.dumps([[0, 1.0], [1, 2.0]]))


@pytest.mark.parametrize("answer, served", [
    (TextOnly, True),
    (lambda body: bare_response(), False),
    (bytes_response, True),
], ids=["text only", "bare Response", "Response over a file"])
def test_answers_of_a_rebound_requests_are_read_as_the_plain_route_reads_them(cleaning, historian, monkeypatch,
                                                                              answer, served):
    historian.answer(HISTORY_TEXT)
    clear = json.dumps({"ClearData": clear_data(3)})

    def get(url, **kwargs):
        if CLEANING_PATH in url:
            return answer(clear)
        if kwargs.get("params", {}).get("ItemName") == "alone":
            return answer(HISTORY_TEXT)
        return requests.get(url, **kwargs)

    monkeypatch.setattr(QUAV_fit, "requests", types.SimpleNamespace(get=get))
    result = QUAV_fit.clean_main(request())
    assert result["CleanOrNot"] is served
    assert result["sampleData"] == (clear_data(3) if served else [[1.0, 2.0]] * 3)
    # The historian's answer the same way: an empty text is no JSON.
    if served:
        assert QUAV_fit.get_history_value("alone", "S,E", 60000).tolist() == [[1.0], [2.0]]
    else:
        with pytest.raises(json.JSONDecodeError):
            QUAV_fit.get_history_value("alone", "S,E", 60000)


@pytest.mark.parametrize(
    "content_type, encoding",
    [
        ("application/json", "utf-8"),
        ("text/plain", "utf-8"),
        (None, "utf-8"),
        ("application/json; charset=utf-16", "utf-16"),
        ("text/plain; charset=iso-8859-1", "iso-8859-1"),
    ],
)
def test_body_decoding(cleaning, loads_inputs, content_type, encoding):
    note = "Temp\u00e9rature \u6e29\u5ea6" if encoding != "iso-8859-1" else "Temp\u00e9rature"
    body = json.dumps({"Note": note, "ClearData": clear_data(3)}, ensure_ascii=False)
    cleaning.answer_with(lambda r: Answer(body.encode(encoding), content_type=content_type))
    result = QUAV_fit.clean_main(request())
    assert result["CleanOrNot"] is True
    # The model document is parsed first, then the answer.
    assert loads_inputs[1] == body
