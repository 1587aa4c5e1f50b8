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

One run of a plant is not the next: its operating point and its slow
disturbances differ, and a statistic's level moves with them. The
time-ordered blocks of the history (each block of the training part through
its refit, the validation part through the final network) show how much:
each block's mean level, on a log scale, spreads about the others by more
than its own samples explain. The tail is fitted to the samples with each
block's level taken out, and the limit is the point that a new run, whose
level is drawn from that spread, passes at the level's rate on average; the
interval given with it is where a separate run's rate falls. A part that
passes the limit more often than that interval allows is named as one that
disagrees.

The T2 limits come from the bottleneck scores of the same blocks (each block
through its refit, whitened with the scores the refit was fitted to), from
the validation part's and from the F distribution of a new sample's T2; the
largest is kept.

When a document alarms on several statistics together, each is given a
share of the level's false-alarm rate (``share``), so that together they
keep it.

Only the training side imports this module (it needs scipy).
"""
import math
from typing import Any, Callable, Dict, List, Mapping, NamedTuple, Optional, Sequence, Tuple

import numpy as np
from scipy import optimize, stats

from . import statistics
from .alarms import LEVELS

# Blocks of the training part refitted without themselves.
FOLDS = 8
# The two-sided interval given with an expected false-alarm rate.
CONFIDENCE = 0.95
# With the validation part alone (no refits), it is cut into this many
# blocks to see how the level moves through time.
VALIDATION_BLOCKS = 4
# The least spread of a statistic's level between runs (sd of its log): a
# new run has its own operating point, which the parts of one run share, so
# they show less spread than separate runs have. At least ROOM_SAMPLING
# times what one part's own sampling gives, and at least ROOM_LEAST; for a
# history of fewer than ROOM_ROWS rows, both grow by the square root of the
# ratio: a short history has seen one operating point for a few days, and
# on the simulated plants its separate runs lay furthest from it. Judged on
# the simulated plants' separate normal runs: without the floor a new run's
# level was 2 to 7 times further from the parts' than their spread.
ROOM_SAMPLING = 3.0
ROOM_LEAST = 0.15
ROOM_ROWS = 2000
# Nodes of the Gauss-Hermite rule that averages a rate over the level of a
# new run.
_NODES, _WEIGHTS = np.polynomial.hermite_e.hermegauss(40)
_WEIGHTS = _WEIGHTS / np.sum(_WEIGHTS)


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


def refits(x: np.ndarray, x_val: np.ndarray, fit: Callable[[np.ndarray, np.ndarray], Any], folds: int = FOLDS
           ) -> List[Tuple[int, int, Any]]:
    """(start, end, weights) of each time-ordered block of ``x`` with the
    weights of a refit on the rest, stopping on ``x_val``."""
    return [(a, b, fit(np.concatenate([x[:a], x[b:]]), x_val)) for a, b in blocks(len(x), folds)]


def out_of_sample_residuals(x: np.ndarray, x_val: np.ndarray, fit: Callable[[np.ndarray, np.ndarray], Any],
                            reconstruct: Callable[[Any, np.ndarray], np.ndarray], *, folds: int = FOLDS
                            ) -> np.ndarray:
    """Scaled residuals of every training row from a network that never saw
    it: each time-ordered block of ``x`` is left out in turn and the network
    refitted on the rest, stopping on ``x_val`` as the final one does (so the
    block decides nothing). ``fit(x, x_val)`` returns weights,
    ``reconstruct(weights, x)`` the network's output."""
    out = np.empty_like(x)
    for a, b, weights in refits(x, x_val, fit, folds):
        out[a:b] = x[a:b] - reconstruct(weights, x[a:b])
    return out


