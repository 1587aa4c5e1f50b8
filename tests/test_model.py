"""The forward pass and the model test."""
import json
import os
import time

import numpy as np
import pytest

import QUAV_fit
from reference import model_test as reference, random_record, same

EXAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "example_record.json")


def load_example():
    with open(EXAMPLE) as f:
        return json.load(f)


def zeros_record(p=3, m1=4, k=2, m2=4):
    return {
        "v1": np.zeros((p, m1)).tolist(), "v2": np.zeros((k, m2)).tolist(),
        "w1": np.zeros((m1, k)).tolist(), "w2": np.zeros((m2, p)).tolist(),
        "maxdata": [10.0, 4.0, 1.0][:p], "mindata": [0.0, -2.0, -1.0][:p],
    }


# ---------------------------------------------------------------- forward pass

def test_forward_pass_of_zero_weights():
    x = np.random.default_rng(1).uniform(-1, 1, size=(7, 3))
    v1, v2, w1 = np.zeros((3, 4)), np.zeros((2, 5)), np.zeros((4, 2))
    # Both sigmoid layers sit at 0.5, the linear ones at 0.
    assert np.array_equal(QUAV_fit.QUAV_Fit(x, v1, v2, w1, np.zeros((5, 3))), np.zeros((7, 3)))
    assert np.array_equal(QUAV_fit.QUAV_Fit(x, v1, v2, w1, np.ones((5, 3))), np.full((7, 3), 2.5))


@pytest.mark.parametrize("n", [1, 9])
def test_forward_pass_against_numpy(n):
    rng = np.random.default_rng(n)
    x = rng.uniform(-1, 1, size=(n, 6))
    v1, v2, w1, w2 = (rng.normal(size=s) for s in [(6, 5), (2, 5), (5, 2), (5, 6)])

    def sigmoid(z):
        return 1 / (1 + np.exp(-z))
    expected = sigmoid(sigmoid(x @ v1) @ w1 @ v2) @ w2
    got = QUAV_fit.QUAV_Fit(x, v1, v2, w1, w2)
    assert got.shape == (n, 6)
    np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-12)
    # Keyword arguments bind as the parameters are named.
    assert np.array_equal(QUAV_fit.QUAV_Fit(testdata=x, v1=v1, v2=v2, w1=w1, w2=w2), got)


def test_forward_pass_refuses_matrices_in_layer_order():
    record = {k: np.array(v) for k, v in load_example().items()}
    x = np.zeros((1, 6))
    with pytest.raises(Exception):
        QUAV_fit.QUAV_Fit(x, record["v1"], record["w1"], record["v2"], record["w2"])


# ------------------------------------------------------------------ model test

def test_example_record_on_one_sample(monkeypatch):
    sample = np.array([[24.25785, 22.9852276, 71.4623947, 26.1979523, 26.2861671, 26.2861671]])
    seen = []
    real = QUAV_fit.QUAV_Fit
    monkeypatch.setattr(QUAV_fit, "QUAV_Fit", lambda *a: seen.append(a[0].copy()) or real(*a))
    record = load_example()
    result = QUAV_fit.QUAV_Test(record, sample)

    assert list(result) == ["sampleData", "reconData", "errorData", "R", "SPE", "paraState"]
    (scaled,) = seen
    assert scaled.dtype == np.float64 and scaled.flags.c_contiguous
    assert ((scaled > -1) & (scaled < 0)).all()
    assert result["sampleData"] == [[v] for v in sample[0]]
    assert result["sampleData"][1] == [22.9852276]
    for key in ("reconData", "errorData"):
        assert len(result[key]) == 6 and all(len(v) == 1 for v in result[key])
        assert all(round(v[0], 3) == v[0] for v in result[key])
    assert result["R"] == 0 and type(result["R"]) is int
    assert result["SPE"] == []
    assert result["paraState"] == [[0.0]] * 6 and type(result["paraState"][0][0]) is float
    assert same(result, reference(record, sample, real))


def test_record_cut_to_six_keys_gives_the_same_result():
    record = load_example()
    cut = {k: record[k] for k in ["v1", "v2", "w1", "w2", "maxdata", "mindata"]}
    data = np.random.default_rng(3).uniform(20, 80, size=(5, 6))
    assert QUAV_fit.QUAV_Test(cut, data) == QUAV_fit.QUAV_Test(dict(record, extra=[1]), data)


def test_zero_weights_reconstruct_the_mid_range():
    data = np.array([[1.0, 0.5, 0.25], [9.0, -1.5, 0.0]])
    result = QUAV_fit.QUAV_Test(zeros_record(), data)
    assert result["reconData"] == [[5.0, 5.0], [1.0, 1.0], [0.0, 0.0]]
    assert result["errorData"] == [[-4.0, 4.0], [-0.5, -2.5], [0.25, 0.0]]


