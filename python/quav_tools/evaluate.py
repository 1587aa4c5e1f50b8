"""quav-eval: evaluate a CleanRequest stored as JSON against the site's services.

The site is the ``config`` module found on the Python path, or the one in
``--site DIR`` (with the empty ``QUAV_Fit.py`` the extension needs beside it).
With ``--replay`` the request's periods are cut into consecutive windows, each
evaluated through the module, and the alarm rate is reported per window.
"""
import argparse
import json
import os
import sys
import time
from typing import Any, Dict, List, Optional, Tuple

from . import alarms
from .history import parse_cell_time
from .plant import format_time
from .answers import recorded, sample_times
from .endpoints import HISTORIAN_PORT
from .report import PlotUnavailable, check_plot_path, format_table, plot, summarize
from .sitedir import SiteError, config_addresses, site_on_path

REQUEST_KEYS = ("condition", "time", "point", "dead", "limit", "uplow", "model", "interval")


class RequestError(Exception):
    pass


def load_request(path: str) -> Tuple[Dict[str, Any], Dict[str, Any]]:
    """Read a CleanRequest file; returns (request, parsed model document).

    ``model`` may be the ModelDocument text, as the host passes it, or the
    document itself as a JSON object, which is turned into text here."""
    try:
        with open(path, encoding="utf-8") as fh:
            text = fh.read()
    except OSError as exc:
        raise RequestError("cannot read %s: %s" % (path, exc.strerror or exc)) from None
    except UnicodeDecodeError:
        raise RequestError("%s is not UTF-8 text" % path) from None
    try:
        request = json.loads(text)
    except ValueError as exc:
        raise RequestError("%s is not JSON: %s" % (path, exc)) from None
    if not isinstance(request, dict):
        raise RequestError("%s must hold a JSON object with the keys %s" % (path, ", ".join(REQUEST_KEYS)))
    missing = [k for k in REQUEST_KEYS if k not in request]
    if missing:
        raise RequestError("the request lacks %s" % ", ".join(missing))
    for k in REQUEST_KEYS:
        if k not in ("model", "interval") and not isinstance(request[k], str):
            raise RequestError("the request's %r must be a text, not %s" % (k, type(request[k]).__name__))
    model = request["model"]
    if isinstance(model, dict):
        request["model"] = json.dumps(model)
    elif not isinstance(model, str):
        raise RequestError("the request's 'model' must be a ModelDocument (text or object)")
    try:
        doc = json.loads(request["model"])
    except ValueError as exc:
        raise RequestError("the request's 'model' is not a JSON ModelDocument: %s" % exc) from None
    if not isinstance(doc, dict) or "Model_type" not in doc or not isinstance(doc.get("Model_info"), dict):
        raise RequestError("the request's 'model' must be an object with Model_type and Model_info")
    return request, doc


def _unreachable(exc: BaseException) -> bool:
    try:
        import requests
    except ImportError:
        return False
    return isinstance(exc, (requests.exceptions.ConnectionError, requests.exceptions.Timeout))


WINDOW_UNITS = {"m": 60000, "h": 3600000, "d": 86400000}


def parse_window(text: str) -> int:
    """'30m', '6h', '1d' or '7d' to milliseconds."""
    t = text.strip().lower()
    if t[-1:] in WINDOW_UNITS:
        try:
            n = float(t[:-1])
        except ValueError:
            n = 0.0
        ms = int(round(n * WINDOW_UNITS[t[-1]]))
        if ms >= 60000:
            return ms
    raise RequestError("--window takes a length such as 30m, 6h, 1d or 7d (at least a minute), got %r" % text)


def _when(text: str, what: str) -> int:
    t = parse_cell_time(text)
    if t is None:
        raise RequestError("%s %r is not a time such as '2026-01-05 00:00:00'" % (what, text))
    return t


