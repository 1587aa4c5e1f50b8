"""quav-eval: evaluate a CleanRequest stored as JSON against the site's services.

The site is the ``config`` module found on the Python path, or the one in
``--site DIR`` (with the empty ``QUAV_Fit.py`` the extension needs beside it).
With ``--replay`` the request's periods are cut into consecutive windows, each
evaluated through the module, and the alarm rate is reported per window.
"""
import argparse
import contextlib
import gc
import json
import logging
import math
import os
import sys
from typing import Any, Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from ..monitoring import alarms, findings, monitor
from ..monitoring.document import ModelDocument
from . import many
from ..files.answers import failure, recorded, served_times
from ..frame.cli import Command, CommandFailed, LOGGER, UsageError, entry, error_line
from ..files.endpoints import CLEANING_PERIOD_MS, HISTORIAN_PORT
from ..files.fetch import short_cause
from ..files.times import Zone, format_time, time_arg
from ..frame.progress import Progress
from ..monitoring.report import (ReplayShading, ReplayWindow, Shading, check_plot_path, format_table, model_name, plot,
                                 replay_plot, summarize, title_of)
from ..files.sitedir import config_addresses, site_on_path

# A replay frees what its windows' requests left every this many windows.
COLLECT_WINDOWS = 16
REQUEST_KEYS = ("condition", "time", "point", "dead", "limit", "uplow", "model", "interval")


class RequestError(UsageError):
    """A request file that cannot be evaluated as it stands."""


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
    check_points(request, doc)
    check_period_order(request)
    return request, doc


def check_period_order(request: Dict[str, Any]) -> None:
    """A period that ends before it starts: the services answer it with
    nothing a reader can use. Ends that are no time the tools read are
    left to the services."""
    from ..files.times import read_time
    for piece in str(request["time"]).split(";"):
        parts = piece.split(",")
        if len(parts) != 2:
            continue
        start, end = read_time(parts[0]), read_time(parts[1])
        if start is not None and end is not None and end < start:
            raise RequestError("the request's period %r ends before it starts" % piece.strip())


def check_points(request: Dict[str, Any], doc: Dict[str, Any]) -> None:
    """The request's points must be the model's, in the model's order: the
    module pairs the i-th point with the i-th of the model's vectors and
    cannot tell a shuffled list from a right one."""
    points = str(request["point"]).split(",")
    model = doc.get("Points")
    if not isinstance(model, list) or not all(isinstance(p, str) for p in model):
        return  # a model without its point names: nothing to compare with
    if points == model:
        return
    if sorted(points) == sorted(model):
        at = next(i for i, (a, b) in enumerate(zip(points, model)) if a != b)
        raise RequestError("the request names the model's points in another order: %s is point %d of the "
                           "request but %s is point %d of the model (model's order: %s)"
                           % (points[at], at + 1, model[at], at + 1, ",".join(model)))
    extra = [p for p in points if p not in model]
    lacking = [p for p in model if p not in points]
    said = []
    if extra:
        said.append("%s not in the model" % ", ".join(extra))
    if lacking:
        said.append("the model's %s not in the request" % ", ".join(lacking))
    if not said:
        said.append("a point named twice")
    raise RequestError("the request's points differ from the model's (%s): %s"
                       % (",".join(model), "; ".join(said)))


def unreachable(exc: BaseException) -> bool:
    try:
        import requests
    except ImportError:
        return False
    return isinstance(exc, (requests.exceptions.ConnectionError, requests.exceptions.Timeout))


WINDOW_UNITS = {"m": 60000, "h": 3600000, "d": 86400000}


def parse_window(text: str, option: str = "--window") -> int:
    """'30m', '6h', '1d' or '7d' to milliseconds."""
    t = text.strip().lower()
    if t[-1:] in WINDOW_UNITS:
        try:
            n = float(t[:-1])
        except ValueError:
            n = 0.0
        if math.isfinite(n) and 60000 <= n * WINDOW_UNITS[t[-1]] < 1e15:  # up to about 30,000 years
            return int(round(n * WINDOW_UNITS[t[-1]]))
    raise RequestError("%s takes a length such as 30m, 6h, 1d or 7d (at least a minute), got %r" % (option, text))


