"""The calibration of the alarm statistics at training, their limits made
together, and the alarm periods' delays.

Each statistic of :data:`quav_tools.monitoring.monitor.STATISTICS` writes its own
Calibration members here (``calibrate_<name>``) from the training's
residuals. Then, since a sample alarms when any statistic is above its
limit, the limits are made together (:func:`joint_members`): every
statistic is moved to one stricter level, the same for all, until the union
of their alarms on the out-of-sample residuals is at the document's rate
(each limit moved by the ratio of its fitted tail's percent points, so that
what made its own limit, such as the larger of a percentile and a tail,
still holds). Last, the on- and off-delays of the alarm periods
(:func:`delay_members`) are chosen for a target of false alarm periods a
day on the same samples.

Only the training side imports this module (it needs scipy).
"""
import math
from typing import Any, Callable, Dict, List, Mapping, NamedTuple, Optional, Sequence, Tuple

import numpy as np
from scipy import stats

from . import calibration, monitor, statistics
from .alarms import DEFAULT_LEVEL, LEVELS

DAY_MS = 86400000
# The target of false alarm periods a day on normal data.
PERIODS_PER_DAY = 1.0
# The delays tried: an on-delay of k of n samples, an off-delay of m.
MAX_K, MAX_N, MAX_M = 5, 10, 10
# The stricter level of each statistic stops short of 100%.
TOP_LEVEL = 99.99
# Which statistics alarm by default, each from how many out-of-sample rows
# (None: never by default). On the simulated plants' separate runs, the SPE
# and the per-point held their rate best, run by run. With the T2 or the EWMA
# spread added, the rate pooled over runs held from 2,000 rows, but more
# runs fell outside 0.5-2.5%: a new run's operating point moves the scores.
# The EWMA mean did not hold at any length up to 10,000 rows: a new run
# leaves small offsets on the points that last the whole run, which is what
# it is made to catch. All of them are calibrated, kept in the document and
# plotted, but they alarm only in documents that list them.
ALARMING: Sequence[Tuple[str, Optional[int]]] = (
    ("SPE", 0), ("per-point", 0), ("T2", None), ("EWMA mean", None), ("EWMA spread", None))
# Halvings of the share (on a log scale) in the search for the joint limits.
MAX_BISECT = 14


class Fitted(NamedTuple):
    """What the statistics are calibrated from: the record, the training and
    validation samples (points' units), the out-of-sample scaled residuals
    of every usable row in time order (``held_scaled``, with its samples
    ``held_data``), the validation part's (``validation_scaled``), the
    training part's refits (``folds``, 0 for none), the sampling
    interval (ms, None when the history has no times), and each refitted
    block's T2 on its refit's bottleneck (``held_t2``, in order; empty
    without refits)."""
    record: Mapping[str, Any]
    train: np.ndarray
    validation: np.ndarray
    held_scaled: np.ndarray
    held_data: np.ndarray
    validation_scaled: np.ndarray
    folds: int
    interval_ms: Optional[float] = None
    held_t2: Sequence[np.ndarray] = ()


def calibrate_spe(f: Fitted) -> Dict[str, Any]:
    from .alarms import spe
    return calibration.spe_members(spe(f.validation_scaled), spe(f.held_scaled), f.folds)


def calibrate_t2(f: Fitted) -> Dict[str, Any]:
    return calibration.t2_members(statistics.bottleneck(f.record, f.train),
                                  statistics.bottleneck(f.record, f.validation), list(f.held_t2) or None)


def sidak(level: float, p: int) -> float:
    """The two-sided normal bound that each of ``p`` independent standard
    normals passes with the probability that makes ``level`` % for the
    largest of them (the Sidak split)."""
    each = 1.0 - (level / 100.0) ** (1.0 / max(1, p))
    return float(stats.norm.ppf(1.0 - each / 2.0))


