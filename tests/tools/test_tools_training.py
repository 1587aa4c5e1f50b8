import json
import os

import numpy as np
import pytest

from quav_tools.simulated.plant import DEFAULT_POINTS
from quav_tools.data import EXAMPLE_MODEL
from quav_tools.commands.example_model import example_calibration, main, training_data
from quav_tools.monitoring.network import load_model, reconstruct, scale
from quav_tools.commands.train import train_record

RECORD_KEYS = ["Train_X_min", "Train_X_max", "Train_X_std", "Train_X_mean", "Train_X_bais_max",
               "Train_X_bais_min", "Train_X_bais_mean", "QCUL_95_line", "QCUL_99_line", "r2", "count",
               "maxdata", "mindata", "sigma", "v1", "v2", "w1", "w2"]


def check_record(record, data, p=6, m1=5, k=2, m2=5):
    assert list(record) == RECORD_KEYS
    shapes = {key: np.shape(record[key]) for key in ("v1", "v2", "w1", "w2")}
    assert shapes == {"v1": (p, m1), "v2": (k, m2), "w1": (m1, k), "w2": (m2, p)}
    for key in ("Train_X_bais_max", "Train_X_bais_min", "Train_X_bais_mean"):
        assert np.shape(record[key]) == (1, p)
    assert record["maxdata"] == data.max(0).tolist() and record["mindata"] == data.min(0).tolist()
    assert record["Train_X_min"] == np.round(data.min(0), 3).tolist()
    assert record["Train_X_mean"] == np.round(data.mean(0), 3).tolist()
    assert record["count"] == len(data) and isinstance(record["count"], int)
    # the carried statistics agree with the network they travel with
    recon = reconstruct(record, data)
    mx, mn = np.array(record["maxdata"]), np.array(record["mindata"])
    sigma = np.sqrt(np.mean((scale(data, mx, mn) - scale(recon, mx, mn)) ** 2))
    assert record["sigma"] == pytest.approx(sigma, rel=1e-9)
    resid = data - recon
    assert record["Train_X_bais_max"][0] == np.round(resid.max(0), 3).tolist()
    r2 = 1 - (resid ** 2).sum(0) / ((data - data.mean(0)) ** 2).sum(0)
    assert np.allclose(record["r2"], r2, rtol=1e-9)
    return r2


def test_a_short_training_run_gives_a_complete_consistent_record():
    data, _ = training_data(start="2025-12-01 00:00:00", end="2025-12-02 23:55:00")
    record = train_record(data, restarts=1, maxiter=300)
    r2 = check_record(record, data)
    assert np.all(r2 > 0.9)
    json.dumps(record)  # plain JSON values only


def test_the_shipped_model_is_the_one_trained_on_the_current_plant():
    doc = load_model()
    assert doc["Model_type"] and doc["Points"] == list(DEFAULT_POINTS)
    data, _ = training_data(doc["Training"]["plant_seed"], doc["Training"]["start"], doc["Training"]["end"],
                            doc["Training"]["period_ms"])
    # fails if the plant's formulas changed since the model was trained
    r2 = check_record(doc["Model_info"], data)
    assert np.all(r2 > 0.99)


def test_the_extension_reconstructs_as_the_training_side_does(quav):
    record = load_model()["Model_info"]
    data, _ = training_data(start="2025-12-03 00:00:00", end="2025-12-03 06:00:00")
    res = quav.QUAV_Test(record, data)
    assert np.allclose(res["reconData"], np.round(reconstruct(record, data), 3).T, atol=1.5e-3)


@pytest.mark.skipif(not os.environ.get("QUAV_RETRAIN"), reason="about a minute; set QUAV_RETRAIN=1")
def test_the_training_command_reproduces_the_shipped_model_as_far_as_the_data_fix_it(tmp_path):
    # The weights depend on the numpy, scipy and BLAS build (four L-BFGS-B
    # runs of thousands of iterations amplify the last bit of any sum), so
    # another installation finds other weights of an equally good fit: what
    # the data fix must agree exactly, the quality of the fit closely.
    out = tmp_path / "model.json"
    assert main(["--out", str(out)]) == 0
    new, shipped = json.loads(out.read_text()), load_model(EXAMPLE_MODEL)
    a, b = new["Model_info"], shipped["Model_info"]
    for key in ("maxdata", "mindata", "Train_X_min", "Train_X_max", "Train_X_std", "Train_X_mean", "count"):
        assert a[key] == b[key], key
    assert a["sigma"] == pytest.approx(b["sigma"], rel=0.02)
    assert np.allclose(a["r2"], b["r2"], atol=5e-4)
    for key in ("spe_95", "spe_99"):
        assert new["Calibration"][key] == pytest.approx(shipped["Calibration"][key], rel=0.15), key
    assert np.allclose(new["Calibration"]["band_99"], shipped["Calibration"]["band_99"], rtol=0.15)


def assert_close(shipped, again, key):
    """Numbers to rounding, within the members' dicts and lists too."""
    if isinstance(again, dict):
        assert sorted(shipped) == sorted(again), key
        for k in again:
            assert_close(shipped[k], again[k], "%s.%s" % (key, k))
    elif isinstance(again, list) and again and isinstance(again[0], (dict, list)):
        assert len(shipped) == len(again), key
        for i, (a, b) in enumerate(zip(shipped, again)):
            assert_close(a, b, "%s[%d]" % (key, i))
    elif isinstance(again, str):
        assert shipped == again, key
    else:
        assert shipped == pytest.approx(again, rel=1e-6, abs=2e-6), key


def test_the_shipped_calibration_is_that_of_the_week_after_training():
    doc = load_model()
    shipped, again = doc["Calibration"], example_calibration(doc["Model_info"])
    assert sorted(shipped) == sorted(again)
    for key, value in again.items():
        if key == "t2_whitening":
            # the eigenvectors' signs are the linear algebra library's; the
            # inverse covariance W W^T that the T2 rests on is not
            a, b = np.asarray(shipped[key]), np.asarray(value)
            assert a @ a.T == pytest.approx(b @ b.T, rel=1e-6), key
        elif key.startswith(("spe_", "band_", "t2_")) and key != "t2_how":
            assert_close(shipped[key], value, key)
        else:
            assert shipped[key] == value, key
