"""Per-point summary of an evaluation result, as a table or a plot."""
import math
import os
from typing import Any, Callable, Dict, List, Mapping, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from ..frame.cli import UsageError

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


class PlotUnavailable(UsageError):
    """A plot that cannot be drawn or written."""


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


POINT_UNITS = "point units"


def unit_of(units: Any, point: str, j: int) -> str:
    """A point's units from the model's ``Units`` (a mapping by point name, or
    a list in the points' order), else the generic "point units"."""
    u = None
    if isinstance(units, Mapping):
        u = units.get(point)
    elif isinstance(units, (list, tuple)) and j < len(units):
        u = units[j]
    return u if isinstance(u, str) and u.strip() else POINT_UNITS


def _values(v: Sequence[Any]) -> np.ndarray:
    return np.asarray([math.nan if _not_a_number(x) else x for x in v], dtype=float)


def verdict(r: Mapping[str, Any], k: float = BAND_K) -> str:
    """What a point's flag judges, in the words of the rule: the RMS over
    the whole window against the band, not the rolling curve."""
    if math.isnan(r["band"]):
        return "whole-window RMS %s (no band: the model has no sigma)" % _num(r["rms"])
    return "whole-window RMS %.3f %s band %.3f (%g sigma): %s" % (
        r["rms"], "over" if r["flagged"] else "under", r["band"], k, "FLAGGED" if r["flagged"] else "not flagged")


def alarm_spans(x: np.ndarray, alarm: np.ndarray) -> List[Any]:
    """(from, to) on the x axis of each run of alarm samples, half a step
    either side; a run is cut where samples are missing (a gap the cleaning
    left), so a shaded stretch never covers time that was not seen."""
    if not x.size:
        return []
    step = float(np.median(np.diff(x))) if x.size > 1 else 1.0
    out: List[List[float]] = []
    for i in np.flatnonzero(alarm):
        a, b = x[i] - step / 2, x[i] + step / 2
        if out and a - out[-1][1] < step / 4:
            out[-1][1] = b
        else:
            out.append([a, b])
    return out


def model_name(document: Mapping[str, Any]) -> str:
    """The model as a title names it: the history it was trained on, else
    the command that made it, else its type."""
    training = document.get("Training") if isinstance(document, Mapping) else None
    training = training if isinstance(training, Mapping) else {}
    for key, form in (("source", "model of %s"), ("name", "model %s"), ("command", "model made by %s")):
        value = training.get(key)
        if isinstance(value, str) and value.strip():
            return form % value.strip()
    return "model %s" % document.get("Model_type", "?") if isinstance(document, Mapping) else "model"


def title_of(model: str, site: str, span: Sequence[Optional[float]], zone: Any, *, what: str = "") -> str:
    """A plot's first title line: the model, the site and the time range
    drawn (``span``: its first and last instants, epoch ms, None where
    unknown), in the zone the axis is in."""
    start_ms, end_ms = span
    told = "%s to %s (%s)" % (zone.format(start_ms), zone.format(end_ms), zone.name) \
        if start_ms is not None and end_ms is not None else "sample times unknown"
    return "%s; site %s; %s%s" % (model, site, told, ", " + what if what else "")


LEGEND_WIDTH = 34  # characters of a legend entry beside a panel, in the figure's right margin


def _legend_beside(ax: Any) -> None:
    """The panel's legend in the margin to its right, clear of its data and
    its limit line, each entry wrapped to the margin's width."""
    import textwrap
    handles, labels = ax.get_legend_handles_labels()
    if handles:
        ax.legend(handles, [textwrap.fill(t, LEGEND_WIDTH) for t in labels], loc="upper left",
                  bbox_to_anchor=(1.01, 1.0), fontsize="x-small", borderaxespad=0, frameon=False)


def _spans(ax: Any, spans: Sequence[Any], label: str, **style: Any) -> None:
    for i, (a, b) in enumerate(spans):
        ax.axvspan(a, b, lw=0, label=label if i == 0 else None, **style)


