"""The result's floats, shared between slots where values repeat: on every
kind of data the values are those of the numpy formulation bit for bit, and
the result is made of ordinary lists that the cyclic collector tracks."""
import gc
import json
import math
import os
import struct
import subprocess
import sys
import weakref

import numpy as np
import pytest

import QUAV_fit
from reference import model_test as reference, random_record, same


def walk(rng, n, p, step, places):
    """Per point a random walk of whole steps, as a sensor of that
    resolution reports it; every third point stuck at one value."""
    units = np.cumsum(rng.integers(-1, 2, size=(n, p)), axis=0).astype(float)
    units += rng.integers(-2000, 2000, size=p)
    units[:, ::3] = units[0, ::3]
    return np.around(units * step, places)


def stuck_then_moving(rng, n, p):
    """Points whose first thousands of values repeat and whose rest do not,
    and the other way round: the table is kept or given up per point on what
    its first values show, and both must give the same values."""
    data = rng.uniform(-20, 20, size=(n, p))
    data[: n // 2, 0] = 1.25
    data[n // 2:, 1] = -3.5
    data[:, 2] = np.around(data[:, 2], 1)
    return data


# Samples of every kind the table meets, beyond the first rows on which it is
# judged (2048 per point).
KINDS = [
    ("uniform", lambda rng, n, p: rng.uniform(-10, 60, size=(n, p))),
    ("walk, 0.01", lambda rng, n, p: walk(rng, n, p, 0.01, 2)),
    ("walk, 0.1", lambda rng, n, p: walk(rng, n, p, 0.1, 1)),
    ("stuck, then moving", stuck_then_moving),
    ("integers", lambda rng, n, p: rng.integers(-50, 50, size=(n, p))),
    ("single precision", lambda rng, n, p: walk(rng, n, p, 0.01, 2).astype(np.float32)),
    ("zeros of both signs", lambda rng, n, p: np.where(rng.random((n, p)) < 0.5, -0.0, 0.0)),
]


def fitted(record, scale):
    """Weights so small that the reconstruction sits near mid-range and the
    rounded residuals fall on few values, as a trained model's do."""
    out = dict(record)
    out["w2"] = (np.asarray(record["w2"]) * scale).tolist()
    return out


def float_bits(x):
    return struct.pack("<d", x)


def assert_bit_identical(got, expected):
    """Equal to the numpy formulation float for float in every bit, zeros
    aside (their sign follows the order in which zeros were added)."""
    assert same(got, expected)
    for key in ("sampleData", "reconData", "errorData"):
        for got_point, expected_point in zip(got[key], expected[key]):
            for a, b in zip(got_point, expected_point):
                if isinstance(a, float) and a != 0.0 and not math.isnan(a):
                    assert float_bits(a) == float_bits(b), (key, a, b)


@pytest.mark.parametrize("n", [50, 6000])
@pytest.mark.parametrize("name, make", KINDS, ids=[k[0] for k in KINDS])
@pytest.mark.parametrize("scale", [1.0, 1e-3], ids=["random", "fitted"])
def test_every_kind_of_data_matches_the_numpy_formulation(n, name, make, scale):
    rng = np.random.default_rng(abs(hash((n, name, scale))) % 2**32)
    record = fitted(random_record(rng, (50, 6, 3, 6)), scale)
    data = make(rng, n, 50)
    assert_bit_identical(QUAV_fit.QUAV_Test(record, data), reference(record, data, QUAV_fit.QUAV_Fit))


def test_repeated_values_share_their_floats():
    rng = np.random.default_rng(12)
    record = fitted(random_record(rng, (8, 6, 3, 6)), 1e-3)
    data = walk(rng, 20000, 8, 0.1, 1)
    result = QUAV_fit.QUAV_Test(record, data)
    for key in ("sampleData", "reconData", "errorData"):
        values = [x for point in result[key] for x in point]
        distinct = len({float_bits(x) for x in values})
        objects = len({id(x) for x in values})
        # A direct-mapped table may make a value twice when two values
        # collide, never fewer objects than values.
        assert distinct <= objects < len(values) // 10, key


def test_each_shared_float_is_referenced_by_its_slots_alone():
    """The table lends the floats the lists hold: once the call is over, a
    float's references are its slots, none more (a leak) or fewer (a float
    freed while a slot still names it)."""
    rng = np.random.default_rng(15)
    record = fitted(random_record(rng, (6, 5, 2, 5)), 1e-3)
    data = stuck_then_moving(rng, 40000, 6)
    result = QUAV_fit.QUAV_Test(record, data)
    held = {}
    for key in ("sampleData", "reconData", "errorData"):
        for point in result[key]:
            for x in point:
                held.setdefault(id(x), [x, 0])[1] += 1
    del x, point
    # What holding and looking at a float adds, measured the same way.
    control = {0: [struct.unpack("<d", struct.pack("<d", 0.125))[0], 0]}
    (extra,) = [sys.getrefcount(obj) - slots for obj, slots in control.values()]
    assert max(slots for _, slots in held.values()) > 1000
    assert {sys.getrefcount(obj) - slots for obj, slots in held.values()} == {extra}
    # paraState's slots all name one zero float, counted in one step: each
    # result adds exactly its slots to it, and gives them back when freed.
    zero = result["paraState"][0][0]
    before = sys.getrefcount(zero)
    again = QUAV_fit.QUAV_Test(record, data)
    assert all(x is zero for point in again["paraState"] for x in point)
    assert sys.getrefcount(zero) - before == data.size
    del again
    assert sys.getrefcount(zero) == before


def test_values_that_never_repeat_are_still_right_after_the_table_gives_up():
    rng = np.random.default_rng(13)
    record = random_record(rng, (4, 5, 2, 5))
    data = rng.uniform(-1e6, 1e6, size=(10000, 4))
    result = QUAV_fit.QUAV_Test(record, data)
    assert_bit_identical(result, reference(record, data, QUAV_fit.QUAV_Fit))
    assert len({id(x) for point in result["sampleData"] for x in point}) == 40000


def test_result_lists_are_ordinary_tracked_lists_and_cycles_through_them_are_collected():
    rng = np.random.default_rng(14)
    record = random_record(rng, (5, 4, 2, 4))
    data = walk(rng, 3000, 5, 0.01, 2)
    result = QUAV_fit.QUAV_Test(record, data)
    for key in ("sampleData", "reconData", "errorData", "paraState"):
        assert type(result[key]) is list and gc.is_tracked(result[key])
        for point in result[key]:
            assert type(point) is list and gc.is_tracked(point)
            point.append(0.5)  # a host may extend them like any list
            assert point.pop() == 0.5

    class Marker:
        pass

    marker = Marker()
    alive = weakref.ref(marker)
    # A cycle that a host builds through the lists: only the collector frees it.
    result["reconData"][0].append(result)
    result["marker"] = marker
    del result, marker
    gc.collect()
    assert alive() is None


# Where objects lie says something only in a heap that earlier work has not
# left full of holes: a long test run frees blocks all over the allocator's
# pools, and the first floats made after it fill those wherever they are. So
# the layout is looked at in a fresh interpreter, as a host's first call
# after a restart makes it.
LAYOUT = """
import json, sys
sys.path[:0] = [%r, %r]
import numpy as np
import QUAV_fit
from reference import random_record

def median_step(values):
    # The median distance in memory between the objects of consecutive
    # slots, either way (blocks freed just before are handed out again
    # from the last freed down).
    ids = np.array([id(x) for x in values], dtype=np.int64)
    return int(np.median(np.abs(np.diff(ids))))

rng = np.random.default_rng(16)
record = random_record(rng, (5, 4, 2, 4))
data = rng.uniform(-10, 60, size=(20000, 5))
result = QUAV_fit.QUAV_Test(record, data)
steps = {key: [median_step(point) for point in result[key]] for key in ("sampleData", "reconData", "errorData")}
print(json.dumps([median_step(data[:, 0].tolist()), steps]))
"""


@pytest.mark.skipif(not os.environ.get("PYTHONMALLOC", "pymalloc").startswith("pymalloc"),
                    reason="where objects lie is the object allocator's; the host runs the interpreter's own")
def test_each_lists_floats_lie_in_list_order_as_tolist_gives_them():
    """The host's collections and the free after them walk a result slot by
    slot; floats made list by list sit one after the other in memory."""
    here = os.path.dirname(os.path.abspath(__file__))
    proc = subprocess.run([sys.executable, "-c", LAYOUT % (os.path.join(here, "site"), here)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    expected, steps = json.loads(proc.stdout.splitlines()[-1])
    assert steps == {key: [expected] * 5 for key in ("sampleData", "reconData", "errorData")}


def test_each_nan_is_a_float_of_its_own_as_tolist_gives_it():
    """NaN equals nothing, so a shared NaN shows: a stuck-sensor check that
    counts distinct samples must get the answer of the numpy formulation."""
    rng = np.random.default_rng(17)
    record = fitted(random_record(rng, (4, 5, 2, 5)), 1e-3)
    data = walk(rng, 3000, 4, 0.1, 1)
    data[::7, 1] = np.nan
    data[5, 2] = np.nan
    got = QUAV_fit.QUAV_Test(record, data)
    expected = reference(record, data, QUAV_fit.QUAV_Fit)
    for key in ("sampleData", "reconData", "errorData"):
        nan = [x for point in got[key] for x in point if x != x]
        assert len({id(x) for x in nan}) == len(nan) > 400, key
        assert [len(set(point)) for point in got[key]] == [len(set(point)) for point in expected[key]], key