def _when(text: str, what: str) -> int:
    try:
        return time_arg(text, what)  # the services' times: UTC, as the request carries them
    except UsageError as exc:
        raise RequestError(str(exc)) from None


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


class Replay(NamedTuple):
    """What a replay evaluates: the request over each of its windows, the
    windows' figures shown in ``zone``'s times."""
    request: Dict[str, Any]            # the CleanRequest, its ``model`` the ModelDocument as text
    doc: Dict[str, Any]                # that ModelDocument, parsed
    spans: List[Tuple[int, int]]       # the windows: (first, last) sampled instant, epoch ms
    given: Optional[Dict[str, float]] = None  # a limit given by statistic name instead of the calibrated one
    zone: Optional[Zone] = None        # the zone the windows' times are shown in (UTC when None)
    level: int = alarms.DEFAULT_LEVEL  # which calibrated limits alarm (95 or 99)
    keep: bool = False                 # keep what a plot of the replay draws (:attr:`ReplayRow.plot`)


class ReplayRow(NamedTuple):
    """One replayed window's figures. A window whose evaluation failed has
    its ``error`` and no samples nor alarms, the figures of its evaluation
    left at None. Counts are of the window's samples; ``by`` and the alarm
    counts are per statistic, a sample in alarm by several counted in each."""
    start: str                         # the window's first instant, in the replay's zone
    end: str                           # its last instant (one sampling step before the next window)
    start_ms: int                      # the same two in epoch ms
    end_ms: int
    samples: int = 0                   # samples evaluated
    alarms: int = 0                    # samples in alarm (after the delays, any statistic)
    fraction: Optional[float] = None   # alarms / samples (0.0 without samples)
    cleaned: Optional[bool] = None     # served by the cleaning service (else the raw history)
    shares: Optional[List[Any]] = None  # (point, share of the SPE) of the main points in alarm, largest first
    periods: Optional[int] = None      # alarm periods
    longest: Optional[int] = None      # samples in the longest of them (0 with none)
    by: Optional[Dict[str, int]] = None  # samples above each statistic's limit, by statistic name
    alarm_periods: Optional[List[Dict[str, Any]]] = None  # each period as monitor.period_record gives it
    spe_alarms: Optional[int] = None   # by["SPE"], under its older name
    t2_alarms: Optional[int] = None    # by["T2"], under its older name; None for a document without T2
    error: Optional[str] = None        # why the evaluation failed ("Type: message"); None when it did not
    periods_found: Sequence[monitor.Period] = ()  # the alarm periods themselves, for the longest over the replay
    times: Optional[List[float]] = None   # epoch ms per sample of a cleaned window, when not given to findings
    plot: Optional[ReplayWindow] = None   # what a plot draws, kept when the replay keeps it and times are known

    def as_json(self) -> Dict[str, Any]:
        """The window as ``--replay --json`` writes it: the figures alone,
        without the periods, the times and what the plot draws; a failed
        window with its error, and the T2's count only where there is a T2."""
        out = {"start": self.start, "end": self.end, "start_ms": self.start_ms,
               "end_ms": self.end_ms}  # type: Dict[str, Any]
        if self.error is not None:
            out.update(error=self.error, samples=self.samples, alarms=self.alarms)
            return out
        out.update(samples=self.samples, alarms=self.alarms, fraction=self.fraction, cleaned=self.cleaned,
                   shares=self.shares, periods=self.periods, longest=self.longest, by=self.by,
                   alarm_periods=self.alarm_periods, spe_alarms=self.spe_alarms)
        if self.t2_alarms is not None:
            out["t2_alarms"] = self.t2_alarms
        return out


