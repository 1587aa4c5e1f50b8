"""quav-check: check a site without evaluating anything.

One line per check, OK, WARN or FAIL: the time zone, the site's config.py and its settings,
each service's answer and round-trip time, where the compiled forward pass
is cached, and (given a request) that the request's model and points agree.
Exit status 0 when nothing failed, 1 otherwise.
"""
import argparse
import importlib
import os
import sys
import tempfile
import threading
import time
from typing import Any, List, NamedTuple, Optional, Tuple

from ..files import fetch
from . import many
from ..frame.cli import Command, UsageError, entry
from ..files.endpoints import CLEANING_PATH, CLEANING_PERIOD_MS, HISTORIAN_PATH, HISTORIAN_PORT
from ..files.sitedir import SiteError, setting_problems, site_on_path

OK, WARN, FAIL = "OK", "WARN", "FAIL"
# Bound on each service's answer here: a check that hangs tells nothing.
# 3 s to connect, and the whole answer within 10 s more.
CHECK_TIMEOUT = (3.0, 10.0)
# An answer to a question this small runs to a few hundred bytes.
CHECK_MOST_BYTES = 1 << 20


class Report:
    def __init__(self, out: Any = None):
        self.out = out or sys.stdout
        self.failed = False
        self.counts = {FAIL: 0, WARN: 0}

    def line(self, verdict: str, what: str, text: str) -> None:
        self.failed = self.failed or verdict == FAIL
        self.counts[verdict] = self.counts.get(verdict, 0) + 1
        print("%-4s  %-9s %s" % (verdict, what, text), file=self.out, flush=True)


def settings_problems(config: Any) -> Tuple[List[str], List[str]]:
    """(failures, warnings) of the site's settings, as the module reads them."""
    return setting_problems(config)


class Reply(NamedTuple):
    """What a service made of the check's question."""
    status: Optional[int]  # its HTTP status, or None where no answer came
    seconds: float         # how long the answer took (or the attempt, without one)
    text: str              # what went wrong, or the answer's first words


class Target(NamedTuple):
    """A service and the question it is asked."""
    what: str                # the check's name for it: "historian" or "cleaning"
    url: str
    params: Optional[dict]   # the query, or None for an empty one (which a service refuses)


def ask(url: str, params: Optional[dict] = None) -> Reply:
    """The service's reply. The whole answer is bounded: connected within
    the first limit, complete within both."""
    t0 = time.monotonic()
    try:
        answer = fetch.get(url, params, CHECK_TIMEOUT, CHECK_MOST_BYTES)
    except fetch.ServiceError as exc:
        took = time.monotonic() - t0
        return Reply(None, took, "%s (%s, after %.0f ms)" % (exc.cause, exc.where, 1000 * took))
    return Reply(answer.status, answer.seconds, " ".join(answer.text.split())[:100])


