"""Train the P-M1-K-M2-P auto-associative network of the model record.

The network has no biases: y1 = sigmoid(x v1), h = y1 w1, y2 = sigmoid(h v2),
out = y2 w2, on samples scaled into [-1, 1] with the training range
(``mindata`` -> -1, ``maxdata`` -> +1). The weights minimise the mean squared
reconstruction error with scipy's L-BFGS-B from a few seeded starts.

The shipped example model is reproduced with::

    python -m quav_tools.train --out python/quav_tools/data/example_model.json
"""
import argparse
import json
import os
import sys
import time
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np
from scipy.optimize import minimize

from .example import EXAMPLE_MODEL
from .plant import Plant, parse_time, sample_times

TRAIN_START = "2025-12-01 00:00:00"
TRAIN_END = "2025-12-28 23:55:00"
TRAIN_PERIOD_MS = 300_000
TRAIN_SEED = 7
# The healthy week between the training weeks and the demo's window
# calibrates the example model's alarm limit.
CALIBRATION_START = "2025-12-29 00:00:00"
CALIBRATION_END = "2026-01-04 23:55:00"
MODEL_TYPE = "AANN"


def sigmoid(z: np.ndarray) -> np.ndarray:
    # (1 + tanh(z / 2)) / 2 is the logistic function; in place, with one
    # temporary, it takes about a third of the time of 1 / (1 + exp(-z)).
    y = np.multiply(z, 0.5)
    np.tanh(y, out=y)
    y += 1.0
    y *= 0.5
    return y


def forward(x: np.ndarray, v1, v2, w1, w2):
    """Same layer order as the extension's forward pass: v1, w1, v2, w2."""
    y1 = sigmoid(x @ v1)
    h = y1 @ w1
    y2 = sigmoid(h @ v2)
    return y1, h, y2, y2 @ w2


def scale(data: np.ndarray, maxdata: np.ndarray, mindata: np.ndarray) -> np.ndarray:
    return (2.0 * data - (maxdata + mindata)) / (maxdata - mindata)


def unscale(scaled: np.ndarray, maxdata: np.ndarray, mindata: np.ndarray) -> np.ndarray:
    return (scaled * (maxdata - mindata) + (maxdata + mindata)) / 2


def reconstruct(record: Dict[str, Any], data: np.ndarray) -> np.ndarray:
    """Reconstruction in engineering units: the extension's formulation, with
    the logistic in its tanh form (the same values up to rounding)."""
    mats = [np.asarray(record[k], dtype=float) for k in ("v1", "v2", "w1", "w2")]
    mx, mn = (np.asarray(record[k], dtype=float) for k in ("maxdata", "mindata"))
    return unscale(forward(scale(np.asarray(data, dtype=float), mx, mn), *mats)[3], mx, mn)


def _shapes(p: int, m1: int, k: int, m2: int) -> List[Tuple[int, int]]:
    return [(p, m1), (k, m2), (m1, k), (m2, p)]  # v1, v2, w1, w2


def _unpack(theta: np.ndarray, shapes) -> List[np.ndarray]:
    out, i = [], 0
    for r, c in shapes:
        out.append(theta[i:i + r * c].reshape(r, c))
        i += r * c
    return out


def _loss_grad(theta: np.ndarray, x: np.ndarray, shapes) -> Tuple[float, np.ndarray]:
    v1, v2, w1, w2 = _unpack(theta, shapes)
    y1, h, y2, out = forward(x, v1, v2, w1, w2)
    diff = out - x
    scale_ = 1.0 / diff.size
    loss = float(np.sum(diff * diff)) * scale_
    d_out = 2.0 * scale_ * diff
    g_w2 = y2.T @ d_out
    d_a2 = (d_out @ w2.T) * y2 * (1.0 - y2)
    g_v2 = h.T @ d_a2
    d_h = d_a2 @ v2.T
    g_w1 = y1.T @ d_h
    d_a1 = (d_h @ w1.T) * y1 * (1.0 - y1)
    g_v1 = x.T @ d_a1
    return loss, np.concatenate([g.ravel() for g in (g_v1, g_v2, g_w1, g_w2)])


def fit_weights(x: np.ndarray, m1: int = 5, k: int = 2, m2: int = 5, restarts: int = 4,
                seed: int = 0, maxiter: int = 4000) -> Tuple[List[np.ndarray], float]:
    """Best of ``restarts`` L-BFGS-B fits on scaled samples ``x``."""
    p = x.shape[1]
    shapes = _shapes(p, m1, k, m2)
    rng = np.random.default_rng(seed)
    best = None
    for _ in range(restarts):
        theta0 = np.concatenate([rng.normal(0.0, 1.0 / np.sqrt(r), size=r * c) for r, c in shapes])
        res = minimize(_loss_grad, theta0, args=(x, shapes), jac=True, method="L-BFGS-B",
                       options={"maxiter": maxiter, "maxfun": 2 * maxiter, "ftol": 1e-13, "gtol": 1e-9})
        if best is None or res.fun < best.fun:
            best = res
    assert best is not None
    return _unpack(best.x, shapes), float(best.fun)


