"""quav-train: train, validate and calibrate a model from a site's history CSV.

The CSV has a header row of point names, optionally a time column, and one row
per sample. Cells without a usable number are counted per point; points that
cannot help the model (too many such cells, or no variation in the training
part) are left out and named, and the rows with such a cell in a point kept
are left out. The rows are split in time order: the first part trains the
network, the last part (never shuffled in, since plant data is autocorrelated)
decides when to stop and calibrates the alarm limit.
"""
import os

# One BLAS thread, unless the environment says otherwise, before numpy loads
# BLAS: the optimiser's products have tens of columns, where more threads
# cost more than they gain (on a busy 15-core machine 50,000 x 50 trained in
# 10 s on one thread, 12 s on two and 100 s on all), and a BLAS splits its
# sums by thread count, so a fixed count keeps "same data and seed, same
# model" true from one machine to the next.
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import argparse  # noqa: E402
import json  # noqa: E402
import math  # noqa: E402
import multiprocessing  # noqa: E402
import signal  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Sequence, Tuple  # noqa: E402

import numpy as np  # noqa: E402
from scipy.optimize import minimize  # noqa: E402

from ..monitoring import alarms, calibration, joint, statistics, stuck  # noqa: E402
from ..frame import heap  # noqa: E402
from . import many  # noqa: E402
from ..frame.cli import Command, UsageError, entry  # noqa: E402
from ..files.history import History, delimiter_of, read_history  # noqa: E402
from ..frame.machine import cores  # noqa: E402
from ..files.times import RANGE_TEXT, Zone, format_time, time_arg  # noqa: E402
from ..frame.progress import Progress  # noqa: E402
from ..monitoring.network import MODEL_TYPE, data_range, forward, record_of, scale, unscale  # noqa: E402

# Warn when the validation part's mean squared residual is more than this
# many times the training part's: the network learnt the training samples
# rather than the plant.
OVERFIT_RATIO = 2.0
# Fewer validation samples than this make the 99% limit rest on a handful.
FEW_VALIDATION = 500
# The optimiser fits at most this many rows of the training part (and
# watches at most as many of the validation part), every k-th when there are
# more: neighbouring samples of minute data add little but time. The record's
# statistics, the limits and the report use every row.
FIT_ROWS = 10000
# The default network fits at most one weight per this many numbers of the
# training part (its rows times its points): a network with more fits the
# noise of the history it saw rather than the plant (a 52-36-35-36-52 network,
# 6,264 weights, on 375 rows of 52 points, 3 numbers a weight, alarmed four
# times as often on the plant's next run as its limit promised).
NUMBERS_PER_WEIGHT = 25
# The bottleneck of the default network is the number of principal
# components that best predicts each point of held-out blocks of the
# training part (in time order) from the other points; the smallest within
# this share of the best is kept.
BOTTLENECK_BLOCKS = 5
BOTTLENECK_SLACK = 0.01
# --layers auto: the bottleneck widths tried go two past the default; a
# network within this share of the best validation residual whose 99% limit
# is passed at most this often on later validation samples may be chosen.
AUTO = "auto"
AUTO_SLACK = 0.10
AUTO_RATE = 0.02
# A point with a larger share of cells without a usable number in the span
# is left out of the model by default: kept, it would take its bad rows'
# samples of every other point with it.
MAX_BAD = 0.05
# The fewest complete rows a training and its validation can share.
MIN_ROWS = 15


class TrainingOptions(NamedTuple):
    """How :func:`train_document` trains, validates and calibrates a model;
    the defaults are quav-train's.

    layers: (M1, K, M2), AUTO (:func:`choose_layers`) or None (the default
        network, :func:`sized_layers`).
    seed: seed of the weight initialisation.
    validation: the last fraction of the complete rows, held out (in time
        order) to stop the fit and calibrate the limits.
    restarts: seeded starts of the optimiser, the best by validation.
    maxiter: optimiser iterations per start at most.
    patience: a start ends after this many iterations without a gain on the
        validation part.
    fit_rows: the optimiser fits at most this many rows, every k-th.
    folds: time-ordered blocks of the training part each refitted without
        itself for out-of-sample residuals (0: the validation part alone).
    periods_per_day: the false alarm periods a day on normal data that the
        alarm delays are chosen for.
    jobs: processes the refits run on at most (None: one a core).
    """
    layers: Any = None
    seed: int = 0
    validation: float = 0.25
    restarts: int = 1
    maxiter: int = 2000
    patience: int = 100
    fit_rows: int = FIT_ROWS
    folds: int = calibration.FOLDS
    periods_per_day: float = joint.PERIODS_PER_DAY
    jobs: Optional[int] = None

    def fitting(self, layers: Tuple[int, int, int]) -> "FitSettings":
        """The settings of one fit of the network with hidden ``layers``."""
        m1, k, m2 = layers
        return FitSettings((m1, k, m2), restarts=self.restarts, seed=self.seed, maxiter=self.maxiter,
                           patience=self.patience)


class FitSettings(NamedTuple):
    """One network's fit: its hidden layers (M1, K, M2), the optimiser's
    seeded starts and its seed, the iterations per start at most, and the
    iterations without a validation gain that end a start (where the fit
    watches a validation part)."""
    layers: Tuple[int, int, int] = (5, 2, 5)
    restarts: int = 1
    seed: int = 0
    maxiter: int = 4000
    patience: int = 100


class FitOutcome(NamedTuple):
    """What happened in a fit watched on a validation part.

    iteration: the iteration whose weights were kept (the lowest validation
        residual), of the start kept; 0 is the start itself.
    iterations_run: the iterations that start ran.
    start: which seeded start was kept (from 0).
    stop: "validation" (no gain for ``patience`` iterations) or "optimiser"
        (it converged, or reached ``maxiter``).
    train_ms, validation_ms: the mean squared residuals (scaled) of the
        training and validation samples through the weights kept.
    stride: the optimiser fitted every stride-th row.
    """
    iteration: int
    iterations_run: int
    start: int
    stop: str
    train_ms: float
    validation_ms: float
    stride: int = 1


class TriedLayers(NamedTuple):
    """One network ``--layers auto`` tried: its layers [P, M1, K, M2, P], its
    mean squared residual (scaled) on the validation part, how often the
    second half of the validation part passes a 99% SPE limit set on its
    first half (a share; NaN where no limit could be set), and whether it
    was the one chosen."""
    layers: List[int]
    validation_mean_square_scaled: float
    false_alarms_99_second_half: float
    chosen: bool = False

    def as_json(self) -> Dict[str, Any]:
        """The member of the document's Training.layers_tried."""
        return {"layers": self.layers, "validation_mean_square_scaled": self.validation_mean_square_scaled,
                "false_alarms_99_second_half": self.false_alarms_99_second_half, "chosen": self.chosen}


class TrainingReport(NamedTuple):
    """What :func:`train_document` tells beside the document, for the report.

    points: the model's P points, in its order.
    train_rms, validation_rms: per point (P), the RMS residual of the
        training and of the validation part, in the point's units.
    train_r2, validation_r2: per point (P), the fraction of the part's
        variance the network explains (not finite where a point does not
        vary in the part).
    fit: how the final network's fit went; its mean squares over every row.
    layers: (P, M1, K, M2, P) of the network.
    layers_chosen: "given", "default" or "auto".
    layers_tried: the networks ``--layers auto`` tried (empty otherwise).
    cut: rows of the training part, the first of the ``n``.
    n: the complete rows trained and validated on.
    ratio: the validation over the training mean square (inf when the
        training one is 0).
    maxiter, patience: the optimiser's settings the fit ran with.
    calibration: the document's Calibration member.
    training: the document's Training member (the same dict).
    """
    points: List[str]
    train_rms: np.ndarray
    validation_rms: np.ndarray
    train_r2: np.ndarray
    validation_r2: np.ndarray
    fit: FitOutcome
    layers: Tuple[int, int, int, int, int]
    layers_chosen: str
    layers_tried: List[TriedLayers]
    cut: int
    n: int
    ratio: float
    maxiter: int
    patience: int
    calibration: Dict[str, Any]
    training: Dict[str, Any]

    @property
    def given_layers(self) -> bool:
        """Whether the layers were given, not sized or chosen here."""
        return self.layers_chosen == "given"


