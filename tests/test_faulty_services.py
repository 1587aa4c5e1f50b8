"""Services that misbehave on the wire: one that accepts the connection and
never answers, one that answers headers and then nothing, one that drips its
answer byte by byte, one that closes the connection mid-body, one that
answers 500 with an HTML page, one that answers a 50 MB body; and, before
the body, ones that trickle the status line, send 99 headers slowly, send
interim answers without end, redirect with a body that trickles, or send a
compressed stream that decodes to nothing.

Each must end the call within the time limits the site set: with the
fallback from raw history when the cleaning service misbehaves, and with a
clear exception when the historian does (the cleaning service being down as
well). An answer that is slow but complete within the connect and read
limits together is taken. The limits here are small so the suite stays
fast; run with -s to see how long each fault held the call.
"""
import gzip
import io
import json
import os
import pdb
import subprocess
import sys
import time
import types
import zlib

import numpy as np
import pytest
import requests
import urllib3

import QUAV_fit
from sample_requests import model_document, model_record, request
from servers import closed_port, timed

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
    the test is over, which ends any wait early. `limits` are the site's for
    this fault when it needs others; `taken` marks an answer that must be
    used, however slowly it came."""

    def __init__(self, name, write, bound=BOUND, limits=None, taken=False):
        self.name, self.write, self.bound = name, write, bound
        self.limits, self.taken = limits, taken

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


def bytes_one_by_one(handler, data, every, released):
    """Writes `data` one byte every `every` seconds, until released."""
    for k in range(len(data)):
        if released.wait(every):
            return
        handler.wfile.write(data[k:k + 1])
        handler.wfile.flush()


def drip(body, every):
    body = body.encode()

    def write(handler, released):
        headers(handler, len(body))
        bytes_one_by_one(handler, body, every, released)

    return write


def trickle_raw(answer, every):
    """Writes `answer` (bytes, the status line on) to the socket one byte
    every `every` seconds."""

    def write(handler, released):
        bytes_one_by_one(handler, answer, every, released)

    return write


def raw_answer(body, extra=b""):
    body = body.encode()
    return (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n" % len(body) + extra
            + b"\r\n" + body)


def slow_headers(count, every):
    def write(handler, released):
        handler.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n")
        handler.wfile.flush()
        for k in range(count):
            if released.wait(every):
                return
            handler.wfile.write(b"X-Slow-%d: %d\r\n" % (k, k))
            handler.wfile.flush()
        handler.wfile.write(b"Content-Length: 2\r\n\r\n[]")

    return write


def endless_continue(handler, released):
    while not released.wait(0.1):
        handler.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        handler.wfile.flush()


def redirect_trickling(handler, released):
    # The HTTP library reads a redirect's body before it follows it.
    handler.wfile.write(b"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 1000\r\n\r\n")
    handler.wfile.flush()
    for _ in range(1000):
        if released.wait(0.1):
            return
        handler.wfile.write(b"x")
        handler.wfile.flush()


def empty_blocks(encoding):
    """A compressed stream that goes on and on and decodes to nothing: empty
    stored blocks, as a sync flush writes them."""
    wbits = 31 if encoding == "gzip" else 15

    def write(handler, released):
        handler.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: %s\r\n"
                            b"Connection: close\r\n\r\n" % encoding.encode())
        stream = zlib.compressobj(wbits=wbits)
        # The header and a first empty block, then more of them: a block
        # that is not the last, stored, of length 0.
        handler.wfile.write(stream.compress(b"") + stream.flush(zlib.Z_SYNC_FLUSH))
        while not released.wait(0.02):
            handler.wfile.write(b"\x00\x00\x00\xff\xff" * 20)
            handler.wfile.flush()

    return write


def slow_in_pieces(body, pieces, every):
    """Headers at once, then the body in `pieces` parts, one every `every`
    seconds: complete after pieces * every."""
    body = body.encode()

    def write(handler, released):
        headers(handler, len(body))
        size = -(-len(body) // pieces)
        for k in range(0, len(body), size):
            if released.wait(every):
                return
            handler.wfile.write(body[k:k + size])
            handler.wfile.flush()

    return write


# Limits of 1 s each and an answer complete after 1.5 s: later than either
# limit alone, within both together, with room for a busy machine on both
# sides.
SLOW_LIMITS = (1.0, 1.0)
SLOW_BOUND = 2 * sum(SLOW_LIMITS) + MARGIN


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


# The 50 MB page must arrive whole for the call to see that it is not JSON,
# so its limits leave room for writing and reading it on a slow build (the
# sanitized one takes over the 1.5 s that the usual limits allow); what is
# checked is how the call ends, not how fast the page comes.
HUGE_LIMITS = (CONNECT, 30.0)
HUGE_BOUND = sum(HUGE_LIMITS) + MARGIN


def huge(handler, released):
    # An error page of 50 MB: the whole of it has to be read before the
    # module can see that it is not JSON.
    chunk = (b"<p>" + b"x" * 1017 + b"</p>\n")
    headers(handler, HUGE, content_type="text/html")
    for _ in range(HUGE // len(chunk)):
        handler.wfile.write(chunk)
    handler.wfile.write(b" " * (HUGE % len(chunk)))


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


SLOW_CLEAR = '{"ClearData": [[1], [2], [3]]}'


def exchange_faults(body):
    """What a service can send before and around the body that holds a call
    as long as it keeps sending, each well past the whole-answer bound if
    nothing stopped it."""
    return [
        ("status line trickled", Fault("status line trickled", trickle_raw(raw_answer(body), 0.3),
                                       WHOLE_ANSWER_BOUND)),
        ("99 headers slowly", Fault("99 headers, one per 0.3 s", slow_headers(99, 0.3), WHOLE_ANSWER_BOUND)),
        ("endless 100 Continue", Fault("endless 100 Continue", endless_continue, WHOLE_ANSWER_BOUND)),
        ("302 with a trickling body", Fault("302, body trickles", redirect_trickling, WHOLE_ANSWER_BOUND)),
        ("gzip of empty blocks", Fault("gzip, empty blocks", empty_blocks("gzip"), WHOLE_ANSWER_BOUND)),
        ("deflate of empty blocks", Fault("deflate, empty blocks", empty_blocks("deflate"), WHOLE_ANSWER_BOUND)),
    ]


FAULTS = [
    pytest.param(Fault("never answers", lambda handler, released: released.wait()), id="never answers"),
    pytest.param(Fault("headers, then silence", silent_after_headers), id="headers then silence"),
    pytest.param(Fault("drips", drip('{"ClearData": [[1], [2], [3]]}', 0.08), WHOLE_ANSWER_BOUND),
                 id="drips byte by byte"),
    pytest.param(Fault("closes mid-body", cut), id="closes mid-body"),
    pytest.param(Fault("500 with HTML", html_500), id="500 with an HTML page"),
    pytest.param(Fault("50 MB body", huge, HUGE_BOUND, HUGE_LIMITS), id="50 MB body"),
] + [pytest.param(fault, id=name) for name, fault in exchange_faults(SLOW_CLEAR)] + [
    pytest.param(Fault("slow, complete in time", slow_in_pieces(SLOW_CLEAR, 5, 0.3), SLOW_BOUND, SLOW_LIMITS,
                       taken=True), id="slow but complete within both limits"),
]


@pytest.mark.parametrize("fault", FAULTS)
def test_a_faulty_cleaning_service_leads_to_the_fallback(faulty, historian, site, limits, fault):
    server = faulty["cleaning"]
    server.fault(fault)
    site.set("_CLEAN_IP", "127.0.0.1:%d" % server.port)
    if fault.limits:
        site.set("_CLEAN_TIMEOUT", fault.limits)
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
    if fault.taken:
        assert result["CleanOrNot"] is True
        assert result["sampleData"] == json.loads(SLOW_CLEAR)["ClearData"]
    else:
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
    pytest.param(Fault("50 MB body", huge, HUGE_BOUND, HUGE_LIMITS), ValueError, id="50 MB body"),
] + [
    pytest.param(fault, requests.ConnectionError if "302" in name else requests.ReadTimeout, id=name)
    for name, fault in exchange_faults(HISTORY)
] + [
    # Taken: each point's answer is used; error None.
    pytest.param(Fault("slow, complete in time", slow_in_pieces(HISTORY, 5, 0.3), 2 * SLOW_BOUND, SLOW_LIMITS,
                       taken=True), None, id="slow but complete within both limits"),
]


@pytest.mark.parametrize("fault, error", HISTORIAN_FAULTS)
def test_a_faulty_historian_ends_the_fallback_with_a_clear_exception(faulty, site, limits, fault, error):
    server = faulty["historian"]
    server.fault(fault)
    site.set("_ZOR_IP", server.host)
    site.set("_CLEAN_IP", "127.0.0.1:%d" % closed_port())
    if fault.limits:
        site.set("_ZOR_TIMEOUT", fault.limits)
    try:
        result, took = timed(QUAV_fit.clean_main, request(points=("TAG1", "TAG2")))
        asked = len(server.requests)
    finally:
        server.reset()
    course = "a result" if isinstance(result, dict) else type(result).__name__
    print("\nhistorian %-29s -> %s after %.2f s" % (fault, course, took))
    assert took < fault.bound
    if fault.taken:
        assert asked == 2
        assert isinstance(result, dict), result
        assert result["CleanOrNot"] is False
        assert result["sampleData"] == [[1.0, 2.0]] * 2
        return
    # The first failing answer ends the call: no request for the other point.
    assert asked == 1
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


def gzip_answer(body):
    """A service that answers ``body`` gzip-compressed, as it says in its headers."""
    packed = gzip.compress(body)

    def write(handler, released):
        handler.send_response(200)
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Encoding", "gzip")
        handler.send_header("Content-Length", str(len(packed)))
        handler.end_headers()
        handler.wfile.write(packed)

    return Fault("gzip", write)


def test_a_compressed_answer_is_read_like_any_other(faulty, historian, site, limits):
    # The module reads bodies itself, against its deadline; a service that
    # compresses its answer must still be understood.
    server = faulty["cleaning"]
    server.fault(gzip_answer(CLEAR.encode()))
    site.set("_CLEAN_IP", "127.0.0.1:%d" % server.port)
    try:
        result = QUAV_fit.clean_main(request())
    finally:
        server.reset()
    assert result["CleanOrNot"] is True
    assert result["sampleData"] == json.loads(CLEAR)["ClearData"]


# A cleaning answer padded with blanks to 4 MiB (16 KiB compressed): taken
# under a bound above its decoded size, refused under one below it.
PADDED = CLEAR.encode() + b" " * ((4 << 20) - len(CLEAR))
PADDED_HISTORY = HISTORY.encode() + b" " * ((4 << 20) - len(HISTORY))


@pytest.mark.parametrize("most, taken", [(None, True), (4 << 20, True), ((4 << 20) - 1, False), (1000, False)])
def test_the_decoded_size_of_an_answer_is_bounded(faulty, historian, site, most, taken):
    site.set("_MAX_ANSWER_BYTES", most)
    cleaning = faulty["cleaning"]
    cleaning.fault(gzip_answer(PADDED))
    site.set("_CLEAN_IP", "127.0.0.1:%d" % cleaning.port)
    historian.answer(HISTORY)
    try:
        result = QUAV_fit.clean_main(request())
    finally:
        cleaning.reset()
    assert result["CleanOrNot"] is taken

    server = faulty["historian"]
    server.fault(gzip_answer(PADDED_HISTORY))
    site.set("_ZOR_IP", server.host)
    try:
        if taken:
            assert QUAV_fit.get_history_value("TAG1", "S,E", 60000).tolist() == [[1.0], [2.0]]
        else:
            with pytest.raises(ValueError, match="point 'TAG1' from 'S' to 'E' decodes to more than %d bytes" % most):
                QUAV_fit.get_history_value("TAG1", "S,E", 60000)
    finally:
        server.reset()


def test_a_bound_of_no_bytes_is_a_bound_not_a_bad_setting(cleaning, historian, site):
    # Every answer with a body is given up: the cleaned path falls back, and
    # the fallback ends with the historian's answer too large.
    site.set("_MAX_ANSWER_BYTES", 0)
    cleaning.answer(CLEAR)
    historian.answer(HISTORY)
    with pytest.raises(ValueError, match=r"point 'TAG1' from .* decodes to more than 0 bytes") as raised:
        QUAV_fit.clean_main(request())
    assert any("the service's answer decodes to more than 0 bytes" in str(e) for e in contexts(raised.value))


@pytest.mark.parametrize(
    "most, error",
    [(5e8, TypeError), (np.float64(5e8), TypeError), ("268435456", TypeError), (True, TypeError),
     (False, TypeError), (1 << 70, ValueError), (-1, ValueError)],
    ids=["float", "numpy-float", "text", "true", "false", "beyond-any-size", "negative"],
)
def test_a_bad_answer_bound_is_refused_naming_the_setting(cleaning, historian, site, most, error):
    site.set("_MAX_ANSWER_BYTES", most)
    cleaning.answer(CLEAR)
    historian.answer(HISTORY)
    # The cleaned path fails on it, and so does the fallback, which the host
    # then sees.
    with pytest.raises(error, match=r"^config\._MAX_ANSWER_BYTES must be "):
        QUAV_fit.clean_main(request())
    with pytest.raises(error, match=r"^config\._MAX_ANSWER_BYTES must be "):
        QUAV_fit.get_history_value("TAG1", "S,E", 60000)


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


# --- the bound, whatever hooks the host's thread runs -------------------------

class Profiler:
    """A host's profile function that counts what it sees; `leave` makes it
    remove itself at the first event of the HTTP library's or the socket
    layer's code once that many seconds have passed: late enough that the
    bound's own hook is set by then, before 3.12."""

    def __init__(self, leave=None):
        self.events, self.leave = 0, leave
        self.started = time.monotonic()

    def __call__(self, frame, event, arg):
        self.events += 1
        if self.leave is not None and time.monotonic() - self.started > self.leave:
            if frame.f_globals.get("__name__", "").startswith(("urllib3", "http", "socket")):
                sys.setprofile(None)


