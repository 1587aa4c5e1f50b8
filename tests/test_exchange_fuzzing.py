"""Property tests of the whole HTTP exchange with either service, against
the whole-answer bound: a loopback server sends a generated answer straight
to the socket (interim 100 Continue answers, a redirect first, a status line
good or bad, few or many headers, an identity, gzip or deflate body padded
with empty compressed blocks, framed by its length, in chunks or by closing
the connection, cut short or not), in pieces of random size with random
pauses, each shorter than the read limit. Whatever it sends, the call ends
within the connect and read limits together (plus the margin for the
fallback), and returns a result of the documented form, one holding exactly
what the service sent when it was taken, or raises an Exception.

An example may take up to the bound, so the default count is half of the
other properties'."""
import json
import zlib

import numpy as np
import pytest
from hypothesis import event, given, settings, strategies as st

import QUAV_fit
from common_fuzzing import EXAMPLES, FUZZ, check_result
from sample_requests import request
from servers import timed

pytest_plugins = ["services_fixtures"]

CONNECT, READ = 0.25, 0.25
MARGIN = 1.5
BOUND = CONNECT + READ + MARGIN
POINTS = 3
CLEAR = {"ClearData": [[1.5, 2.5], [10, 20], [7, 8]]}
HISTORY_ROWS = [[0, 1.0], [1, 2.0]]
HISTORY = json.dumps([[0, 1.5], [1, 2.5]])
EMPTY_BLOCK = b"\x00\x00\x00\xff\xff"  # stored, not the last, of length 0

EXCHANGE = settings(FUZZ, max_examples=max(1, EXAMPLES // 2))


class Script:
    """What the server sends: the first answer (a redirect, if any) and then
    the final one, each as a list of (bytes, pause before) pieces."""

    def __init__(self, answers):
        self.answers = answers
        self.served = 0

    def write(self, handler, released):
        answer = self.answers[min(self.served, len(self.answers) - 1)]
        self.served += 1
        for piece, pause in answer:
            if pause and released.wait(pause):
                return
            handler.wfile.write(piece)
            handler.wfile.flush()


def compressed(body, encoding, padding):
    if encoding == "identity":
        return body
    stream = zlib.compressobj(wbits=31 if encoding == "gzip" else 15)
    head = stream.compress(b"") + stream.flush(zlib.Z_SYNC_FLUSH)
    return head + EMPTY_BLOCK * padding + stream.compress(body) + stream.flush()


def chunked(body, size):
    out = b""
    for k in range(0, len(body), size):
        piece = body[k:k + size]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return out + b"0\r\n\r\n"


@st.composite
def answer_bytes(draw, body):
    """One answer, the status line on, as bytes."""
    out = b""
    for _ in range(draw(st.integers(0, 3))):
        out += b"HTTP/1.1 100 Continue\r\n\r\n"
    status = draw(st.sampled_from([b"HTTP/1.1 200 OK", b"HTTP/1.1 200 OK", b"HTTP/1.0 200 OK", b"HTTP/1.1 500 Busy",
                                   b"HTTP/1.1 abc", b"SPAM", b""]))
    encoding = draw(st.sampled_from(["identity", "identity", "gzip", "deflate"]))
    payload = compressed(body, encoding, draw(st.sampled_from([0, 0, 1, 1000])))
    framing = draw(st.sampled_from(["length", "chunked", "close", "short"]))
    headers = [b"Content-Type: application/json"]
    if encoding != "identity":
        headers.append(b"Content-Encoding: " + encoding.encode())
    headers += [b"X-Extra-%d: %s" % (k, b"v" * draw(st.integers(0, 20)))
                for k in range(draw(st.sampled_from([0, 0, 3, 99, 101])))]
    if framing == "length":
        headers.append(b"Content-Length: %d" % len(payload))
    elif framing == "short":
        headers.append(b"Content-Length: %d" % (len(payload) + 10))
    elif framing == "chunked":
        headers.append(b"Transfer-Encoding: chunked")
        payload = chunked(payload, draw(st.integers(1, 64)))
    headers.append(b"Connection: close")
    return out + status + b"\r\n" + b"".join(h + b"\r\n" for h in headers) + b"\r\n" + payload


@st.composite
def pieces(draw, whole):
    """`whole` cut into pieces, each sent after a pause shorter than the
    read limit."""
    out, k = [], 0
    pauses = st.sampled_from([0, 0, 0, 0.005, 0.02, 0.05, 0.1, READ * 0.8])
    while k < len(whole):
        size = draw(st.sampled_from([1, 2, 7, 64, 1000, len(whole)]))
        out.append((whole[k:k + size], draw(pauses)))
        k += size
    return out


@st.composite
def scripts(draw, body):
    answers = []
    if draw(st.integers(0, 3)) == 0:
        redirect = (b"HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                    % 40 + b"x" * 40)
        answers.append(draw(pieces(redirect)))
    answers.append(draw(pieces(draw(answer_bytes(body)))))
    return Script(answers)


@pytest.fixture(scope="module", autouse=True)
def compiled():
    QUAV_fit.QUAV_Test({"v1": [[1.0]], "v2": [[1.0]], "w1": [[1.0]], "w2": [[1.0]], "maxdata": [1.0],
                        "mindata": [0.0]}, np.zeros((1, 1)))


@EXCHANGE
@given(script=scripts(json.dumps(CLEAR).encode()))
def test_a_cleaning_exchange_ends_within_the_bound(faulty, historian, site, script):
    server = faulty["cleaning"]
    server.fault(script)
    site.set("_CLEAN_IP", "127.0.0.1:%d" % server.port)
    site.set("_CLEAN_TIMEOUT", (CONNECT, READ))
    historian.answer(json.dumps(json.dumps(HISTORY_ROWS)))
    try:
        result, took = timed(QUAV_fit.clean_main, request())
    finally:
        server.reset()
    assert took < BOUND, took
    assert not isinstance(result, Exception), result  # the historian is healthy
    check_result(result, POINTS, clean_main=True)
    event("cleaned" if result["CleanOrNot"] else "fallback")
    if result["CleanOrNot"]:
        assert result["sampleData"] == CLEAR["ClearData"]
    else:
        assert result["sampleData"] == [[1.0, 2.0]] * POINTS


@EXCHANGE
@given(script=scripts(json.dumps(HISTORY).encode()))
def test_a_history_exchange_ends_within_the_bound(faulty, site, script):
    server = faulty["historian"]
    server.fault(script)
    site.set("_ZOR_IP", server.host)
    site.set("_ZOR_TIMEOUT", (CONNECT, READ))
    try:
        result, took = timed(QUAV_fit.get_history_value, "TAG1", "S,E", 60000)
    finally:
        server.reset()
    assert took < CONNECT + READ + MARGIN, took
    event(type(result).__name__)
    if not isinstance(result, Exception):
        assert result.tolist() == [[1.5], [2.5]]