def replay(module: Any, asked: Replay, *, progress: Optional[Progress] = None,
           running: Optional[findings.Running] = None) -> List[ReplayRow]:
    """Evaluate the request over each window, each assessed on its own (a
    period ends at a window's end, and the EWMAs start afresh in each); a
    window whose evaluation fails is reported with its error and the replay
    goes on (services that cannot be reached end it). Windows are asked for
    in the services' times and shown in the zone's. A window keeps its
    sample times (``times``) when the answer carries them, for the stretches
    the cleaning service left out and for naming its periods; with ``keep``,
    what a plot of the replay draws (``plot``) where the times are known.
    With ``running``, each window's samples go to the replay's findings as
    it is evaluated, and the window keeps its figures alone, not its times."""
    request, given, level = asked.request, asked.given, asked.level
    # read as a record once, not again by each window's assessment and panels
    doc = ModelDocument.of(asked.doc)
    points = str(request["point"]).split(",")
    zone = asked.zone or Zone("UTC")
    out = []
    for i, (s, e) in enumerate(asked.spans):
        row = ReplayRow(zone.format(s), zone.format(e), s, e)
        try:
            with recorded(module) as calls:
                result = module.clean_main(dict(request, time="%s,%s" % (format_time(s), format_time(e))))
        except Exception as exc:
            if unreachable(exc):
                raise
            row = row._replace(error="%s: %s" % (type(exc).__name__, exc))
            if running is not None:
                running.unknown(s, e)
        else:
            cleaned = bool(result.get("CleanOrNot"))
            n = len(result["errorData"][0]) if result.get("errorData") else 0
            times = served_times(calls, cleaned, points[0], n)
            a = monitor.assess(doc, result, level, given=given, times=times, points=points)
            row = row._replace(samples=a.samples, alarms=a.alarms, fraction=a.fraction,
                               cleaned=cleaned, shares=a.shares[:alarms.TOP_POINTS],
                               periods=len(a.periods), longest=max([p.samples for p in a.periods] or [0]),
                               by={name: a.count(name) for name in a.limits},
                               alarm_periods=[monitor.period_record(p, zone) for p in a.periods],
                               # the figures of the first two statistics under their older names
                               spe_alarms=a.count("SPE"),
                               t2_alarms=a.count("T2") if "T2" in a.limits else None,
                               periods_found=a.periods)
            if running is not None:
                served(running, (s, e), result, calls=calls, points=points, times=times)
            elif cleaned:
                row = row._replace(times=times)
            if asked.keep and times is not None and n:
                row = row._replace(plot=ReplayWindow(times, monitor.panels(doc, result, a), a.alarm))
        out.append(row)
        if progress is not None:
            progress.step(i + 1, "up to " + row.end)
        if i % COLLECT_WINDOWS == COLLECT_WINDOWS - 1:
            # The HTTP library's answers are cycles, which only a full
            # collection frees, and that comes rarely: over a year of windows
            # of the raw history they would pile up.
            gc.collect()
    return out


def served(running: findings.Running, span: Tuple[int, int], result: Dict[str, Any], *, calls: Any,
           points: List[str], times: Optional[List[float]]) -> None:
    """A window's samples (``span``: its first and last instants, epoch ms)
    to the replay's findings: the cleaning service's with their times, or
    the raw history the module's fallback was given."""
    s, e = span
    cleaned = bool(result.get("CleanOrNot"))
    if cleaned and times is not None:
        data = result.get("sampleData") or []
        running.cleaned(s, e, times, np.asarray(data, dtype=float).T if len(times) else
                        np.zeros((0, len(points))))
        return
    got = None
    if not cleaned and times is not None:
        # The samples the module evaluated, each row at the time of the
        # first point's answer (the module pairs the points' answers row by
        # row, so each holds as many, and a point that lacks a row fails the
        # window instead); the answers are read again only where the times
        # are not in order.
        t = np.asarray(times, dtype=np.int64)
        data = np.asarray(result.get("sampleData") or [], dtype=float)
        if data.shape == (len(points), len(t)) and (len(t) < 2 or (np.diff(t) > 0).all()):
            got = (t, data.T)
    if got is None and not cleaned:
        got = findings.answered(calls, points)
    if got is None:
        running.unknown(s, e)
    else:
        running.raw(s, e, *got)