def statistic_panel(ax: Any, x: np.ndarray, panel: Any, *, limit_label: str, to_x: Any = None,
                    alarm_label: str = "") -> None:
    """One alarm statistic over time against its limit, with the samples in
    alarm shaded (the ``panel``'s alarm, told as ``alarm_label``: by default
    the samples above this limit); each statistic gets a panel drawn this
    way, its legend beside it. ``panel``: a
    :class:`quav_tools.monitoring.monitor.Panel`, its values one a sample of
    ``x``; ``to_x``: given where the x axis is the samples' times."""
    name, values, limit, units, alarm = panel.name, panel.values, panel.limit, panel.units, panel.alarm
    xs, (vs,) = _broken_at_gaps(x, [values]) if to_x is not None else (x, [values])
    ax.plot(xs, vs, lw=0.8, color="tab:blue", label=name)
    if limit is not None:
        ax.axhline(limit, color="black", lw=1.0, ls="--", label=limit_label)
        above = np.isfinite(values) & (values > limit)
        shaded = above if alarm is None else np.asarray(alarm, dtype=bool)
        _spans(ax, alarm_spans(x, shaded), alarm_label or (
            "in alarm (%s above the limit)" if alarm is None else "in an alarm period, %s above the limit") % name,
            color="tab:red", alpha=0.2)
        n = int(np.sum(above))
        ax.set_title("%s: %d of %d samples above the limit %.4g%s"
                     % (name, n, values.size, limit, " (shaded)" if alarm is None else
                        ", %d in alarm periods (shaded)" % int(np.sum(shaded & above))), fontsize="small", loc="left")
        top = np.nanmax(np.concatenate([values[np.isfinite(values)], [limit]]))
        if np.isfinite(top) and top > 0:
            ax.set_ylim(0, 1.1 * top)
    else:
        ax.set_title("%s (no alarm limit: the model does not alarm on it)" % name, fontsize="small", loc="left")
    import textwrap
    ax.set_ylabel("%s\n(%s)" % (name, textwrap.fill(units, 26)), fontsize="small")


class TimeAxis(NamedTuple):
    """A plot's x axis: whether it is dated, the x of each sample (N), and
    how an epoch ms lands on it."""
    dated: bool
    x: np.ndarray
    to_x: Callable[[float], float]


def _time_x(times: Optional[Sequence[float]], n: int, zone: Any) -> TimeAxis:
    """The x axis: the samples' times in ``zone`` when they are known (one a
    sample), else sample numbers; and how an epoch ms lands on it."""
    import matplotlib.dates as mdates
    if times is not None and len(times) == n and n > 0:
        def to_x(ms: float) -> float:
            return mdates.date2num(zone.datetime(ms))
        return TimeAxis(True, np.asarray([to_x(t) for t in times]), to_x)

    def counted(ms: float) -> float:  # the x axis counts samples: a mark stands where it says
        return ms
    return TimeAxis(False, np.arange(n, dtype=float), counted)


def _step_ms(times: Optional[Sequence[float]]) -> float:
    if times is None or len(times) < 2:
        return 0.0
    return float(np.median(np.diff(np.asarray(times, dtype=float))))


def gaps_in(times: Optional[Sequence[float]], step_ms: float) -> List[Tuple[float, float]]:
    """(first, last) epoch ms of the samples missing from a grid of
    ``step_ms`` between the ``times`` served: what a plot shades as left out
    when nothing else tells."""
    if times is None or len(times) < 2 or step_ms <= 0:
        return []
    t = np.asarray(times, dtype=float)
    cut = np.flatnonzero(np.diff(t) > 1.5 * step_ms)
    return [(float(t[i] + step_ms), float(t[i + 1] - step_ms)) for i in cut]


def removed_spans(removed: Sequence[Any], step_ms: float, to_x: Callable[[float], float]) -> List[Tuple[float, float]]:
    """(from, to) on the x axis of each stretch the cleaning left out, its
    first to its last sample and half a sampling step either side, as a
    sample's own time is shaded: a single sample left out is a step wide."""
    return [(to_x(start - step_ms / 2), to_x(end + step_ms / 2)) for start, end in removed]


REMOVED = "left out by the cleaning service"
ROLLING_ABOVE = "rolling RMS above band"


class Shading(NamedTuple):
    """What a plot of an evaluation draws beside its samples, on their time
    axis: the times, the zone they are shown in, the y axes' units, and what
    is marked and shaded over them (all times in epoch milliseconds)."""
    times: Optional[Sequence[float]] = None  # one a sample, when known; else the x axis counts samples
    zone: Any = None                         # a files.times.Zone the times are drawn in (UTC when None)
    units: Any = None                        # the model's ``Units``: by point name, or a list in the points' order
    marks: Sequence[Tuple[float, str]] = ()  # (epoch ms, label): vertical lines, such as a fault's start
    removed: Sequence[Tuple[float, float]] = ()  # (first, last) sample of each stretch the cleaning left out
    held: Sequence[Tuple[str, float, float, str, float]] = ()  # (point, start, end, text, value) of values held


