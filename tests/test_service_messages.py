"""What a host and its operators are told: a refusing service's own words
in the error, one log record per fallback and per limit left out, a short
message for points of different lengths."""
import json
import logging

import pytest

import QUAV_fit
from sample_requests import request
from servers import Answer, closed_port

pytest_plugins = ["services_fixtures"]

PERIOD = ("2026-01-05 00:00:00", "2026-01-06 23:55:00")
TIME = "%s,%s" % PERIOD
ROWS = json.dumps("[[1,2.5],[2,2.75]]")
CLEAR = json.dumps({"ClearData": [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]})


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.INFO, logger="QUAV_fit")
    return lambda: [r for r in caplog.records if r.name == "QUAV_fit"]


@pytest.mark.parametrize(
    "status, body, content_type, said",
    [
        (400, "unknown point 'XX999'\nsee the manual", "text/plain", "unknown point 'XX999'"),
        (500, "<html>\n<body>Internal Server Error</body></html>", "text/html", "<html>"),
        (503, "", "text/plain", "(an empty body)"),
        (404, "\n\n   Not Found  \n", "text/plain", "Not Found"),
        (400, "x" * 5000, "text/plain", "x" * 200 + "... (5000 characters)"),
    ],
    ids=["plain-text", "html-page", "empty", "leading-blank-lines", "long-line"],
)
def test_a_historians_refusal_names_what_was_asked_and_what_it_said(historian, status, body, content_type, said):
    historian.answer(body, status=status, content_type=content_type)
    with pytest.raises(json.JSONDecodeError) as raised:
        QUAV_fit.get_history_value("XX999", TIME, "5min")
    text = str(raised.value)
    assert text == "the historian answered HTTP %d for point 'XX999' from %r to %r: %s" % (
        status, PERIOD[0], PERIOD[1], said)
    # Still what a host's except clauses catch, and the decoder's own error
    # travels along.
    assert isinstance(raised.value, ValueError)
    assert isinstance(raised.value.__cause__, json.JSONDecodeError)
    assert raised.value.pos == raised.value.__cause__.pos


def test_the_first_line_of_a_body_of_blank_lines_is_found_in_place(historian):
    # Two million line breaks before the one that says something: listing
    # every line of it would hold a pointer per line, sixteen times the text.
    import tracemalloc

    blank = "\n" * (2 << 20)
    historian.answer(blank + "  point refused  \r\nmore", status=400, content_type="text/plain")
    tracemalloc.start()
    try:
        with pytest.raises(json.JSONDecodeError, match=r": point refused$"):
            QUAV_fit.get_history_value("P1", TIME, 1)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 5 * len(blank)


# What a service, or anything answering in its place, may write to steer an
# operator's terminal or reorder what a log line shows.
STEERING = [
    ("\x1b[2J\x1b]0;owned\x07", r"\x1b[2J\x1b]0;owned\x07"),
    ("\x9b31m red", r"\x9b31m red"),
    ("over\x08\x08\x08\x08ok\x00", r"over\x08\x08\x08\x08ok\x00"),
    ("\u202egnp.exe\u202c \u2066x\u2069 \u200f\u061c", r"\u202egnp.exe\u202c \u2066x\u2069 \u200f\u061c"),
    ("tab\tdel\x7f", r"tab\tdel\x7f"),
]
# Printable text of any script, joiners and no-break spaces included, stays.
PRINTABLE = "Ошибка: 点位不存在 — نقطة غير معروفة — क्षि\u200d — 1\u00a0000 — 🌡️"


@pytest.mark.parametrize("said, shown", STEERING, ids=["esc-osc-bel", "c1-csi", "backspace-nul", "bidi", "tab-del"])
def test_control_characters_of_a_service_reach_no_message_or_record(cleaning, historian, records, said, shown):
    cleaning.answer(said + " " + PRINTABLE, status=400, content_type="text/plain; charset=utf-8")
    historian.answer(PRINTABLE + " " + said, status=400, content_type="text/plain; charset=utf-8")
    with pytest.raises(json.JSONDecodeError) as raised:
        QUAV_fit.clean_main(request(time=TIME))
    assert str(raised.value).endswith(": %s %s" % (PRINTABLE, shown))
    (record,) = records()
    assert ": %s %s (points" % (shown, PRINTABLE) in record.getMessage()
    for text in (str(raised.value), record.getMessage()):
        assert not any(ch in text for ch in "\x1b\x9b\x07\x08\x00\x7f\t\u202e\u2066\u200f\u061c")