class Selection(NamedTuple):
    """The rows and points :func:`select` keeps.

    data: N x P, the complete rows of the points kept, in time order.
    times: per row (N), epoch ms; None for a history without a time column.
    points: the P points kept, in the file's order.
    rows_in_span: the rows of the file within the span asked for (the rows
        outside it are the rows the file holds less these).
    left_out: (point, why) of each point left out.
    """
    data: np.ndarray
    times: Optional[np.ndarray]
    points: List[str]
    rows_in_span: int
    left_out: List[Tuple[str, str]]


# -- fitting the network: the weights minimise the mean squared
# reconstruction error with scipy's L-BFGS-B from a few seeded starts.

def _shapes(p: int, m1: int, k: int, m2: int) -> List[Tuple[int, int]]:
    return [(p, m1), (k, m2), (m1, k), (m2, p)]  # v1, v2, w1, w2


def _unpack(theta: np.ndarray, shapes) -> List[np.ndarray]:
    out, i = [], 0
    for r, c in shapes:
        out.append(theta[i:i + r * c].reshape(r, c))
        i += r * c
    return out


class _Work:
    """The arrays of one pass over ``n`` rows, made once for a fit and
    reused by every iteration: fresh temporaries each iteration would have
    the C heap fault in and zero new pages each time (see heap.py), and
    that was much of a long run's time in the kernel."""

    def __init__(self, n: int, shapes, backward: bool = True):
        (p, m1), (k, m2) = shapes[0], shapes[1]
        self.y1, self.h, self.y2 = np.empty((n, m1)), np.empty((n, k)), np.empty((n, m2))
        self.diff, self.sq = np.empty((n, p)), np.empty((n, p))
        if backward:
            self.d_a1, self.t1 = np.empty((n, m1)), np.empty((n, m1))
            self.d_a2, self.t2 = np.empty((n, m2)), np.empty((n, m2))
            self.d_h = np.empty((n, k))
            self.grad = np.empty(sum(r * c for r, c in shapes))
            self.grads = _unpack(self.grad, shapes)


def _sigmoid_into(y: np.ndarray) -> np.ndarray:
    # network.sigmoid's steps, in place on the product already in ``y``
    np.multiply(y, 0.5, out=y)
    np.tanh(y, out=y)
    y += 1.0
    y *= 0.5
    return y


def _diff_into(x: np.ndarray, weights: Sequence[np.ndarray], work: _Work) -> np.ndarray:
    """The forward pass of network.forward into ``work``: the output less
    ``x``, in ``work.diff``."""
    v1, v2, w1, w2 = weights
    _sigmoid_into(np.dot(x, v1, out=work.y1))
    np.dot(work.y1, w1, out=work.h)
    _sigmoid_into(np.dot(work.h, v2, out=work.y2))
    np.dot(work.y2, w2, out=work.diff)
    return np.subtract(work.diff, x, out=work.diff)


def _loss_grad(theta: np.ndarray, x: np.ndarray, shapes, work: Optional[_Work] = None
               ) -> Tuple[float, np.ndarray]:
    if work is None:
        work = _Work(len(x), shapes)
    v1, v2, w1, w2 = _unpack(theta, shapes)
    g_v1, g_v2, g_w1, g_w2 = work.grads
    diff = _diff_into(x, (v1, v2, w1, w2), work)
    scale_ = 1.0 / diff.size
    loss = float(np.sum(np.multiply(diff, diff, out=work.sq))) * scale_
    d_out = np.multiply(diff, 2.0 * scale_, out=work.sq)
    y1, h, y2 = work.y1, work.h, work.y2
    np.dot(y2.T, d_out, out=g_w2)
    d_a2 = np.dot(d_out, w2.T, out=work.d_a2)
    d_a2 *= y2
    d_a2 *= np.subtract(1.0, y2, out=work.t2)
    np.dot(h.T, d_a2, out=g_v2)
    d_h = np.dot(d_a2, v2.T, out=work.d_h)
    np.dot(y1.T, d_h, out=g_w1)
    d_a1 = np.dot(d_h, w1.T, out=work.d_a1)
    d_a1 *= y1
    d_a1 *= np.subtract(1.0, y1, out=work.t1)
    np.dot(x.T, d_a1, out=g_v1)
    # a copy: the optimiser may hold on to the gradient it was given while
    # the next evaluation fills the work arrays
    return loss, work.grad.copy()


def fit_weights(x: np.ndarray, layers: Tuple[int, int, int] = (5, 2, 5), *, restarts: int = 4,
                seed: int = 0, maxiter: int = 4000) -> Tuple[List[np.ndarray], float]:
    """Best of ``restarts`` L-BFGS-B fits on scaled samples ``x`` of a
    network with hidden ``layers`` (M1, K, M2)."""
    m1, k, m2 = layers
    x = np.ascontiguousarray(x, dtype=float)
    p = x.shape[1]
    shapes = _shapes(p, m1, k, m2)
    work = _Work(len(x), shapes)
    rng = np.random.default_rng(seed)
    best = None
    for _ in range(restarts):
        theta0 = np.concatenate([rng.normal(0.0, 1.0 / np.sqrt(r), size=r * c) for r, c in shapes])
        res = minimize(_loss_grad, theta0, args=(x, shapes, work), jac=True, method="L-BFGS-B",
                       options={"maxiter": maxiter, "maxfun": 2 * maxiter, "ftol": 1e-13, "gtol": 1e-9})
        if best is None or res.fun < best.fun:
            best = res
    assert best is not None
    return _unpack(best.x, shapes), float(best.fun)


class _Enough(Exception):
    """Raised from the optimiser's callback once validation stops improving."""


def mean_square(x: np.ndarray, weights: Sequence[np.ndarray]) -> float:
    """The mean squared residual of the scaled samples ``x`` through the
    network ``weights``."""
    diff = forward(x, weights)[3] - x
    return float(np.mean(diff * diff))


def fit_weights_validated(x: np.ndarray, x_val: np.ndarray, settings: FitSettings, *, min_delta: float = 1e-3,
                          progress: Optional[Callable[[int, int, float], None]] = None
                          ) -> Tuple[List[np.ndarray], FitOutcome]:
    """L-BFGS-B on the training samples ``x``, watching the mean squared
    residual of the held-out samples ``x_val`` after every iteration. Each
    start ends once the validation residual has not improved by ``min_delta``
    (relative) for ``settings.patience`` iterations; the weights kept are
    those of the iteration with the lowest validation residual, of the best
    start.

    Returns the weights and what happened: the chosen iteration, the
    iterations run, and the training and validation mean squares.
    ``progress(start, iteration, validation mean square)`` is told after
    every iteration."""
    (m1, k, m2), restarts, seed = settings.layers, settings.restarts, settings.seed
    maxiter, patience = settings.maxiter, settings.patience
    # contiguous rows (the caller's may be every k-th of a larger array),
    # and the arrays of both passes made once for every iteration
    x, x_val = np.ascontiguousarray(x, dtype=float), np.ascontiguousarray(x_val, dtype=float)
    p = x.shape[1]
    shapes = _shapes(p, m1, k, m2)
    work, val_work = _Work(len(x), shapes), _Work(len(x_val), shapes, backward=False)

    def val_square(theta: np.ndarray) -> float:
        diff = _diff_into(x_val, _unpack(theta, shapes), val_work)
        return float(np.mean(np.multiply(diff, diff, out=val_work.sq)))
    rng = np.random.default_rng(seed)
    best: Optional[Dict[str, Any]] = None
    for start in range(restarts):
        theta0 = np.concatenate([rng.normal(0.0, 1.0 / np.sqrt(r), size=r * c) for r, c in shapes])
        state: Dict[str, Any] = {"it": 0, "best_val": val_square(theta0), "best_it": 0,
                                 "theta": theta0.copy(), "ref": np.inf, "ref_it": 0}

        def watch(theta: np.ndarray) -> None:
            state["it"] += 1
            val = val_square(theta)
            if val < state["best_val"]:
                state["best_val"], state["best_it"], state["theta"] = val, state["it"], theta.copy()
            improved = val < state["ref"] * (1.0 - min_delta)
            if improved:
                state["ref"], state["ref_it"] = val, state["it"]
            if progress is not None:
                progress(start, state["it"], val)
            if not improved and state["it"] - state["ref_it"] >= patience:
                raise _Enough()

        state["stop"] = "optimiser"
        try:
            minimize(_loss_grad, theta0, args=(x, shapes, work), jac=True, method="L-BFGS-B", callback=watch,
                     options={"maxiter": maxiter, "maxfun": 2 * maxiter, "ftol": 1e-13, "gtol": 1e-9})
        except _Enough:
            state["stop"] = "validation"
        if best is None or state["best_val"] < best["best_val"]:
            best = dict(state, start=start)
    assert best is not None
    weights = _unpack(best["theta"], shapes)
    return weights, FitOutcome(iteration=int(best["best_it"]), iterations_run=int(best["it"]),
                               start=int(best["start"]), stop=best["stop"], train_ms=mean_square(x, weights),
                               validation_ms=float(best["best_val"]))