def plot(result: Mapping[str, Any], points: Sequence[str], path: str, *,
         record: Optional[Mapping[str, Any]] = None, title: str = "", panels: Optional[Sequence[Any]] = None,
         shading: Shading = Shading()) -> None:
    """Writes :func:`figure` (its band of :data:`BAND_K` sigmas) to ``path``."""
    plt = require_matplotlib()
    fig = figure(result, points, record, title=title, panels=panels, shading=shading)
    try:
        fig.savefig(path, dpi=100)
    finally:
        plt.close(fig)


def figure(result: Mapping[str, Any], points: Sequence[str], record: Optional[Mapping[str, Any]] = None, *,
           title: str = "", panels: Optional[Sequence[Any]] = None, shading: Shading = Shading(),
           k: float = BAND_K) -> Any:
    """Per point: samples against reconstruction, and what the flag rule
    tests: the residual's RMS against the band (the table's figure over the
    whole window, and a rolling one to show when the residual grew, shaded
    where it is above the band); under them a panel for each alarm
    statistic (``panels``, :class:`quav_tools.monitoring.monitor.Panel`: values per
    sample, limit and where it came from), one to a row; a sample alarms
    when any is above its limit. Without ``panels``, the SPE alone, with no
    limit. ``shading`` (:class:`Shading`): the shading's ``removed``
    stretches are shaded grey over their whole span on every panel so that
    no samples never reads as no fault; its ``held`` values on their own
    point's panel with the value held. Both are drawn only when the times
    are known. ``k``: the band's width in model sigmas."""
    plt = require_matplotlib()
    from ..files.times import Zone
    zone = shading.zone or Zone("UTC")
    errors = result["errorData"]
    rows = summarize(result, points, record, k)
    p = len(errors)
    n = len(errors[0]) if p else 0
    axis = _time_x(shading.times, n, zone)
    if panels is None and record is not None and p:
        from .alarms import result_residuals, scaled_residuals, spe
        from .monitor import Panel
        panels = [Panel("SPE", spe(scaled_residuals(result_residuals(result, p), record)), None, "",
                        "scaled units squared")]
    shown = [q for q in panels or [] if len(q.values) == n] if record is not None and p else []
    fig, axes, stats_axes = _panels(plt, p, len(shown))
    gaps = removed_spans(shading.removed, _step_ms(shading.times), axis.to_x) if axis.dated else []
    _point_panels(axes, rows, result, axis, shading=shading, k=k)
    if shown:
        _statistic_panels(stats_axes, shown, axis, shading.marks)
    for a in [a for pair in axes for a in pair] + stats_axes:
        _spans(a, gaps, REMOVED, color="0.5", alpha=0.3)
    for a in stats_axes:
        _legend_beside(a)
    _time_axes([a for pair in axes for a in pair] + stats_axes, (list(axes[-1]) if axes else []) + stats_axes[-1:],
               axis.dated, zone)
    _title_and_legends(fig, axes, title, k)
    return fig


def _panels(plt: Any, p: int, statistics: int) -> Tuple[Any, List[List[Any]], List[Any]]:
    """The figure: per point a panel of samples and one of the residual's
    RMS, under them the statistics' panels one to a row, each across the
    figure with its legend beside it; every panel on one x axis."""
    fig = plt.figure(figsize=(13, 1.9 * (p + 0.6 + 1.0 * statistics) + 1.8))
    # An empty row between the points and the statistics holds the time
    # axis labels.
    grid = fig.add_gridspec(p + 1 + statistics, 2, height_ratios=[1.0] * p + [0.15] + [1.0] * statistics)
    axes = [[fig.add_subplot(grid[j, 0]), fig.add_subplot(grid[j, 1])] for j in range(p)]
    stats_axes = [fig.add_subplot(grid[p + 1 + i, :]) for i in range(statistics)]
    _share_x([a for pair in axes for a in pair] + stats_axes)
    return fig, axes, stats_axes


def _share_x(every: List[Any]) -> None:
    for a in every[1:]:
        a.sharex(every[0]) if hasattr(a, "sharex") else a.get_shared_x_axes().join(a, every[0])


