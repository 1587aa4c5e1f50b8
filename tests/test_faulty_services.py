"""Services that misbehave on the wire: one that accepts the connection and
never answers, one that answers headers and then nothing, one that drips its
answer byte by byte, one that closes the connection mid-body, one that
answers 500 with an HTML page, one that answers a 50 MB body.

Each must end the call within the time limits the site set: with the
fallback from raw history when the cleaning service misbehaves, and with a
clear exception when the historian does (the cleaning service being down as
well). The limits here are small so the suite stays fast; run with -s to see
how long each fault held the call.
"""
import gzip
import json
import time

import numpy as np
import pytest
import requests
import urllib3

import QUAV_fit
from sample_requests import model_document, model_record, request
from servers import closed_port, start_cleaning, start_historian

pytest_plugins = ["services_fixtures"]

CONNECT, READ = 1.0, 0.5
# What the call may take beyond one read limit: the fallback's own requests
# to a healthy historian and the model test, on a busy machine.
MARGIN = 1.5
BOUND = READ + MARGIN
# A service that keeps sending, however slowly, is waited for until the
# connect and read limits together have passed.
WHOLE_ANSWER_BOUND = CONNECT + READ + MARGIN

CLEAR = json.dumps({"ClearData": [[1.5, 2.5], [10, 20], [7, 8]]})
HISTORY = json.dumps(json.dumps([[0, 1.0], [1, 2.0]]))
HTML = "<html><head><title>500 Internal Server Error</title></head><body><h1>Oops</h1></body></html>"
HUGE = 50 * 1024 * 1024


class Fault:
    """Writes a broken answer straight to the socket. `released` is set when
    the test is over, which ends any wait early."""

    def __init__(self, name, write, bound=BOUND):
        self.name, self.write, self.bound = name, write, bound

    def __repr__(self):
        return self.name


def headers(handler, length, status=200, content_type="application/json"):
    handler.send_response(status)
    handler.send_header("Content-Type", content_type)
    handler.send_header("Content-Length", str(length))
    handler.end_headers()
    handler.wfile.flush()


def silent_after_headers(handler, released):
    headers(handler, 100)
    released.wait()


def drip(body, every):
    body = body.encode()

    def write(handler, released):
        headers(handler, len(body))
        for k in range(len(body)):
            if released.wait(every):
                return
            handler.wfile.write(body[k:k + 1])
            handler.wfile.flush()

    return write


def cut(handler, released):
    body = CLEAR.encode() * 10
    headers(handler, len(body))
    handler.wfile.write(body[:40])
    handler.wfile.flush()
    handler.close_connection = True
    handler.connection.shutdown(2)


def html_500(handler, released):
    body = HTML.encode()
    headers(handler, len(body), status=500, content_type="text/html")
    handler.wfile.write(body)


