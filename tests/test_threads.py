"""Sixteen host threads calling clean_main at once, each with its own points
and its own model, half of them served by the cleaning service and half
falling back to the historian: each must get its own result, exactly as a
call made alone gives it."""
import ast
import json
import threading

import numpy as np
import pytest

import QUAV_fit
from reference import same
from sample_requests import model_document, request

pytest_plugins = ["services_fixtures"]

THREADS = 16
ROUNDS = 3
SAMPLES = 5


def names(t):
    # One to four points per thread, so the models differ in size too.
    return ["T%d_P%d" % (t, j) for j in range(1 + t % 4)]


def values(name):
    """What either service holds for a point: distinct for every point."""
    t, j = (int(x) for x in name[1:].split("_P"))
    return [round(t * 10 + j + 0.125 * k, 3) for k in range(SAMPLES)]


def falls_back(name):
    return int(name[1:].split("_")[0]) % 2 == 1


def thread_request(t):
    points = names(t)
    return request(points=points, model=model_document(len(points), seed=t))


@pytest.fixture
def services(cleaning, historian):
    def clean(r):
        items = ast.literal_eval(dict(r.params())["ItemsInfo"])
        points = [item["ItemName"] for item in items]
        if falls_back(points[0]):
            return "<html><body>maintenance</body></html>"
        return json.dumps({"ClearData": [values(p) for p in points]})

    def history(r):
        point = dict(r.params())["ItemName"]
        return json.dumps(json.dumps([[k, v] for k, v in enumerate(values(point))]))

    cleaning.answer_with(clean)
    historian.answer_with(history)


def test_sixteen_threads_get_their_own_results(services):
    requests_ = [thread_request(t) for t in range(THREADS)]
    # Each request alone, one after the other: what every thread must get.
    expected = [QUAV_fit.clean_main(r) for r in requests_]
    for t, result in enumerate(expected):
        assert result["CleanOrNot"] is (t % 2 == 0)
        assert result["sampleData"] == [values(p) for p in names(t)]

    results = [[None] * ROUNDS for _ in range(THREADS)]
    start = threading.Barrier(THREADS)

    def work(t):
        start.wait()
        for k in range(ROUNDS):
            try:
                results[t][k] = QUAV_fit.clean_main(requests_[t])
            except Exception as e:  # reported below, with the thread it hit
                results[t][k] = e

    threads = [threading.Thread(target=work, args=(t,)) for t in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not any(thread.is_alive() for thread in threads)

    wrong = [(t, k) for t in range(THREADS) for k in range(ROUNDS) if not same(results[t][k], expected[t])]
    assert not wrong, [(t, k, results[t][k]) for t, k in wrong[:3]]


def test_threads_evaluating_at_once_share_nothing():
    """QUAV_Test alone, without the services in between to spread the calls
    out: threads that do nothing but evaluate, each on its own model."""
    rng = np.random.default_rng(5)
    cases = []
    for t in range(THREADS):
        doc = json.loads(model_document(1 + t % 4, seed=t))["Model_info"]
        data = rng.uniform(-10, 100, size=(50 + t, 1 + t % 4))
        cases.append((doc, data, QUAV_fit.QUAV_Test(doc, data)))

    failures = []
    start = threading.Barrier(THREADS)

    def work(doc, data, want):
        start.wait()
        for _ in range(50):
            if not same(QUAV_fit.QUAV_Test(doc, data), want):
                failures.append(data.shape)
                return

    threads = [threading.Thread(target=work, args=case) for case in cases]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not failures