def plainly(call):
    return call()


def under_a_profiler(call):
    host = Profiler()
    sys.setprofile(host)
    try:
        outcome = call()
        # Handed back, and it went on seeing the host's code meanwhile.
        assert sys.getprofile() is host and host.events > 0
    finally:
        sys.setprofile(None)
    return outcome


def under_a_profiler_that_leaves(call):
    host = Profiler(leave=CONNECT)  # the hook is set from half the read limit on
    sys.setprofile(host)
    try:
        outcome = call()
        assert sys.getprofile() is None  # what the host chose meanwhile
    finally:
        sys.setprofile(None)
    return outcome


def from_a_callback(install, remove, event):
    def caller(call):
        outcome = []

        def callback(frame, what, arg):
            if what == event and frame.f_code.co_name == "target" and not outcome:
                outcome.append(call())
                # Put back at once, while the callback is still running.
                assert (sys.gettrace(), sys.getprofile()) == hooks, "the host's hooks not put back"
            return None

        def target():
            pass

        install(callback)
        hooks = (sys.gettrace(), sys.getprofile())
        try:
            target()
        finally:
            remove()
        assert outcome, "the callback ran no call"
        return outcome[0]

    return caller


def at_a_debugger_prompt(call):
    outcome = []
    commands = io.StringIO("!outcome.append(call())\ncontinue\n")
    debugger = pdb.Pdb(stdin=commands, stdout=io.StringIO(), nosigint=True, readrc=False)

    def target():
        return outcome, call  # what the prompt's statement names

    previous = sys.gettrace()
    try:
        debugger.runcall(target)
    finally:
        sys.settrace(previous)
    assert outcome, "the prompt ran no call"
    return outcome[0]


