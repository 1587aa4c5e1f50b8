"""get_history_value against a loopback historian."""
import ipaddress
import json
import traceback

import numpy as np
import pytest
import requests

import QUAV_fit
from servers import HISTORIAN_PATH, Answer

pytest_plugins = ["services_fixtures"]

WRAPPED = json.dumps("[[1,2.5],[2,2.75]]")  # the historian's usual JSON string


def frames(error):
    return [(f.filename, f.name) for f in traceback.extract_tb(error.__traceback__)]


def test_worked_case(historian):
    historian.answer(WRAPPED)
    result = QUAV_fit.get_history_value("P1,P2", "t0,t1;t2,t3", 60)

    assert historian.queries() == [
        "ItemName=P1&StartingTime=t0&TerminalTime=t1&SamplingPeriod=60",
        "ItemName=P1&StartingTime=t2&TerminalTime=t3&SamplingPeriod=60",
        "ItemName=P2&StartingTime=t0&TerminalTime=t1&SamplingPeriod=60",
        "ItemName=P2&StartingTime=t2&TerminalTime=t3&SamplingPeriod=60",
    ]
    for r in historian.requests:
        assert r.path == HISTORIAN_PATH
        assert r.headers["Content-Type"] == "application/json;charset=utf-8"
    assert isinstance(result, np.ndarray) and result.dtype == np.float64
    assert result.tolist() == [[2.5, 2.5], [2.75, 2.75], [2.5, 2.5], [2.75, 2.75]]


@pytest.mark.parametrize(
    "points, time, interval, queries",
    [
        ("P1", "10:30 on day 5,11:00", 60,
         ["ItemName=P1&StartingTime=10%3A30+on+day+5&TerminalTime=11%3A00&SamplingPeriod=60"]),
        ("P1, P2", "a,b", "60",
         ["ItemName=P1&StartingTime=a&TerminalTime=b&SamplingPeriod=60",
          "ItemName=+P2&StartingTime=a&TerminalTime=b&SamplingPeriod=60"]),
        ("", "a,b", 1, ["ItemName=&StartingTime=a&TerminalTime=b&SamplingPeriod=1"]),
        ("P1,", "a,b", 1,
         ["ItemName=P1&StartingTime=a&TerminalTime=b&SamplingPeriod=1",
          "ItemName=&StartingTime=a&TerminalTime=b&SamplingPeriod=1"]),
        ("P1,P1", "a,b", 1, ["ItemName=P1&StartingTime=a&TerminalTime=b&SamplingPeriod=1"] * 2),
        ("P1", "a,b,c", 1, ["ItemName=P1&StartingTime=a&TerminalTime=b&SamplingPeriod=1"]),
        ("P1", "a,b", None, ["ItemName=P1&StartingTime=a&TerminalTime=b"]),
        ("\u6e29\u5ea6&#+%", "a,b", 1.5,
         ["ItemName=%E6%B8%A9%E5%BA%A6%26%23%2B%25&StartingTime=a&TerminalTime=b&SamplingPeriod=1.5"]),
    ],
    ids=["reserved-time", "blank-kept", "empty-points", "trailing-comma", "named-twice",
         "third-piece", "interval-none", "non-ascii-name"],
)
def test_queries(historian, points, time, interval, queries):
    historian.answer("[[0,1.5]]")
    result = QUAV_fit.get_history_value(points, time, interval)
    assert historian.queries() == queries
    assert result.shape == (1, len(points.split(",")))


@pytest.mark.parametrize(
    "body, status, expected, dtype",
    [
        ("[[1,2.5],[2,2.75]]", 200, [[2.5], [2.75]], np.float64),
        (WRAPPED, 200, [[2.5], [2.75]], np.float64),
        ("[[0,1,\"x\",null],[0,2]]", 200, [[1], [2]], np.int64),  # members past index 1 unread
        ("[[\"t\",1e3]]", 200, [[1000.0]], np.float64),
        ("[[1,2.5]]", 500, [[2.5]], np.float64),  # the status is not looked at
    ],
)
def test_answers(historian, body, status, expected, dtype):
    historian.answer(body, status=status)
    result = QUAV_fit.get_history_value("P", "a,b", 1)
    assert result.tolist() == expected
    assert result.dtype == dtype