def fit_weights_for(x: np.ndarray, x_val: np.ndarray, settings: FitSettings,
                    iterations: Callable[[], Optional[int]]) -> List[np.ndarray]:
    """The weights after ``iterations()`` L-BFGS-B iterations on ``x`` (or
    where the optimiser stopped before), from the starts fit_weights_validated
    draws for the same settings; of several starts, the one with the lowest
    mean square on ``x_val``. ``iterations()`` may return None while the
    count is not known yet: the weights of every iteration are kept until it
    is. ``settings.patience`` plays no part."""
    (m1, k, m2), restarts, seed, maxiter = settings.layers, settings.restarts, settings.seed, settings.maxiter
    x, x_val = np.ascontiguousarray(x, dtype=float), np.ascontiguousarray(x_val, dtype=float)
    shapes = _shapes(x.shape[1], m1, k, m2)
    work = _Work(len(x), shapes)
    rng = np.random.default_rng(seed)
    best: Optional[Tuple[float, np.ndarray]] = None
    for _ in range(restarts):
        theta0 = np.concatenate([rng.normal(0.0, 1.0 / np.sqrt(r), size=r * c) for r, c in shapes])
        # kept[i] is the weights after first + i iterations
        state: Dict[str, Any] = {"first": 0, "kept": [theta0.copy()]}

        def watch(theta: np.ndarray) -> None:
            kept = state["kept"]
            kept.append(theta.copy())
            done, target = state["first"] + len(kept) - 1, iterations()
            if target is not None:
                if done >= target:
                    raise _Enough()
                state["first"], state["kept"] = done, kept[-1:]
        try:
            minimize(_loss_grad, theta0, args=(x, shapes, work), jac=True, method="L-BFGS-B", callback=watch,
                     options={"maxiter": maxiter, "maxfun": 2 * maxiter, "ftol": 1e-13, "gtol": 1e-9})
        except _Enough:
            pass
        target = iterations()
        while target is None:  # the optimiser stopped before the count was told
            time.sleep(0.01)
            target = iterations()
        last = state["first"] + len(state["kept"]) - 1
        theta = state["kept"][min(target, last) - state["first"]]
        val = mean_square(x_val, _unpack(theta, shapes))
        if best is None or val < best[0]:
            best = (val, theta)
    assert best is not None
    return _unpack(best[1], shapes)


def train_record(data: np.ndarray, layers: Tuple[int, int, int] = (5, 2, 5), *, restarts: int = 4,
                 seed: int = 0, maxiter: int = 4000) -> Dict[str, Any]:
    """Fit the network with hidden ``layers`` (M1, K, M2) to healthy samples
    (N x P) and build a complete record."""
    data = np.asarray(data, dtype=float)
    maxdata, mindata = data_range(data)
    (v1, v2, w1, w2), _ = fit_weights(scale(data, maxdata, mindata), layers, restarts=restarts, seed=seed,
                                      maxiter=maxiter)
    return record_of(data, maxdata, mindata, [v1, v2, w1, w2])


def weights_of(p: int, m1: int, k: int, m2: int) -> int:
    """Weights of a P-M1-K-M2-P network (it has no biases)."""
    return p * m1 + m1 * k + k * m2 + m2 * p


def weight_budget(rows: int, p: int) -> int:
    """The most weights the default network fits to ``rows`` training rows of
    ``p`` points: one per NUMBERS_PER_WEIGHT numbers."""
    return rows * p // NUMBERS_PER_WEIGHT