@pytest.mark.parametrize("residual, reported", [(0.0025, 0.002), (0.0035, 0.004), (-0.0025, -0.002),
                                                (1.0005, 1.0), (2.675, 2.675), (1e300, 1e300)])
def test_residuals_round_half_to_even_as_numpy_does(residual, reported):
    # Zero weights and a range centred on 0 reconstruct 0: the residual is
    # the sample itself.
    record = zeros_record(p=1)
    record.update(maxdata=[1.0], mindata=[-1.0])
    result = QUAV_fit.QUAV_Test(record, np.array([[residual]]))
    assert result["errorData"] == [[reported]] == [[np.around(residual, 3)]]
    assert result["sampleData"] == [[residual]]


def test_error_data_is_rounded_once_from_the_unrounded_reconstruction():
    # The mid-range 0.0004 is reported as 0.0; the residual of 0.0008 is
    # 0.0004 -> 0.0, where one taken from the rounded value would be 0.001.
    record = zeros_record(p=1)
    record.update(maxdata=[1.0004], mindata=[-0.9996])
    result = QUAV_fit.QUAV_Test(record, np.array([[0.0008]]))
    assert result["reconData"] == [[0.0]]
    assert result["errorData"] == [[0.0]]


def test_empty_range_gives_ieee_values():
    record = zeros_record()
    record.update(maxdata=[1.0, 2.0, 3.0], mindata=[1.0, 2.0, 0.0])
    data = np.array([[2.0, 2.0, 1.0]])
    result = QUAV_fit.QUAV_Test(record, data)
    assert same(result, reference(record, data, QUAV_fit.QUAV_Fit))


@pytest.mark.parametrize("rows, per_row", [(1, False), (3, False), (3, True)],
                         ids=["one sample", "rows in pairs and one over", "a range per row"])
def test_unscaling_overflows_where_numpy_does(rows, per_row):
    # The reconstruction is 1 (four 0.5 weights meet a bottleneck of 0), so
    # the sum before the halving is 2e308: infinite, though half of it is
    # not, and the residual of the sample 1e308 is -inf, not 0.
    record = zeros_record(p=1)
    record.update(v1=[[1.0] * 4], w2=[[0.5]] * 4, maxdata=[1e308], mindata=[0.0])
    if per_row:
        record.update(maxdata=[[1e308]] * rows, mindata=[[0.0]] * rows)
    data = np.full((rows, 1), 1e308)
    result = QUAV_fit.QUAV_Test(record, data)
    assert result["reconData"] == [[float("inf")] * rows] and result["errorData"] == [[float("-inf")] * rows]
    assert same(result, reference(record, data, QUAV_fit.QUAV_Fit))


# ------------------------------------------------------------------- failures

@pytest.mark.parametrize("missing", ["v1", "v2", "w1", "w2", "maxdata", "mindata"])
def test_missing_key_reports_the_first_in_reading_order(missing):
    record = load_example()
    keys = ["v1", "v2", "w1", "w2", "maxdata", "mindata"]
    for later in keys[keys.index(missing):]:
        del record[later]
    with pytest.raises(KeyError) as info:
        QUAV_fit.QUAV_Test(record, np.zeros((1, 6)))
    assert info.value.args == (missing,)


@pytest.mark.parametrize("data, error, message", [
    ([[1.0] * 6], AttributeError, "shape"),
    (5.0, AttributeError, "shape"),
    (np.zeros(6), ValueError, "^need more than 1 value to unpack$"),
    (np.float64(3.0), ValueError, "^need more than 0 values to unpack$"),
    (np.zeros((1, 2, 6)), ValueError, r"^too many values to unpack \(expected 2\)$"),
    (np.zeros((4, 5)), ValueError, "5 columns.*6 points"),
    (np.zeros((4, 1)), ValueError, "1 columns.*6 points"),
    (np.zeros((4, 7)), ValueError, "7 columns.*6 points"),
    (np.full((2, 6), "1.5"), TypeError, "<U3"),
    (np.full((2, 6), None, dtype=object), TypeError, "object"),
    (np.zeros((2, 6), dtype=complex), TypeError, "complex128"),
])
def test_bad_sample_matrices(data, error, message):
    with pytest.raises(error, match=message):
        QUAV_fit.QUAV_Test(load_example(), data)


def test_range_of_the_wrong_length_is_a_broadcasting_error():
    record = load_example()
    record["maxdata"] = record["maxdata"][:4]
    with pytest.raises(ValueError, match="broadcast"):
        QUAV_fit.QUAV_Test(record, np.zeros((3, 6)))


def test_arguments_are_left_unchanged():
    record = load_example()
    before = json.dumps(record)
    data = np.random.default_rng(5).uniform(20, 80, size=(4, 6))
    copy = data.copy()
    QUAV_fit.QUAV_Test(record, data)
    assert json.dumps(record) == before and np.array_equal(data, copy)