def block_levels(parts: Sequence[np.ndarray]) -> Dict[str, Any]:
    """How a statistic's level moves between time-ordered blocks (each an
    array of its values): the log of each block's mean about their mean,
    the variance of those logs (from their median absolute deviation), the
    share of it a block's own samples
    explain (each block's squared coefficient of variation over its
    effective samples), and what is left: the spread between runs,
    ``between`` (a variance on the log scale, 0 when sampling explains it
    all)."""
    parts = [np.asarray(v, dtype=float) for v in parts if len(v)]
    means = np.array([max(float(np.mean(v)), 1e-300) for v in parts])
    logs = np.log(means)
    centre = float(np.mean(logs))
    if len(parts) < 2:
        return {"logs": (logs - centre).tolist(), "spread": 0.0, "sampling": 0.0, "between": 0.0}
    # the median's spread, so that one part unlike the rest (which is
    # named, and allowed for apart) does not set the spread of them all
    spread = float((1.4826 * np.median(np.abs(logs - np.median(logs)))) ** 2) if len(parts) > 2 else \
        float(np.var(logs, ddof=1))
    sampling = float(np.mean([np.var(v) / (m * m * effective_samples(v)) for v, m in zip(parts, means)]))
    return {"logs": (logs - centre).tolist(), "spread": spread, "sampling": sampling,
            "between": max(0.0, spread - sampling)}


def level_free(parts: Sequence[np.ndarray]) -> np.ndarray:
    """The blocks' values pooled with each block's level taken out (scaled
    to the blocks' geometric mean level)."""
    parts = [np.asarray(v, dtype=float) for v in parts if len(v)]
    means = np.array([max(float(np.mean(v)), 1e-300) for v in parts])
    centre = math.exp(float(np.mean(np.log(means))))
    return np.concatenate([v * (centre / m) for v, m in zip(parts, means)])


def part_stands_out(parts: Sequence[np.ndarray], i: int, z: float) -> bool:
    """Whether block ``i``'s level is above the other blocks' by more than
    ``z`` standard deviations of their spread, their centre's uncertainty
    and its own sampling."""
    others = [v for j, v in enumerate(parts) if j != i and len(v)]
    if len(others) < 2 or not len(parts[i]):
        return False
    lv = block_levels(others)
    centre = float(np.mean([math.log(max(float(np.mean(v)), 1e-300)) for v in others]))
    own = block_levels([parts[i], parts[i]])["sampling"]
    sd = math.sqrt(lv["between"] + lv["spread"] / len(others) + own)
    return math.log(max(float(np.mean(parts[i])), 1e-300)) - centre > z * sd


def run_rate(limit: float, g: float, h: float, sd: float) -> float:
    """How often g * c * chi2(h) passes ``limit`` on average over runs whose
    level c is log-normal with ``sd`` (the level's spread between runs)."""
    if sd <= 0:
        return float(stats.chi2.sf(limit / g, h))
    return float(np.sum(_WEIGHTS * stats.chi2.sf(limit / (g * np.exp(sd * _NODES)), h)))


def run_limit(g: float, h: float, sd: float, rate: float) -> float:
    """The limit that runs spread as :func:`run_rate` takes them pass at
    ``rate`` on average."""
    plain = float(g * stats.chi2.isf(rate, h))
    if sd <= 0:
        return plain
    high = plain * math.exp(6.0 * sd) * 2.0
    return float(optimize.brentq(lambda v: run_rate(v, g, h, sd) - rate, plain * 0.5, high, xtol=1e-10 * plain))


def run_percentile(values: np.ndarray, sd: float, rate: float) -> float:
    """As :func:`run_limit`, for the samples ``values`` themselves (their
    level taken out) instead of a fitted tail: the limit they pass at
    ``rate`` on average over runs whose level spreads by ``sd``."""
    v = np.sort(np.asarray(values, dtype=float))
    if sd <= 0:
        return float(np.percentile(v, 100.0 * (1.0 - rate)))

    def passed(limit: float) -> float:
        above = len(v) - np.searchsorted(v, limit / np.exp(sd * _NODES), side="right")
        return float(np.sum(_WEIGHTS * above)) / len(v)
    low, high = float(v[0]), float(v[-1]) * math.exp(6.0 * sd)
    for _ in range(60):
        mid = 0.5 * (low + high)
        low, high = (mid, high) if passed(mid) > rate else (low, mid)
    return high