def _point_panels(axes: List[List[Any]], rows: List[Dict[str, Any]], result: Mapping[str, Any], axis: TimeAxis, *,
                  shading: Shading, k: float) -> None:
    """Each point's pair of panels: samples against reconstruction, with the
    values it held shaded, and the residual's RMS against the band, shaded
    where the rolling RMS is above it."""
    x, to_x, dated, units, marks, held = axis.x, axis.to_x, axis.dated, shading.units, shading.marks, shading.held
    samples, recon, errors = result["sampleData"], result["reconData"], result["errorData"]
    w = min(ROLLING, max(1, len(x)))
    for j, pair in enumerate(axes):
        r = rows[j]
        ax, ax_e = pair
        unit = unit_of(units, str(r["point"]), j)
        s, c, e = _values(samples[j]), _values(recon[j]), _values(errors[j])
        rolled = rolling_rms(e, w)
        xs, (s, c, roll) = _broken_at_gaps(x, [s, c, rolled]) if dated else (x, [s, c, rolled])
        ax.plot(xs, s, lw=0.8, label="sample")
        ax.plot(xs, c, lw=0.8, label="reconstruction")
        ax.set_ylabel("%s\n(%s)" % (r["point"], unit), fontsize="small")
        ax_e.plot(xs, roll, lw=0.9, color="tab:red", label="RMS residual, rolling %d samples" % w)
        ax_e.axhline(r["rms"], color="black", lw=1.2, ls=":", label="RMS residual, whole window (the table's)")
        told = verdict(r, k)
        if not math.isnan(r["band"]):
            ax_e.axhline(r["band"], color="black", lw=1.0, ls="--", label="band %g sigma" % k)
            # The flag judges the whole window; where the rolling curve is
            # above the band the panel says so, flagged or not.
            over = np.isfinite(rolled) & (rolled > r["band"])
            _spans(ax_e, alarm_spans(x, over), ROLLING_ABOVE, color="tab:orange", alpha=0.25)
            if over.any():
                told += "; rolling RMS above it at %d samples (shaded)" % int(np.sum(over))
        ax_e.set_title(told, fontsize="small", loc="left", color="tab:red" if r["flagged"] else "black")
        ax_e.set_ylabel("RMS residual\n(%s)" % unit, fontsize="small")
        top = np.nanmax(np.concatenate([roll[np.isfinite(roll)], [r["rms"], r["band"], 0.0]]))
        if np.isfinite(top) and top > 0:
            ax_e.set_ylim(0, 1.15 * top)
        own = [h for h in held if h[0] == r["point"]] if dated else []
        for i, (_, start, end, _, value) in enumerate(own):
            ax.axvspan(to_x(start), to_x(end), color="tab:orange", alpha=0.25, lw=0, hatch="//",
                       label="a value held too long" if i == 0 else None)
            ax.hlines(value, to_x(start), to_x(end), color="tab:orange", lw=1.5)
        if own:
            ax.set_title("; ".join(h[3] for h in own[:2]) + (" (and %d more)" % (len(own) - 2) if len(own) > 2 else ""),
                         fontsize="small", loc="left", color="tab:orange")
        for when, label in marks:
            for a in (ax, ax_e):
                a.axvline(to_x(when), color="tab:purple", lw=1.0, ls="-.",
                          label=label if j == 0 and a is ax else None)


def _statistic_panels(stats_axes: List[Any], shown: Sequence[Any], axis: TimeAxis, marks: Sequence[Any]) -> None:
    """Each statistic against its limit."""
    for ax, q in zip(stats_axes, shown):
        statistic_panel(ax, axis.x, q._replace(values=np.asarray(q.values, dtype=float)),
                        limit_label="alarm limit (%s)" % q.label if q.label else
                        "calibrated alarm limit" if q.limit is not None else "",
                        to_x=axis.to_x if axis.dated else None)
    for a in stats_axes:
        for when, _ in marks:
            a.axvline(axis.to_x(when), color="tab:purple", lw=1.0, ls="-.")