def _centre_scale(held: np.ndarray) -> Dict[str, List[float]]:
    centre = np.mean(held, axis=0)
    scale = np.std(held, axis=0, ddof=1) if len(held) > 1 else np.ones(held.shape[1])
    # A point the network reproduces exactly keeps a small spread, not zero.
    floor = 1e-9 * max(float(np.max(scale)), 1e-12)
    return {"centre": centre.tolist(), "scale": np.maximum(scale, floor).tolist()}


def _max_limits(prefix: str, values: np.ndarray, p: int, what: str) -> Dict[str, Any]:
    """``prefix_limit_NN``: the larger of the out-of-sample percentile of a
    largest-of-p statistic and the Sidak bound."""
    out: Dict[str, Any] = {}
    for level in LEVELS:
        empirical, bound = float(np.percentile(values, level)), sidak(level, p)
        out["%s_limit_%d" % (prefix, level)] = max(empirical, bound)
        out["%s_limit_%d_from" % (prefix, level)] = (
            "Sidak split over %d points" % p if bound >= empirical else "out-of-sample percentile")
        out["%s_percentile_%d" % (prefix, level)] = empirical
        out["%s_sidak_%d" % (prefix, level)] = bound
    out["%s_how" % prefix] = what
    return out


def calibrate_per_point(f: Fitted) -> Dict[str, Any]:
    cs = _centre_scale(f.held_scaled)
    out: Dict[str, Any] = {"points_centre": cs["centre"], "points_scale": cs["scale"]}
    z = (f.held_scaled - np.asarray(cs["centre"])) / np.asarray(cs["scale"])
    p = z.shape[1]
    out.update(_max_limits("points", np.max(np.abs(z), axis=1), p,
                           "each point's scaled residual less its mean over the %d out-of-sample residuals, over "
                           "their standard deviation; the value is the largest absolute one, and points_limit_NN "
                           "the larger of its NN-th percentile there and the Sidak split of NN%% over the %d "
                           "points" % (len(z), p)))
    return out


def _ewma_common(f: Fitted) -> Dict[str, Any]:
    cs = _centre_scale(f.held_scaled)
    return {"ewma_weight": monitor.EWMA_WEIGHT, "ewma_centre": cs["centre"], "ewma_scale": cs["scale"]}


def calibrate_ewma_mean(f: Fitted) -> Dict[str, Any]:
    out = _ewma_common(f)
    z = (f.held_scaled - np.asarray(out["ewma_centre"])) / np.asarray(out["ewma_scale"])
    e = monitor.ewma(z, out["ewma_weight"], 0.0)
    # The EWMA's own spread on the out-of-sample residuals, not the one of
    # independent samples: plant residuals repeat their neighbours.
    sd = np.std(e, axis=0, ddof=1)
    sd = np.maximum(sd, 1e-9 * max(float(np.max(sd)), 1e-12))
    out["ewma_mean_scale"] = sd.tolist()
    p = z.shape[1]
    out.update(_max_limits("ewma_mean", np.max(np.abs(e) / sd, axis=1), p,
                           "per point, the EWMA (weight %g) of its standardised residual over the EWMA's spread on "
                           "the %d out-of-sample residuals; the value is the largest absolute one, ewma_mean_limit_NN "
                           "the larger of its NN-th percentile there and the Sidak split of NN%% over the %d points"
                           % (out["ewma_weight"], len(z), p)))
    return out


def calibrate_ewma_spread(f: Fitted) -> Dict[str, Any]:
    out = _ewma_common(f)
    z = (f.held_scaled - np.asarray(out["ewma_centre"])) / np.asarray(out["ewma_scale"])
    q = np.mean(z * z, axis=1)
    out["ewma_spread_start"] = float(np.mean(q))
    v = monitor.ewma(q[:, None], out["ewma_weight"], out["ewma_spread_start"])[:, 0]
    for level in LEVELS:
        empirical = float(np.percentile(v, level))
        tail = calibration.tail_limit(v, level)
        out["ewma_spread_limit_%d" % level] = max(empirical, tail)
        out["ewma_spread_limit_%d_from" % level] = "g*chi2(h) tail" if tail >= empirical else \
            "out-of-sample percentile"
    out["ewma_spread_how"] = ("the EWMA (weight %g) of the points' mean squared standardised residual, from its mean "
                              "%.4g; ewma_spread_limit_NN the larger of its NN-th percentile over the %d out-of-sample "
                              "residuals and the NN-th percent point of g*chi2(h) with their mean and variance"
                              % (out["ewma_weight"], out["ewma_spread_start"], len(z)))
    return out