class _Runs(NamedTuple):
    """What a statistic's runs are judged by: the tail g * chi2(h) fitted
    to its level-free values, ``between`` the sd of its log level between
    runs, ``run_sd`` the sd of where a separate run as long as the history
    falls, and ``z`` the normal bound of the interval's confidence."""
    g: float
    h: float
    between: float
    run_sd: float
    z: float


def _expect(limit: float, parts: Sequence[np.ndarray], pooled: np.ndarray, runs: _Runs
            ) -> Tuple[float, float, float, Dict[str, float]]:
    """The rate to expect at ``limit`` and the interval of a separate run's:
    by the fitted tail or the level-free samples, whichever passes it more
    often, at the ends of the level's spread, and with the chance of a whole
    count in a run as long as the history."""
    g, h, between, run_sd, z = runs
    free = level_free(parts)
    expected = max(run_rate(limit, g, h, between), float(np.mean(free > limit)), float(np.mean(pooled > limit)))
    shift = math.exp(z * run_sd)
    low = min(float(stats.chi2.sf(limit * shift / g, h)), float(np.mean(free * shift > limit)))
    high = max(float(stats.chi2.sf(limit / (g * shift), h)), float(np.mean(free / shift > limit)))
    plain = expected_false_alarms(pooled, limit)
    n_run = plain["effective_samples"]
    tail_p = (1.0 - CONFIDENCE) / 2.0
    low = min(float(stats.poisson.ppf(tail_p, low * n_run)) / n_run, plain["low"], expected)
    high = max(float(stats.poisson.isf(tail_p, high * n_run)) / n_run, plain["high"], expected)
    # A count's upper point over few effective samples can pass their
    # number: no run alarms more than all of its samples.
    return expected, max(0.0, low), min(1.0, high), plain


def ahead_of(parts: Sequence[np.ndarray]) -> float:
    """How far (log level) the last part, the validation part, lies above
    the mean of the others, the training part's blocks; 0 when below. The
    blocks each sit between rows their refit was fitted to, the validation
    part after all of them: it is the history's one look at the network on
    rows further from what it was fitted to, as a separate run's are. On the
    simulated plants' short histories a separate run's level lay above the
    blocks' on every run, and most where the validation part's did. Without
    refits the parts are the validation part's blocks, and the last of them
    is held against the others."""
    logs = np.log([max(float(np.mean(v)), 1e-300) for v in parts if len(v)])
    return max(0.0, float(logs[-1] - np.mean(logs[:-1]))) if len(logs) > 2 else 0.0


def room_floor(sampling: float, rows: int) -> float:
    """The least spread (sd of the log level) a statistic's level is given
    between runs, from one part's sampling variance and the history's rows."""
    short = math.sqrt(max(1.0, ROOM_ROWS / max(1, rows)))
    return short * max(ROOM_SAMPLING * math.sqrt(max(sampling, 0.0)), ROOM_LEAST)