def check_services(report: Report, zor: str, clean: str, request: Optional[dict]) -> None:
    """Each service is asked for little: with a request, its first point over
    the first five minutes of its first period; without one, an empty query,
    which a service refuses (that it answers is what is checked). Both are
    asked at once, so a service that never answers costs one limit."""
    first = None
    if request is not None:
        point = str(request["point"]).split(",")[0]
        start = str(request["time"]).split(";")[0].split(",")[0]
        from ..files.times import format_time, read_time
        t = read_time(start)
        if t is not None:
            first = (point, start, format_time(t + CLEANING_PERIOD_MS))
    targets = [Target("historian", "http://%s:%d%s" % (zor, HISTORIAN_PORT, HISTORIAN_PATH),
                      {"ItemName": first[0], "StartingTime": first[1], "TerminalTime": first[2],
                       "SamplingPeriod": CLEANING_PERIOD_MS} if first else None),
               Target("cleaning", "http://%s%s" % (clean, CLEANING_PATH),
                      {"ItemsInfo": str([{"ItemName": first[0], "ClearDeadZone": "false"}]),
                       "SamplingTimePeriods": str([{"StartingTime": first[1], "TerminalTime": first[2]}]),
                       "Constraint": "", "SamplingPeriod": CLEANING_PERIOD_MS, "DCount": 6} if first else None)]
    results = [None] * len(targets)  # type: List[Any]

    def one(i: int) -> None:
        results[i] = ask(targets[i].url, targets[i].params)

    threads = [threading.Thread(target=one, args=(i,), name="quav-check-" + t.what, daemon=True)
               for i, t in enumerate(targets)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for (what, url, params), (status, took, text) in zip(targets, results):
        ms = "%.0f ms" % (1000 * took)
        if status is None:
            report.line(FAIL, what, text)
        elif params is None or status == 200:
            report.line(OK, what, "%s answers: HTTP %d in %s%s" % (url, status, ms,
                                                                   " (to an empty query)" if params is None else ""))
        else:
            report.line(WARN, what, "%s answers HTTP %d in %s to the request's first point: %s"
                        % (url, status, ms, text))


def writable(directory: str) -> bool:
    """True when a file can be made in ``directory`` (access() alone is
    fooled by read-only mounts and by root)."""
    try:
        fd, path = tempfile.mkstemp(dir=directory, prefix=".quav-check-")
    except OSError:
        return False
    os.close(fd)
    os.unlink(path)
    return True


def cache_places(module: Any) -> List[Tuple[str, str]]:
    """Where the compiled forward pass may be kept, in the order it is tried."""
    beside = os.path.dirname(os.path.abspath(getattr(module, "__file__", "") or "."))
    places = [("beside the extension", os.path.join(beside, "__pycache__"))]
    home = os.path.expanduser("~")
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(home, ".cache")
    places.append(("in the user's cache", os.path.join(cache, "numba")))
    return places


def cache_setting() -> Optional[Tuple[str, str]]:
    """The verdict on NUMBA_CACHE_DIR when the site sets it, taken before the
    extension loads (numba makes the directory when it can, which would hide
    a name that is wrong)."""
    env = os.environ.get("NUMBA_CACHE_DIR")
    if not env:
        return None
    if not os.path.isdir(env):
        return WARN, ("NUMBA_CACHE_DIR=%s does not exist: the forward pass is compiled again at every start "
                      "(about 1 s) unless the account may make it" % env)
    if not writable(env):
        return WARN, ("NUMBA_CACHE_DIR=%s cannot be written by this account: the forward pass is compiled again "
                      "at every start (about 1 s)" % env)
    return OK, "compiled code kept in NUMBA_CACHE_DIR=%s" % env


def check_cache(report: Report, module: Any, setting: Optional[Tuple[str, str]]) -> None:
    if setting is not None:
        report.line(setting[0], "cache", setting[1])
        return
    # Places with compiled code this account cannot use: numba only keeps
    # caches it can write.
    passed: List[str] = []
    for where, directory in cache_places(module):
        parent = directory if os.path.isdir(directory) else os.path.dirname(directory)
        held = [f for f in os.listdir(directory) if f.startswith("QUAV_fit.forward")] \
            if os.path.isdir(directory) else []
        if os.path.isdir(parent) and writable(parent):
            report.line(OK, "cache", "compiled code kept %s, %s%s%s"
                        % (where, directory, " (cached already)" if held else "",
                           "; not the one in %s, which this account cannot write" % ", ".join(passed)
                           if passed else ""))
            return
        if held:
            passed.append(directory)
    report.line(WARN, "cache", "no cache directory this account can write (%s): the forward pass is compiled "
                               "for each process, about 1 s at its first evaluation; set NUMBA_CACHE_DIR to one"
                % ", ".join(d for _, d in cache_places(module)))


def check_request(report: Report, path: str) -> Optional[dict]:
    from .evaluate import load_request
    try:
        request, doc = load_request(path)
    except UsageError as exc:
        report.line(FAIL, "request", str(exc))
        return None
    points = str(request["point"]).split(",")
    record = doc["Model_info"]
    sizes = {}
    for key in ("maxdata", "mindata", "v1"):
        value = record.get(key)
        sizes[key] = len(value) if isinstance(value, list) else None
    wrong = ["%s has %s" % (k, "no list" if n is None else "%d entries" % n)
             for k, n in sizes.items() if n != len(points)]
    if wrong:
        report.line(FAIL, "request", "the model does not fit the request's %d points: %s"
                    % (len(points), ", ".join(wrong)))
        return request
    named = "the model's own point names" if isinstance(doc.get("Points"), list) else "a model without point names"
    report.line(OK, "request", "%d points (%s), matching %s; periods %s"
                % (len(points), ",".join(points), named, request["time"]))
    return request


def check_zone(report: Report, zone: Any, given: Optional[str]) -> None:
    """The zone the tools read and show times in, and whether names such as
    Europe/Berlin can be read here at all."""
    from ..files.times import zone_database, zone_source
    report.line(OK, "zone", "%s, from %s: the tools' times are read and shown in it"
                % (zone.describe(), zone_source(given)))
    place = zone_database()
    if place is None:
        report.line(WARN, "zone", "no zone database here (no /usr/share/zoneinfo, no tzdata package): zone names "
                                  "such as Europe/Berlin cannot be read; give a zone file or a POSIX TZ, or install "
                                  "tzdata")


class Check(Command):
    prog = "quav-check"
    description = __doc__.split("\n\n")[0]
    shared = ("site", "tz")
    required = ("site",)

    def add_options(self, ap: argparse.ArgumentParser) -> None:
        ap.add_argument("request", metavar="REQUEST.json", nargs="*",
                        help="also check this CleanRequest's model and points, and ask the services for its "
                             "first point (several, or a folder of them: each checked apart)")
        many.add_options(ap, "request", ".json", alone="?")

    def check(self, args: argparse.Namespace) -> None:
        from ..files.times import Zone
        args.zone = Zone(args.tz)

    def run(self, args: argparse.Namespace) -> int:
        report = Report()
        check_zone(report, args.zone, args.tz)
        request = check_request(report, args.request) if args.request else None
        setting = cache_setting()
        try:
            with site_on_path(args.site) as module:
                config = importlib.import_module("config")
                report.line(OK, "config", "found %s" % getattr(config, "__file__", "config"))
                fails, warns = settings_problems(config)
                for text in fails:
                    report.line(FAIL, "settings", text)
                for text in warns:
                    report.line(WARN, "settings", text)
                if not fails:
                    report.line(OK, "settings", "historian %s:%d, cleaning service %s"
                                % (config._ZOR_IP, HISTORIAN_PORT, config._CLEAN_IP))
                    check_services(report, str(config._ZOR_IP), str(config._CLEAN_IP), request)
                check_cache(report, module, setting)
        except SiteError as exc:
            report.line(FAIL, "config", str(exc))
        many.note(findings="%d FAIL, %d WARN" % (report.counts[FAIL], report.counts[WARN]))
        return 1 if report.failed else 0


main = entry(Check)


if __name__ == "__main__":
    sys.exit(main())
