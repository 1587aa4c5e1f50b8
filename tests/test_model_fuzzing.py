"""Property tests of QUAV_Test over model records and sample matrices that
range from well formed to nonsense: missing keys, wrong shapes, ragged or
empty matrices, non-numeric weights, huge and non-finite numbers, samples of
every element type and memory layout, and buffers that are not numpy
arrays. The call returns a result of the documented form, one list per
column of the samples, or raises an Exception; nothing else."""

import numpy as np
from hypothesis import event, given, strategies as st
from hypothesis.extra import numpy as hnp

import QUAV_fit
from common_fuzzing import FUZZ, check_result

KEYS = ["v1", "v2", "w1", "w2", "maxdata", "mindata"]

numbers = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.floats(-100, 100),
    st.integers(-10**6, 10**6),
    st.sampled_from([10**400, -2**63, 2**64, 0, -0.0, 1e308, 5e-324]),
)
junk = st.recursive(
    st.one_of(st.none(), st.booleans(), numbers, st.text(max_size=3)),
    lambda inner: st.one_of(st.lists(inner, max_size=4), st.dictionaries(st.text(max_size=2), inner, max_size=2)),
    max_leaves=12,
)


def matrix(rows, cols, element=numbers):
    return st.lists(st.lists(element, min_size=cols, max_size=cols), min_size=rows, max_size=rows)


def with_a_nan(value):
    if isinstance(value, list) and value and isinstance(value[0], list) and value[0]:
        return [[float("nan")] + value[0][1:]] + value[1:]
    if isinstance(value, list) and value:
        return [float("nan")] + value[1:]
    return float("nan")


@st.composite
def records(draw):
    """A record that chains for P points, then a few of its values spoiled."""
    p = draw(st.integers(0, 4))
    m1, k, m2 = (draw(st.integers(0, 3)) for _ in range(3))
    shapes = {"v1": (p, m1), "w1": (m1, k), "v2": (k, m2), "w2": (m2, p)}
    good = st.floats(-3, 3)
    record = {key: draw(matrix(*shape, element=good)) for key, shape in shapes.items()}
    low = draw(st.lists(st.floats(-50, 50), min_size=p, max_size=p))
    record["mindata"] = low
    record["maxdata"] = [x + draw(st.floats(0, 100)) for x in low]
    for key in draw(st.lists(st.sampled_from(KEYS), max_size=3, unique=True)):
        spoil = draw(st.sampled_from(["drop", "junk", "shape", "empty", "scalar", "text", "ragged", "nan"]))
        if spoil == "drop":
            del record[key]
        elif spoil == "junk":
            record[key] = draw(junk)
        elif spoil == "shape":
            record[key] = draw(matrix(draw(st.integers(0, 5)), draw(st.integers(0, 5))))
        elif spoil == "empty":
            record[key] = draw(st.sampled_from([[], [[]], [[], []]]))
        elif spoil == "scalar":
            record[key] = draw(numbers)
        elif spoil == "text":
            record[key] = [["a", "b"]] if key[0] in "vw" else ["1", "x"]
        elif spoil == "ragged":
            record[key] = [[1.0, 2.0], [3.0]]
        else:
            record[key] = with_a_nan(record.get(key))
    return p, record


DTYPES = ["f8", ">f8", "f4", "<f2", "i1", "i2", "i4", "i8", ">i8", "u1", "u2", "u4", "u8", "?", "c16", "O", "U2",
          "M8[s]", "V8"]


@st.composite
def sample_arrays(draw, p):
    dtype = np.dtype(draw(st.sampled_from(DTYPES)))
    rows = draw(st.integers(0, 6))
    cols = draw(st.sampled_from([p, p, p, max(p - 1, 0), p + 1]))
    dims = draw(st.sampled_from([2, 2, 2, 2, 0, 1, 3]))
    shape = {0: (), 1: (cols,), 2: (rows, cols), 3: (2, rows, cols)}[dims]
    if dtype.kind == "O":
        data = np.array(draw(matrix(rows, cols)) or np.zeros((rows, cols)), dtype=object).reshape(rows, cols)
        return data if dims == 2 else data.reshape(shape) if data.size == np.prod(shape) else data
    if dtype.kind in "UMV":
        return np.zeros(shape, dtype=dtype)
    data = draw(hnp.arrays(dtype, shape, elements=None if dtype.kind != "f" else st.floats(
        allow_nan=True, allow_infinity=True, width=min(64, dtype.itemsize * 8))))
    layout = draw(st.sampled_from(["plain", "plain", "strided", "transposed", "fortran", "readonly"]))
    if dims == 2 and layout == "strided":
        data = np.repeat(np.repeat(data, 2, axis=0), 2, axis=1)[::2, ::2]
    elif dims == 2 and layout == "transposed":
        data = np.ascontiguousarray(data.T).T
    elif layout == "fortran":
        data = np.asfortranarray(data)
    elif layout == "readonly":
        data.setflags(write=False)
    return data


@st.composite
def samples(draw, p):
    """Mostly numpy arrays; sometimes other exporters of a buffer with a
    shape (memoryview), nested lists, or no matrix at all."""
    kind = draw(st.sampled_from(["array"] * 6 + ["memoryview", "list", "junk"]))
    if kind == "array":
        return draw(sample_arrays(p))
    if kind == "memoryview":
        fmt = draw(st.sampled_from("bBhHiIlLqQnNfde?c"))
        rows = draw(st.integers(1, 4))
        raw = bytes(draw(st.binary(min_size=64 * rows * max(p, 1), max_size=64 * rows * max(p, 1))))
        view = memoryview(raw)
        try:
            return view.cast("B").cast(fmt, shape=[rows, p])
        except (TypeError, ValueError):
            return view
    if kind == "list":
        return draw(matrix(draw(st.integers(0, 3)), p))
    return draw(junk)


@FUZZ
@given(st.data())
def test_model_test_returns_the_documented_form_or_raises(data):
    p, record = data.draw(records())
    sample = data.draw(samples(p))
    try:
        result = QUAV_fit.QUAV_Test(record, sample)
    except Exception as e:
        event("raised " + type(e).__name__)
        return
    event("result")
    rows, cols = sample.shape
    check_result(result, cols, rows)