def run_members(parts: Sequence[np.ndarray], names: Sequence[str], limit_for: Callable[[float], float], *,
                levels: Sequence[int] = LEVELS, share: float = 1.0, floor: Optional[Callable[[int], float]] = None,
                least_room: bool = False) -> Dict[Any, Any]:
    """What a statistic's limits rest on, from its values in time-ordered
    blocks the fitted networks never saw: the tail fitted with each block's
    level taken out, the spread of the level between blocks, and per level
    the limit a new run passes at ``share`` of the level's rate on average
    (at least ``limit_for(rate)``, the pooled percentile or another bound,
    and ``floor(level)`` when given), the rate to expect, the interval a
    separate run's rate falls in, and the blocks (``names``) that pass the
    limit more often than that interval allows. ``least_room``: the spread
    between runs is at least :func:`room_floor`."""
    parts = [np.asarray(v, dtype=float) for v in parts]
    levels_ = block_levels(parts)
    g, h = tail_parameters(level_free(parts))
    pooled = np.concatenate(parts)
    # the floor on the room (see ROOM_LEAST), for the limits that alarm
    least = room_floor(levels_["sampling"], sum(len(v) for v in parts)) if least_room and len(parts) > 1 else 0.0
    levels_ = dict(levels_, between=max(levels_["between"], least * least))
    between = math.sqrt(levels_["between"])
    # where a separate run as long as the history falls: the spread between
    # runs, the uncertainty of the blocks' centre, and the run's own sampling
    # (a block's, over as many blocks as the history holds)
    run_sd = math.sqrt(levels_["between"] + levels_["spread"] / len(parts) + levels_["sampling"] / len(parts))
    z = float(stats.norm.ppf(0.5 + CONFIDENCE / 2.0))
    # the parts' level (the geometric mean of their means), which a later
    # run's own mean is compared with
    centre = math.exp(float(np.mean(np.log([max(float(np.mean(v)), 1e-300) for v in parts if len(v)]))))
    out: Dict[Any, Any] = {"g": g, "h": h, "between": between, "spread": math.sqrt(levels_["spread"]),
                           "block_levels": levels_["logs"], "centre": centre}
    # a short history's separate run is centred at least as far above the
    # training blocks as the validation part lies (see ahead_of)
    ahead = ahead_of(parts) if least_room and len(parts) > 2 and len(pooled) < ROOM_ROWS else 0.0
    up = math.exp(ahead)
    # the parts as a run at that level shows them, for the rate to expect
    seen = [v * up for v in parts]
    runs = _Runs(g * up, h, between, run_sd, z)
    for level in levels:
        rate = share * (1.0 - level / 100.0)
        by_runs = up * run_limit(g, h, between, rate)
        empirical = up * run_percentile(level_free(parts), between, rate)
        limit = max(by_runs, empirical, limit_for(rate), floor(level) if floor is not None else 0.0)
        expected, low, high, plain = _expect(limit, seen, pooled * up, runs)
        part_rates = [float(np.mean(v > limit)) if len(v) else math.nan for v in parts]
        # a part disagrees when its level stands above the others' by more
        # than their spread and its own sampling allow, and it passes the
        # limit more often than a separate run is expected to
        tops = [r > high and part_stands_out(parts, i, z) for i, r in enumerate(part_rates)]
        if tops[-1]:
            # the most recent part, the nearest to what the model sees next,
            # stands above the rest: a new run may be like it, so the limit
            # is at least the point it passes at the rate
            limit = max(limit, float(np.percentile(parts[-1], 100.0 * (1.0 - rate))))
            expected, low, high, plain = _expect(limit, seen, pooled * up, runs)
            part_rates = [float(np.mean(v > limit)) if len(v) else math.nan for v in parts]
        # and the interval holds the rates of the parts that disagree
        high = max([high] + [r for r, top in zip(part_rates, tops) if top])
        out[level] = {"limit": limit, "by_runs": by_runs, "empirical": empirical, "rate": expected,
                      "low": low, "high": high,
                      "samples": int(len(pooled)), "effective_samples": plain["effective_samples"],
                      "parts": [{"part": n, "rows": int(len(v)), "rate": r,
                                 "percentile": float(np.percentile(v, level)) if len(v) else math.nan}
                                for n, v, r in zip(names, parts, part_rates)],
                      "disagree": [n for n, top in zip(names, tops) if top],
                      "centre": centre, "room": between, "ahead": ahead}
    return out


def part_names(folds: int, count: int) -> List[str]:
    """Names of the blocks: the training part's refitted blocks, then the
    validation part (whole, or in blocks when there are no refits)."""
    if folds:
        return ["training block %d" % (i + 1) for i in range(count - 1)] + ["validation part"]
    return ["validation block %d" % (i + 1) for i in range(count)]