# ------------------------------------------------------------- differential

def _cases():
    rng = np.random.default_rng(2024)
    floats = rng.uniform(-20, 160, size=(40, 6))
    yield "float64", floats
    yield "transposed", np.asfortranarray(floats)
    yield "strided", rng.uniform(-20, 160, size=(80, 12))[::2, ::2]
    yield "view-of-transpose", rng.uniform(0, 100, size=(6, 30)).T
    yield "int64", rng.integers(-50, 200, size=(25, 6))
    yield "int32", rng.integers(-50, 200, size=(25, 6)).astype(np.int32)
    yield "uint8", rng.integers(0, 120, size=(25, 6)).astype(np.uint8)
    yield "bool", rng.integers(0, 2, size=(5, 6)).astype(bool)
    yield "float32", rng.uniform(-20, 160, size=(25, 6)).astype(np.float32)
    yield "float16", rng.uniform(-20, 160, size=(25, 6)).astype(np.float16)
    yield "big-endian", rng.uniform(-20, 160, size=(25, 6)).astype(">f8")
    yield "zero rows", np.zeros((0, 6))
    yield "extremes", np.array([[1e308, -1e308, 5e-324, -0.0, np.inf, np.nan]] * 3)
    yield "memoryview", memoryview(rng.uniform(0, 50, size=(4, 6)))
    # Every integer type over its whole range, its bounds and the top bit in
    # the first two rows; either byte order.
    for code in ["i1", "u1", "i2", "u2", ">i2", "i4", "u4", ">u4", "i8", "u8", ">i8", ">u8"]:
        info = np.iinfo(code)
        whole = rng.integers(info.min, info.max, size=(20, 6), endpoint=True, dtype=np.dtype(code).newbyteorder("="))
        whole[:2] = [[info.min, info.max, info.min + 1, info.max - 1, 0, info.max // 2 + 1],
                     [info.max // 2, -1 if info.min else 1, 1, 2, info.max - 2, info.min + 2]]
        yield code + " whole range", whole.astype(code)
    # Doubling overflows in the element's own type, as numpy computes 2 * Data.
    for code in ["f2", "f4"]:
        info = np.finfo(code)
        yield code + " bounds", np.array([[info.max, info.min, -info.max / 2 * (1 + info.eps), 0, info.tiny, -0.0],
                                          [info.max / 2, info.min / 2, info.max / 4, -info.max / 4, 1, -1]], dtype=code)


CASES = list(_cases())


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("name, data", CASES, ids=[c[0] for c in CASES])
def test_matches_the_numpy_formulation(seed, name, data):
    rng = np.random.default_rng(seed)
    record = random_record(rng, (6, 5, 2, 5))
    if seed == 3:
        # An empty range on one point, and a scalar-like range on another.
        record["maxdata"][2] = record["mindata"][2]
    got = QUAV_fit.QUAV_Test(record, data)
    expected = reference(record, np.asarray(data), QUAV_fit.QUAV_Fit)
    assert same(got, expected)


def test_matches_the_numpy_formulation_for_a_wide_model():
    rng = np.random.default_rng(7)
    record = random_record(rng, (50, 30, 5, 30))
    data = rng.uniform(-10, 150, size=(300, 50))
    assert same(QUAV_fit.QUAV_Test(record, data), reference(record, data, QUAV_fit.QUAV_Fit))


def test_one_range_value_serves_every_point():
    record = random_record(np.random.default_rng(8), (6, 5, 2, 5))
    record.update(maxdata=[100.0], mindata=[[-5.0]])
    data = np.random.default_rng(9).uniform(0, 90, size=(10, 6))
    assert same(QUAV_fit.QUAV_Test(record, data), reference(record, data, QUAV_fit.QUAV_Fit))


def outcome(call):
    try:
        return ("result", call())
    except Exception as e:  # noqa: BLE001 (the kind is compared)
        return ("raises", type(e))


@pytest.mark.parametrize(
    "shape, sizes",
    [
        ((0, 3), (3, 4, 2, 4)),
        ((0, 0), (0, 0, 0, 0)),
        ((5, 0), (0, 0, 0, 0)),
        ((5, 0), (0, 4, 2, 4)),
        # Ten thousand million rows of nothing: answered at once, either
        # with empty lists or with the forward pass's MemoryError for the
        # rows it would have to give the hidden layers.
        ((10 ** 10, 0), (0, 0, 0, 0)),
        ((10 ** 10, 0), (0, 4, 2, 4)),
    ],
)
def test_empty_sample_matrices_as_numpy_has_them(shape, sizes):
    record = zeros_record(*sizes)
    for key in ("v1", "v2", "w1", "w2"):
        record[key] = np.asarray(record[key]).reshape(
            {"v1": (sizes[0], sizes[1]), "w1": (sizes[1], sizes[2]),
             "v2": (sizes[2], sizes[3]), "w2": (sizes[3], sizes[0])}[key])
    # A view of one row: numpy before 1.20 cannot make a fresh array of
    # 10**10 empty rows (and then neither formulation can go further).
    data = np.broadcast_to(np.zeros((1, shape[1])), shape)
    started = time.monotonic()
    got = outcome(lambda: QUAV_fit.QUAV_Test(record, data))
    # A walk over the rows took 13 s here; a fault check, not a benchmark.
    assert time.monotonic() - started < 5
    expected = outcome(lambda: reference(record, data, QUAV_fit.QUAV_Fit))
    assert got[0] == expected[0] and (same(got[1], expected[1]) if got[0] == "result" else got[1] is expected[1])


class FloatOfTheHost(float):
    pass


# The forms a weight matrix takes in a record: as a decoded document holds
# it (lists of floats, read by the module itself) and every other that
# numpy's conversion takes or refuses.
WEIGHT_FORMS = [
    ("lists of floats", lambda w: w.tolist()),
    ("lists of whole numbers", lambda w: np.around(w * 4).astype(int).tolist()),
    ("floats and whole numbers", lambda w: [[int(x) if j % 2 else x for j, x in enumerate(row)] for row in w.tolist()]),
    ("tuples", lambda w: tuple(tuple(row) for row in w.tolist())),
    ("a list of arrays", lambda w: list(w)),
    ("an array", lambda w: w),
    ("float subclass", lambda w: [[FloatOfTheHost(x) for x in row] for row in w.tolist()]),
    ("ragged rows", lambda w: [row[: 1 + i % 2] for i, row in enumerate(w.tolist())]),
    ("a row that is not a list", lambda w: [w.tolist()[0], 3.0] + w.tolist()[2:]),
    ("texts", lambda w: [[repr(x) for x in row] for row in w.tolist()]),
    ("NaN and infinities", lambda w: [[float("nan"), float("inf")] + row[2:] for row in w.tolist()]),
]


@pytest.mark.parametrize("name, form", WEIGHT_FORMS, ids=[f[0] for f in WEIGHT_FORMS])
def test_weights_in_every_form_give_what_numpy_gives(name, form):
    rng = np.random.default_rng(21)
    record = random_record(rng, (4, 5, 2, 5))
    for key in ("v1", "w1", "v2", "w2"):
        record[key] = form(np.asarray(record[key]))
    data = rng.uniform(-10, 50, size=(30, 4))
    got = outcome(lambda: QUAV_fit.QUAV_Test(record, data))
    expected = outcome(lambda: reference(record, data, QUAV_fit.QUAV_Fit))
    assert got[0] == expected[0] and (same(got[1], expected[1]) if got[0] == "result" else got[1] is expected[1])


# The forms a model's scaling ranges take: one list of floats per point (as
# a decoded document holds them, read by the module itself) and the other
# shapes and types numpy broadcasts or refuses, ranges that differ from row
# to row among them. Each form takes the ranges per point and the number of
# rows.
RANGE_FORMS = [
    ("lists of floats", lambda r, n: r.tolist()),
    ("lists of whole numbers", lambda r, n: np.around(r).astype(int).tolist()),
    ("floats and whole numbers", lambda r, n: [int(x) if j % 2 else x for j, x in enumerate(r.tolist())]),
    ("tuples", lambda r, n: tuple(r.tolist())),
    ("an array", lambda r, n: r),
    ("float subclass", lambda r, n: [FloatOfTheHost(x) for x in r.tolist()]),
    ("one row of points", lambda r, n: [r.tolist()]),
    ("a row per sample", lambda r, n: (r + np.arange(n)[:, None]).tolist()),
    ("a column of samples", lambda r, n: (r[0] + np.arange(n)[:, None]).tolist()),
    ("texts", lambda r, n: [repr(x) for x in r.tolist()]),
    ("NaN and infinities", lambda r, n: [float("nan"), float("inf")] + r.tolist()[2:]),
]


@pytest.mark.parametrize("name, form", RANGE_FORMS, ids=[f[0] for f in RANGE_FORMS])
def test_ranges_in_every_form_give_what_numpy_gives(name, form):
    rng = np.random.default_rng(22)
    record = random_record(rng, (4, 5, 2, 5))
    data = rng.uniform(-10, 50, size=(30, 4))
    for key in ("maxdata", "mindata"):
        record[key] = form(np.asarray(record[key]), len(data))
    got = outcome(lambda: QUAV_fit.QUAV_Test(record, data))
    expected = outcome(lambda: reference(record, data, QUAV_fit.QUAV_Fit))
    assert got[0] == expected[0] and (same(got[1], expected[1]) if got[0] == "result" else got[1] is expected[1])