def from_a_profile_function(call):
    caller = from_a_callback(sys.setprofile, lambda: sys.setprofile(None), "call")
    outcome = caller(call)
    assert sys.getprofile() is None
    return outcome


def from_a_trace_function(call):
    previous = sys.gettrace()
    caller = from_a_callback(sys.settrace, lambda: sys.settrace(previous), "call")
    outcome = caller(call)
    assert sys.gettrace() is previous
    return outcome


CALLERS = [plainly, under_a_profiler, under_a_profiler_that_leaves, from_a_profile_function, from_a_trace_function,
           at_a_debugger_prompt]


@pytest.mark.parametrize("caller", CALLERS, ids=[c.__name__ for c in CALLERS])
def test_the_whole_exchange_is_bounded_whatever_hooks_the_thread_runs(faulty, historian, site, limits, caller):
    server = faulty["cleaning"]
    server.fault(Fault("status line trickled", trickle_raw(raw_answer(SLOW_CLEAR), 0.3)))
    site.set("_CLEAN_IP", "127.0.0.1:%d" % server.port)
    historian.answer(HISTORY)
    try:
        result, took = caller(lambda: timed(QUAV_fit.clean_main, request()))
    finally:
        server.reset()
    print("\n%-30s -> %.2f s" % (caller.__name__, took))
    assert not isinstance(result, Exception), result
    assert result["CleanOrNot"] is False
    assert took < WHOLE_ANSWER_BOUND