def huge(handler, released):
    # An error page of 50 MB: the whole of it has to be read before the
    # module can see that it is not JSON.
    chunk = (b"<p>" + b"x" * 1017 + b"</p>\n")
    headers(handler, HUGE, content_type="text/html")
    for _ in range(HUGE // len(chunk)):
        handler.wfile.write(chunk)
    handler.wfile.write(b" " * (HUGE % len(chunk)))


@pytest.fixture(scope="module")
def faulty():
    servers = {"cleaning": start_cleaning(), "historian": start_historian()}
    yield servers
    for s in servers.values():
        s.close()


@pytest.fixture(scope="module", autouse=True)
def compiled():
    # The first evaluation loads the compiled forward pass; that is no
    # service's delay.
    QUAV_fit.QUAV_Test(model_record(1), np.zeros((1, 1)))


@pytest.fixture
def limits(site):
    site.set("_CLEAN_TIMEOUT", (CONNECT, READ))
    site.set("_ZOR_TIMEOUT", (CONNECT, READ))


def contexts(error):
    while error is not None:
        yield error
        error = error.__context__


def timed(function, *args):
    start = time.monotonic()
    try:
        return function(*args), time.monotonic() - start
    except Exception as e:
        return e, time.monotonic() - start


FAULTS = [
    pytest.param(Fault("never answers", lambda handler, released: released.wait()), id="never answers"),
    pytest.param(Fault("headers, then silence", silent_after_headers), id="headers then silence"),
    pytest.param(Fault("drips", drip('{"ClearData": [[1], [2], [3]]}', 0.08), WHOLE_ANSWER_BOUND),
                 id="drips byte by byte"),
    pytest.param(Fault("closes mid-body", cut), id="closes mid-body"),
    pytest.param(Fault("500 with HTML", html_500), id="500 with an HTML page"),
    pytest.param(Fault("50 MB body", huge), id="50 MB body"),
]


@pytest.mark.parametrize("fault", FAULTS)
def test_a_faulty_cleaning_service_leads_to_the_fallback(faulty, historian, site, limits, fault):
    server = faulty["cleaning"]
    server.fault(fault)
    site.set("_CLEAN_IP", "127.0.0.1:%d" % server.port)
    historian.answer(HISTORY)
    try:
        result, took = timed(QUAV_fit.clean_main, request())
        asked = len(server.requests)
    finally:
        server.reset()
    if isinstance(result, dict):
        course = "fallback" if result["CleanOrNot"] is False else "cleaned result"
    else:
        course = type(result).__name__
    print("\ncleaning service %-22s -> %s after %.2f s" % (fault, course, took))
    assert asked == 1
    assert not isinstance(result, Exception), result
    assert result["CleanOrNot"] is False
    assert result["sampleData"] == [[1.0, 2.0]] * 3
    assert took < fault.bound


# The exception the call ends with when the historian misbehaves.
HISTORIAN_FAULTS = [
    pytest.param(Fault("never answers", lambda handler, released: released.wait()), requests.ReadTimeout,
                 id="never answers"),
    pytest.param(Fault("headers, then silence", silent_after_headers), requests.ConnectionError,
                 id="headers then silence"),
    pytest.param(Fault("drips", drip(json.dumps(json.dumps([[0, 1.0]])) + " " * 40, 0.08), WHOLE_ANSWER_BOUND),
                 requests.ReadTimeout, id="drips byte by byte"),
    pytest.param(Fault("closes mid-body", cut), requests.RequestException, id="closes mid-body"),
    pytest.param(Fault("500 with HTML", html_500), ValueError, id="500 with an HTML page"),
    pytest.param(Fault("50 MB body", huge), ValueError, id="50 MB body"),
]


@pytest.mark.parametrize("fault, error", HISTORIAN_FAULTS)
def test_a_faulty_historian_ends_the_fallback_with_a_clear_exception(faulty, site, limits, fault, error):
    server = faulty["historian"]
    server.fault(fault)
    site.set("_ZOR_IP", server.host)
    site.set("_CLEAN_IP", "127.0.0.1:%d" % closed_port())
    try:
        result, took = timed(QUAV_fit.clean_main, request(points=("TAG1", "TAG2")))
        asked = len(server.requests)
    finally:
        server.reset()
    course = "a result" if isinstance(result, dict) else type(result).__name__
    print("\nhistorian %-29s -> %s after %.2f s" % (fault, course, took))
    # The first failing answer ends the call: no request for the other point.
    assert asked == 1
    assert took < fault.bound
    assert isinstance(result, error), result
    # The cleaned path's failure rides along in the chain of contexts.
    assert any(isinstance(e, requests.ConnectionError) and "GetCleaningData" in str(e) for e in contexts(result))


def test_a_cleaning_answer_for_another_number_of_points_is_not_taken(cleaning, historian):
    cleaning.answer(json.dumps({"ClearData": [[1.0, 2.0], [3.0, 4.0]]}))
    historian.answer(HISTORY)
    info = request(model=model_document(2))  # three points named, a model of two
    try:
        result = QUAV_fit.clean_main(info)
    except Exception:
        return  # refused, and the fallback refuses the model as well
    assert len(result["sampleData"]) == len(info["point"].split(","))


def test_a_compressed_answer_is_read_like_any_other(faulty, historian, site, limits):
    # The module reads bodies itself, against its deadline; a service that
    # compresses its answer must still be understood.
    body = gzip.compress(CLEAR.encode())

    def write(handler, released):
        handler.send_response(200)
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Encoding", "gzip")
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)

    server = faulty["cleaning"]
    server.fault(Fault("gzip", write))
    site.set("_CLEAN_IP", "127.0.0.1:%d" % server.port)
    try:
        result = QUAV_fit.clean_main(request())
    finally:
        server.reset()
    assert result["CleanOrNot"] is True
    assert result["sampleData"] == json.loads(CLEAR)["ClearData"]


def test_an_answer_already_read_is_taken_as_it_is(cleaning, historian, monkeypatch):
    # A host may wrap `requests`; a wrapper that reads the body first must
    # not leave the module reading an empty one.
    cleaning.answer(CLEAR)

    def get(*args, **kwargs):
        response = requests.get(*args, **kwargs)
        response.content
        return response

    monkeypatch.setattr(QUAV_fit, "requests", type("Wrapped", (), {"get": staticmethod(get)}))
    result = QUAV_fit.clean_main(request())
    assert result["CleanOrNot"] is True
    assert result["sampleData"] == json.loads(CLEAR)["ClearData"]


def test_a_body_cut_off_keeps_the_whole_chain(faulty, site, limits):
    # The module reads bodies itself: a broken one must end as the HTTP
    # library's own error, carrying the connection pool's error, which
    # carries the cleaned path's failure.
    server = faulty["historian"]
    server.fault(Fault("closes mid-body", cut))
    site.set("_ZOR_IP", server.host)
    site.set("_CLEAN_IP", "127.0.0.1:%d" % closed_port())
    try:
        with pytest.raises(requests.exceptions.ChunkedEncodingError) as info:
            QUAV_fit.clean_main(request())
    finally:
        server.reset()
    chain = list(contexts(info.value))
    assert isinstance(chain[1], urllib3.exceptions.ProtocolError)
    assert any(isinstance(e, requests.ConnectionError) and "GetCleaningData" in str(e) for e in chain)