def replay_with_findings(module: Any, asked: Replay, zor: str, *, progress: Optional[Progress] = None,
                         hold_ms: Optional[int] = None) -> Tuple[List[ReplayRow], Dict[str, Any]]:
    """The windows (:func:`replay`) and the findings over the replayed
    range, taken from what the windows read and what little more the raw
    history must give (:class:`findings.Running`)."""
    request = asked.request
    running = findings.Running(request, zor, findings.Judging(interval_ms(request), hold_ms, CLEANING_PERIOD_MS))
    rows = replay(module, asked, progress=progress, running=running)
    return rows, running.result()


def format_replay(rows: Sequence[ReplayRow], limits: Dict[str, Tuple[float, str]], *, zone: Optional[Zone] = None,
                  delays: monitor.Delays = monitor.Delays(), held: Sequence[Dict[str, Any]] = ()) -> str:
    """The windows' table; with more than one statistic, the alarms each
    raised (a sample in alarm by several counts in each); with delays or
    held values, the longest alarm periods over all windows."""
    zone = zone or Zone("UTC")
    names = list(limits) if len(limits) > 1 else []
    widths = [max(6, len("by " + name)) for name in names]
    by = "".join("%*s " % (w, "by " + name) for w, name in zip(widths, names))
    head = "%-19s  %-19s %8s  %-7s %7s %s%7s  %s" % ("window start", "end", "samples", "served", "alarms", by,
                                                     "rate", "main points in alarm (share of SPE)")
    lines = [head, "-" * len(head)]

    def counts(r: ReplayRow) -> str:
        if r.error is not None:
            return "".join("%*s " % (w, "-") for w in widths)
        return "".join("%*s " % (w, (r.by or {}).get(name, "-")) for w, name in zip(widths, names))

    for r in rows:
        if r.error is not None:
            lines.append("%-19s  %-19s %8s  %-7s %7s %s%7s  failed: %s" % (r.start, r.end, "-", "-", "-",
                                                                           counts(r), "-", r.error))
            continue
        rate = "%6.1f%%" % (100 * (r.fraction or 0.0)) if r.samples else "     -"
        lines.append("%-19s  %-19s %8d  %-7s %7d %s%7s  %s" % (r.start, r.end, r.samples,
                                                               "cleaned" if r.cleaned else "raw", r.alarms,
                                                               counts(r), rate, alarms.share_text(r.shares or [])))
    n = sum(r.samples for r in rows)
    k = sum(r.alarms for r in rows)
    lines.append("-" * len(head))
    total = "".join("%*d " % (w, sum((r.by or {}).get(name, 0) for r in rows)) for w, name in zip(widths, names))
    lines.append("%-40s %8d  %-7s %7d %s%7s" % ("overall", n, "", k, total,
                                                ("%6.1f%%" % (100.0 * k / n)) if n else "-"))
    failed = [r for r in rows if r.error is not None]
    rule = " or ".join("%s above %.4g (%s)" % (name, lim[0], lim[1]) for name, lim in limits.items())
    lines.append("alarm: %s; %d window%s%s; times in %s"
                 % (rule, len(rows), "" if len(rows) == 1 else "s", ", %d failed" % len(failed) if failed else "",
                    zone.name))
    periods = [p for r in rows for p in r.periods_found] + monitor.held_periods(held)
    if delays != monitor.Delays() or held:
        if delays != monitor.Delays():
            lines.append("%s, within each window" % delays.text())

        shown_zone = zone  # type: Zone

        def label(i: Optional[int], ms: Optional[float]) -> str:
            return shown_zone.format(ms) if ms is not None else "a sample of unknown time"
        shown = monitor.Assessment(n, np.zeros(0, dtype=bool), {}, {}, limits, [], delays, 0, [])
        lines += monitor.period_lines(periods, shown, label, dated_zone=zone.name) or ["alarm periods: none"]
    return "\n".join(lines)


