"""Per-point summary of an evaluation result, as a table or a plot."""
import math
import os
from typing import Any, Dict, List, Mapping, Optional, Sequence

import numpy as np

# A point is flagged when its RMS residual leaves the band of BAND_K model
# sigmas (sigma is the pooled training residual in the scaled domain, so one
# sigma in a point's units is sigma * (maxdata - mindata) / 2).
BAND_K = 3.0


def bands(record: Mapping[str, Any], k: float = BAND_K) -> Optional[np.ndarray]:
    try:
        sigma = float(record["sigma"])
        half = (np.asarray(record["maxdata"], dtype=float) - np.asarray(record["mindata"], dtype=float)) / 2
    except (KeyError, TypeError, ValueError):
        return None
    return k * sigma * np.abs(half)


def _not_a_number(v: Any) -> bool:
    return not isinstance(v, (int, float)) or isinstance(v, bool) or math.isnan(v)


def summarize(result: Mapping[str, Any], points: Sequence[str],
              record: Optional[Mapping[str, Any]] = None, k: float = BAND_K) -> List[Dict[str, Any]]:
    """Per point: samples, NaN samples, RMS and largest residual, band and flag.

    A NaN in one point's sample makes that sample's reconstruction NaN on
    every point, so its residuals are left out of the RMS (and the sample can
    never be flagged); ``nan`` counts the point's own NaN samples and
    ``nan_resid`` the samples whose residual is NaN."""
    errors = result["errorData"]
    samples = result.get("sampleData") or [[] for _ in errors]
    band = bands(record, k) if record is not None else None
    rows = []
    for j, err in enumerate(errors):
        e = np.asarray([math.nan if _not_a_number(v) else v for v in err], dtype=float)
        finite = e[np.isfinite(e)]
        n = int(e.size)
        rms = float(np.sqrt(np.mean(finite * finite))) if finite.size else math.nan
        big = float(np.max(np.abs(finite))) if finite.size else math.nan
        b = float(band[j]) if band is not None and j < len(band) else math.nan
        own = samples[j] if j < len(samples) else []
        rows.append({"point": points[j] if j < len(points) else "#%d" % (j + 1), "samples": n,
                     "nan": sum(1 for v in own if _not_a_number(v)), "nan_resid": n - int(finite.size),
                     "rms": rms, "max": big, "band": b,
                     "flagged": bool(finite.size and not math.isnan(b) and rms > b)})
    return rows


def _num(v: float) -> str:
    return "-" if math.isnan(v) else "%.3f" % v


def format_table(rows: List[Dict[str, Any]], clean_or_not: Optional[bool] = None, k: float = BAND_K) -> str:
    width = max([5] + [len(str(r["point"])) for r in rows])
    head = "%-*s %8s %5s %13s %13s %11s  %s" % (width, "point", "samples", "NaN", "RMS residual", "max |resid|",
                                               "band %g sig" % k, "flagged")
    lines = [head, "-" * len(head)]
    for r in rows:
        lines.append("%-*s %8d %5d %13s %13s %11s  %s" % (width, r["point"], r["samples"], r.get("nan", 0),
                                                         _num(r["rms"]), _num(r["max"]), _num(r["band"]),
                                                         "FLAGGED" if r["flagged"] else "no"))
    unusable = max([r.get("nan_resid", 0) for r in rows] or [0])
    if unusable:
        lines.append("%d sample%s with a NaN in some point: reconstructed as NaN on every point, left out of "
                     "the RMS and never flagged" % (unusable, "" if unusable == 1 else "s"))
    if clean_or_not is not None:
        lines.append("served from: %s (CleanOrNot %s)"
                     % ("cleaned data" if clean_or_not else "raw history", clean_or_not))
    return "\n".join(lines)


class PlotUnavailable(RuntimeError):
    pass


PLOT_EXTRA = "pip install '.[plot]' from the source tree (or pip install matplotlib)"


def require_matplotlib():
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise PlotUnavailable("--plot needs matplotlib: %s" % PLOT_EXTRA) from None
    return plt


def check_plot_path(path: str) -> None:
    """Refuses, before any work starts, a plot file that could not be written:
    a suffix matplotlib has no format for, a directory that is missing or
    that cannot be written."""
    plt = require_matplotlib()
    suffix = os.path.splitext(path)[1].lower().lstrip(".")
    fig = plt.figure()
    try:
        formats = sorted(fig.canvas.get_supported_filetypes())
    finally:
        plt.close(fig)
    if suffix not in formats:
        raise PlotUnavailable("--plot %s: the file name must end in one of .%s (.png for a picture)"
                              % (path, ", .".join(formats)))
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise PlotUnavailable("--plot %s: there is no directory %s" % (path, directory))
    if not os.access(directory, os.W_OK | os.X_OK) or (os.path.isdir(path)):
        raise PlotUnavailable("--plot %s: cannot write there" % path)


ROLLING = 12  # samples in the rolling RMS: an hour of five-minute samples


def rolling_rms(e: np.ndarray, w: int) -> np.ndarray:
    """RMS of the last ``w`` finite residuals at each sample (fewer at the start)."""
    sq = np.where(np.isfinite(e), e * e, 0.0)
    ok = np.isfinite(e).astype(float)
    c_sq, c_ok = np.cumsum(sq), np.cumsum(ok)
    lag_sq = np.concatenate([np.zeros(w), c_sq[:-w]]) if e.size > w else np.zeros(e.size)
    lag_ok = np.concatenate([np.zeros(w), c_ok[:-w]]) if e.size > w else np.zeros(e.size)
    n = c_ok - lag_ok
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(n > 0, np.sqrt((c_sq - lag_sq) / np.maximum(n, 1)), np.nan)