def split_parts(held_out: np.ndarray, validation: np.ndarray, folds: int) -> List[np.ndarray]:
    """The blocks of out-of-sample values ``held_out`` (the training part's
    blocks in order, then the validation part's ``validation``)."""
    held_out = np.asarray(held_out, dtype=float)
    n_val = len(validation)
    if folds:
        head = held_out[:len(held_out) - n_val]
        return [head[a:b] for a, b in blocks(len(head), folds)] + [held_out[len(held_out) - n_val:]]
    return [held_out[a:b] for a, b in blocks(len(held_out), VALIDATION_BLOCKS)]


def _share_text(share: float) -> str:
    return "" if share >= 1.0 else " at %.3g of the level's rate (the statistics of the document share it)" % share


def spe_members(validation_spe: np.ndarray, held_out_spe: np.ndarray, folds: int, share: float = 1.0
                ) -> Dict[str, Any]:
    """The SPE members of Calibration: the kept limits ``spe_limit_NN``, the
    two they were the larger of, how they were made and the false-alarm rate
    to expect at each, with the interval a separate run's rate falls in and
    the parts of the history that disagree. ``held_out_spe`` holds the
    training part's blocks in order, then the validation part (or the
    validation part alone when ``folds`` is 0); the limit at level NN is set
    for ``share`` of its rate, 1 - NN/100. ``spe_NN`` (the validation part's
    plain percentile) is the caller's."""
    s = np.asarray(held_out_spe, dtype=float)
    parts = split_parts(s, validation_spe, folds)
    names = part_names(folds, len(parts))
    run = run_members(parts, names, lambda rate: float(np.percentile(s, 100.0 * (1.0 - rate))), share=share)
    out: Dict[str, Any] = {
        "spe_limit_how": "larger of the NN-th percentile of %d out-of-sample SPEs (the validation part through "
                         "this network%s) and the limit that a new run, its level spread as the %d time-ordered "
                         "blocks' are, passes at the level's rate on average (by the SPEs with each block's level "
                         "taken out, or by g*chi2(h) fitted to them, whichever is larger)%s"
                         % (len(s), ", and %d time-ordered blocks of the training part each through a refit "
                                    "without it" % folds if folds else "", len(parts), _share_text(share)),
        "spe_out_of_sample_samples": int(len(s)),
        "spe_out_of_sample_folds": int(folds),
        "spe_tail_g": run["g"], "spe_tail_h": run["h"],
        # sd of the log of the SPE's level between blocks beyond what their
        # samples explain, and with it
        "spe_between_blocks": run["between"], "spe_block_spread": run["spread"],
        "spe_share": share,
    }
    for level in LEVELS:
        r = run[level]
        # the out-of-sample SPEs' own percentile, and the point a new run
        # passes at the rate on average (by the samples or the fitted tail)
        empirical = float(np.percentile(s, 100.0 * (1.0 - share * (1.0 - level / 100.0))))
        by_runs = max(r["by_runs"], r["empirical"])
        out["spe_out_of_sample_%d" % level] = empirical
        out["spe_tail_%d" % level] = by_runs
        out["spe_limit_%d" % level] = r["limit"]
        out["spe_limit_%d_from" % level] = "g*chi2(h) tail" if by_runs >= empirical else "out-of-sample percentile"
        rate = {k: r[k] for k in ("rate", "low", "high", "samples", "effective_samples", "parts", "disagree")}
        # The validation part alone, in time order, is the nearest thing to
        # the future that the history holds.
        rate["validation_rate"] = float(np.mean(np.asarray(validation_spe) > r["limit"]))
        out["spe_false_alarms_%d" % level] = rate
    return out