def grid_count(start: int, end: int, interval: int, cleaned: bool) -> int:
    """How many samples a served path can give over one period. The raw
    history is asked for the request's interval from the start on; the
    cleaning service for five minutes whatever the interval, and where the
    site's data are sampled more sparsely (the interval says how, its
    instants being whole multiples of it) only the five-minute instants that
    are also the data's exist: the rest was never there to miss."""
    if not cleaned:
        return (end - start) // interval + 1
    if CLEANING_PERIOD_MS % interval == 0:
        return (end - start) // CLEANING_PERIOD_MS + 1
    asked = np.arange(start, end + 1, CLEANING_PERIOD_MS, dtype=np.int64)
    return int(np.count_nonzero(asked % interval == 0))


def grid_note(request: Dict[str, Any], result: Dict[str, Any]) -> str:
    """How many samples of the request's periods did not come, per point:
    of those on the grid the served path can give (:func:`grid_count`), both
    ends of a period included (the simulator's convention). Every point has
    as many samples as the others, so one figure holds for each. Empty when
    the periods are not plain times."""
    cleaned = bool(result.get("CleanOrNot"))
    try:
        interval = interval_ms(request)
        periods = request_periods(request)
    except RequestError:
        return ""
    grid = "the %d ms grid" % (CLEANING_PERIOD_MS if cleaned else interval)
    if cleaned and CLEANING_PERIOD_MS % interval:
        grid += " at the request's %d ms interval" % interval
    expected = sum(grid_count(s, e, interval, cleaned) for s, e in periods)
    served = len(result["errorData"][0]) if result.get("errorData") else 0
    missing = expected - served
    if missing <= 0:
        return "missing: none (%d samples asked for in the request's periods, on %s)" % (expected, grid)
    return ("missing: %d of the %d samples asked for in the request's periods (on %s), for every point (%s)"
            % (missing, expected, grid,
               "left out by the cleaning service" if cleaned else "not in the historian's answers"))


@contextlib.contextmanager
def fallback_reasons() -> Iterator[List[str]]:
    """The module's records of why its cleaned path failed, kept while the
    block runs, so the note on standard error can say why without -v."""
    reasons = []  # type: List[str]

    class Keep(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            text = record.getMessage()
            if text.startswith(FALLBACK_RECORD):
                reasons.append(text[len(FALLBACK_RECORD):].split(" (points ")[0])

    logger = logging.getLogger(LOGGER)
    handler, level = Keep(logging.INFO), logger.level
    logger.addHandler(handler)
    if not logger.isEnabledFor(logging.INFO):
        logger.setLevel(logging.INFO)
    try:
        yield reasons
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)


FALLBACK_RECORD = "cleaned path failed, raw history serves: "


def fallback_cause(calls: List[Any], reasons: List[str]) -> str:
    """Why the cleaned path failed, in a few words and in parentheses: from
    the HTTP library's error when the request itself failed (the module's
    record may be cut before the cause), else from the module's record. The
    whole text goes to the log, shown under -v."""
    exc = failure(calls)
    if exc is not None:
        logging.getLogger(LOGGER + ".tools").info("the cleaning service's request failed: %s", error_line(exc))
        return " (%s)" % short_cause(error_line(exc))
    return " (%s)" % short_cause(reasons[-1]) if reasons else ""


class Evaluation(NamedTuple):
    """One evaluation as the command shows and draws it."""
    result: Dict[str, Any]          # the EvaluationResult: errorData and the others P x N, per point
    points: List[str]               # the request's P points, in the model's order
    times: Optional[List[float]]    # epoch ms of each of the N samples, when the answers tell them
    assessed: Optional[monitor.Assessment]  # the alarms; None where the model has no SPE limit