def request_periods(request: Dict[str, Any]) -> List[Tuple[int, int]]:
    periods = []
    for piece in str(request["time"]).split(";"):
        parts = piece.split(",")
        if len(parts) != 2:
            raise RequestError("the request's time %r is not periods 'start,end' joined by ';'" % request["time"])
        s, e = _when(parts[0], "the request's period start"), _when(parts[1], "the request's period end")
        if e < s:
            raise RequestError("the request's period %r ends before it starts" % piece)
        periods.append((s, e))
    return periods


def interval_ms(request: Dict[str, Any]) -> int:
    try:
        ms = int(float(request["interval"]))
    except (TypeError, ValueError):
        ms = 0
    if ms <= 0:
        raise RequestError("the request's interval must be a sampling period in milliseconds, got %r"
                           % (request["interval"],))
    return ms


def windows(periods: List[Tuple[int, int]], window: int, step: int) -> List[Tuple[int, int]]:
    """Consecutive windows of ``window`` ms over the periods; a window ends
    one sampling ``step`` before the next begins, since both ends of a period
    are sampled."""
    out = []
    for s, e in periods:
        t = s
        while t <= e:
            out.append((t, min(t + window - step, e)))
            t += window
    return out


class Progress:
    """Plain progress text on standard error: rewritten in place on a
    terminal, a line every tenth of the way otherwise."""

    def __init__(self, total: int, stream=None):
        self.total, self.stream = total, stream or sys.stderr
        self.tty = hasattr(self.stream, "isatty") and self.stream.isatty()
        self.every = max(1, total // 10)
        self.t0 = time.perf_counter()

    def step(self, done: int, label: str) -> None:
        if self.total < 2:
            return
        if not self.tty and done % self.every and done != self.total:
            return
        took = time.perf_counter() - self.t0
        left = took / done * (self.total - done) if done else 0.0
        text = "replay: %d/%d windows (%3.0f%%), up to %s, %.0f s, about %.0f s left" % (
            done, self.total, 100.0 * done / self.total, label, took, left)
        if self.tty:
            self.stream.write("\r" + text + ("\n" if done == self.total else ""))
        else:
            self.stream.write(text + "\n")
        self.stream.flush()


def replay(module: Any, request: Dict[str, Any], doc: Dict[str, Any], limit: float,
           spans: List[Tuple[int, int]], progress: Optional[Progress] = None) -> List[Dict[str, Any]]:
    """Evaluate the request over each window; a window whose evaluation fails
    is reported with its error and the replay goes on (services that cannot
    be reached end it)."""
    points = str(request["point"]).split(",")
    record = doc["Model_info"]
    out = []
    for i, (s, e) in enumerate(spans):
        row: Dict[str, Any] = {"start": format_time(s), "end": format_time(e)}
        try:
            result = module.clean_main(dict(request, time="%s,%s" % (row["start"], row["end"])))
        except Exception as exc:
            if _unreachable(exc):
                raise
            row.update(error="%s: %s" % (type(exc).__name__, exc), samples=0, alarms=0)
        else:
            a = alarms.assess(alarms.result_residuals(result, len(points)), record, points, limit)
            row.update(samples=a["samples"], alarms=a["alarms"], fraction=a["fraction"],
                       cleaned=bool(result.get("CleanOrNot")), shares=a["shares"][:alarms.TOP_POINTS],
                       periods=len(a["periods"]),
                       longest=max([p["samples"] for p in a["periods"]] or [0]))
        out.append(row)
        if progress is not None:
            progress.step(i + 1, row["end"])
    return out


def format_replay(rows: List[Dict[str, Any]], limit: float, level: Optional[int]) -> str:
    head = "%-19s  %-19s %8s  %-7s %7s %7s  %s" % ("window start", "end", "samples", "served", "alarms",
                                                  "rate", "main points in alarm (share of SPE)")
    lines = [head, "-" * len(head)]
    for r in rows:
        if "error" in r:
            lines.append("%-19s  %-19s %8s  %-7s %7s %7s  failed: %s" % (r["start"], r["end"], "-", "-", "-", "-",
                                                                     r["error"]))
            continue
        rate = "%6.1f%%" % (100 * r["fraction"]) if r["samples"] else "     -"
        lines.append("%-19s  %-19s %8d  %-7s %7d %7s  %s" % (r["start"], r["end"], r["samples"],
                                                           "cleaned" if r["cleaned"] else "raw", r["alarms"], rate,
                                                           alarms.share_text(r["shares"])))
    n = sum(r["samples"] for r in rows)
    k = sum(r["alarms"] for r in rows)
    lines.append("-" * len(head))
    lines.append("%-40s %8d  %-7s %7d %7s" % ("overall", n, "", k, ("%6.1f%%" % (100.0 * k / n)) if n else "-"))
    failed = [r for r in rows if "error" in r]
    what = "%d%% of validation" % level if level else "given"
    lines.append("alarm: SPE above %.4g (%s); %d window%s%s" % (limit, what, len(rows), "" if len(rows) == 1 else "s",
                                                             ", %d failed" % len(failed) if failed else ""))
    return "\n".join(lines)


def grid_note(request: Dict[str, Any], result: Dict[str, Any]) -> str:
    """How many samples of the request's periods did not come, per point:
    the cleaned path asks for five-minute samples, the raw history for the
    request's interval, both ends of a period included (the simulator's
    convention). Every point has as many samples as the others, so one
    figure holds for each. Empty when the periods are not plain times."""
    cleaned = bool(result.get("CleanOrNot"))
    try:
        step = CLEANED_PERIOD_MS if cleaned else interval_ms(request)
        periods = request_periods(request)
    except RequestError:
        return ""
    expected = sum((e - s) // step + 1 for s, e in periods)
    served = len(result["errorData"][0]) if result.get("errorData") else 0
    missing = expected - served
    if missing <= 0:
        return "missing: none (%d samples on the %d ms grid of the request's periods)" % (expected, step)
    return ("missing: %d of the %d samples on the %d ms grid of the request's periods, for every point (%s)"
            % (missing, expected, step,
               "left out by the cleaning service" if cleaned else "not in the historian's answers"))


CLEANED_PERIOD_MS = 300000  # what the module asks of the cleaning service, whatever the interval


def main(argv: Optional[List[str]] = None) -> int:
    ap = argparse.ArgumentParser(prog="quav-eval", description=__doc__.split("\n\n")[0])
    ap.add_argument("request", metavar="REQUEST.json", help="a CleanRequest as a JSON object")
    ap.add_argument("--site", metavar="DIR", help="directory holding the site's config.py")
    ap.add_argument("--json", action="store_true",
                    help="print the whole EvaluationResult as JSON (with --replay: the windows' figures)")
    ap.add_argument("--plot", metavar="FILE.png", help="draw samples, reconstruction and residual per point")
    ap.add_argument("--level", type=int, choices=alarms.LEVELS, default=alarms.DEFAULT_LEVEL,
                    help="which calibrated SPE limit raises an alarm (default 99)")
    ap.add_argument("--spe-limit", type=float, metavar="VALUE",
                    help="alarm above this SPE instead of the model's calibrated limit")
    ap.add_argument("--replay", action="store_true",
                    help="evaluate the request's periods window by window and report the alarm rates")
    ap.add_argument("--window", default="1d", help="with --replay: window length, e.g. 6h, 1d, 7d (default 1d)")
    ap.add_argument("--from", dest="start", metavar="TIME", help="with --replay: replay from this time instead")
    ap.add_argument("--to", dest="end", metavar="TIME", help="with --replay: replay up to this time instead")
    args = ap.parse_args(argv)

    def fail(message: str) -> int:
        print("quav-eval: %s" % message, file=sys.stderr)
        return 2

    def unreachable(zor: str, clean: str, exc: BaseException) -> int:
        return fail("cannot reach the historian at http://%s:%d (the cleaning service at "
                    "http://%s did not serve the request either): %s"
                    % (zor, HISTORIAN_PORT, clean, type(exc).__name__))

    try:
        if args.spe_limit is not None and not args.spe_limit > 0:
            raise RequestError("--spe-limit must be above 0")
        if args.plot:
            if args.replay:
                raise RequestError("--plot draws one evaluation; leave it out with --replay")
            check_plot_path(args.plot)
        if (args.start or args.end) and not args.replay:
            raise RequestError("--from and --to go with --replay")
        request, doc = load_request(args.request)
        limit = args.spe_limit if args.spe_limit is not None else alarms.limit_of(doc, args.level)
        level = None if args.spe_limit is not None else args.level
        if args.replay:
            if limit is None:
                raise RequestError("the model has no calibrated SPE limit (train it with quav-train), "
                                   "or give one with --spe-limit")
            window, step = parse_window(args.window), interval_ms(request)
            if window < step:
                raise RequestError("--window %s is shorter than the request's sampling interval (%d ms)"
                                   % (args.window, step))
            periods = request_periods(request)
            if args.start or args.end:
                s = _when(args.start, "--from") if args.start else periods[0][0]
                e = _when(args.end, "--to") if args.end else periods[-1][1]
                if e < s:
                    raise RequestError("--to is before --from")
                periods = [(s, e)]
            spans = windows(periods, window, step)
        with site_on_path(args.site) as module:
            zor, clean = config_addresses()
            if args.replay:
                try:
                    rows = replay(module, request, doc, limit, spans, Progress(len(spans)))
                except Exception as exc:
                    return unreachable(zor, clean, exc)
            else:
                try:
                    if args.plot:  # the times of the samples, from the answers
                        with recorded(module) as calls:
                            result = module.clean_main(request)
                    else:
                        result = module.clean_main(request)
                except Exception as exc:  # the fallback failed too; explain instead of a traceback
                    if _unreachable(exc):
                        return unreachable(zor, clean, exc)
                    return fail("evaluation failed: %s: %s" % (type(exc).__name__, exc))
    except (RequestError, SiteError, PlotUnavailable) as exc:
        return fail(str(exc))

    points = str(request["point"]).split(",")
    try:
        if args.replay:
            if args.json:
                json.dump({"limit": limit, "level": level, "windows": rows}, sys.stdout)
                sys.stdout.write("\n")
            else:
                print(format_replay(rows, limit, level))
            sys.stdout.flush()
            return 1 if any("error" in r for r in rows) else 0
        if not result.get("CleanOrNot"):
            print("note: the cleaning service at http://%s did not serve this request; "
                  "the result comes from raw history" % clean, file=sys.stderr)
        if args.json:
            json.dump(result, sys.stdout)
            sys.stdout.write("\n")
        else:
            print(format_table(summarize(result, points, doc["Model_info"]), result.get("CleanOrNot")))
            grid = grid_note(request, result)
            if grid:
                print(grid)
            if limit is not None:
                a = alarms.assess(alarms.result_residuals(result, len(points)), doc["Model_info"], points, limit)
                print(alarms.format_alarms(a, level))
        sys.stdout.flush()
    except BrokenPipeError:  # e.g. piped into head
        sys.stdout = open(os.devnull, "w")
        return 0
    if args.plot:
        cleaned = bool(result.get("CleanOrNot"))
        n = len(result["errorData"][0]) if result["errorData"] else 0
        times = sample_times(calls, cleaned, points[0], n)
        try:
            plot(result, points, args.plot, doc["Model_info"], title=args.request, times=times)
        except (OSError, ValueError) as exc:
            return fail("cannot write the plot %s: %s" % (args.plot, exc))
        print("plot written to %s%s" % (args.plot, "" if times else " (sample times unknown: x axis in samples)"),
              file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