def t2_members(train_scores: np.ndarray, validation_scores: np.ndarray,
               held_out: Optional[Sequence[np.ndarray]] = None, share: float = 1.0) -> Dict[str, Any]:
    """The T2 members of Calibration: the training scores' mean and
    whitening, and limits ``t2_NN``: the largest of the NN-th percentile of
    the out-of-sample T2 (``held_out``: each training block's T2 through its
    refit, whitened with the scores that refit was fitted to; then the
    validation part's), the F distribution of a new sample's T2, and the
    point a new run passes at the level's rate on average, as for the SPE.
    Set for ``share`` of the level's rate."""
    out = statistics.whitening(train_scores)
    t2v = statistics.hotelling(validation_scores, out["t2_mean"], out["t2_whitening"])
    n, k = train_scores.shape
    held = [np.asarray(v, dtype=float) for v in held_out] if held_out else []
    parts = held + [t2v] if held else split_parts(t2v, t2v, 0)
    names = part_names(len(held), len(parts))
    pooled = np.concatenate(parts)

    def f_limit(rate: float) -> float:
        return (float(k * (n + 1) * (n - 1) / (n * (n - k)) * stats.f.isf(rate, k, n - k))
                if n > k else math.inf)
    run = run_members(parts, names, lambda rate: max(f_limit(rate), float(np.percentile(pooled, 100.0 * (1.0 - rate)))),
                      share=share)
    out["t2_how"] = ("bottleneck scores whitened with the covariance of the %d training samples; t2_NN is the "
                     "largest of k(n+1)(n-1)/(n(n-k)) F(k, n-k) with k = %d, the NN-th percentile of %d "
                     "out-of-sample T2s (the validation part%s) and the point a new run passes at the level's rate "
                     "on average, by them or by g*chi2(h), from their %d time-ordered blocks%s"
                     % (n, k, len(pooled), ", and each of %d blocks of the training part through a refit without "
                        "it, whitened with the scores it was fitted to" % len(held) if held else "", len(parts),
                        _share_text(share)))
    out["t2_between_blocks"], out["t2_block_spread"], out["t2_share"] = run["between"], run["spread"], share
    for level in LEVELS:
        r = run[level]
        rate_ = share * (1.0 - level / 100.0)
        out["t2_percentile_%d" % level] = float(np.percentile(pooled, 100.0 * (1.0 - rate_)))
        out["t2_f_%d" % level] = f_limit(rate_)
        out["t2_tail_%d" % level] = max(r["by_runs"], r["empirical"])
        out["t2_%d" % level] = r["limit"]
        out["t2_false_alarms_%d" % level] = {k_: r[k_] for k_ in ("rate", "low", "high", "samples",
                                                                  "effective_samples", "parts", "disagree")}
    return out


def together(cal: Mapping[str, Any], spe_parts: Sequence[np.ndarray], t2_parts: Sequence[np.ndarray],
             level: int) -> Dict[str, Any]:
    """The rate a sample alarms at ``level`` by the SPE or the T2 (as the
    tools alarm), from the two statistics' members and their values in the
    same blocks: the rates added less how often both pass at once in the
    blocks, an interval from the two intervals (the larger low end, the sum
    of the high ends), each block's rate and the blocks where either
    statistic disagrees."""
    a, b = cal["spe_false_alarms_%d" % level], cal["t2_false_alarms_%d" % level]
    ls, lt = cal["spe_limit_%d" % level], cal["t2_%d" % level]
    by = [(np.asarray(s) > ls, np.asarray(t) > lt) for s, t in zip(spe_parts, t2_parts)]
    both = float(np.mean(np.concatenate([x & y for x, y in by]))) if by else 0.0
    rate = max(a["rate"], b["rate"], a["rate"] + b["rate"] - both)
    low, high = max(a["low"], b["low"]), min(1.0, a["high"] + b["high"])
    parts = [{"part": p["part"], "rows": p["rows"], "rate": float(np.mean(x | y))}
             for p, (x, y) in zip(a["parts"], by)]
    return {"rate": rate, "low": min(low, rate), "high": max(high, rate), "statistics": ["SPE", "T2"],
            "parts": parts, "disagree": [p["part"] for p in parts if p["part"] in a["disagree"] + b["disagree"]]}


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