def test_an_ordinary_answer_that_is_not_json_keeps_the_decoders_error(historian):
    historian.answer("not json", status=200, content_type="text/plain")
    with pytest.raises(json.JSONDecodeError) as raised:
        QUAV_fit.get_history_value("P1", TIME, 300000)
    assert str(raised.value) == "Expecting value: line 1 column 1 (char 0)"
    assert raised.value.__cause__ is None


def test_a_refusal_of_the_second_period_names_that_period(historian):
    def answer(req):
        if "StartingTime=b" in req.query:
            return Answer("period out of range", status=400, content_type="text/plain")
        return ROWS
    historian.answer_with(answer)
    with pytest.raises(ValueError, match=r"^the historian answered HTTP 400 for point 'P2' from 'b' to 'c': "
                                         r"period out of range$"):
        QUAV_fit.get_history_value("P2", "a,b;b,c", 1)


def test_a_json_error_answer_that_is_not_an_array_tells_the_status(historian, capsys):
    historian.answer(json.dumps({"error": "unknown point"}), status=400)
    with pytest.raises(ValueError) as raised:
        QUAV_fit.get_history_value("P1", TIME, 1)
    assert str(raised.value) == ("the historian's answer for point 'P1' from %r to %r is not a JSON array: "
                                 "HTTP 400: {\"error\": \"unknown point\"}" % PERIOD)
    assert capsys.readouterr().out == "aaa\n"


def test_the_cleaning_services_refusal_is_the_fallbacks_cause_and_is_logged(cleaning, historian, records):
    cleaning.answer("Request-URI Too Long", status=414, content_type="text/plain")
    historian.answer(ROWS)
    info = request(time=TIME)
    result = QUAV_fit.clean_main(info)
    assert result["CleanOrNot"] is False
    (record,) = records()
    assert record.levelno == logging.INFO
    assert record.getMessage() == (
        "cleaned path failed, raw history serves: JSONDecodeError: the cleaning service answered HTTP 414 for "
        "points TAG1,TAG2,TAG3 over %s: Request-URI Too Long (points TAG1,TAG2,TAG3; periods %s)" % (TIME, TIME))


def test_a_fallback_failure_carries_the_cleaning_services_refusal(cleaning, historian):
    cleaning.answer("no such point", status=400, content_type="text/plain")
    historian.answer("unknown point 'TAG1'", status=400, content_type="text/plain")
    with pytest.raises(json.JSONDecodeError) as raised:
        QUAV_fit.clean_main(request(time=TIME))
    assert str(raised.value).startswith("the historian answered HTTP 400 for point 'TAG1'")
    context = raised.value.__context__
    while context is not None and "cleaning service" not in str(context):
        context = context.__context__
    assert context is not None and str(context).endswith(": no such point")


def test_many_points_and_periods_are_shortened_in_the_record(cleaning, historian, records):
    points = ["POINT%03d" % i for i in range(60)]
    periods = ";".join("2026-01-%02d 00:00:00,2026-01-%02d 23:55:00" % (d, d) for d in range(1, 11))
    cleaning.answer("too long", status=414, content_type="text/plain")
    historian.answer(ROWS)
    assert QUAV_fit.clean_main(request(points=points, time=periods))["CleanOrNot"] is False
    (record,) = records()
    message = record.getMessage()
    assert "... (60 points)" in message and "... (10 periods)" in message
    assert len(message) < 1000


@pytest.mark.parametrize(
    "prepare, expected",
    [
        (lambda info: info.pop("condition"), "KeyError: 'condition'"),
        (lambda info: info.update(model="{"), "JSONDecodeError: Expecting property name enclosed in double quotes"),
        (lambda info: info.update(dead="0"), "IndexError"),
    ],
    ids=["missing-condition", "model-not-json-on-the-cleaned-path", "short-dead-list"],
)
def test_one_record_per_fallback_with_the_exception(cleaning, historian, records, prepare, expected):
    cleaning.answer(CLEAR)
    historian.answer(ROWS)
    info = request(time=TIME)
    prepare(info)
    try:
        QUAV_fit.clean_main(info)
    except ValueError:
        pass  # the model text that is no JSON fails the fallback too
    (record,) = records()
    assert record.name == "QUAV_fit" and record.levelname == "INFO"
    assert record.getMessage().startswith("cleaned path failed, raw history serves: " + expected)
    assert record.getMessage().endswith("(points TAG1,TAG2,TAG3; periods %s)" % TIME)


def test_a_request_without_points_is_still_logged(cleaning, historian, records):
    info = request(time=TIME)
    del info["point"]
    with pytest.raises(KeyError):
        QUAV_fit.clean_main(info)
    (record,) = records()
    assert record.getMessage().endswith("(points (not read); periods (not read))")


def test_the_cleaned_path_logs_nothing(cleaning, records):
    cleaning.answer(CLEAR)
    assert QUAV_fit.clean_main(request(time=TIME))["CleanOrNot"] is True
    assert records() == []