def test_empty_answers_give_no_rows(historian):
    historian.answer("[]")
    assert QUAV_fit.get_history_value("A,B,C", "a,b;c,d", 1).shape == (0, 3)


def test_rows_follow_periods_then_the_answer(historian):
    historian.answer_with(lambda r: "[[0,%d],[0,%d]]" % ((1, 2) if "StartingTime=a" in r.query else (3, 4)))
    result = QUAV_fit.get_history_value("P,Q", "a,b;c,d", 1)
    assert result.tolist() == [[1, 1], [2, 2], [3, 3], [4, 4]]


# The last is an object once adjusted.
@pytest.mark.parametrize("body", ['{"a":[1,2]}', '"abc"', "5", "null", "true", '{"k":"[1]"}'])
def test_an_answer_that_is_no_array(historian, capfd, body):
    historian.answer(body)
    with pytest.raises(ValueError) as raised:
        QUAV_fit.get_history_value("P1,P2", "s0,e0;s1,e1", 1)
    assert capfd.readouterr().out == "aaa\n"
    message = str(raised.value)
    assert "P1" in message and "s0" in message and "e0" in message
    assert len(historian.requests) == 1
    assert ("QUAV_fit", "QUAV_fit.get_history_value") in frames(raised.value)


@pytest.mark.parametrize(
    "row",
    ['[1,"2.5"]', "[1,null]", "[1,true]", "[1,false]", "[1,[2]]", '[1,{"v":2}]', '"ab"'],
)
def test_a_value_that_is_no_number(historian, capfd, row):
    historian.answer("[[0,1]," + row + "]")
    with pytest.raises(ValueError) as raised:
        QUAV_fit.get_history_value("P1", "s0,e0", 1)
    message = str(raised.value)
    assert "P1" in message and "s0" in message and "e0" in message
    assert repr(json.loads(row)) in message
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize(
    "row, error",
    [("[1]", IndexError), ("[]", IndexError), ('"a"', IndexError), ('{"1":2}', KeyError),
     ("5", TypeError), ("null", TypeError)],
)
def test_a_row_without_index_1(historian, row, error):
    historian.answer("[" + row + "]")
    with pytest.raises(error) as raised:
        QUAV_fit.get_history_value("P1", "s0,e0", 1)
    assert ("QUAV_fit", "QUAV_fit.get_history_value") in frames(raised.value)


@pytest.mark.parametrize("points", ["P1,P2", "P1,P1"])
def test_points_with_different_counts(historian, points):
    # The second request of the call gets one row fewer than the first.
    answers = iter(["[[0,1],[0,2]]", "[[0,3]]"])
    historian.answer_with(lambda r: next(answers))
    with pytest.raises(ValueError) as raised:
        QUAV_fit.get_history_value(points, "a,b", 1)
    # Each point's count is named, even when two points share a name.
    first, second = points.split(",")
    message = str(raised.value)
    assert "%r: 2" % first in message and "%r: 1" % second in message


def test_json_error(historian):
    historian.answer("<html>busy</html>", content_type="text/html")
    with pytest.raises(json.JSONDecodeError):
        QUAV_fit.get_history_value("P1", "a,b", 1)


def test_a_trailing_semicolon_fails_after_the_earlier_periods(historian):
    historian.answer("[[0,1]]")
    with pytest.raises(IndexError) as raised:
        QUAV_fit.get_history_value("P1,P2", "a,b;c,d;", 1)
    assert len(historian.requests) == 2
    assert ("QUAV_fit", "QUAV_fit.get_history_value") in frames(raised.value)


@pytest.mark.parametrize(
    "points, time",
    [(None, "a,b"), ("P1", 5), (["P1"], "a,b")],
)
def test_arguments_that_are_no_text(historian, points, time):
    with pytest.raises(AttributeError):
        QUAV_fit.get_history_value(points, time, 1)
    assert historian.requests == []


def test_no_address_in_config(historian, site):
    site.remove("_ZOR_IP")
    with pytest.raises(AttributeError) as raised:
        QUAV_fit.get_history_value("P1", "a,b", 1)
    assert historian.requests == []
    assert ("QUAV_fit", "QUAV_fit.get_history_value") in frames(raised.value)