def bottleneck_press(x: np.ndarray, folds: int = BOTTLENECK_BLOCKS) -> np.ndarray:
    """PRESS of principal component models with 1, 2, ... components (index
    0: one), by block cross-validation in time order: each block of ``x``
    (autoscaled with the rest) is predicted point by point from its other
    points by the components of the rest. That residual is the plain
    reconstruction residual over 1 - the point's leverage (the sum of its
    squared loadings), so it grows again once the components start to fit a
    point's own noise; the plain residual only ever shrinks."""
    n, p = x.shape
    most = max(1, min(p - 1, n - n // max(2, folds) - 2))
    press = np.zeros(most)
    for a, b in calibration.blocks(n, max(2, folds)):
        rest = np.concatenate([x[:a], x[b:]])
        mean, sd = rest.mean(axis=0), rest.std(axis=0)
        sd = np.where(sd > 0, sd, 1.0)
        z_rest, z = (rest - mean) / sd, (x[a:b] - mean) / sd
        loadings = np.linalg.svd(z_rest, full_matrices=False)[2][:most].T  # P x most
        scores = z @ loadings
        resid, lev = z.copy(), np.zeros(p)
        for k in range(most):  # one component more each time
            resid -= np.outer(scores[:, k], loadings[:, k])
            lev += loadings[:, k] ** 2
            press[k] += float(np.sum((resid / (1.0 - np.minimum(lev, 1.0 - 1e-9))) ** 2))
    return press


def sized_layers(x: np.ndarray) -> Tuple[Tuple[int, int, int], Dict[str, Any]]:
    """The default (M1, K, M2) for the scaled training samples ``x`` and how
    it was reached: K from :func:`bottleneck_press`; M1 = M2 = P // 2 + 2,
    or fewer to stay within :func:`weight_budget`, and at least K + 1; a
    bottleneck too wide for the budget narrows. When even P-2-1-2-P is over
    the budget it is used, and ``over_budget`` says so."""
    n, p = x.shape
    press = bottleneck_press(x) if p > 1 and n >= 6 else np.zeros(1)
    k_press = int(np.flatnonzero(press <= press.min() * (1.0 + BOTTLENECK_SLACK))[0]) + 1
    budget = weight_budget(n, p)
    k = k_press
    while True:
        m = max(k + 1, min(p // 2 + 2, budget // max(1, 2 * (p + k))))
        if weights_of(p, m, k, m) <= budget or k == 1:
            break
        k -= 1
    info = {"rule": "at most one weight per %d numbers of the training part (%d rows x %d points / %d = %d "
                    "weights); bottleneck by %d-block cross-validation in time order of principal component "
                    "models (%d components predict held-out points best)"
                    % (NUMBERS_PER_WEIGHT, n, p, NUMBERS_PER_WEIGHT, budget, BOTTLENECK_BLOCKS, k_press),
            "weight_budget": budget, "weights": weights_of(p, m, k, m), "bottleneck_press": k_press,
            "press": press.tolist(), "over_budget": weights_of(p, m, k, m) > budget}
    return (m, k, m), info


def default_layers(x: np.ndarray) -> Tuple[int, int, int]:
    """M1, K, M2 of the default network for the scaled training samples
    ``x`` (:func:`sized_layers`)."""
    return sized_layers(x)[0]


def parse_layers(text: str) -> Any:
    """(M1, K, M2) from "M1,K,M2", or AUTO for "auto"."""
    if text.strip().lower() == AUTO:
        return AUTO
    try:
        parts = [int(v) for v in text.split(",")]
    except ValueError:
        parts = []
    if len(parts) != 3 or min(parts) < 1:
        raise UsageError("--layers takes three positive whole numbers M1,K,M2, e.g. 30,5,30, or auto; got %r"
                         % text)
    return parts[0], parts[1], parts[2]


def select(history: History, start: Optional[int], end: Optional[int], exclude: Sequence[str], *,
           validation: float = 0.25, max_bad: Optional[float] = MAX_BAD) -> Selection:
    """The complete rows of the chosen points within [start, end], and the
    points left out and why (:class:`Selection`).

    Unless ``max_bad`` is None, a point is left out whose share of cells
    without a usable number in the span is above ``max_bad``, and then one
    that does not vary in the training part (the first 1 - ``validation``
    of the complete rows): such points cannot help the model, and each
    would cost it rows or stop its scaling. Rows are complete for the
    points kept."""
    unknown = [p for p in exclude if p not in history.points]
    if unknown:
        raise UsageError("--exclude names no column of %s: %s" % (history.path, ", ".join(unknown)))
    cols = [j for j, p in enumerate(history.points) if p not in exclude]
    if not cols:
        raise UsageError("no points left to train on")
    times = history.times
    in_span = np.ones(len(history.data), dtype=bool)
    if start is not None or end is not None:
        if times is None:
            raise UsageError("--from and --to need a time column in %s" % history.path)
        if start is not None:
            in_span &= times >= start
        if end is not None:
            in_span &= times <= end
    rows = int(np.sum(in_span))
    left_out = []  # type: List[Tuple[str, str]]
    if max_bad is not None and rows:
        unusable = np.isnan(history.data[in_span][:, cols]).mean(axis=0)
        left_out += [(history.points[j], "%s of its cells without a usable number" % _share(u))
                     for j, u in zip(cols, unusable) if u > max_bad]
        cols = [j for j, u in zip(cols, unusable) if u <= max_bad]
        # Leaving a flat point out can bring back rows, and so move the
        # training part: look again until nothing more is left out.
        while cols:
            keep = in_span & ~np.isnan(history.data[:, cols]).any(axis=1)
            train = history.data[keep][:split(int(keep.sum()), validation)][:, cols] if keep.sum() > 1 else None
            if train is None or not len(train):
                break
            flat = [j for j, lo, hi in zip(cols, train.min(axis=0), train.max(axis=0)) if not hi > lo]
            if not flat:
                break
            left_out += [(history.points[j], "does not vary in the training part") for j in flat]
            cols = [j for j in cols if j not in flat]
        if not cols:
            raise UsageError("no points left to train on: %s" % left_out_text(left_out, max_bad))
    data = history.data[:, cols]
    keep = in_span & ~np.isnan(data).any(axis=1)
    if rows and int(keep.sum()) < MIN_ROWS and history.bad.total():
        # Say why, not only how few: most often a file whose numbers are
        # written in a way the reader did not take.
        raise UsageError("too few complete rows to train and validate on: %d of the %d in the span; %s (give "
                         "--delimiter and --decimal if the file's are not what they were taken to be)"
                         % (int(keep.sum()), rows, history.bad.first_text_line()))
    return Selection(data[keep], (times[keep] if times is not None else None), [history.points[j] for j in cols],
                     rows, left_out)


def _share(u: float) -> str:
    return "all" if u >= 1 else "%.1f%%" % (100 * u) if u >= 0.001 else "%.2g%%" % (100 * u)


def left_out_text(left_out: Sequence[Tuple[str, str]], max_bad: Optional[float]) -> str:
    """The points left out, grouped by why, in one line."""
    flat = [p for p, why in left_out if why.startswith("does not vary")]
    bad = ["%s (%s)" % (p, why.split(" of its")[0]) for p, why in left_out if not why.startswith("does not vary")]
    parts = []
    if flat:
        parts.append("%d that do%s not vary in the training part: %s"
                     % (len(flat), "es" if len(flat) == 1 else "", ", ".join(flat)))
    if bad:
        parts.append("%d with more than %s of their cells without a usable number (--max-bad): %s"
                     % (len(bad), _share(max_bad or 0.0), ", ".join(bad)))
    return "; ".join(parts)


def split(n: int, fraction: float) -> int:
    """Rows before the validation part."""
    return n - max(1, int(round(n * fraction)))


def _rms(a: np.ndarray) -> np.ndarray:
    return np.sqrt(np.mean(a * a, axis=0))


def _r2(data: np.ndarray, resid: np.ndarray) -> np.ndarray:
    tot = np.sum((data - data.mean(axis=0)) ** 2, axis=0)
    with np.errstate(divide="ignore", invalid="ignore"):
        return 1.0 - np.sum(resid ** 2, axis=0) / tot


def _fit_with(settings: FitSettings, fit_rows: int, progress: Optional[Any] = None
              ) -> Callable[[np.ndarray, np.ndarray], Tuple[List[np.ndarray], FitOutcome]]:
    """fit(x, x_val) -> (weights, what happened), every stride-th row when
    there are more than ``fit_rows``; ``progress`` as fit_weights_validated
    takes it."""
    def fit(x: np.ndarray, xv: np.ndarray) -> Tuple[List[np.ndarray], FitOutcome]:
        stride = max(1, -(-len(x) // fit_rows))
        weights, info = fit_weights_validated(x[::stride], xv[::stride], settings, progress=progress)
        return weights, info._replace(stride=stride)
    return fit


# In a refit's worker: the iterations of the final network's chosen fit,
# -1 until that fit is over (a number shared with the parent).
_ITERATIONS = None  # type: Any


def _told_iterations() -> Optional[int]:
    value = int(_ITERATIONS.value)
    return None if value < 0 else value


def _quiet_worker(iterations: Any) -> None:
    global _ITERATIONS
    _ITERATIONS = iterations
    # Ctrl-C reaches the whole process group: the parent alone answers it
    # (it ends the pool), so a worker never dies half-way through a reply.
    # The worker was forked from a process whose progress thread may have
    # held stderr's lock at that moment; it writes nothing, warnings included.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    warnings.simplefilter("ignore")
    sys.stdout = sys.stderr = open(os.devnull, "w")


def _refit_task(x: np.ndarray, xv: np.ndarray, settings: FitSettings, iterations: Optional[int] = None
                ) -> List[np.ndarray]:
    """A refit's weights after ``iterations``, or as many as the parent
    tells (_ITERATIONS) when None."""
    return fit_weights_for(x, xv, settings, (lambda: iterations) if iterations is not None else _told_iterations)


class _Refits:
    """The refits of the training part's blocks, each without its block.

    Each refit is a fit from the same seeded start as the final network's,
    on the rows without its block, for as many iterations as the final
    network's fit chose on the validation part: never a continuation of a
    fit that saw the block, so its residuals on the block stay out of
    sample. A refit that stopped by its own validation instead would run
    until a hundred iterations past its own best, which for some blocks was
    three times the final fit's length; with the count given they all end
    with the final fit. With more than one core they run on a pool of
    forked processes (one BLAS thread each, as set at import) while this
    process fits the final network, and are told the count when it is
    known; the weights are those the same refits give one after another.
    Used as a context manager: leaving it (Ctrl-C too) ends the pool's
    processes."""

    def __init__(self, x: np.ndarray, xv: np.ndarray, blocks: Sequence[Tuple[int, int]], settings: FitSettings, *,
                 fit_rows: int, jobs: Optional[int] = None):
        self.blocks = list(blocks)
        self.tasks = []  # type: List[Tuple[Any, ...]]
        for a, b in self.blocks:
            # the rows the refit's optimiser sees: every stride-th of the
            # rest, without making the rest itself
            rest = len(x) - (b - a)
            stride = max(1, -(-rest // fit_rows))
            rows = np.arange(0, rest, stride)
            rows[rows >= a] += b - a
            self.tasks.append((x[rows], xv[::stride], settings))
        workers = min(len(self.tasks), cores() if jobs is None else jobs)
        self.workers = workers if workers > 1 and _can_fork() else 0
        self.pool = None  # type: Any
        self.pending = []  # type: List[Any]
        self.iterations = None  # type: Optional[int]
        self.told = None  # type: Any

    def __enter__(self) -> "_Refits":
        return self

    def start(self) -> None:
        """Start the pool, if there is one, and hand it the refits. Inside
        the with-block, so that an interrupt in the middle ends what started."""
        if not self.workers:
            return
        # Ctrl-C is blocked in this thread while it forks, so that a worker
        # starts with it blocked and never takes it before it ignores it
        # (an interrupt in the fork's own handlers hung the pool); the
        # parent hears of it once the mask is back.
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
        try:
            with warnings.catch_warnings():
                # Python 3.12 on warns of forking a process with threads (the
                # progress bar's): the workers touch nothing those threads
                # hold (_quiet_worker).
                warnings.simplefilter("ignore", DeprecationWarning)
                context = multiprocessing.get_context("fork")
                self.told = context.Value("l", -1)
                self.pool = context.Pool(self.workers, _quiet_worker, (self.told,))
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        self.pending = [self.pool.apply_async(_refit_task, task) for task in self.tasks]

    def tell(self, iterations: int) -> None:
        """The iterations the final network's fit chose: the refits' length."""
        self.iterations = iterations
        if self.told is not None:
            self.told.value = iterations

    def results(self):
        """(start, end, weights) of each block in order, as each is ready."""
        assert self.iterations is not None
        for i, (a, b) in enumerate(self.blocks):
            yield a, b, (self.pending[i].get() if self.pool is not None else
                         _refit_task(*(self.tasks[i] + (self.iterations,))))

    def __exit__(self, kind: Any, *exc: Any) -> None:
        if self.pool is None:
            return
        if kind is None:
            self.pool.close()
        else:
            self.pool.terminate()
        self.pool.join()
        self.pool = None


def _can_fork() -> bool:
    """Whether the refits may run on forked processes: on Linux (elsewhere a
    fork of a process with numpy's libraries loaded is not safe), and not
    from a pool's own daemonic worker, which may not have children."""
    return (sys.platform.startswith("linux") and "fork" in multiprocessing.get_all_start_methods()
            and hasattr(signal, "pthread_sigmask")
            and not multiprocessing.current_process().daemon)


def _output(weights: Sequence[np.ndarray], x: np.ndarray) -> np.ndarray:
    return forward(x, weights)[3]


def choose_layers(x: np.ndarray, xv: np.ndarray, fit_for) -> Tuple[Tuple[int, int, int], List[TriedLayers]]:
    """The bottleneck for ``--layers auto``, from normal data alone: each
    width from 1 up to two past the default, its other layers sized as the
    default's are (:func:`weight_budget`), is fitted on the training part;
    the first half of the validation part sets a 99% g*chi2(h) SPE limit and
    the second half shows how often it is passed. The narrowest network
    whose validation residual is within AUTO_SLACK of the best and whose
    rate stays at most AUTO_RATE is kept (a narrower bottleneck reproduces
    less of a fault); when none passes the rate, the best residual wins.
    Returns the layers and what was tried."""
    n, p = x.shape
    k0 = default_layers(x)[1]
    budget = weight_budget(n, p)
    half = len(xv) // 2
    tried: List[TriedLayers] = []
    for k in range(1, min(p - 1, k0 + 2) + 1) if p > 1 else [1]:
        m = max(k + 1, min(p // 2 + 2, budget // max(1, 2 * (p + k))))
        layers = (m, k, m)
        weights, _ = fit_for(layers)(x, xv)
        s = alarms.spe(xv - _output(weights, xv))
        try:
            rate = float(np.mean(s[half:] > calibration.tail_limit(s[:half], 99)))
        except ValueError:
            rate = float("nan")
        tried.append(TriedLayers([p, layers[0], k, layers[2], p], mean_square(xv, weights), rate))
    best = min(t.validation_mean_square_scaled for t in tried)
    good = [t for t in tried if t.validation_mean_square_scaled <= best * (1 + AUTO_SLACK)]
    fine = [t for t in good if t.false_alarms_99_second_half <= AUTO_RATE]
    pick = (fine or [min(tried, key=lambda t: t.validation_mean_square_scaled)])[0]
    tried = [t._replace(chosen=t is pick) for t in tried]
    return (pick.layers[1], pick.layers[2], pick.layers[3]), tried


def train_document(data: np.ndarray, times: Optional[np.ndarray], points: Sequence[str],
                   options: TrainingOptions = TrainingOptions(), *, source: Optional[Dict[str, Any]] = None,
                   progress: Optional[Callable[[int, int, float], None]] = None,
                   refitted: Optional[Callable[[int], None]] = None) -> Tuple[Dict[str, Any], TrainingReport]:
    """Train on the complete rows ``data`` (N x P, in time order, ``times``
    per row in epoch ms or None) of ``points``; returns (ModelDocument,
    report). ``source``: members the document's Training starts with.

    ``options.folds`` time-ordered blocks of the training part are each
    refitted without themselves, for out-of-sample residuals of every row.
    ``progress(start, iteration, validation mean square)`` follows the final
    network's fit; ``refitted(done)`` is told with 0 once that fit is over,
    then after each refit (with more than one core the refits run beside
    that fit, on at most ``options.jobs`` processes)."""
    layers, seed, validation, folds = options.layers, options.seed, options.validation, options.folds
    restarts, maxiter, patience = options.restarts, options.maxiter, options.patience
    n, p = data.shape
    cut = split(n, validation)
    if cut < 10 or n - cut < 5:
        raise UsageError("too few complete rows to train and validate on: %d (at least 15 are needed, "
                         "and a few hundred make a useful model)" % n)
    train, val = data[:cut], data[cut:]
    try:
        maxdata, mindata = data_range(train)
    except ValueError:
        flat = [points[j] for j in range(p) if not train[:, j].max() > train[:, j].min()]
        raise UsageError("%s do%s not vary in the training part; leave %s out with --exclude"
                         % (", ".join(flat), "es" if len(flat) == 1 else "", "it" if len(flat) == 1 else "them")
                         ) from None
    x, xv = scale(train, maxdata, mindata), scale(val, maxdata, mindata)

    def fit_for(chosen_layers):
        return _fit_with(options.fitting(chosen_layers), options.fit_rows)

    tried: List[TriedLayers] = []
    sizing: Dict[str, Any] = {}
    if layers == AUTO:
        chosen, tried = choose_layers(x, xv, fit_for)
        how = "auto"
    elif layers:
        chosen, how = layers, "given"
    else:
        chosen, sizing = sized_layers(x)
        how = "default"
    m1, k, m2 = chosen
    # More folds than rows give a block of one row each: the blocks refitted
    # are what the document and the report tell, not the folds asked for.
    blocks = calibration.blocks(cut, folds) if folds > 1 else []
    refitted_blocks: List[Tuple[int, int, List[np.ndarray]]] = []
    with _Refits(x, xv, blocks, options.fitting(chosen), fit_rows=options.fit_rows, jobs=options.jobs) as refits:
        refits.start()
        weights, fit = _fit_with(options.fitting(chosen), options.fit_rows, progress)(x, xv)
        refits.tell(fit.iteration)
        if blocks and refitted is not None:
            refitted(0)
        for a, b, w in refits.results():
            refitted_blocks.append((a, b, w))
            if refitted is not None:
                refitted(len(refitted_blocks))
    fit = fit._replace(train_ms=mean_square(x, weights), validation_ms=mean_square(xv, weights))
    record = record_of(train, maxdata, mindata, weights)
    recon_t = unscale(_output(weights, x), maxdata, mindata)
    recon_v = unscale(_output(weights, xv), maxdata, mindata)
    res_t, res_v = train - recon_t, val - recon_v

    def span(t: Optional[np.ndarray], a: int, b: int) -> Dict[str, Any]:
        out: Dict[str, Any] = {"rows": b - a}
        if t is not None:
            out.update(start=format_time(t[a]), end=format_time(t[b - 1]))
        return out

    training: Dict[str, Any] = dict(source or {})
    training.update({
        "layers": [p, m1, k, m2, p], "layers_chosen": how,
        "seed": seed, "restarts": restarts, "max_iterations": maxiter, "patience": patience,
        "fitted_every": fit.stride,
        "iteration": fit.iteration, "iterations_run": fit.iterations_run,
        "validation_fraction": validation,
        "training_part": span(times, 0, cut), "validation_part": span(times, cut, n),
        "train_mean_square_scaled": fit.train_ms, "validation_mean_square_scaled": fit.validation_ms,
    })
    if tried:
        training["layers_tried"] = [t.as_json() for t in tried]
    if sizing:
        training["layers_rule"] = sizing["rule"]
        training.update({k_: sizing[k_] for k_ in ("weight_budget", "bottleneck_press", "over_budget")})
    training["weights"] = weights_of(p, m1, k, m2)
    cal = alarms.validation_members(record, val, res_v, {"part": "validation", "validation": span(times, cut, n)})
    # Out-of-sample residuals of every row: the validation part through this
    # network, each block of the training part through a refit without it.
    r_val = xv - _output(weights, xv)

    # Each block of the training part through a refit that never saw it: its
    # residuals, and its T2 on the refit's bottleneck whitened with the
    # scores of the rows that refit was fitted to.
    held: List[np.ndarray] = []
    held_t2: List[np.ndarray] = []
    if refitted_blocks:
        held_r = np.empty_like(x)
        for a, b, w in refitted_blocks:
            held_r[a:b] = x[a:b] - _output(w, x[a:b])
            rest_scores = forward(np.concatenate([x[:a], x[b:]]), w)[1]
            white = statistics.whitening(rest_scores)
            held_t2.append(statistics.hotelling(forward(x[a:b], w)[1], white["t2_mean"], white["t2_whitening"]))
        held = [held_r]
    # Every statistic calibrated on them, then their limits together and the
    # alarm periods' delays.
    fitted = joint.Fitted(record, train, val, np.concatenate(held + [r_val]),
                          np.concatenate(([train] if held else []) + [val]), r_val, len(refitted_blocks),
                          joint.interval_of(times), held_t2)
    cal = joint.calibrate(record, cal, fitted, options.periods_per_day)
    doc = {"Model_type": MODEL_TYPE, "Model_info": record, "Points": list(points), "Training": training,
           "Calibration": cal}
    report = TrainingReport(
        points=list(points), train_rms=_rms(res_t), validation_rms=_rms(res_v),
        train_r2=_r2(train, res_t), validation_r2=_r2(val, res_v), fit=fit,
        layers=(p, m1, k, m2, p), layers_chosen=how, layers_tried=tried, cut=cut, n=n,
        ratio=fit.validation_ms / fit.train_ms if fit.train_ms > 0 else float("inf"),
        maxiter=maxiter, patience=patience, calibration=cal, training=training)
    return doc, report


def normal_holds(history: History, points: Sequence[str], start: Optional[int], end: int) -> Dict[str, int]:
    """Per point, the longest it held one value in the training part (from
    ``start``, or the file's first row, to ``end``), over every row of the
    file there: a point stored only when it changes holds for hours in
    normal operation, and is judged stuck only well beyond that."""
    assert history.times is not None
    t = history.times
    rows = (t <= end) & (t >= start if start is not None else True)
    cols = [history.points.index(p) for p in points]
    longest = stuck.longest_holds(t[rows], history.data[rows][:, cols], history.period_ms())
    return {p: int(ms) for p, ms in zip(points, longest)}


def request_for(doc: Dict[str, Any], history: History, points: Sequence[str]) -> Dict[str, Any]:
    """A CleanRequest for the model over the whole span of the CSV, with no
    condition, no dead-zone clearing and no limits (the site fills them in).
    Its ``model`` is the document's JSON text, as the host passes it to
    ``clean_main``, so the file loaded with ``json.load`` is a request as it
    stands; its times are the services' (UTC, as the simulator reads them)."""
    assert history.times is not None
    period = history.period_ms() or 300000
    return {
        "condition": "",
        "time": "%s,%s" % (format_time(history.times[0]), format_time(history.times[-1])),
        "point": ",".join(points),
        "dead": ",".join("0" for _ in points),
        "limit": ",".join("0" for _ in points),
        "uplow": ";".join("" for _ in points),
        "model": json.dumps(doc),
        "interval": period,
    }


def output_problem(path: str) -> Optional[str]:
    """Why ``path`` cannot be written, or None: told before the training,
    not after it."""
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        return "no directory %s" % directory
    if os.path.isdir(path):
        return "it is a directory"
    if not os.access(directory, os.W_OK | os.X_OK):
        return "the directory %s is not writable" % directory
    if os.path.exists(path) and not os.access(path, os.W_OK):
        return "the file is not writable"
    return None


def write_together(files: Sequence[Tuple[str, Any]]) -> List[Optional[str]]:
    """Write each (path, value) as JSON: all to temporary files first, then
    each renamed into place, so a failure leaves either every file or none
    (never a model without its request, nor a half-written one). An
    existing file is kept as FILE.bak. Returns each file's backup name, if
    one was made."""
    written = []  # type: List[str]
    try:
        for path, value in files:
            problem = output_problem(path)
            if problem:
                raise UsageError("cannot write %s: %s" % (path, problem))
            tmp = path + ".tmp"
            written.append(tmp)
            with open(tmp, "w", encoding="utf-8") as fh:
                json.dump(value, fh, indent=1)
                fh.write("\n")
    except OSError as exc:
        _remove(written)
        raise UsageError("cannot write %s: %s" % (exc.filename or files[len(written) - 1][0],
                                                  exc.strerror or exc)) from None
    except BaseException:
        _remove(written)
        raise
    backups = []  # type: List[Optional[str]]
    for (path, _), tmp in zip(files, written):
        backup = None
        try:
            if os.path.exists(path):
                backup = path + ".bak"
                os.replace(path, backup)
            os.replace(tmp, path)
        except OSError as exc:
            raise UsageError("cannot write %s: %s" % (path, exc.strerror or exc)) from None
        backups.append(backup)
    return backups


def _remove(paths: Sequence[str]) -> None:
    for path in paths:
        try:
            os.remove(path)
        except OSError:
            pass


def write_json(path: str, value: Any) -> Optional[str]:
    """Write one JSON file as :func:`write_together` writes several."""
    return write_together([(path, value)])[0]


def limit_lines(cal: Dict[str, Any]) -> List[str]:
    """Each part of the history that passes a limit more often than its
    interval allows."""
    lines = []
    level = alarms.DEFAULT_LEVEL
    for name, key in (("SPE", "spe_false_alarms_%d" % level), ("T2", "t2_false_alarms_%d" % level)):
        r = cal.get(key)
        if not r:
            continue
        for part in r.get("parts", []):
            if part["part"] in r["disagree"]:
                lines.append("note: the parts disagree: the %s (%d rows) stands above the other parts by more than "
                             "their spread and its own sampling allow, and passes the %d%% %s limit %.2f%% of the "
                             "time%s; the limit and the interval (up to %.2f%%) allow for a separate run like it, "
                             "but check that part is normal operation"
                             % (part["part"], part["rows"], level, name, 100 * part["rate"],
                                " (its own %d%% percentile %.4g)" % (level, part["percentile"])
                                if "percentile" in part else "", 100 * r["high"]))
    return lines


# The report's table: point names longer than this are shortened; a
# validation part whose spread is under this share of the training part's
# has no variance an R2 could be a fraction of.
NAME_WIDTH = 32
FLAT_SHARE = 0.05
# R2 below this, and ratios above this, are shown as bounds.
R2_FLOOR = -99.0
RATIO_CAP = 9999.0


def _number(v: float, width: int) -> str:
    """A figure in at most ``width`` characters: four significant digits."""
    if not math.isfinite(v):
        return "n/a"
    text = "%.4g" % v
    return text if len(text) <= width else "%.1e" % v


def _r2_text(r2: float, rms: float, flat: bool) -> str:
    if flat or not math.isfinite(r2):
        return "n/a*"
    if r2 < R2_FLOOR:
        return "<%g" % R2_FLOOR
    return "%.4f" % r2


def _spread(rms: float, r2: float) -> float:
    """A part's variance of a point from its residual's RMS and its R2
    (R2 = 1 - residual mean square / variance); NaN where they cannot tell."""
    if not (math.isfinite(r2) and r2 < 1):
        return 0.0 if not math.isfinite(r2) else math.nan
    return rms * rms / (1.0 - r2)


def fit_table(report: TrainingReport) -> List[str]:
    """The per point table of the report: every column bounded and aligned,
    an R2 that no reader could use shown as n/a with its reason below."""
    points = [p if len(p) <= NAME_WIDTH else p[:NAME_WIDTH - 1] + "~" for p in report.points]
    width = max([5] + [len(p) for p in points])
    head = "%-*s %10s %10s %7s %9s %9s" % (width, "point", "train RMS", "valid RMS", "ratio", "R2 train", "R2 valid")
    lines = [head, "-" * len(head)]
    flat_any = False
    for j, name in enumerate(points):
        tr, va = float(report.train_rms[j]), float(report.validation_rms[j])
        r2t, r2v = float(report.train_r2[j]), float(report.validation_r2[j])
        ratio = (va / tr) ** 2 if tr > 0 else math.inf
        var_t, var_v = _spread(tr, r2t), _spread(va, r2v)
        flat = var_v == 0.0 or (math.isfinite(var_v) and math.isfinite(var_t) and var_t > 0
                                and var_v < FLAT_SHARE ** 2 * var_t)
        flat_any = flat_any or flat
        ratio_text = ">%g" % RATIO_CAP if ratio > RATIO_CAP else "%.2f" % ratio
        lines.append("%-*s %10s %10s %7s %9s %9s%s"
                     % (width, name, _number(tr, 10), _number(va, 10), ratio_text,
                        _r2_text(r2t, tr, not math.isfinite(r2t)), _r2_text(r2v, va, flat),
                        "  <- validation much worse" if ratio > OVERFIT_RATIO else ""))
    lines.append("(RMS residual in the point's units; ratio: validation over training mean square; "
                 "R2: fraction of variance explained)")
    if flat_any:
        lines.append("(* n/a: the point barely moves in that part (its spread there is under %g%% of the "
                     "training part's), so there is no variance for a fraction to be explained of; judge it "
                     "by its RMS)" % (100 * FLAT_SHARE))
    return lines


def format_report(history: History, rows_in_span: int, report: TrainingReport, took: float, *,
                  zone: Optional[Zone] = None, left_out: Sequence[Tuple[str, str]] = (),
                  max_bad: Optional[float] = MAX_BAD) -> str:
    lines = []
    read = len(history.data) + history.bad_times
    lines.append("read %s: %d rows, %d points, %s" % (history.path, read, len(history.points),
                                                      history.span_text(zone)))
    if history.reordered:
        lines.append("  rows were not in time order: sorted by time (none left out for it)")
    if history.duplicates:
        lines.append("  %d rows repeat the time of the row before (kept)" % history.duplicates)
    if history.bad.total():
        lines.append("  cells without a usable number, per point:")
        lines.extend("    " + ln for ln in history.bad.lines())
    n, cut = report.n, report.cut
    why = []
    if history.bad_times:
        why.append("%d whose time could not be read" % history.bad_times)
    outside = len(history.data) - rows_in_span
    if outside:
        why.append("%d outside --from/--to" % outside)
    unusable = rows_in_span - n
    if unusable:
        why.append("%d with a cell without a usable number%s" % (unusable, " in a point kept" if left_out else ""))
    if left_out:
        lines.append("left out of the model: %s (--keep-all keeps them)" % left_out_text(left_out, max_bad))
    lines.append("used %d of the %d rows%s; training part %d rows, validation part %d rows (the last %d, in time order)"
                 % (n, read, " (left out: %s)" % ", ".join(why) if why else "", cut, n - cut, n - cut))
    training = report.training
    lines.append("network %s, %d weights%s" % ("-".join(str(v) for v in report.layers), training.get("weights", 0), {
        "given": "", "default": " (default for %d points)" % len(report.points),
        "auto": " (chosen on the validation part)"}[report.layers_chosen]))
    if training.get("layers_rule"):
        lines.append("  sized by the history: %s" % training["layers_rule"])
    if training.get("over_budget"):
        lines.append("  WARNING: even the smallest network has more weights than %d training rows support; "
                     "the limits rest on few numbers per weight: use more history" % cut)
    if report.layers_tried:
        lines.append("  tried: network, validation mean square (scaled), how often the validation part's second "
                     "half passes a 99% limit set on its first half")
        for t in report.layers_tried:
            lines.append("    %-16s %10.4g %6.2f%%%s" % ("-".join(str(v) for v in t.layers),
                                                         t.validation_mean_square_scaled,
                                                         100 * t.false_alarms_99_second_half,
                                                         "  <- chosen" if t.chosen else ""))
    fit = report.fit
    if fit.stop == "validation":
        how = "validation residual stopped improving (no gain of 0.1%% in %d iterations)" % report.patience
    elif fit.iterations_run >= report.maxiter:
        how = "reached --max-iter %d while still improving; a larger --max-iter may do better" % report.maxiter
    else:
        how = "the optimiser converged on the training part"
    lines.append("iterations: chose %d of %d run; %s" % (fit.iteration, fit.iterations_run, how))
    if fit.stride > 1:
        lines.append("the optimiser fitted every %d%s row (at most %d rows); the figures below use them all"
                     % (fit.stride, {2: "nd", 3: "rd"}.get(fit.stride, "th"), FIT_ROWS))
    lines.append("")
    lines.extend(fit_table(report))
    lines.append("")
    cal = report.calibration
    rate = cal["spe_false_alarms_%d" % alarms.DEFAULT_LEVEL]
    folds = cal["spe_out_of_sample_folds"]
    lines.append("SPE limits from %d out-of-sample SPEs (the %d validation samples through this network%s):"
                 % (cal["spe_out_of_sample_samples"], cal["samples"],
                    ", %d blocks of the training part each through a refit without it" % folds if folds else ""))
    for level in alarms.LEVELS:
        lines.append("  " + calibration.describe(cal, level))
    lines.append("  (the samples are worth %.0f independent ones; the validation percentiles stay in the model "
                 "as spe_95 and spe_99)" % rate["effective_samples"])
    if "spe_between_blocks" in cal:
        lines.append("  between the %d time-ordered parts the SPE's level spreads by a factor of %.2f (%.2f beyond "
                     "what their own samples explain); the limits allow for a new run's level to move as much, "
                     "and each interval is where a separate run's rate falls"
                     % (len(rate["parts"]), math.exp(cal["spe_block_spread"]), math.exp(cal["spe_between_blocks"])))

    def t2_text(level: int) -> str:
        options = [(cal["t2_f_%d" % level], "the F limit"),
                   (cal["t2_percentile_%d" % level], "out-of-sample percentile")]
        if "t2_tail_%d" % level in cal:
            options.append((cal["t2_tail_%d" % level], "a new run's tail"))
        kept = max(options, key=lambda o: o[0])
        others = "; ".join("%s %.4g" % (name, v) for v, name in options if name != kept[1])
        out = "%d%% %.4g (%s; %s)" % (level, kept[0], kept[1], others)
        r = cal.get("t2_false_alarms_%d" % level)
        if r:
            out += ", expect %.2f%% (%.2f%% to %.2f%%)" % (100 * r["rate"], 100 * r["low"], 100 * r["high"])
        return out
    lines.append("T2 limits on the bottleneck: %s" % "; ".join(t2_text(level) for level in alarms.LEVELS))
    lines.extend(joint.report_lines(cal))
    lines.extend(limit_lines(cal))
    if cal["spe_out_of_sample_samples"] < FEW_VALIDATION:
        lines.append("note: with %d out-of-sample samples the limits rest on few; more history gives steadier "
                     "ones" % cal["spe_out_of_sample_samples"])
    if report.ratio > OVERFIT_RATIO:
        lines.append("WARNING: the validation residual is %.1f times the training residual (mean squares): "
                     "the network fits the training part much better than data it has not seen. Use more "
                     "history, smaller layers (--layers), or check that the validation part is normal "
                     "operation." % report.ratio)
    else:
        lines.append("the validation residual is %.2f times the training residual (mean squares), within the %g "
                     "times that shows a network fitting the history" % (report.ratio, OVERFIT_RATIO))
    lines.append("trained in %.1f s" % took)
    return "\n".join(lines)


class _OldSeed(argparse.Action):
    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: Any,
                 option_string: Optional[str] = None) -> None:
        print("quav-train: note: --seed is now --init-seed (the seed of the weight initialisation)", file=sys.stderr)
        setattr(namespace, self.dest, values)


class Train(Command):
    prog = "quav-train"
    description = __doc__.split("\n\n")[0]
    shared = ("span", "time_column", "tz")

    def add_options(self, ap: argparse.ArgumentParser) -> None:
        ap.add_argument("csv", metavar="HISTORY.csv", nargs="*",
                        help="the site's history: header row of point names, one row per sample, times "
                             "from %s (python -m quav_tools.example_history writes an example); several, or "
                             "a folder of them, train a model each" % RANGE_TEXT)
        many.add_options(ap, "csv", ".csv", one_file=("--out", "--request"))
        ap.add_argument("--out", metavar="MODEL.json", default=None,
                        help="ModelDocument to write (default: HISTORY.model.json beside the CSV)")
        ap.add_argument("--request", metavar="REQUEST.json",
                        help="also write a CleanRequest for the model over the CSV's whole span")
        ap.add_argument("--layers", metavar="M1,K,M2",
                        help="layer widths, or auto to choose the bottleneck on the validation part "
                             "(default: from the point count and the data)")
        ap.add_argument("--init-seed", type=int, default=0, help="seed of the weight initialisation (default 0)")
        # Its first name, which quav-sim and the example model's trainer use
        # for the plant's seed; still taken, with a note.
        ap.add_argument("--seed", type=int, dest="init_seed", action=_OldSeed, help=argparse.SUPPRESS)
        ap.add_argument("--validation", type=float, default=0.25, metavar="FRACTION",
                        help="last fraction of the rows held out for validation (default 0.25)")
        ap.add_argument("--exclude", action="append", default=[], metavar="POINT",
                        help="leave a point out (repeatable)")
        ap.add_argument("--max-bad", type=float, default=MAX_BAD, metavar="SHARE",
                        help="leave out a point with a larger share of cells without a usable number, e.g. 0.05 "
                             "(default %g; points that do not vary in the training part are left out too)"
                             % MAX_BAD)
        ap.add_argument("--keep-all", action="store_true",
                        help="leave no point out by itself: a point that does not vary is refused, and a row "
                             "with any cell without a usable number is left out")
        ap.add_argument("--restarts", type=int, default=1, help="seeded starts, best by validation (default 1)")
        ap.add_argument("--max-iter", type=int, default=2000, help="iterations per start at most (default 2000)")
        ap.add_argument("--patience", type=int, default=100,
                        help="stop after this many iterations without validation gain (default 100)")
        ap.add_argument("--folds", type=int, default=calibration.FOLDS,
                        help="blocks of the training part refitted without themselves for the alarm limits "
                             "(default %d, on the machine's cores beside the fit; 0: the validation part alone, "
                             "limits on fewer samples)" % calibration.FOLDS)
        ap.add_argument("--periods-per-day", type=float, default=joint.PERIODS_PER_DAY, metavar="N",
                        help="false alarm periods a day on normal data that the alarm delays are chosen for "
                             "(default %g)" % joint.PERIODS_PER_DAY)

    def check(self, args: argparse.Namespace) -> None:
        if not 0.0 < args.validation < 0.9:
            raise UsageError("--validation must be a fraction above 0 and below 0.9, got %g" % args.validation)
        for name in ("restarts", "max_iter", "patience"):
            if getattr(args, name) < 1:
                raise UsageError("--%s must be at least 1" % name.replace("_", "-"))
        if args.folds < 0 or args.folds == 1:
            raise UsageError("--folds must be 0 or at least 2, got %d" % args.folds)
        if not (args.periods_per_day > 0 and args.periods_per_day < 1e6):
            raise UsageError("--periods-per-day must be above 0, got %g" % args.periods_per_day)
        if not 0.0 <= args.max_bad < 1.0:
            raise UsageError("--max-bad must be a share from 0 up to below 1, e.g. 0.05, got %g" % args.max_bad)
        args.out = args.out or os.path.splitext(args.csv)[0] + ".model.json"
        outputs = [("--out", args.out)] + ([("--request", args.request)] if args.request else [])
        for option, path in outputs:
            problem = output_problem(path)
            if problem:
                raise UsageError("%s %s cannot be written: %s" % (option, path, problem))
            if os.path.abspath(path) == os.path.abspath(args.csv):
                raise UsageError("%s %s is the history itself" % (option, path))
        if args.request and os.path.abspath(args.request) == os.path.abspath(args.out):
            raise UsageError("--out and --request name one file, %s" % args.out)
        args.zone = Zone(args.tz)
        args.layers = parse_layers(args.layers) if args.layers else None
        args.start = time_arg(args.start, "--from", args.zone)
        args.end = time_arg(args.end, "--to", args.zone)

    def run(self, args: argparse.Namespace) -> int:
        heap.keep_freed_memory()
        t0 = time.perf_counter()
        history = read_history(args.csv, time_column=args.time_column, zone=args.zone,
                               delimiter=delimiter_of(args.delimiter), decimal=args.decimal)
        if args.request and history.times is None:
            raise UsageError("--request needs a time column in %s" % args.csv)
        max_bad = None if args.keep_all else args.max_bad
        data, times, points, rows_in_span, left_out = select(history, args.start, args.end, args.exclude,
                                                             validation=args.validation, max_bad=max_bad)
        source = {"source": os.path.basename(args.csv),
                  "command": "quav-train " + " ".join(args.argv),
                  "bad_cells": {p: n for p, n in zip(history.bad.points, history.bad.counts) if n}}
        if left_out:
            source["left_out"] = {p: why for p, why in left_out}
        bar = Progress("training", args.max_iter * args.restarts, "iterations", quiet=args.quiet, at_most=True)
        with bar:
            def told(start: int, it: int, val: float) -> None:
                bar.step(start * args.max_iter + it, "start %d/%d, validation residual %.5f"
                         % (start + 1, args.restarts, val) if args.restarts > 1 else
                         "validation residual %.5f" % val)
            refits = []  # type: List[Progress]

            def refitted(done: int) -> None:
                # The final network's fit is followed; the refits for the
                # limits run beside it where there are cores, else after it.
                if not refits:
                    bar.close()
                    refits.append(Progress("alarm limits", len(calibration.blocks(
                        split(len(data), args.validation), args.folds)), "refits", quiet=args.quiet))
                refits[0].step(done)
            options = TrainingOptions(layers=args.layers, seed=args.init_seed, validation=args.validation,
                                      restarts=args.restarts, maxiter=args.max_iter, patience=args.patience,
                                      folds=args.folds, periods_per_day=args.periods_per_day)
            doc, report = train_document(data, times, points, options, source=source, progress=told,
                                         refitted=refitted)
            bar.close("chose iteration %d" % report.fit.iteration)
            for r in refits:
                r.close("the final network chose iteration %d" % report.fit.iteration)
        if history.units:
            doc["Units"] = {p: history.units[p] for p in points if p in history.units}
        if times is not None:
            doc["Training"]["hold_normal_ms"] = normal_holds(history, points, args.start, times[report.cut - 1])
        took = time.perf_counter() - t0
        out = args.out
        files = [(out, doc)] + ([(args.request, request_for(doc, history, points))] if args.request else [])
        backup = write_together(files)[0]
        print(format_report(history, rows_in_span, report, took, zone=args.zone, left_out=left_out,
                            max_bad=max_bad))
        print("wrote %s%s" % (out, " (the previous one kept as %s)" % backup if backup else ""))
        many.note(findings="%d left out" % len(left_out))
        if args.request:
            print("wrote %s (a CleanRequest over %s; set its condition, dead, limit and uplow for the site)"
                  % (args.request, history.span_text(args.zone)))
        return 0


main = entry(Train)


if __name__ == "__main__":
    sys.exit(main())