def _time_axes(every: List[Any], labelled: List[Any], dated: bool, zone: Any) -> None:
    """Tick labels on the panels ``labelled`` alone: the site's times, the
    year and month in the axis's corner (concise ticks name only what
    changes), or sample numbers."""
    import matplotlib.dates as mdates
    for b in every:
        b.tick_params(labelbottom=False)
    for a in labelled:
        a.tick_params(labelbottom=True)
        if dated:
            # Ticks on the site's own hours, not on UTC's shown in local time.
            locator = mdates.AutoDateLocator(tz=zone.tz)
            a.xaxis.set_major_locator(locator)
            a.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator, tz=zone.tz, show_offset=True))
            a.set_xlabel("time (%s)" % zone.name)
        else:
            a.set_xlabel("sample (times unknown)")


def _unique_legend(axes: Sequence[Any], told: Sequence[str] = ()) -> Tuple[List[Any], List[str]]:
    """The entries of the panels' legends, each once, less those ``told``."""
    handles, labels = [], []  # type: List[Any], List[str]
    for a in axes:
        for h, t in zip(*a.get_legend_handles_labels()):
            if t not in labels and t not in told:
                handles.append(h)
                labels.append(t)
    return handles, labels


def _title_and_legends(fig: Any, axes: List[List[Any]], title: str, k: float) -> None:
    rule = ("a point is flagged when the RMS of its residuals over the whole window (dotted, as in the table)\n"
            "is above its band of %g model sigmas (dashed); the rolling curve shows when the residual grew" % k)
    fig.suptitle("%s\n%s" % (title, rule) if title else rule, fontsize="medium")
    # The legends sit in a strip of their own under the title, outside every
    # panel's data; the strip is kept free of panels below.
    inch = 1.0 / fig.get_size_inches()[1]
    top = 1.0 - 2.15 * inch
    if axes:
        for column, where, ncol, head in ((0, 0.06, 2, "samples and reconstruction"),
                                          (1, 0.45, 2, "residual RMS and the band")):
            # the stretches left out are told once, with the samples
            handles, labels = _unique_legend([pair[column] for pair in axes], [REMOVED] if column else [])
            fig.legend(handles, labels, loc="lower left", bbox_to_anchor=(where, top + 0.3 * inch), ncol=ncol,
                       fontsize="small", frameon=False, title=head, title_fontsize="small")
    # Fixed margins rather than tight_layout, which leaves gaps between rows
    # for the tick labels that only the bottom row shows.
    fig.subplots_adjust(left=0.07, right=0.78, top=top, bottom=0.9 * inch, hspace=0.55, wspace=0.22)


HELD_STYLE = dict(color="tab:orange", alpha=0.3, hatch="//")
UNSEEN = "not drawn: the window failed, gave no samples or no sample times"


class ReplayWindow(NamedTuple):
    """What a plot of a replay draws of one window: its N samples' times
    (epoch ms), a :class:`quav_tools.monitoring.monitor.Panel` for each
    statistic (values per sample), and its alarm per sample after the
    delays (N booleans)."""
    times: Sequence[float]
    panels: Sequence[Any]
    alarm: np.ndarray


class ReplayShading(NamedTuple):
    """What a plot of a replay shades over its windows, in epoch ms."""
    removed: Sequence[Tuple[float, float]] = ()  # (first, last) sample of each stretch the cleaning left out
    held: Sequence[Tuple[str, float, float, str, float]] = ()  # (point, start, end, text, value) of values held
    unseen: Sequence[Tuple[float, float]] = ()  # (start, end) of the windows that have nothing to draw


