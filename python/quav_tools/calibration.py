"""Alarm limits that hold on data the network was not fitted to.

A limit taken from the residuals of the samples a network was fitted to is
too low: the fit has bent towards their noise. A limit taken from a short
validation part rests on its largest few samples. Here the SPE limit rests
on out-of-sample residuals for every usable row (the validation part through
the final network, each block of the training part through a refit that
never saw that block), and on a parametric tail, the weighted chi-squared
g * chi2(h) matched to the SPE's mean and variance; the larger of the two is
kept. The expected false-alarm rate at the limit comes with an interval
whose width allows for the samples' autocorrelation.

The T2 limits come from the validation part's bottleneck scores and from the
F distribution of a new sample's T2; again the larger is kept.

Only the training side imports this module (it needs scipy).
"""
import math
from typing import Any, Callable, Dict, List, Mapping, Tuple

import numpy as np
from scipy import stats

from . import statistics
from .alarms import LEVELS

# Blocks of the training part refitted without themselves.
FOLDS = 8
# The two-sided interval given with an expected false-alarm rate.
CONFIDENCE = 0.95


def tail_parameters(spe_values: np.ndarray) -> Tuple[float, float]:
    """(g, h) of g * chi2(h) with the SPE's mean and variance."""
    s = np.asarray(spe_values, dtype=float)
    mean, var = float(np.mean(s)), float(np.var(s, ddof=1))
    if not (mean > 0 and var > 0):
        raise ValueError("the SPE needs a positive mean and variance to fit its tail")
    return var / (2.0 * mean), 2.0 * mean * mean / var


def tail_limit(spe_values: np.ndarray, level: float) -> float:
    """The ``level`` percent point of g * chi2(h) fitted to ``spe_values``."""
    g, h = tail_parameters(spe_values)
    return float(g * stats.chi2.ppf(level / 100.0, h))


def effective_samples(values: np.ndarray) -> float:
    """n (1 - r) / (1 + r) with r the lag-1 autocorrelation (0 when
    negative): neighbouring samples of plant data repeat each other."""
    v = np.asarray(values, dtype=float)
    n = len(v)
    if n < 3:
        return float(n)
    d = v - v.mean()
    den = float(np.sum(d * d))
    r = float(np.sum(d[1:] * d[:-1]) / den) if den > 0 else 0.0
    r = min(max(r, 0.0), 0.999)
    return max(1.0, n * (1.0 - r) / (1.0 + r))


def rate_interval(hits: float, n: float, confidence: float = CONFIDENCE) -> Tuple[float, float]:
    """Wilson interval of a rate of ``hits`` in ``n`` (n may be fractional)."""
    if n <= 0:
        return 0.0, 1.0
    z = float(stats.norm.ppf(0.5 + confidence / 2.0))
    p = hits / n
    centre = (p + z * z / (2 * n)) / (1 + z * z / n)
    half = z * math.sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / (1 + z * z / n)
    # min and max: at a rate of 0 or 1 rounding must not leave it outside
    return max(0.0, min(p, centre - half)), min(1.0, max(p, centre + half))


def expected_false_alarms(spe_values: np.ndarray, limit: float) -> Dict[str, float]:
    """How often normal samples like ``spe_values`` (in time order) pass
    ``limit``: the rate, its interval, and the effective sample count."""
    s = np.asarray(spe_values, dtype=float)
    above = s > limit
    n_eff = effective_samples(s)
    rate = float(np.mean(above)) if len(s) else math.nan
    low, high = rate_interval(rate * n_eff, n_eff)
    return {"rate": rate, "low": low, "high": high, "samples": int(len(s)), "effective_samples": n_eff}


def blocks(n: int, folds: int = FOLDS) -> List[Tuple[int, int]]:
    """[start, end) of ``folds`` consecutive blocks covering 0..n in order."""
    edges = np.linspace(0, n, min(folds, n) + 1).round().astype(int)
    return [(int(a), int(b)) for a, b in zip(edges[:-1], edges[1:]) if b > a]