def test_an_exchange_made_inside_another_leaves_the_outer_one_bounded(faulty, historian, site, limits,
                                                                      monkeypatch):
    # A host's wrapper of the HTTP library that asks the historian for
    # something of its own first: that exchange begins and ends inside the
    # cleaning service's, which must stay bounded after it.
    server = faulty["cleaning"]
    server.fault(Fault("status line trickled", trickle_raw(raw_answer(SLOW_CLEAR), 0.3)))
    site.set("_CLEAN_IP", "127.0.0.1:%d" % server.port)
    historian.answer(HISTORY)
    inner = []

    def get(url, *args, **kwargs):
        if "GetCleaningData" in url and not inner:
            inner.append(QUAV_fit.get_history_value("TAG1", "S,E", 60000).tolist())
        return requests.get(url, *args, **kwargs)

    monkeypatch.setattr(QUAV_fit, "requests", types.SimpleNamespace(get=get))
    try:
        result, took = timed(QUAV_fit.clean_main, request())
    finally:
        server.reset()
    print("\nnested -> %.2f s" % took)
    assert inner == [[[1.0], [2.0]]]
    assert not isinstance(result, Exception), result
    assert result["CleanOrNot"] is False
    assert took < WHOLE_ANSWER_BOUND


def test_a_quick_exchange_runs_with_no_profile_function(cleaning, monkeypatch):
    # A profile function sends the thread's code down the interpreter's slow
    # path, and from 3.12 on makes it watch every thread: before 3.12 it is
    # set only once half the shorter limit has passed, and never from then.
    seen = []

    def get(*args, **kwargs):
        seen.append(sys.getprofile())
        return requests.get(*args, **kwargs)

    monkeypatch.setattr(QUAV_fit, "requests", types.SimpleNamespace(get=get))
    cleaning.answer(CLEAR)
    assert QUAV_fit.clean_main(request())["CleanOrNot"] is True
    assert seen == [None]