def replay_figure(windows: Sequence[ReplayWindow], title: str, zone: Any, *,
                  shading: ReplayShading = ReplayShading(), rule: str = "") -> Any:
    """The whole replay on one time axis: a panel for each statistic, its
    values over every window against its limit, the alarm periods (after
    the delays, whichever statistic raised them) shaded; under them a strip
    of what was found: the alarm periods, the stretches the cleaning service
    left out, each point's held values, and the windows with nothing drawn.

    ``windows``: a :class:`ReplayWindow` per window drawn; ``shading``
    (:class:`ReplayShading`): the findings and the windows not drawn;
    ``rule``: the title's second line, what raises an alarm."""
    plt = require_matplotlib()
    held, unseen = shading.held, shading.unseen
    times = np.concatenate([np.asarray(w.times, dtype=float) for w in windows]) if windows else np.zeros(0)
    alarm = np.concatenate([np.asarray(w.alarm, dtype=bool) for w in windows]) if windows else np.zeros(0, bool)
    names = []  # type: List[Any]
    for w in windows:
        for q in w.panels:
            if q.name not in [m.name for m in names]:
                names.append(q)
    series = []
    for q in names:
        parts = []
        for w in windows:
            mine = [m for m in w.panels if m.name == q.name]
            parts.append(np.asarray(mine[0].values, dtype=float) if mine else np.full(len(w.times), math.nan))
        series.append((q, np.concatenate(parts)))
    axis = _time_x(list(times), len(times), zone)
    dated, x, to_x = axis
    step = _step_ms(list(times))
    held_points = sorted({h[0] for h in held})
    strip = ["alarm periods", "removed"] + ["held: %s" % p for p in held_points] + ["not drawn"]
    fig = plt.figure(figsize=(13, 1.9 * len(series) + 0.3 * len(strip) + 2.2))
    grid = fig.add_gridspec(len(series) + 1, 1, height_ratios=[1.9] * len(series) + [0.3 * len(strip) + 0.3])
    axes = [fig.add_subplot(grid[i, 0]) for i in range(len(series) + 1)]
    _share_x(axes)
    gaps = removed_spans(shading.removed, step, to_x) if dated else []
    held_x = [(to_x(h[1]), to_x(h[2])) for h in held] if dated else []
    unseen_x = [(to_x(a), to_x(b)) for a, b in unseen] if dated else []
    for ax, (q, values) in zip(axes, series):
        statistic_panel(ax, x, q._replace(values=values, alarm=alarm),
                        limit_label="alarm limit (%s)" % q.label if q.label else "calibrated alarm limit",
                        to_x=to_x if dated else None, alarm_label="alarm period (any statistic)")
        _spans(ax, gaps, REMOVED, color="0.5", alpha=0.3)
        _spans(ax, held_x, "a value held too long", **HELD_STYLE)
        _spans(ax, unseen_x, UNSEEN, facecolor="none", hatch="xx", edgecolor="0.3")
        _legend_beside(ax)
    _findings_strip(axes[-1], strip, axis, alarm, gaps=gaps, held=held, unseen=unseen_x)
    _time_axes(axes, axes[-1:], dated, zone)
    fig.suptitle("%s\n%s" % (title, rule) if rule else title, fontsize="medium")
    inch = 1.0 / fig.get_size_inches()[1]
    fig.subplots_adjust(left=0.1, right=0.78, top=1.0 - 1.1 * inch, bottom=0.8 * inch, hspace=0.45)
    return fig


def _findings_strip(ax: Any, rows: List[str], axis: TimeAxis, alarm: np.ndarray, *, gaps: Sequence[Any],
                    held: Sequence[Any], unseen: Sequence[Any]) -> None:
    """One row for each kind of finding, its stretches drawn as bars; a
    bar's edge keeps a stretch of one sample visible over a long range.
    ``gaps`` and ``unseen`` are on the x axis already, ``held`` in epoch ms."""
    x, to_x = axis.x, axis.to_x
    held_points = sorted({h[0] for h in held})

    def bars(row: int, spans: Sequence[Any], **style: Any) -> None:
        if spans:
            ax.broken_barh([(a, max(b - a, 0.0)) for a, b in spans], (row - 0.35, 0.7), lw=0.6, **style)
    bars(0, alarm_spans(x, alarm), color="tab:red", edgecolor="tab:red", alpha=0.6)
    bars(1, gaps, color="0.5", edgecolor="0.5")
    for j, p in enumerate(held_points):
        bars(2 + j, [(to_x(h[1]), to_x(h[2])) for h in held if h[0] == p], color="tab:orange",
             edgecolor="tab:orange")
    bars(len(rows) - 1, unseen, facecolor="none", hatch="xx", edgecolor="0.3")
    ax.set_yticks(range(len(rows)))
    ax.set_yticklabels(rows, fontsize="small")
    ax.set_ylim(len(rows) - 0.5, -0.5)
    ax.set_title("findings over the replay", fontsize="small", loc="left")
    ax.grid(axis="x", color="0.9")


def replay_plot(path: str, windows: Sequence[ReplayWindow], title: str, zone: Any, *,
                shading: ReplayShading = ReplayShading(), rule: str = "") -> None:
    """Writes :func:`replay_figure` to ``path``."""
    plt = require_matplotlib()
    fig = replay_figure(windows, title, zone, shading=shading, rule=rule)
    try:
        fig.savefig(path, dpi=100)
    finally:
        plt.close(fig)