monitor.CALIBRATIONS.update({"SPE": calibrate_spe, "T2": calibrate_t2, "per-point": calibrate_per_point,
                            "EWMA mean": calibrate_ewma_mean, "EWMA spread": calibrate_ewma_spread})


def union_rate(mask: np.ndarray) -> Dict[str, float]:
    """How often ``mask`` (time order) is set, with an interval allowing for
    the autocorrelation of the alarms."""
    m = np.asarray(mask, dtype=float)
    n_eff = calibration.effective_samples(m) if m.size > 2 and np.ptp(m) > 0 else float(m.size)
    rate = float(np.mean(m)) if m.size else math.nan
    low, high = calibration.rate_interval(rate * n_eff, n_eff)
    return {"rate": rate, "low": low, "high": high, "samples": int(m.size), "effective_samples": n_eff}


def held_out_values(doc: Mapping[str, Any], f: Fitted) -> Dict[str, np.ndarray]:
    frame = monitor.Frame(f.held_scaled, f.held_data)
    out = {}
    for st in monitor.STATISTICS:
        v = st.compute(doc, frame)
        if v is not None:
            out[st.name] = np.asarray(v, dtype=float)
    return out


class Room(NamedTuple):
    """What a statistic's limit with room for the spread between runs rests
    on: its out-of-sample values in the time-ordered parts, their names, and
    the bound it is never below at a rate (its percentile, F or Sidak)."""
    parts: List[np.ndarray]
    names: List[str]
    bound: Callable[[float], float]


def rooms(doc: Mapping[str, Any], f: Fitted, values: Mapping[str, np.ndarray]) -> Dict[str, Room]:
    """Each statistic's :class:`Room`: its values split into the parts the
    SPE's limits rest on (for the T2, each block through its refit)."""
    out = {}
    p = f.held_scaled.shape[1]
    n_train, k = statistics.bottleneck(f.record, f.train).shape if "T2" in values else (0, 0)
    for name, v in values.items():
        refitted_t2 = name == "T2" and bool(f.held_t2)
        if refitted_t2:
            t2v = statistics.t2(doc, f.validation)
            parts = [np.asarray(b, dtype=float) for b in f.held_t2] + [np.asarray(t2v, dtype=float)]
        else:
            parts = calibration.split_parts(v, f.validation_scaled, f.folds)
        parts = [q[np.isfinite(q)] for q in parts]
        names = calibration.part_names(f.folds if refitted_t2 or name != "T2" else 0, len(parts))
        pooled = np.concatenate(parts)

        def bound(rate: float, name: str = name, pooled: np.ndarray = pooled) -> float:
            b = float(np.percentile(pooled, 100.0 * (1.0 - rate)))
            if name in ("per-point", "EWMA mean"):
                b = max(b, sidak(100.0 * (1.0 - rate), p))
            elif name == "T2" and n_train > k:
                b = max(b, float(k * (n_train + 1) * (n_train - 1) / (n_train * (n_train - k))
                                 * stats.f.isf(rate, k, n_train - k)))
            return b
        out[name] = Room(parts, names, bound)
    return out


def room_limit(room: Room, level: int, share: float) -> Dict[str, Any]:
    """The statistic's limit at ``share`` of the level's rate with room for
    the spread of its level between the parts (as the SPE's), its expected
    rate on a separate run and the interval."""
    return calibration.run_members(room.parts, room.names, room.bound, levels=[level], share=share,
                                   least_room=True)[level]