def run_child_against(template, historian, server):
    """A child interpreter running ``template`` with the test site on its
    path, a healthy historian and the faulty one; the fault is reset after."""
    here = os.path.dirname(os.path.abspath(__file__))
    code = template % {"path": [os.path.join(here, "site"), here], "healthy": historian.host, "slow": server.host}
    try:
        return subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, timeout=60)
    finally:
        server.reset()


AT_EXIT = r"""
import atexit, sys, threading, time, types
sys.path[:0] = %(path)r
import config
import QUAV_fit
import requests

config._ZOR_IP = %(healthy)r
seen = []

def get(*args, **kwargs):
    seen.append(sys.getprofile())
    return requests.get(*args, **kwargs)

QUAV_fit.requests = types.SimpleNamespace(get=get)
QUAV_fit.get_history_value("TAG1", "S,E", 60000)
# A daemon thread's exchange with a service that trickles for ever, its
# watchdog asleep until long after the exit.
slow = dict(vars(config), _ZOR_IP=%(slow)r, _ZOR_TIMEOUT=(30.0, 30.0))
QUAV_fit.config = types.SimpleNamespace(**slow)
threading.Thread(target=QUAV_fit.get_history_value, args=("TAG1", "S,E", 60000), daemon=True).start()
while len(seen) < 2:
    time.sleep(0.01)
time.sleep(0.3)
atexit._run_exitfuncs()
# From the exit functions on the hook is set at once: no watchdog takes the
# GIL while the interpreter ends.
QUAV_fit.config = config
QUAV_fit.get_history_value("TAG1", "S,E", 60000)
print(seen[0] is None, seen[-1] is None, flush=True)


class Slow:
    def __del__(self):
        time.sleep(0.5)  # the GIL let go while the interpreter ends: the daemon's bytes come meanwhile


kept_until_the_end = Slow()
"""


