"""The evaluation written step by step with numpy: the formulation the
module's results are compared against, value for value."""
import numpy as np


def model_test(model, Data, fit):
    v1 = np.array(model["v1"], dtype=float)
    v2 = np.array(model["v2"], dtype=float)
    w1 = np.array(model["w1"], dtype=float)
    w2 = np.array(model["w2"], dtype=float)
    maxdata = np.array(model["maxdata"], dtype=float)
    mindata = np.array(model["mindata"], dtype=float)
    mm, nn = Data.shape
    # Integers are doubled in floating point, so that the small types do not
    # wrap around; floats of every width are doubled in their own type.
    twice = 2 * (Data.astype(np.float64) if Data.dtype.kind in "biu" else Data)
    mdata = (twice - (np.zeros((mm, nn)) + (maxdata + mindata))) / (np.zeros((mm, nn)) + (maxdata - mindata))
    recon = fit(np.ascontiguousarray(mdata, dtype=np.float64), v1, v2, w1, w2)
    a = np.zeros((mm, nn)) + (maxdata - mindata)
    b = np.zeros((mm, nn)) + (maxdata + mindata)
    recon = (recon * a + b) / 2
    paraState = np.zeros((mm, nn))
    errorData = Data - recon
    return {
        "sampleData": np.transpose(Data).tolist(),
        "reconData": np.around(np.transpose(recon), 3).tolist(),
        "errorData": np.around(np.transpose(errorData), 3).tolist(),
        "R": np.around(0, 3).item(),
        "SPE": np.around(np.transpose(np.array([])), 3).tolist(),
        "paraState": np.transpose(paraState).tolist(),
    }


def random_record(rng, sizes, low=-10.0, high=50.0):
    """A record of the ModelRecord's shape for a P-M1-K-M2-P network."""
    p, m1, k, m2 = sizes
    record = {
        "v1": rng.normal(size=(p, m1)).tolist(),
        "v2": rng.normal(size=(k, m2)).tolist(),
        "w1": rng.normal(size=(m1, k)).tolist(),
        "w2": rng.normal(size=(m2, p)).tolist(),
    }
    mindata = rng.uniform(low, high, size=p)
    record["maxdata"] = (mindata + rng.uniform(1, 100, size=p)).tolist()
    record["mindata"] = mindata.tolist()
    return record


def same(a, b):
    """Equal value for value and type for type, NaN equal to NaN, and the
    sign of zero ignored (numpy and C agree on it only up to the order in
    which zeros are added)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float):
        return a == b or (a != a and b != b)
    return a == b