class _Enough(Exception):
    """Raised from the optimiser's callback once validation stops improving."""


def mean_square(x: np.ndarray, weights: Sequence[np.ndarray]) -> float:
    diff = forward(x, *weights)[3] - x
    return float(np.mean(diff * diff))


def fit_weights_validated(x: np.ndarray, x_val: np.ndarray, m1: int, k: int, m2: int, restarts: int = 1,
                          seed: int = 0, maxiter: int = 4000, patience: int = 100,
                          min_delta: float = 1e-3, progress: Optional[Callable[[int, int, float], None]] = None
                          ) -> Tuple[List[np.ndarray], Dict[str, Any]]:
    """L-BFGS-B on the training samples ``x``, watching the mean squared
    residual of the held-out samples ``x_val`` after every iteration. Each
    start ends once the validation residual has not improved by ``min_delta``
    (relative) for ``patience`` iterations; the weights kept are those of the
    iteration with the lowest validation residual, of the best start.

    Returns the weights and what happened: the chosen iteration, the
    iterations run, and the training and validation mean squares.
    ``progress(start, iteration, validation mean square)`` is told after
    every iteration."""
    p = x.shape[1]
    shapes = _shapes(p, m1, k, m2)
    rng = np.random.default_rng(seed)
    best: Optional[Dict[str, Any]] = None
    for start in range(restarts):
        theta0 = np.concatenate([rng.normal(0.0, 1.0 / np.sqrt(r), size=r * c) for r, c in shapes])
        state: Dict[str, Any] = {"it": 0, "best_val": mean_square(x_val, _unpack(theta0, shapes)), "best_it": 0,
                                 "theta": theta0.copy(), "ref": np.inf, "ref_it": 0}

        def watch(theta: np.ndarray) -> None:
            state["it"] += 1
            val = mean_square(x_val, _unpack(theta, shapes))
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
            minimize(_loss_grad, theta0, args=(x, shapes), jac=True, method="L-BFGS-B", callback=watch,
                     options={"maxiter": maxiter, "maxfun": 2 * maxiter, "ftol": 1e-13, "gtol": 1e-9})
        except _Enough:
            state["stop"] = "validation"
        if best is None or state["best_val"] < best["best_val"]:
            best = dict(state, start=start)
    assert best is not None
    weights = _unpack(best["theta"], shapes)
    return weights, {"iteration": int(best["best_it"]), "iterations_run": int(best["it"]),
                     "start": int(best["start"]), "stop": best["stop"], "train_ms": mean_square(x, weights),
                     "validation_ms": float(best["best_val"])}


def _r(a: np.ndarray) -> List[float]:
    return np.round(a, 3).tolist()


def train_record(data: np.ndarray, m1: int = 5, k: int = 2, m2: int = 5, restarts: int = 4,
                 seed: int = 0, maxiter: int = 4000) -> Dict[str, Any]:
    """Fit the network to healthy samples (N x P) and build a complete record."""
    data = np.asarray(data, dtype=float)
    maxdata, mindata = data_range(data)
    (v1, v2, w1, w2), _ = fit_weights(scale(data, maxdata, mindata), m1, k, m2, restarts, seed, maxiter)
    return record_of(data, maxdata, mindata, [v1, v2, w1, w2])