class Address:
    """A setting that formats as the address and counts how often it is read."""

    def __init__(self, host):
        self.host, self.formatted = ipaddress.ip_address(host), 0

    def __format__(self, format_spec):
        self.formatted += 1
        return format(self.host, format_spec)


def test_address_in_its_text_form(historian, site):
    address = Address(historian.host)
    site.set("_ZOR_IP", address)
    historian.answer("[[0,1]]")
    assert QUAV_fit.get_history_value("P1,P2", "a,b;c,d", 1).tolist() == [[1, 1], [1, 1]]
    assert len(historian.requests) == 4
    assert address.formatted == 1  # one URL serves the whole call


@pytest.mark.parametrize(
    "address, error",
    [
        ("127.84.0.1", requests.ConnectionError),  # nobody on port 9000 there
        ("127.0.0.1:9000", requests.RequestException),  # the port is always added
    ],
)
def test_unreachable(site, address, error):
    site.set("_ZOR_IP", address)
    with pytest.raises(error) as raised:
        QUAV_fit.get_history_value("P1", "a,b", 1)
    assert ("QUAV_fit", "QUAV_fit.get_history_value") in frames(raised.value)


@pytest.mark.parametrize(
    "setting, timeout",
    [(None, (5, 60)), (2.5, 2.5), ((1, 30), (1, 30))],
)
def test_time_limits(historian, site, get_calls, setting, timeout):
    if setting is not None:
        site.set("_ZOR_TIMEOUT", setting)
    historian.answer("[[0,1]]")
    QUAV_fit.get_history_value("P1,P2", "a,b", 7)
    assert len(get_calls) == 2
    (args, kwargs) = get_calls[0]
    assert args == ("http://%s:9000%s" % (historian.host, HISTORIAN_PATH),)
    assert kwargs == {
        "headers": {"Content-Type": "application/json;charset=utf-8"},
        "params": {"ItemName": "P1", "StartingTime": "a", "TerminalTime": "b", "SamplingPeriod": 7},
        "timeout": timeout,
        # The body is read by the module against a deadline of its own.
        "stream": True,
    }
    assert list(kwargs["params"]) == ["ItemName", "StartingTime", "TerminalTime", "SamplingPeriod"]


def test_a_historian_that_never_answers(historian, site):
    site.set("_ZOR_TIMEOUT", (1, 0.2))
    historian.stall()
    with pytest.raises(requests.Timeout):
        QUAV_fit.get_history_value("P1", "a,b", 1)


@pytest.mark.parametrize(
    "content_type, encoding",
    [
        ("application/json", "utf-8"),
        ("text/plain", "utf-8"),  # the HTTP library would read ISO-8859-1
        (None, "utf-8"),  # ... or guess
        ("text/plain; charset=iso-8859-1", "iso-8859-1"),  # a named charset is honoured
    ],
)
def test_body_decoding(historian, content_type, encoding):
    # The rejected row comes back in the error, so its text shows the decoding.
    row = '["Temp\u00e9rature \u6e29\u5ea6","x"]' if encoding == "utf-8" else '["Temp\u00e9rature","x"]'
    historian.answer_with(lambda r: Answer(("[" + row + "]").encode(encoding), content_type=content_type))
    with pytest.raises(ValueError) as raised:
        QUAV_fit.get_history_value("P1", "a,b", 1)
    assert repr(json.loads(row)) in str(raised.value)


def long_number(length):
    """A decimal of exactly `length` bytes, too many digits for any quick
    conversion: read by the exact route, whose buffer holds 128 bytes."""
    digits = "31415926535897932384626433832795028841971693993751"
    text = "-2." + (digits * 4)
    return text[:length - 3] + "e-3"


@pytest.mark.parametrize("length", [127, 128, 129])
def test_numbers_around_the_exact_routes_buffer_are_read_exactly(historian, length):
    number = long_number(length)
    assert len(number) == length
    historian.answer("[[0,%s],[1,%s]]" % (number, number[1:]))
    result = QUAV_fit.get_history_value("P", "a,b", 1)
    assert result.tolist() == [[json.loads(number)], [json.loads(number[1:])]]