def alarming(rows: int) -> Sequence[str]:
    """The statistics that alarm by default for a history of ``rows``
    out-of-sample rows (see ALARMING)."""
    return [name for name, least in ALARMING if least is not None and rows >= least]


def joint_members(doc: Mapping[str, Any], f: Fitted) -> Dict[str, Any]:
    """``joint_NN`` for each level: the one share of the level's rate that
    every statistic is set at, each limit with room for the spread of its
    level between the time-ordered parts, so that a separate run passes any
    of them at the level's rate. A run's rate is each statistic's rate there
    added, times how much of that sum the union keeps on the out-of-sample
    rows (the statistics pass together more often than apart)."""
    values = held_out_values(doc, f)
    names = [n for n in values if monitor.by_name(n).own_limit(doc, DEFAULT_LEVEL) is not None
             and n in alarming(len(f.held_scaled))]
    if not names:
        return {}
    room = rooms(doc, f, {n: values[n] for n in names})
    out: Dict[str, Any] = {}
    for level in LEVELS:
        target = 1.0 - level / 100.0

        def at(share: float) -> Dict[str, Any]:
            each = {n: room_limit(room[n], level, share) for n in names}
            with np.errstate(invalid="ignore"):
                above = [values[n] > each[n]["limit"] for n in names]
            apart = float(np.sum([np.mean(a) for a in above]))
            union = float(np.mean(np.any(above, axis=0)))
            kept = union / apart if apart > 0 else 1.0
            rate = kept * float(np.sum([each[n]["rate"] for n in names]))
            return {"each": each, "above": np.any(above, axis=0), "rate": rate, "kept": kept, "share": share}
        best = at(1.0)
        if best["rate"] > target:
            lo, hi = 1e-3, 1.0
            best = at(lo)
            for _ in range(MAX_BISECT):
                mid = math.sqrt(lo * hi)
                r = at(mid)
                if r["rate"] > target:
                    hi = mid
                else:
                    lo, best = mid, r
        each = best["each"]
        lows = [each[n]["low"] for n in names]
        highs = [each[n]["high"] for n in names]
        share = best["share"]
        out["joint_%d" % level] = {
            "share": share, "alarming": list(names), "level_each": round(100.0 - share * (100.0 - level), 4),
            "limits": {n: each[n]["limit"] for n in names},
            "rates": {n: each[n]["rate"] for n in names},
            # each statistic's level over the history's parts (the geometric
            # mean of their means) and the spread of the log level allowed
            # for a separate run, to see how far a later run's level lies
            "levels": {n: {"centre": each[n]["centre"], "room": each[n]["room"], "ahead": each[n]["ahead"]}
                       for n in names},
            "rate": {"rate": best["rate"], "low": min(best["rate"], max(lows)),
                     "high": max(best["rate"], min(1.0, float(np.sum(highs)))),
                     "samples": int(len(f.held_scaled)), "rows_rate": float(np.mean(best["above"])),
                     "kept": best["kept"]},
            "samples": int(len(f.held_scaled)),
            "how": ("the %s each at %.3g of the %d%% level's rate, each limit with room for the spread of its level "
                    "between the %d time-ordered parts of the out-of-sample rows (as the SPE's), so that a "
                    "separate run passes any of them at %.4g%%: the statistics' rates there added, times the %.2f "
                    "of that sum their union keeps on the %d out-of-sample rows; the interval from the largest low "
                    "end of the statistics' and the sum of their high ends"
                    % (", ".join(names), share, level, len(room[names[0]].parts), 100 * best["rate"],
                       best["kept"], len(f.held_scaled))),
        }
    return out


def _count_periods(above: np.ndarray, d: "monitor.Delays") -> int:
    return len(monitor.delayed(above, d)[1])