class Evaluate(Command):
    prog = "quav-eval"
    description = __doc__.split("\n\n")[0]
    shared = ("site", "plot", "span", "tz", "hold")

    def add_options(self, ap: argparse.ArgumentParser) -> None:
        ap.add_argument("request", metavar="REQUEST.json", nargs="*",
                        help="a CleanRequest as a JSON object (with --replay: several, or a folder of them)")
        many.add_options(ap, "request", ".json", needs="replay", one_file=("--plot",))
        ap.add_argument("--json", action="store_true",
                        help="print the whole EvaluationResult as JSON (with --replay: the windows' figures)")
        ap.add_argument("--level", type=int, choices=alarms.LEVELS, default=alarms.DEFAULT_LEVEL,
                        help="which calibrated SPE and T2 limits raise an alarm (default 99)")
        ap.add_argument("--spe-limit", type=float, metavar="VALUE",
                        help="alarm above this SPE instead of the model's calibrated limit")
        ap.add_argument("--replay", action="store_true",
                        help="evaluate the request's periods window by window and report the alarm rates "
                             "(with --plot: the whole replay drawn)")
        ap.add_argument("--window", default="1d", help="with --replay: window length, e.g. 6h, 1d, 7d (default 1d)")

    def check(self, args: argparse.Namespace) -> None:
        args.zone = Zone(args.tz)
        if args.spe_limit is not None and not args.spe_limit > 0:
            raise UsageError("--spe-limit must be above 0")
        if args.plot:
            check_plot_path(args.plot)
        if (args.start or args.end) and not args.replay:
            raise UsageError("--from and --to go with --replay")
        args.clean_request, args.doc = load_request(args.request)
        doc = args.doc
        args.given = {"SPE": args.spe_limit} if args.spe_limit is not None else None
        args.limits = monitor.limits_of(doc, args.level, args.given)
        args.hold_ms = parse_window(args.hold, "--hold") if args.hold else None
        if args.replay:
            args.spans = self.spans(args)

    def spans(self, args: argparse.Namespace) -> List[Tuple[int, int]]:
        request = args.clean_request
        if "SPE" not in args.limits:
            raise UsageError("the model has no calibrated SPE limit (train it with quav-train), "
                             "or give one with --spe-limit")
        window, step = parse_window(args.window), interval_ms(request)
        if window < step:
            raise UsageError("--window %s is shorter than the request's sampling interval (%d ms)"
                             % (args.window, step))
        periods = request_periods(request)
        if args.start or args.end:
            s = time_arg(args.start, "--from", args.zone) if args.start else periods[0][0]
            e = time_arg(args.end, "--to", args.zone) if args.end else periods[-1][1]
            if e < s:
                raise UsageError("--to is before --from")
            periods = [(s, e)]
        return windows(periods, window, step)

    def unreachable_error(self, zor: str, clean: str, exc: BaseException) -> UsageError:
        return UsageError("cannot reach the historian at http://%s:%d (the cleaning service at "
                          "http://%s did not serve the request either): %s"
                          % (zor, HISTORIAN_PORT, clean, type(exc).__name__))

    def run(self, args: argparse.Namespace) -> int:
        request = args.clean_request
        with site_on_path(args.site) as module:
            zor, clean = config_addresses()
            if args.replay:
                return self.run_replay(args, module, zor, clean)
            result, calls, reasons = self.evaluate(module, request, zor, clean)
        points = str(request["point"]).split(",")
        cleaned = bool(result.get("CleanOrNot"))
        if not cleaned:
            print("note: the cleaning service at http://%s did not serve this request%s; "
                  "the result comes from raw history" % (clean, fallback_cause(calls, reasons)), file=sys.stderr)
        n = len(result["errorData"][0]) if result["errorData"] else 0
        times = served_times(calls, cleaned, points[0], n)
        periods = request_periods(request)
        served = [(a, b, [k for k in times if a <= k <= b]) for a, b in periods] if cleaned and times is not None \
            else None
        a = monitor.assess(args.doc, result, args.level, given=args.given, times=times,
                           points=points) if "SPE" in args.limits else None
        self.show(args, Evaluation(result, points, times, a))
        sys.stdout.flush()
        # The raw history is read after the evaluation is out: a historian
        # that answers slowly delays only what follows. With --json the
        # findings are only drawn.
        found = None  # type: Optional[Dict[str, Any]]
        if not args.json or args.plot:
            found = findings.find(request, zor, periods, findings.Judging(interval_ms(request), args.hold_ms,
                                                                          CLEANING_PERIOD_MS), windows=served)
        if found is not None and a is not None and found["held"]:
            # A value held too long is an alarm period of its own.
            a = monitor.assess(args.doc, result, args.level, given=args.given, held=found["held"],
                               times=times, points=points)
        if found is not None and not args.json:
            print(findings.format_findings(found, args.zone))
            if a is not None and found["held"]:
                print(monitor.format_held_alarms(found["held"], zone=args.zone))
            sys.stdout.flush()
        if found is not None and args.plot:
            self.draw(args, Evaluation(result, points, times, a), found)
        if not n:
            raise CommandFailed("no samples in the request's periods (%s): nothing was evaluated; check them "
                                "against the history the services hold" % request["time"])
        return 0

    def evaluate(self, module: Any, request: Dict[str, Any], zor: str,
                 clean: str) -> Tuple[Dict[str, Any], List[Any], List[str]]:
        """One evaluation through the module: its result, the services'
        answers it was given, and why its cleaned path failed if it did."""
        try:
            with recorded(module) as calls, fallback_reasons() as reasons:
                result = module.clean_main(request)
        except Exception as exc:  # the fallback failed too; explain instead of a traceback
            if unreachable(exc):
                raise self.unreachable_error(zor, clean, exc) from None
            raise UsageError("evaluation failed: %s" % error_line(exc)) from None
        return result, calls, reasons

    def show(self, args: argparse.Namespace, evaluation: Evaluation) -> None:
        """The result on stdout: the EvaluationResult as JSON, or the table,
        the missing samples and the alarms (the findings follow)."""
        request, doc = args.clean_request, args.doc
        result, points, times, a = evaluation
        if args.json:
            json.dump(result, sys.stdout)
            sys.stdout.write("\n")
            return
        print(format_table(summarize(result, points, doc["Model_info"]), result.get("CleanOrNot")))
        grid = grid_note(request, result)
        if grid:
            print(grid)
        if not (result["errorData"] and len(result["errorData"][0])):
            print("no samples: the services gave none for the request's periods, so nothing is known of the "
                  "plant's health there")
        elif a is not None:
            print(monitor.format_alarms(a, times=times, zone=args.zone))

    def draw(self, args: argparse.Namespace, evaluation: Evaluation, found: Dict[str, Any]) -> None:
        """The --plot file: a panel for each statistic, with the findings
        shaded on it."""
        doc = args.doc
        result, points, times, a = evaluation
        try:
            # the range asked for, not that of the samples served: a plot
            # whose samples stop early must not be titled as if it ended there
            periods = request_periods(args.clean_request)
            title = title_of(model_name(doc), self.site_name(args), (periods[0][0], periods[-1][1]), args.zone,
                             what="cleaned data" if result.get("CleanOrNot") else "raw history")
            shading = Shading(times=times, zone=args.zone, units=doc.get("Units"),
                              removed=[(r["start"], r["end"]) for r in found["removed"] or []],
                              held=[(h["point"], h["start"], h["end"], "%s holds %.6g for %s"
                                     % (h["point"], h["value"], findings.duration(h["held_ms"])), h["value"])
                                    for h in found["held"]])
            plot(result, points, args.plot, record=doc["Model_info"], title=title,
                 panels=monitor.panels(doc, result, a), shading=shading)
        except (OSError, ValueError) as exc:
            raise UsageError("cannot write the plot %s: %s" % (args.plot, exc)) from None
        print("plot written to %s%s" % (args.plot, "" if times else " (sample times unknown: x axis in samples)"),
              file=sys.stderr)

    @staticmethod
    def site_name(args: argparse.Namespace) -> str:
        """The site as a plot's title names it: its directory's name, else
        the historian the config on the path names."""
        if args.site:
            return os.path.basename(os.path.normpath(os.path.abspath(args.site)))
        return "of the historian at %s" % config_addresses()[0]

    def draw_replay(self, args: argparse.Namespace, rows: List[ReplayRow], found: Dict[str, Any]) -> None:
        """The --plot file of a replay: every statistic over the whole range
        with its limit, the alarm periods, and the findings."""
        doc = args.doc
        unseen = [(r.start_ms, r.end_ms) for r in rows if r.plot is None]
        rule = " or ".join("%s above %.4g" % (name, lim[0]) for name, lim in args.limits.items())
        delays = monitor.delays_of(doc)
        if delays != monitor.Delays():
            rule += "; %s, within each window" % delays.text()
        title = title_of(model_name(doc), self.site_name(args), (args.spans[0][0], args.spans[-1][1]), args.zone,
                         what="replayed in %d window%s of %s" % (len(rows), "" if len(rows) == 1 else "s",
                                                                 args.window))
        shading = ReplayShading(removed=[(r["start"], r["end"]) for r in found["removed"] or []],
                                held=[(h["point"], h["start"], h["end"], "", h["value"]) for h in found["held"]],
                                unseen=unseen)
        try:
            replay_plot(args.plot, [r.plot for r in rows if r.plot is not None], title, args.zone,
                        shading=shading, rule="alarm: " + rule)
        except (OSError, ValueError) as exc:
            raise UsageError("cannot write the plot %s: %s" % (args.plot, exc)) from None
        print("plot written to %s%s" % (args.plot, " (%d of the %d windows have nothing to draw, hatched)"
                                        % (len(unseen), len(rows)) if unseen else ""), file=sys.stderr)

    def run_replay(self, args: argparse.Namespace, module: Any, zor: str, clean: str) -> int:
        request, doc = args.clean_request, args.doc
        bar = Progress("replay", len(args.spans), "windows", quiet=args.quiet)
        try:
            with bar:
                asked = Replay(request, doc, args.spans, given=args.given, zone=args.zone, level=args.level,
                               keep=bool(args.plot))
                rows, found = replay_with_findings(module, asked, zor, progress=bar, hold_ms=args.hold_ms)
                bar.close()
        except Exception as exc:
            raise self.unreachable_error(zor, clean, exc) from None
        if args.json:
            limits = args.limits
            json.dump({"limit": limits["SPE"][0], "level": None if args.given else args.level,
                       "t2_limit": limits["T2"][0] if "T2" in limits else None,
                       "zone": args.zone.name, "windows": [r.as_json() for r in rows], "findings": found,
                       "statistics": [{"name": name, "limit": lim[0], "from": lim[1]} for name, lim in limits.items()],
                       "delays": monitor.delays_of(doc)._asdict(),
                       "held_periods": [monitor.period_record(p, args.zone)
                                        for p in monitor.held_periods(found["held"])]},
                      sys.stdout)
            sys.stdout.write("\n")
        else:
            print(format_replay(rows, args.limits, zone=args.zone, delays=monitor.delays_of(doc)))
            sys.stdout.flush()
            print(findings.format_findings(found, args.zone))
            if found["held"]:
                print(monitor.format_held_alarms(found["held"], zone=args.zone))
        sys.stdout.flush()
        many.note(alarms=sum(r.alarms for r in rows if r.error is None),
                  findings=len(found["held"]) + len(found["removed"] or []))
        if args.plot:
            self.draw_replay(args, rows, found)
        if not sum(r.samples for r in rows):
            raise CommandFailed("no samples at all in the replayed range %s to %s (%s): check the request's "
                                "periods or --from/--to against the history the services hold"
                                % (args.zone.format(args.spans[0][0]), args.zone.format(args.spans[-1][1]),
                                   args.zone.name))
        failed = [r for r in rows if r.error is not None]
        if failed:
            raise CommandFailed("%d of the %d windows failed" % (len(failed), len(rows)))
        return 0


main = entry(Evaluate)


if __name__ == "__main__":
    sys.exit(main())