def out_of_sample_residuals(x: np.ndarray, x_val: np.ndarray, fit: Callable[[np.ndarray, np.ndarray], Any],
                            reconstruct: Callable[[Any, np.ndarray], np.ndarray], folds: int = FOLDS
                            ) -> np.ndarray:
    """Scaled residuals of every training row from a network that never saw
    it: each time-ordered block of ``x`` is left out in turn and the network
    refitted on the rest, stopping on ``x_val`` as the final one does (so the
    block decides nothing). ``fit(x, x_val)`` returns weights,
    ``reconstruct(weights, x)`` the network's output."""
    out = np.empty_like(x)
    for a, b in blocks(len(x), folds):
        rest = np.concatenate([x[:a], x[b:]])
        weights = fit(rest, x_val)
        out[a:b] = x[a:b] - reconstruct(weights, x[a:b])
    return out


def spe_members(validation_spe: np.ndarray, held_out_spe: np.ndarray, folds: int) -> Dict[str, Any]:
    """The SPE members of Calibration: the kept limits ``spe_limit_NN``, the
    two they were the larger of, how they were made and the false-alarm rate
    to expect at each. ``spe_NN`` (the validation part's plain percentile)
    is the caller's."""
    s = np.asarray(held_out_spe, dtype=float)
    out: Dict[str, Any] = {
        "spe_limit_how": "larger of the NN-th percentile of %d out-of-sample SPEs (the validation part "
                         "through this network%s) and the NN-th percent point of g*chi2(h) with their "
                         "mean and variance" % (len(s), ", and %d time-ordered blocks of the training part "
                                                "each through a refit without it" % folds if folds else ""),
        "spe_out_of_sample_samples": int(len(s)),
        "spe_out_of_sample_folds": int(folds),
    }
    g, h = tail_parameters(s)
    out["spe_tail_g"], out["spe_tail_h"] = g, h
    for level in LEVELS:
        empirical = float(np.percentile(s, level))
        tail = tail_limit(s, level)
        limit = max(empirical, tail)
        out["spe_out_of_sample_%d" % level] = empirical
        out["spe_tail_%d" % level] = tail
        out["spe_limit_%d" % level] = limit
        out["spe_limit_%d_from" % level] = "g*chi2(h) tail" if tail >= empirical else "out-of-sample percentile"
        rate = expected_false_alarms(s, limit)
        # The validation part alone, in time order, is the nearest thing to
        # the future that the history holds.
        rate["validation_rate"] = float(np.mean(np.asarray(validation_spe) > limit))
        out["spe_false_alarms_%d" % level] = rate
    return out


def t2_members(train_scores: np.ndarray, validation_scores: np.ndarray) -> Dict[str, Any]:
    """The T2 members of Calibration: the training scores' mean and
    whitening, and limits ``t2_NN`` from the validation part's T2 and the F
    distribution of a new sample's T2, the larger kept."""
    out = statistics.whitening(train_scores)
    t2v = statistics.hotelling(validation_scores, out["t2_mean"], out["t2_whitening"])
    n, k = train_scores.shape
    out["t2_how"] = ("bottleneck scores whitened with the covariance of the %d training samples; t2_NN is the "
                     "larger of the NN-th percentile over the %d validation samples and k(n+1)(n-1)/(n(n-k)) "
                     "F(k, n-k) with k = %d" % (n, len(t2v), k))
    for level in LEVELS:
        empirical = float(np.percentile(t2v, level))
        f = (float(k * (n + 1) * (n - 1) / (n * (n - k)) * stats.f.ppf(level / 100.0, k, n - k))
             if n > k else math.inf)
        limit = max(empirical, f)
        out["t2_percentile_%d" % level] = empirical
        out["t2_f_%d" % level] = f
        out["t2_%d" % level] = limit
        out["t2_false_alarms_%d" % level] = expected_false_alarms(t2v, limit)
    return out


def describe(cal: Mapping[str, Any], level: int) -> str:
    """One line: the kept SPE limit at ``level``, what it came from, and the
    false-alarm rate to expect with its interval."""
    rate = cal["spe_false_alarms_%d" % level]
    other = "out-of-sample percentile" if cal["spe_limit_%d_from" % level] == "g*chi2(h) tail" else "g*chi2(h) tail"
    value = cal["spe_out_of_sample_%d" % level] if other != "g*chi2(h) tail" else cal["spe_tail_%d" % level]
    return ("%d%%: %.4g, the %s (%s %.4g; validation percentile %.4g); expect %.2f%% false alarms "
            "(%.0f%% interval %.2f%% to %.2f%%)"
            % (level, cal["spe_limit_%d" % level], cal["spe_limit_%d_from" % level], other, value,
               cal["spe_%d" % level], 100 * rate["rate"], 100 * CONFIDENCE, 100 * rate["low"],
               100 * rate["high"]))