def delay_members(doc: Mapping[str, Any], f: Fitted, per_day: float = PERIODS_PER_DAY) -> Dict[str, Any]:
    """``alarm_delays``: the shortest on-delay (k of n), then the shortest
    off-delay (m), then the widest n, whose false alarm periods on the
    out-of-sample rows at the default level stay at most ``per_day`` a day;
    none (k = n = m = 1) without the sampling interval."""
    values = held_out_values(doc, f)
    limits = {n: monitor.by_name(n).limit(doc, DEFAULT_LEVEL) for n in values}
    names = [n for n in values if limits[n] is not None]
    if not names or not f.interval_ms or not len(f.held_scaled):
        return {}
    with np.errstate(invalid="ignore"):
        above = np.any([values[n] > limits[n][0] for n in names], axis=0)  # type: ignore
    days = len(above) * f.interval_ms / DAY_MS
    none = _count_periods(above, monitor.Delays())
    pick = None
    for k in range(1, MAX_K + 1):
        for m in range(1, MAX_M + 1):
            fits = [n for n in range(k, MAX_N + 1) if _count_periods(above, monitor.Delays(k, n, m)) <= per_day * days]
            if fits:
                pick = monitor.Delays(k, 1 if k == 1 else max(fits), m)
                break
        if pick is not None:
            break
    met = pick is not None
    if pick is None:
        pick = min((monitor.Delays(k, n, m) for k in range(1, MAX_K + 1) for n in range(k, MAX_N + 1)
                    for m in range(1, MAX_M + 1)), key=lambda d: (_count_periods(above, d), d.k, d.m))
    found = _count_periods(above, pick)
    return {"alarm_delays": {
        "k": pick.k, "n": pick.n, "m": pick.m, "target_per_day": per_day, "met": met,
        "periods_per_day": found / days, "periods_per_day_without_delays": none / days,
        "alarm_rate": float(np.mean(monitor.delayed(above, pick)[0])),
        "days": days, "interval_ms": float(f.interval_ms), "level": DEFAULT_LEVEL,
        "how": ("the shortest on-delay (k of n samples above a limit), then the shortest off-delay (m below), then "
                "the widest n, with at most %g false alarm periods a day over the %d out-of-sample rows (%.2f days) "
                "at the %d%% limits" % (per_day, len(above), days, DEFAULT_LEVEL)),
    }}


def calibrate(record: Mapping[str, Any], base: Dict[str, Any], f: Fitted,
              per_day: float = PERIODS_PER_DAY) -> Dict[str, Any]:
    """Every statistic's members, then the joint limits and the delays,
    added to the Calibration ``base``."""
    cal = dict(base)
    for st in monitor.STATISTICS:
        cal.update(st.calibrate(f))
    doc = {"Model_info": record, "Calibration": cal}
    cal.update(joint_members(doc, f))
    cal.update(delay_members(doc, f, per_day))
    return cal


def _pct(r: Mapping[str, float]) -> str:
    return "%.2f%% (%.0f%% interval %.2f%% to %.2f%%)" % (
        100 * r["rate"], 100 * calibration.CONFIDENCE, 100 * r["low"], 100 * r["high"])