def _broken_at_gaps(x: np.ndarray, ys: List[np.ndarray]):
    """Inserts a NaN where the time between samples is well above the usual
    step, so that lines show the samples the cleaning left out as gaps."""
    if x.size < 3:
        return x, ys
    dx = np.diff(x)
    step = np.median(dx)
    cut = np.nonzero(dx > 1.5 * step)[0] + 1
    if not cut.size:
        return x, ys
    x = np.insert(x.astype(float), cut, np.nan)
    return x, [np.insert(y.astype(float), cut, np.nan) for y in ys]


def plot(result: Mapping[str, Any], points: Sequence[str], path: str,
         record: Optional[Mapping[str, Any]] = None, title: str = "", k: float = BAND_K,
         times: Optional[Sequence[float]] = None, marks: Sequence[Any] = ()) -> None:
    """Per point: samples against reconstruction, and what the flag rule
    tests: the residual's RMS against the band (the table's figure over the
    whole window, and a rolling one to show when the residual grew).

    ``times``: the samples' times in epoch milliseconds (UTC), when known;
    else the x axis counts samples. ``marks``: (epoch ms, label) pairs drawn
    as vertical lines, such as the start of a fault."""
    plt = require_matplotlib()
    samples, recon, errors = result["sampleData"], result["reconData"], result["errorData"]
    rows = summarize(result, points, record, k)
    p = len(errors)
    n = len(errors[0]) if p else 0
    dated = times is not None and len(times) == n and n > 0
    if dated:
        import datetime
        import matplotlib.dates as mdates
        epoch = datetime.datetime(1970, 1, 1)
        x = np.asarray([mdates.date2num(epoch + datetime.timedelta(milliseconds=float(t))) for t in times])
        to_x = lambda ms: mdates.date2num(epoch + datetime.timedelta(milliseconds=float(ms)))  # noqa: E731
    else:
        x = np.arange(n, dtype=float)
        to_x = None
    w = min(ROLLING, max(1, n))
    fig, axes = plt.subplots(p, 2, figsize=(12, 1.9 * p + 1.4), squeeze=False, sharex=True)
    for j in range(p):
        r = rows[j]
        ax, ax_e = axes[j]
        s = np.asarray([math.nan if _not_a_number(v) else v for v in samples[j]], dtype=float)
        c = np.asarray([math.nan if _not_a_number(v) else v for v in recon[j]], dtype=float)
        e = np.asarray([math.nan if _not_a_number(v) else v for v in errors[j]], dtype=float)
        roll = rolling_rms(e, w)
        xs, (s, c, roll) = _broken_at_gaps(x, [s, c, roll]) if dated else (x, [s, c, roll])
        ax.plot(xs, s, lw=0.8, label="sample")
        ax.plot(xs, c, lw=0.8, label="reconstruction")
        ax.set_ylabel(r["point"])
        ax_e.plot(xs, roll, lw=0.9, color="tab:red", label="RMS residual, rolling %d samples" % w)
        ax_e.axhline(r["rms"], color="tab:red", lw=1.2, ls=":", label="RMS residual, whole window (the table's)")
        if not math.isnan(r["band"]):
            ax_e.axhline(r["band"], color="black", lw=1.0, ls="--", label="band %g sigma" % k)
            verdict = "FLAGGED" if r["flagged"] else "not flagged"
            ax_e.text(0.01, 0.95, "RMS %.3f %s band %.3f: %s" % (r["rms"], ">" if r["flagged"] else "<=",
                                                                 r["band"], verdict),
                      transform=ax_e.transAxes, va="top", fontsize="small",
                      color="tab:red" if r["flagged"] else "black",
                      bbox={"facecolor": "white", "alpha": 0.8, "edgecolor": "none"})
        top = np.nanmax(np.concatenate([roll[np.isfinite(roll)], [r["rms"], r["band"], 0.0]]))
        if np.isfinite(top) and top > 0:
            ax_e.set_ylim(0, 1.15 * top)
        for when, label in marks:
            for a in (ax, ax_e):
                a.axvline(to_x(when) if to_x else when, color="tab:purple", lw=1.0, ls="-.")
            if j == 0:
                ax.text(to_x(when) if to_x else when, 1.02, label, transform=ax.get_xaxis_transform(),
                        color="tab:purple", fontsize="small", ha="center")
        if j == 0:
            ax.legend(loc="upper left", fontsize="x-small")
            ax_e.legend(loc="upper right", fontsize="x-small")
    axes[0][0].set_title("samples and reconstruction", pad=14)
    axes[0][1].set_title("residual RMS and the band", pad=14)
    for a in axes[-1]:
        if dated:
            import matplotlib.dates as mdates
            a.xaxis.set_major_formatter(mdates.DateFormatter("%m-%d %H:%M"))
            a.set_xlabel("time (UTC)")
            for label in a.get_xticklabels():
                label.set_rotation(30)
                label.set_ha("right")
        else:
            a.set_xlabel("sample (times unknown)")
    rule = ("a point is flagged when the RMS of its residuals over the whole window (dotted, as in the "
            "table) is above its band of %g model sigmas (dashed)" % k)
    fig.suptitle("%s\n%s" % (title, rule) if title else rule, fontsize="medium")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