@pytest.mark.parametrize("trickled", ["status line", "body"])
def test_the_interpreters_end_with_an_exchange_under_way(faulty, historian, trickled):
    # The daemon thread comes back for the GIL while the interpreter ends,
    # where CPython ends it on the spot; the process must end cleanly all
    # the same, and no watchdog may take the GIL from the exit functions on.
    # It may be waiting inside the HTTP library's call or inside the
    # module's own reading of the body.
    server = faulty["historian"]
    if trickled == "body":
        server.fault(Fault("body trickled", drip(HISTORY + " " * 400, 0.1)))
    else:
        server.fault(Fault("status line trickled", trickle_raw(raw_answer(HISTORY), 0.1)))
    historian.answer(HISTORY)
    child = run_child_against(AT_EXIT, historian, server)
    assert child.returncode == 0, child.stderr
    profiled_after_exit = sys.version_info < (3, 12)
    assert child.stdout.split() == ["True", str(not profiled_after_exit)], child.stderr


EXIT_BOUNDED = r"""
import atexit, sys, threading, time
sys.path[:0] = %(path)r
import config
import QUAV_fit

config._ZOR_IP = %(healthy)r
QUAV_fit.get_history_value("TAG1", "S,E", 60000)
config._ZOR_IP = %(slow)r
config._ZOR_TIMEOUT = (0.5, 0.5)
took = []

def exchange():
    start = time.monotonic()
    try:
        QUAV_fit.get_history_value("TAG1", "S,E", 60000)
    except Exception:
        pass
    took.append(time.monotonic() - start)

daemon = threading.Thread(target=exchange, daemon=True)
daemon.start()
time.sleep(0.1)  # under way, its hook not set yet
atexit._run_exitfuncs()
daemon.join(30)
print(round(took[0], 2) if took else "still waiting", flush=True)
"""


def test_an_exchange_still_under_way_at_the_exit_functions_stays_bounded(faulty, historian):
    # From the exit functions on no watchdog takes the GIL: the hooks of the
    # exchanges still under way are set then, or nothing would bound them
    # while the interpreter goes on ending (a slow exit function, a daemon
    # thread that lives on).
    server = faulty["historian"]
    server.fault(Fault("99 headers, one per 0.3 s", slow_headers(99, 0.3)))
    historian.answer(HISTORY)
    child = run_child_against(EXIT_BOUNDED, historian, server)
    assert child.returncode == 0, child.stderr
    print("\nafter the exit functions -> %s s" % child.stdout.strip())
    assert float(child.stdout) < 0.5 + 0.5 + MARGIN


@pytest.mark.parametrize("limits, dripped, every", [
    # A status line that drips for most of the limits and then stops: the
    # last wait is the socket's own read limit (2 s) unless it is cut to
    # what is left of both limits together (2.5 s from the start).
    ((0.5, 2.0), 14, 0.15),
    # The last wait begins after the connect limit and before half the read
    # limit (at 1.75 s): it ends at 4.2 s only if the bound watches from
    # half the shorter limit on, and at 5.75 s on its own.
    ((0.2, 4.0), 7, 0.25),
], ids=["drips past half the longer limit", "stops before half the longer limit"])
def test_a_sockets_longer_wait_is_cut_to_the_time_left(faulty, site, limits, dripped, every):
    answer = raw_answer(SLOW_CLEAR)

    def write(handler, released):
        bytes_one_by_one(handler, answer[:dripped], every, released)
        released.wait()

    server = faulty["historian"]
    server.fault(Fault("drips, then silent", write))
    site.set("_ZOR_IP", server.host)
    site.set("_ZOR_TIMEOUT", limits)
    try:
        result, took = timed(QUAV_fit.get_history_value, "TAG1", "S,E", 60000)
    finally:
        server.reset()
    print("\n%s -> %.2f s" % (limits, took))
    assert isinstance(result, requests.ReadTimeout), result
    assert took < sum(limits) + 1.0