def report_lines(cal: Mapping[str, Any]) -> List[str]:
    """The training report's lines on the statistics beyond the SPE and T2,
    the limits made together and the alarm periods."""
    lines = []
    for st in monitor.STATISTICS[2:]:
        prefix = {"per-point": "points", "EWMA mean": "ewma_mean", "EWMA spread": "ewma_spread"}[st.name]
        if "%s_limit_%d" % (prefix, DEFAULT_LEVEL) in cal:
            lines.append("%s limits: %s" % (st.name, "; ".join(
                "%d%% %.4g (%s)" % (level, cal["%s_limit_%d" % (prefix, level)],
                                    cal["%s_limit_%d_from" % (prefix, level)]) for level in LEVELS)))
    joint = cal.get("joint_%d" % DEFAULT_LEVEL)
    if isinstance(joint, Mapping):
        lines.append("the alarming statistics together at %d%%: each at %.3g of the rate (%.4g%%), with room for "
                     "the spread between runs, so that a separate run's samples above any limit are expected at %s"
                     % (DEFAULT_LEVEL, joint["share"], joint["level_each"], _pct(joint["rate"])))
        lines.append("  limits used: %s" % ", ".join("%s %.4g" % (n, v) for n, v in joint["limits"].items()))
        short = calibration.room_floor(0.0, joint.get("samples", 0)) / calibration.ROOM_LEAST
        lines.append("  the room between runs is at least %.3g times the spread a part's own sampling gives a "
                     "statistic's level, and at least %.3g here (sd of the log level: %g times and %g from %d rows "
                     "on, more for a shorter history)"
                     % (calibration.ROOM_SAMPLING * short, calibration.room_floor(0.0, joint.get("samples", 0)),
                        calibration.ROOM_SAMPLING, calibration.ROOM_LEAST, calibration.ROOM_ROWS))
        ahead = [(n, v["ahead"]) for n, v in (joint.get("levels") or {}).items() if v.get("ahead", 0.0) > 0]
        if ahead:
            lines.append("  below %d rows a separate run is taken to lie as far above the training blocks as the "
                         "validation part does: %s" % (calibration.ROOM_ROWS, ", ".join(
                             "%s %.2f times their level" % (n, math.exp(v)) for n, v in ahead)))
        member = {"SPE": "spe_limit_%d", "T2": "t2_%d", "per-point": "points_limit_%d",
                  "EWMA mean": "ewma_mean_limit_%d", "EWMA spread": "ewma_spread_limit_%d"}
        shown = [n for n, key in member.items() if n not in joint["limits"] and key % DEFAULT_LEVEL in cal]
        if shown:
            lines.append("  shown but not alarming: %s (on separate runs of the simulated plants they did not hold "
                         "their rate)" % ", ".join(shown))
        if joint.get("samples", 0) < calibration.ROOM_ROWS:
            room = max([v.get("ahead", 0.0) + 2.0 * v.get("room", 0.0) for v in (joint.get("levels") or {}).values()]
                       or [0.0])
            lines.append("note: %d rows are too few to show how a separate run differs. They hold one run, whose "
                         "parts share its operating point; the limits allow a separate run's level %s, and a run "
                         "beyond that alarms more. On the simulated plants, from histories of 500 rows, a separate "
                         "run's SPE averaged 1.2 to 1.9 times the history's and up to 10 times; separate runs "
                         "alarmed from none to 10%% of their samples, and for 7 models of 10 no setting of a model's "
                         "limits could have kept each of its runs inside 0.5-2.5%%. Check the rate on a later normal "
                         "run (quav-eval gives its level against the history's), and retrain on a longer history"
                         % (joint.get("samples", 0),
                            "up to %.2f times the history's (two standard deviations)" % math.exp(room)
                            if room > 0 else "no more than the parts show"))
    d = cal.get("alarm_delays")
    if isinstance(d, Mapping):
        lines.append("%s: %.2f false alarm periods a day over %.2f days of out-of-sample rows (%.2f without "
                     "delays; target %g a day%s); %.2f%% of samples in alarm after the delays"
                     % (monitor.Delays(d["k"], d["n"], d["m"]).text(), d["periods_per_day"], d["days"],
                        d["periods_per_day_without_delays"], d["target_per_day"],
                        "" if d["met"] else ", not met by any delay tried", 100 * d["alarm_rate"]))
    elif isinstance(joint, Mapping):
        lines.append("alarm periods: no delays (the history has no sample times to count periods a day by)")
    return lines


def interval_of(times: Any) -> Optional[float]:
    """The sampling interval (ms) of the history's times, or None."""
    if times is None or len(times) < 2:
        return None
    step = float(np.median(np.diff(np.asarray(times, dtype=float))))
    return step if step > 0 else None
