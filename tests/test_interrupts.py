"""A keyboard interrupt or an exit request is the host's: wherever the module
drops a failure to give up quietly or to raise one of its own instead (a
broken body turned into the HTTP library's error, an answer given up as too
slow, a sample matrix named by its element type), one that comes at that
moment must end the call, never become a fallback or another error."""
import json

import numpy as np
import pytest
import requests

import QUAV_fit
from sample_requests import model_record, request

pytest_plugins = ["services_fixtures"]

STOPS = [KeyboardInterrupt, SystemExit]


def cut_body(handler, released):
    body = b'{"ClearData": [[1, 2], [3, 4], [5, 6]]}' * 10
    handler.send_response(200)
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body[:40])
    handler.wfile.flush()
    handler.connection.shutdown(2)


def dripping_body(handler, released):
    handler.send_response(200)
    handler.send_header("Content-Length", "1000")
    handler.end_headers()
    while not released.wait(0.05):
        handler.wfile.write(b" ")
        handler.wfile.flush()


class Fault:
    def __init__(self, write):
        self.write = write


def stop_when_translating(monkeypatch, stop):
    # Building the library's error runs Python code.
    class Stopping(requests.exceptions.ChunkedEncodingError):
        def __init__(self, *args, **kwargs):
            raise stop()

    monkeypatch.setattr(requests.exceptions, "ChunkedEncodingError", Stopping)


def stop_when_closing(monkeypatch, stop):
    def close(self):
        raise stop()

    monkeypatch.setattr(requests.Response, "close", close)


@pytest.mark.parametrize("stop", STOPS)
@pytest.mark.parametrize("write, patch", [(cut_body, stop_when_translating), (dripping_body, stop_when_closing)],
                         ids=["while a broken body is translated", "while a slow answer is closed"])
def test_an_interrupt_while_an_answer_is_given_up_ends_the_call(cleaning, historian, site, monkeypatch, stop, write,
                                                                patch):
    site.set("_CLEAN_TIMEOUT", (0.5, 0.3))
    cleaning.fault(Fault(write))
    historian.answer(json.dumps(json.dumps([[0, 1.0]])))
    patch(monkeypatch, stop)
    with pytest.raises(stop):
        QUAV_fit.clean_main(request())
    assert historian.requests == []


class Shy(np.ndarray):
    """Samples whose element type cannot even be named."""

    def __init__(self, *args):
        self.stop = KeyboardInterrupt

    @property
    def dtype(self):
        raise self.stop()


@pytest.mark.parametrize("stop", STOPS)
def test_an_interrupt_while_a_sample_type_is_named_ends_the_call(stop):
    samples = np.zeros((2, 1), complex).view(Shy)
    samples.stop = stop
    with pytest.raises(stop):
        QUAV_fit.QUAV_Test(model_record(1), samples)