def data_range(data: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """Per point (max, min) of the training samples, which scale to +1 and -1."""
    maxdata, mindata = data.max(axis=0), data.min(axis=0)
    if np.any(maxdata <= mindata):
        raise ValueError("every point needs a range in the training data (max above min)")
    return maxdata, mindata


def record_of(data: np.ndarray, maxdata: np.ndarray, mindata: np.ndarray,
              weights: Sequence[np.ndarray]) -> Dict[str, Any]:
    """The complete model record of trained weights, with the training
    statistics computed on ``data`` (the training samples)."""
    v1, v2, w1, w2 = weights
    x = scale(data, maxdata, mindata)
    out = forward(x, v1, v2, w1, w2)[3]
    resid = data - unscale(out, maxdata, mindata)
    r2 = 1.0 - np.sum(resid ** 2, axis=0) / np.sum((data - data.mean(axis=0)) ** 2, axis=0)
    abs_r = np.abs(resid)
    # Key order follows the model records the host already stores.
    return {
        "Train_X_min": _r(mindata),
        "Train_X_max": _r(maxdata),
        "Train_X_std": _r(data.std(axis=0)),
        "Train_X_mean": _r(data.mean(axis=0)),
        # Training residual (sample minus reconstruction) per point, 1 x P.
        "Train_X_bais_max": [_r(resid.max(axis=0))],
        "Train_X_bais_min": [_r(resid.min(axis=0))],
        "Train_X_bais_mean": [_r(resid.mean(axis=0))],
        # 95th / 99th percentile of the absolute training residual per point.
        "QCUL_95_line": _r(np.percentile(abs_r, 95, axis=0)),
        "QCUL_99_line": _r(np.percentile(abs_r, 99, axis=0)),
        "r2": r2.tolist(),
        "count": int(data.shape[0]),
        "maxdata": maxdata.tolist(),
        "mindata": mindata.tolist(),
        # Pooled RMS of the training residual in the scaled domain ([-1, 1]);
        # sigma * (max - min) / 2 is one sigma in a point's own units.
        "sigma": float(np.sqrt(np.mean((x - out) ** 2))),
        "v1": v1.tolist(), "v2": v2.tolist(), "w1": w1.tolist(), "w2": w2.tolist(),
    }


def training_data(seed: int = TRAIN_SEED, start: str = TRAIN_START, end: str = TRAIN_END,
                  period_ms: int = TRAIN_PERIOD_MS) -> Tuple[np.ndarray, Sequence[str]]:
    plant = Plant(seed=seed)  # healthy: no faults
    t = sample_times(parse_time(start), parse_time(end), period_ms)
    return plant.values(t), plant.points


def model_document(record: Dict[str, Any], points: Sequence[str], training: Dict[str, Any]) -> Dict[str, Any]:
    # Model_type and Model_info are what the extension reads; Points,
    # Training and Calibration are ours (the extension ignores other members).
    doc = {"Model_type": MODEL_TYPE, "Model_info": record, "Points": list(points), "Training": training}
    doc["Calibration"] = example_calibration(record, training.get("plant_seed", TRAIN_SEED),
                                             training.get("period_ms", TRAIN_PERIOD_MS))
    return doc


def example_calibration(record: Dict[str, Any], seed: int = TRAIN_SEED, period_ms: int = TRAIN_PERIOD_MS
                        ) -> Dict[str, Any]:
    """The SPE limits of a model of the simulated plant, from the healthy week
    after its training weeks (data the training never saw, so its
    percentiles are already out-of-sample limits), and the T2 on the
    bottleneck, whitened with the training weeks' scores."""
    from .alarms import calibration
    from .calibration import t2_members
    from .statistics import bottleneck
    data, _ = training_data(seed, CALIBRATION_START, CALIBRATION_END, period_ms)
    cal = calibration(record, data, data - reconstruct(record, data),
                      {"part": "healthy plant data after the training weeks",
                       "validation": {"rows": int(len(data)), "start": CALIBRATION_START, "end": CALIBRATION_END}})
    train, _ = training_data(seed, TRAIN_START, TRAIN_END, period_ms)
    cal.update(t2_members(bottleneck(record, train), bottleneck(record, data)))
    return cal


def load_model(path: str = EXAMPLE_MODEL) -> Dict[str, Any]:
    with open(path) as fh:
        return json.load(fh)


def main(argv: Optional[List[str]] = None) -> int:
    ap = argparse.ArgumentParser(prog="python -m quav_tools.train",
                                 description="Train the example model on simulated healthy plant data.")
    ap.add_argument("--out", default=EXAMPLE_MODEL, help="ModelDocument JSON to write (default: the shipped one)")
    ap.add_argument("--seed", type=int, default=TRAIN_SEED, help="plant seed")
    ap.add_argument("--start", default=TRAIN_START)
    ap.add_argument("--end", default=TRAIN_END)
    ap.add_argument("--period", type=int, default=TRAIN_PERIOD_MS, help="sampling period, ms")
    ap.add_argument("--restarts", type=int, default=4)
    ap.add_argument("--init-seed", type=int, default=0, help="seed of the weight initialisation")
    args = ap.parse_args(argv)

    t0 = time.perf_counter()
    data, points = training_data(args.seed, args.start, args.end, args.period)
    record = train_record(data, restarts=args.restarts, seed=args.init_seed)
    training = {"plant_seed": args.seed, "start": args.start, "end": args.end, "period_ms": args.period,
                "restarts": args.restarts, "init_seed": args.init_seed,
                "command": "python -m quav_tools.train" + "".join(" " + a for a in (sys.argv[1:] if argv is None
                                                                                    else argv))}
    doc = model_document(record, points, training)
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w") as fh:
        json.dump(doc, fh, indent=1)
        fh.write("\n")
    took = time.perf_counter() - t0
    print("trained on %d samples of %s in %.1f s" % (record["count"], ", ".join(points), took))
    print("sigma %.5f (scaled); r2 %s" % (record["sigma"], " ".join("%.4f" % v for v in record["r2"])))
    print("wrote %s" % args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