def test_limits_that_are_not_whole_numbers_are_logged_once_each(cleaning, records):
    cleaning.answer(CLEAR)
    info = request(time=TIME, limit="1,1,1", uplow="0.2,0.3;0,100;1e3,5")
    assert QUAV_fit.clean_main(info)["CleanOrNot"] is True
    messages = [r.getMessage() for r in records()]
    assert messages == [
        "limit 0.2,0.3 of point TAG1 is not a pair of whole numbers; the point is sent without its range clause",
        "limit 1e3,5 of point TAG3 is not a pair of whole numbers; the point is sent without its range clause",
    ]
    constraint = dict(cleaning.requests[0].params())["Constraint"]
    assert constraint.startswith("[TAG2]>0 and [TAG2]<100 ")


def test_nothing_is_built_when_the_logger_is_off(cleaning, historian, caplog, monkeypatch):
    caplog.set_level(logging.WARNING, logger="QUAV_fit")
    made = []
    monkeypatch.setattr(logging.getLogger("QUAV_fit"), "info", lambda *a: made.append(a))
    cleaning.answer("refused", status=400, content_type="text/plain")
    historian.answer(ROWS)
    QUAV_fit.clean_main(request(time=TIME, limit="1,0,0", uplow="0.5,1;;"))
    assert made == []


class Broken(logging.Filter):
    def filter(self, record):
        raise RuntimeError("a host's filter that fails")


def test_a_failing_log_handler_never_changes_the_outcome(cleaning, historian, records):
    logger = logging.getLogger("QUAV_fit")
    broken = Broken()
    logger.addFilter(broken)
    try:
        cleaning.answer("refused", status=400, content_type="text/plain")
        historian.answer(ROWS)
        result = QUAV_fit.clean_main(request(time=TIME, limit="1,0,0", uplow="0.5,1;;"))
    finally:
        logger.removeFilter(broken)
    assert result["CleanOrNot"] is False and records() == []


class CallsAgain(logging.Handler):
    """A host's handler that evaluates again whenever a record comes: with
    the cleaning service down, each call it makes falls back and logs."""

    def __init__(self, info):
        super().__init__()
        self.info, self.results = info, []

    def emit(self, record):
        self.results.append(QUAV_fit.clean_main(self.info)["CleanOrNot"])


def test_a_handler_that_calls_again_does_not_go_deeper_at_each_record(historian, records, site):
    site.set("_CLEAN_IP", "127.0.0.1:%d" % closed_port())
    historian.answer(ROWS)
    info = request(time=TIME)
    handler = CallsAgain(info)
    logger = logging.getLogger("QUAV_fit")
    logger.addHandler(handler)
    try:
        result = QUAV_fit.clean_main(info)
    finally:
        logger.removeHandler(handler)
    # The handler's own call is served from the history too; the record it
    # would make comes while the handler runs, and is left out.
    assert result["CleanOrNot"] is False and handler.results == [False]
    assert len(records()) == 1


@pytest.mark.parametrize(
    "counts, message",
    [
        ({"P01": 575}, "'P01': 575; the other 51 points gave 576"),
        ({"P10": 575, "P30": 570}, "'P10': 575, 'P30': 570; the other 50 points gave 576"),
        ({"P%02d" % i: 575 for i in range(12)}, "'P00': 575, 'P01': 575, 'P02': 575, 'P03': 575, 'P04': 575, "
                                                "'P05': 575, 'P06': 575, 'P07': 575, 'P08': 575, 'P09': 575, "
                                                "and 2 more; the other 40 points gave 576"),
    ],
    ids=["one-short", "two-differ", "many-differ"],
)
def test_points_of_different_lengths_are_named_briefly(historian, counts, message):
    points = ["P%02d" % i for i in range(52)]

    def answer(req):
        name = dict(req.params())["ItemName"]
        n = counts.get(name, 576)
        return json.dumps(json.dumps([[i, 1.0] for i in range(n)]))
    historian.answer_with(answer)
    with pytest.raises(ValueError) as raised:
        QUAV_fit.get_history_value(",".join(points), TIME, 300000)
    assert str(raised.value) == "the points gave different numbers of values: " + message


def test_a_few_points_of_different_lengths_are_all_named(historian):
    historian.answer_with(lambda req: ROWS if "P1" in req.query else json.dumps("[[1,2.5]]"))
    with pytest.raises(ValueError, match=r"^the points gave different numbers of values: 'P1': 2, 'P2': 1, "
                                         r"'P1': 2$"):
        QUAV_fit.get_history_value("P1,P2,P1", TIME, 1)
