"""The refits for the alarm limits: each block's refit never sees the block,
the pool of processes gives the model the refits one after another give,
and Ctrl-C leaves neither a model nor a process behind."""
import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
from scipy.optimize import minimize

from quav_tools.monitoring import calibration
from quav_tools.simulated.plant import Plant, sample_times
from quav_tools.files.times import parse_time
from quav_tools.commands.train import (FitSettings, TrainingOptions, _Refits, _loss_grad, _refit_task, _shapes,
                                       _unpack, fit_weights_for, train_document)

from tools_helpers import subprocess_env

LAYERS = (4, 2, 4)


def plant_rows(n, kind="unit", seed=3):
    t0 = parse_time("2026-01-01 00:00:00")
    t = sample_times(t0, t0 + (n - 1) * 60000, 60000)
    plant = Plant(seed, kind=kind)
    return plant.values(t), t, list(plant.points)


@pytest.mark.parametrize("n, folds, fit_rows", [(100, 8, 10000), (101, 3, 30), (1000, 8, 97), (37, 5, 4)])
def test_each_refit_fits_every_stride_th_row_of_the_rest_and_nothing_of_its_block(n, folds, fit_rows):
    x = np.arange(n * 2, dtype=float).reshape(n, 2)
    xv = -np.arange(40, dtype=float).reshape(20, 2)
    blocks = calibration.blocks(n, folds)
    refits = _Refits(x, xv, blocks, FitSettings(LAYERS, restarts=1, seed=0, maxiter=10), fit_rows=fit_rows, jobs=1)
    for (a, b), task in zip(blocks, refits.tasks):
        rest = np.concatenate([x[:a], x[b:]])
        stride = max(1, -(-len(rest) // fit_rows))
        assert np.array_equal(task[0], rest[::stride]) and np.array_equal(task[1], xv[::stride])


def test_a_refit_does_not_depend_on_the_block_it_leaves_out():
    data, _, _ = plant_rows(400)
    x = data / np.abs(data).max(axis=0)
    x, xv = x[:300], x[300:]
    blocks = calibration.blocks(len(x), 4)
    changed = x.copy()
    a, b = blocks[2]
    changed[a:b] = np.random.default_rng(1).uniform(-1, 1, size=(b - a, x.shape[1]))

    def refit_weights(rows):
        return [_refit_task(*task, iterations=40) for task in _Refits(rows, xv, blocks, FitSettings(LAYERS, maxiter=60),
                                                                      fit_rows=10000, jobs=1).tasks]
    first, second = refit_weights(x), refit_weights(changed)
    same = [all(np.array_equal(u, v) for u, v in zip(w1, w2)) for w1, w2 in zip(first, second)]
    assert same == [False, False, True, False]


def _train_small(jobs):
    data, t, points = plant_rows(600)
    return train_document(data, t, points, TrainingOptions(maxiter=120, patience=20, jobs=jobs))[0]


@pytest.fixture(scope="module")
def one_after_another():
    return _train_small(1)


@pytest.mark.parametrize("jobs", [None, 3])
def test_the_pool_gives_the_model_that_refits_one_after_another_give(one_after_another, jobs):
    assert json.dumps(_train_small(jobs), sort_keys=True) == json.dumps(one_after_another, sort_keys=True)


POOL_WORKER = """
import json, multiprocessing, sys
sys.path.insert(0, %r)
from test_tools_refits import _train_small
with multiprocessing.get_context("fork").Pool(1) as pool:
    print(json.dumps(pool.apply(_train_small, (None,)), sort_keys=True))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the refits' pool forks on Linux only")
def test_training_inside_a_pool_worker_refits_there(one_after_another):
    # A pool's worker is a daemon, which may not start processes of its own.
    # The pool is forked from a fresh interpreter: the suite's own process
    # holds other tests' server threads, which a fork would copy mid-lock.
    here = os.path.dirname(os.path.abspath(__file__))
    child = subprocess.run([sys.executable, "-c", POOL_WORKER % here], env=subprocess_env(), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, universal_newlines=True, timeout=240)
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == json.dumps(one_after_another, sort_keys=True)


def _session_members(sid):
    """Pids of the processes in session ``sid``."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry) as fh:
                fields = fh.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[3]) == sid and fields[0] != "Z":
            found.append(int(entry))
    return found


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
def test_ctrl_c_during_the_refits_leaves_no_model_and_no_process(tmp_path):
    data, t, points = plant_rows(20000, "wide")
    csv = tmp_path / "history.csv"
    np.savetxt(str(csv), data, delimiter=",", header=",".join(points), comments="", fmt="%.4f")
    out = tmp_path / "model.json"
    proc = subprocess.Popen([sys.executable, "-m", "quav_tools.train", str(csv), "--out", str(out), "--quiet"],
                            env=subprocess_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            universal_newlines=True, start_new_session=True,
                            # Ctrl-C taken as from a terminal, however the suite was started
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        # Ctrl-C once the refits' processes are running beside the fit
        deadline = time.monotonic() + 120
        while len(_session_members(proc.pid)) < 3 and proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        assert proc.poll() is None, "training ended before its refits were seen"
        os.killpg(proc.pid, signal.SIGINT)
        _, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert proc.returncode == 130 and "Traceback" not in err, err
    assert sorted(os.listdir(str(tmp_path))) == ["history.csv"]
    deadline = time.monotonic() + 10
    while _session_members(proc.pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert _session_members(proc.pid) == []


class _ToldAfter:
    """The iterations, told only from the ``after``-th question on."""

    def __init__(self, iterations, after):
        self.iterations, self.after, self.asked = iterations, after, 0

    def __call__(self):
        self.asked += 1
        return self.iterations if self.asked > self.after else None


@pytest.mark.parametrize("iterations, after", [
    (25, 0),      # known from the start
    (25, 10),     # told before the fit gets there
    (25, 60),     # told once the fit is past it: the kept weights of iteration 25
    (0, 5),       # the start itself
    (10 ** 6, 0),  # more than the optimiser runs: where it stopped
])
def test_a_refit_has_the_weights_of_the_iteration_it_is_told_whenever_it_is_told(iterations, after):
    data, _, _ = plant_rows(300)
    x = data / np.abs(data).max(axis=0)
    x, xv = x[:200], x[200:]
    got = fit_weights_for(x, xv, FitSettings(LAYERS, seed=4, maxiter=150), _ToldAfter(iterations, after))
    # the same start, stopped by the optimiser after as many iterations
    shapes = _shapes(x.shape[1], *LAYERS)
    rng = np.random.default_rng(4)
    theta0 = np.concatenate([rng.normal(0.0, 1.0 / np.sqrt(r), size=r * c) for r, c in shapes])
    if iterations:
        theta0 = minimize(_loss_grad, theta0, args=(x, shapes), jac=True, method="L-BFGS-B",
                          options={"maxiter": min(iterations, 150), "maxfun": 300, "ftol": 1e-13,
                                   "gtol": 1e-9}).x
    assert all(np.array_equal(g, w) for g, w in zip(got, _unpack(theta0, shapes)))