SIGNALLED = r"""
import cProfile, json, os, signal, sys, threading, time
sys.path[:0] = %(path)r
if %(hold_tools)r:
    # The host holds the monitoring tools the module would take: the bound
    # falls back to the profile hook.
    for tool in (3, 4):
        sys.monitoring.use_tool_id(tool, "host")
import config
import QUAV_fit
from servers import start_historian


class Fault:
    # Headers for 6 s, one every 0.3 s.
    def write(self, handler, released):
        handler.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n")
        handler.wfile.flush()
        for k in range(20):
            if released.wait(0.3):
                return
            handler.wfile.write(b"X-Slow-%%d: %%d\r\n" %% (k, k))
            handler.wfile.flush()
        handler.wfile.write(b"Content-Length: 2\r\n\r\n[]")


class Counting:
    def __init__(self):
        self.events = 0

    def __call__(self, frame, event, arg):
        self.events += 1


historian = start_historian()
config._ZOR_IP = historian.host
config._ZOR_TIMEOUT = (0.5, 0.5)
QUAV_fit.get_history_value("TAG1", "S,E", 60000)  # the bound's first use is no part of a case
counting, profile = Counting(), cProfile.Profile()
# What the host has before the call, what its signal handler does in the
# middle of the exchange (long after the hook was set) and what it must
# find after.
CASES = {
    "sets a profiler": (None, lambda: sys.setprofile(counting), counting),
    "removes its profiler": (lambda: sys.setprofile(counting), lambda: sys.setprofile(None), None),
    "removes what is there": (None, lambda: sys.setprofile(None), None),
    "enables cProfile": (None, profile.enable, profile if sys.version_info < (3, 12) else None),
    "disables cProfile": (profile.enable, profile.disable, None),
}
for name in %(cases)r:
    before, handler, after = CASES[name]
    historian.fault(Fault())
    counting.events = 0
    signal.signal(signal.SIGUSR1, lambda number, frame: handler())
    if before:
        before()
    threading.Timer(0.6, os.kill, (os.getpid(), signal.SIGUSR1)).start()
    start = time.monotonic()
    try:
        QUAV_fit.get_history_value("TAG1", "S,E", 60000)
        outcome = "a result"
    except Exception as e:
        outcome = type(e).__name__
    took = time.monotonic() - start
    kept = sys.getprofile() is after
    sys.setprofile(None)
    profile.disable()
    # The host's profiler went on seeing its code once set.
    seen = counting.events > 0 if after is counting else len(profile.getstats()) > 0 if "enables" in name else True
    profile = cProfile.Profile()
    CASES["enables cProfile"] = (None, profile.enable, profile if sys.version_info < (3, 12) else None)
    CASES["disables cProfile"] = (profile.enable, profile.disable, None)
    historian.reset()
    print(json.dumps([name, outcome, round(took, 2), kept, seen]), flush=True)
"""

SIGNAL_CASES = ["sets a profiler", "removes its profiler", "removes what is there", "enables cProfile",
                "disables cProfile"]


@pytest.mark.parametrize("hold_tools", [False, pytest.param(True, marks=pytest.mark.skipif(
    sys.version_info < (3, 12), reason="no monitoring tools before 3.12"))], ids=["as it is", "tools 3 and 4 held"])
def test_a_profiler_set_or_removed_by_a_signal_handler_leaves_the_bound(hold_tools):
    # A host's "SIGUSR1 toggles profiling" handler runs on the main thread in
    # the middle of an exchange and replaces or removes whatever profile
    # function the thread has, the bound's hook too: the whole exchange must
    # still end within both limits, and the host's choice stands after it.
    here = os.path.dirname(os.path.abspath(__file__))
    code = SIGNALLED % {"path": [os.path.join(here, "site"), here], "hold_tools": hold_tools,
                        "cases": SIGNAL_CASES}
    child = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           universal_newlines=True, timeout=120)
    assert child.returncode == 0, child.stderr
    seen = [json.loads(line) for line in child.stdout.splitlines()]
    print("\n" + "\n".join("%-22s -> %s after %.2f s" % tuple(case[:3]) for case in seen))
    assert [case[0] for case in seen] == SIGNAL_CASES
    for name, outcome, took, kept, profiled in seen:
        assert outcome == "ReadTimeout", name
        assert took < 0.5 + 0.5 + MARGIN, name
        assert kept and profiled, name
