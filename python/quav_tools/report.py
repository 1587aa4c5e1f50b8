"""Per-point summary of an evaluation result, as a table or a plot."""
import math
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


def summarize(result: Mapping[str, Any], points: Sequence[str],
              record: Optional[Mapping[str, Any]] = None, k: float = BAND_K) -> List[Dict[str, Any]]:
    errors = result["errorData"]
    band = bands(record, k) if record is not None else None
    rows = []
    for j, err in enumerate(errors):
        e = np.asarray(err, dtype=float)
        n = int(e.size)
        rms = float(np.sqrt(np.mean(e * e))) if n else math.nan
        big = float(np.max(np.abs(e))) if n else math.nan
        b = float(band[j]) if band is not None and j < len(band) else math.nan
        rows.append({"point": points[j] if j < len(points) else "#%d" % (j + 1), "samples": n,
                     "rms": rms, "max": big, "band": b,
                     "flagged": bool(n and not math.isnan(b) and rms > b)})
    return rows


def _num(v: float) -> str:
    return "-" if math.isnan(v) else "%.3f" % v


def format_table(rows: List[Dict[str, Any]], clean_or_not: Optional[bool] = None, k: float = BAND_K) -> str:
    width = max([5] + [len(str(r["point"])) for r in rows])
    head = "%-*s %8s %13s %13s %11s  %s" % (width, "point", "samples", "RMS residual", "max |resid|",
                                           "band %g sig" % k, "flagged")
    lines = [head, "-" * len(head)]
    for r in rows:
        lines.append("%-*s %8d %13s %13s %11s  %s" % (width, r["point"], r["samples"], _num(r["rms"]),
                                                     _num(r["max"]), _num(r["band"]),
                                                     "FLAGGED" if r["flagged"] else "no"))
    if clean_or_not is not None:
        lines.append("served from: %s (CleanOrNot %s)"
                     % ("cleaned data" if clean_or_not else "raw history", clean_or_not))
    return "\n".join(lines)


class PlotUnavailable(RuntimeError):
    pass


def require_matplotlib():
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise PlotUnavailable("--plot needs matplotlib: pip install 'QUAV_fit[plot]' "
                              "(or pip install matplotlib)") from None
    return plt


def plot(result: Mapping[str, Any], points: Sequence[str], path: str,
         record: Optional[Mapping[str, Any]] = None, title: str = "", k: float = BAND_K) -> None:
    """Per point: samples against reconstruction, and the residual with its band."""
    plt = require_matplotlib()
    samples, recon, errors = result["sampleData"], result["reconData"], result["errorData"]
    band = bands(record, k) if record is not None else None
    p = len(errors)
    fig, axes = plt.subplots(p, 2, figsize=(11, 1.9 * p + 0.8), squeeze=False, sharex=True)
    for j in range(p):
        name = points[j] if j < len(points) else "#%d" % (j + 1)
        ax, ax_e = axes[j]
        ax.plot(samples[j], lw=0.8, label="sample")
        ax.plot(recon[j], lw=0.8, label="reconstruction")
        ax.set_ylabel(name)
        ax_e.plot(errors[j], lw=0.8, color="tab:red")
        if band is not None and j < len(band):
            ax_e.axhline(band[j], color="grey", lw=0.6, ls="--")
            ax_e.axhline(-band[j], color="grey", lw=0.6, ls="--")
        if j == 0:
            ax.set_title("samples and reconstruction")
            ax_e.set_title("residual (dashed: ±%gσ band)" % k)
            ax.legend(loc="upper left", fontsize="small")
    axes[-1][0].set_xlabel("sample")
    axes[-1][1].set_xlabel("sample")
    if title:
        fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)
