"""Stand-ins for the historian and the data-cleaning service.

Both are real HTTP servers on a loopback address, fed by one :class:`Plant`:

* historian  ``GET http://ADDR:9000/zorwebapi/zortime/GetSamplingValueArrayFloat``
  with ``ItemName``, ``StartingTime``, ``TerminalTime``, ``SamplingPeriod``;
  the body is a JSON string holding the array text ``[[ms,value],...]``.
* cleaning   ``GET http://ADDR:PORT/zorwebapi/zortime/GetCleaningData``
  with ``ItemsInfo``, ``SamplingTimePeriods``, ``Constraint``,
  ``SamplingPeriod``, ``DCount``; the body is ``{"ClearData": [[...], ...]}``.

Conventions of this simulator (not of the real services): times are
"YYYY-MM-DD HH:MM:SS" read as UTC; sampling periods are milliseconds; the
samples of a period are at start, start + period, ... up to and including the
end; a dead zone is a run of at least ``DCount`` equal consecutive values of a
point within one period. A bad query gets HTTP 400 and a one-line text saying
what is wrong.
"""
import argparse
import ast
import json
import os
import signal
import sys
import threading
from typing import TYPE_CHECKING, Callable, Dict, List, Optional, Tuple, Union, cast
from urllib.parse import parse_qsl, unquote, urlsplit

import numpy as np

from . import condition as cond
from ..files.endpoints import CLEANING_PATH, HISTORIAN_PATH, HISTORIAN_PORT
from .example import demo_plant, example_request
from .loopback import LoopbackServer, QuietHandler, bind, is_loopback
from .plant import Fault, PLANT_KINDS, Plant, sample_times
from ..files.times import parse_time
from ..frame.cli import Command, UsageError, entry
from ..files.sitedir import write_site

if TYPE_CHECKING:  # history's reader is loaded only for --csv
    from .recorded import RecordedPlant

# What the services serve: the simulated plant, or a history file in its shape.
Served = Union[Plant, "RecordedPlant"]

# A guard against requests that would build huge answers (values = samples x points).
MAX_VALUES = 2_000_000
# Longest literal text we hand to ast.literal_eval.
MAX_LITERAL = 200_000


class BadQuery(Exception):
    """A query the service refuses; the message goes back with HTTP 400."""


Answer = Tuple[int, str, bytes]  # status, content type, body


def _text_answer(status: int, message: str) -> Answer:
    return status, "text/plain; charset=utf-8", (message + "\n").encode("utf-8")


def _param(query: Dict[str, str], name: str) -> str:
    if name not in query:
        raise BadQuery("missing parameter %s" % name)
    return query[name]


def _whole(query: Dict[str, str], name: str, unit: str = "") -> int:
    text = _param(query, name)
    what = "a positive whole number" + (" of " + unit if unit else "")
    try:
        value = float(text)
    except ValueError:
        raise BadQuery("%s must be %s, got %r" % (name, what, text)) from None
    if not np.isfinite(value) or value <= 0 or value != int(value):
        raise BadQuery("%s must be %s, got %r" % (name, what, text))
    return int(value)


def _period_ms(query: Dict[str, str]) -> int:
    return _whole(query, "SamplingPeriod", "milliseconds")


def _time(text: str, what: str) -> int:
    try:
        return parse_time(text)
    except ValueError as exc:
        raise BadQuery("%s: %s" % (what, exc)) from None


def _grid(start: str, end: str, period: int, what: str) -> np.ndarray:
    s, e = _time(start, what + " StartingTime"), _time(end, what + " TerminalTime")
    if e < s:
        raise BadQuery("%s ends (%s) before it starts (%s)" % (what, end, start))
    return sample_times(s, e, period)


def historian_answer(plant: Served, query: Dict[str, str]) -> Answer:
    """Answer one GetSamplingValueArrayFloat query."""
    try:
        name = _param(query, "ItemName")
        if not plant.has_point(name):
            raise BadQuery("unknown point %r" % name)
        period = _period_ms(query)
        start, end = _param(query, "StartingTime"), _param(query, "TerminalTime")
        s, e = _time(start, "StartingTime"), _time(end, "TerminalTime")
        if e < s:
            raise BadQuery("TerminalTime %s is before StartingTime %s" % (end, start))
        if (e - s) // period + 1 > MAX_VALUES:
            raise BadQuery("too many samples asked for; use a longer SamplingPeriod or a shorter period")
        t = sample_times(s, e, period)
        t = t[plant.available(t)]
        v = plant.values(t, [name])[:, 0]
    except BadQuery as exc:
        return _text_answer(400, str(exc))
    rows = json.dumps([[int(a), float(b)] for a, b in zip(t.tolist(), v.tolist())], separators=(",", ":"))
    # The real historian wraps the array text in a JSON string; so do we.
    return 200, "application/json; charset=utf-8", json.dumps(rows).encode("utf-8")


def _literal(query: Dict[str, str], name: str) -> object:
    text = _param(query, name)
    if len(text) > MAX_LITERAL:
        raise BadQuery("%s is too long" % name)
    try:
        return ast.literal_eval(text)
    except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError) as exc:
        raise BadQuery("%s is not a literal list of records: %s"
                       % (name, str(exc).split("\n")[0] or type(exc).__name__)) from None


def _records(value: object, name: str, keys: Tuple[str, ...]) -> List[dict]:
    if not isinstance(value, (list, tuple)) or not value:
        raise BadQuery("%s must be a non-empty list of records" % name)
    for i, rec in enumerate(value):
        if not isinstance(rec, dict):
            raise BadQuery("%s item %d is not a record" % (name, i))
        for k in keys:
            if not isinstance(rec.get(k), str):
                raise BadQuery("%s item %d lacks the text %s" % (name, i, k))
    return list(value)


def dead_zone(values: np.ndarray, dcount: int) -> np.ndarray:
    """True where a sample belongs to a run of at least ``dcount`` equal values."""
    n = len(values)
    if n == 0:
        return np.zeros(0, dtype=bool)
    start = np.empty(n, dtype=bool)
    start[0] = True
    start[1:] = values[1:] != values[:-1]
    run = np.cumsum(start) - 1
    return np.bincount(run)[run] >= dcount


def clean(plant: Served, items: List[dict], periods: List[dict], *, constraint: str,
          period_ms: int, dcount: int) -> Tuple[List[List[float]], List[int]]:
    """Samples of every period, less the times at which the constraint fails
    or a dead-zone point sits in a run of ``dcount`` equal values. Returns
    (per-point lists, times)."""
    tree = cond.parse(constraint)
    item_names = [rec["ItemName"] for rec in items]
    dead = []
    for rec in items:
        flag = rec["ClearDeadZone"].lower()
        if flag not in ("true", "false"):
            raise BadQuery("ClearDeadZone of %r must be 'true' or 'false', got %r"
                           % (rec["ItemName"], rec["ClearDeadZone"]))
        dead.append(flag == "true")
    needed = list(dict.fromkeys(item_names + sorted(cond.names(tree))))
    unknown = [n for n in needed if not plant.has_point(n)]
    if unknown:
        raise BadQuery("unknown point%s %s" % ("s" if len(unknown) > 1 else "", ", ".join(repr(n) for n in unknown)))
    grids = [_grid(rec["StartingTime"], rec["TerminalTime"], period_ms, "period %d" % i)
             for i, rec in enumerate(periods)]
    if sum(len(g) for g in grids) * len(needed) > MAX_VALUES:
        raise BadQuery("too many samples asked for; use a longer SamplingPeriod or shorter periods")
    cols = {n: i for i, n in enumerate(needed)}
    kept_values, kept_times = [], []
    for t in grids:
        t = t[plant.available(t)]
        vals = plant.values(t, needed)
        mask = cond.evaluate(tree, {n: vals[:, i] for n, i in cols.items()}, len(t))
        mask &= plant.valid(t, item_names)
        for name, is_dead in zip(item_names, dead):
            if is_dead:
                mask &= ~dead_zone(vals[:, cols[name]], dcount)
        kept_values.append(vals[mask][:, [cols[n] for n in item_names]])
        kept_times.append(t[mask])
    data = np.concatenate(kept_values, axis=0)
    return data.T.tolist(), np.concatenate(kept_times).tolist()


def cleaning_answer(plant: Served, query: Dict[str, str]) -> Answer:
    """Answer one GetCleaningData query."""
    try:
        items = _records(_literal(query, "ItemsInfo"), "ItemsInfo", ("ItemName", "ClearDeadZone"))
        periods = _records(_literal(query, "SamplingTimePeriods"), "SamplingTimePeriods",
                           ("StartingTime", "TerminalTime"))
        period = _period_ms(query)
        dcount = _whole(query, "DCount") if "DCount" in query else 6
        if dcount < 2:
            raise BadQuery("DCount must be at least 2")
        constraint = query.get("Constraint", "")
        try:
            data, times = clean(plant, items, periods, constraint=constraint, period_ms=period, dcount=dcount)
        except cond.ConditionError as exc:
            raise BadQuery("Constraint: %s" % exc) from None
    except BadQuery as exc:
        return _text_answer(400, str(exc))
    body = json.dumps({"ClearData": data, "SampleTime": times}, separators=(",", ":"))
    return 200, "application/json; charset=utf-8", body.encode("utf-8")


# -- HTTP plumbing -------------------------------------------------------

class _Handler(QuietHandler):
    server_version = "quav-sim/1"
    # One request per connection, and a bound on how long a silent client may
    # hold a worker, so that stopping a server never waits on a stray socket.
    timeout = 10

    def do_GET(self):  # noqa: N802 (http.server naming)
        server = cast(_Server, self.server)  # the server that made this handler
        parts = urlsplit(self.path)
        if parts.path.lower().rstrip("/") != server.route:
            status, ctype, body = _text_answer(404, "no such operation %s; this is the %s at %s"
                                               % (parts.path, server.label, server.route))
        else:
            query: Dict[str, str] = {}
            for k, v in parse_qsl(parts.query, keep_blank_values=True):
                query.setdefault(k, v)
            try:
                status, ctype, body = server.answer(server.plant, query)
            except Exception as exc:  # a simulator bug must not take the service down
                status, ctype, body = _text_answer(500, "internal error: %s: %s" % (type(exc).__name__, exc))
            server.count()
        self.send_answer(status, ctype, body, close=True)

    def log_message(self, fmt, *args):
        server = cast(_Server, self.server)
        if server.log is not None:
            line = unquote(fmt % args)
            server.log("%s %s" % (server.label, line if len(line) < 400 else line[:400] + "..."))


class _Server(LoopbackServer):
    """One of the two services: its route, its answer and the requests it
    has served."""

    def __init__(self, addr, label: str, *, route: str, answer: Callable[[Served, Dict[str, str]], Answer],
                 plant: Served, log: Optional[Callable[[str], None]]):
        self.label, self.route, self.answer, self.plant, self.log = label, route, answer, plant, log
        self.requests_served = 0
        super().__init__(addr, _Handler, name="quav-sim-" + label)

    def count(self) -> None:
        with self._lock:
            self.requests_served += 1


class Simulator:
    """Historian on ``host:9000`` and cleaning service on ``host:clean_port``.

    ``host`` defaults to a random 127.x.y.z address, so that the fixed port
    9000 does not clash with anything on 127.0.0.1. Use as a context manager
    or call start()/stop()."""

    def __init__(self, plant: Optional[Served] = None, host: Optional[str] = None, clean_port: int = 0,
                 log: Optional[Callable[[str], None]] = None):
        if host is not None and not is_loopback(host):
            raise ValueError("the simulator binds loopback addresses (127.x.y.z) only, not %r" % host)
        self.plant = plant if plant is not None else demo_plant()
        self._host, self._clean_port, self._log = host, clean_port, log
        self.historian: Optional[_Server] = None
        self.cleaning: Optional[_Server] = None
        self.host = ""

    # addresses as the site's config module wants them
    @property
    def zor_ip(self) -> str:
        return self.host

    @property
    def clean_ip(self) -> str:
        return "%s:%d" % (self.host, self._clean_bound)

    def _server(self, label: str, route: str, answer: Callable[[Served, Dict[str, str]], Answer]):
        return lambda addr: _Server(addr, label, route=route.lower(), answer=answer, plant=self.plant, log=self._log)

    def start(self) -> "Simulator":
        hist = bind(self._server("historian", HISTORIAN_PATH, historian_answer), HISTORIAN_PORT, host=self._host)
        try:
            clean_srv = bind(self._server("cleaning", CLEANING_PATH, cleaning_answer), self._clean_port,
                             host=hist.host)
        except OSError:
            hist.server_close()
            raise
        self.host = hist.host
        self._clean_bound = clean_srv.port
        self.historian, self.cleaning = hist.start(poll_interval=0.1), clean_srv.start(poll_interval=0.1)
        return self

    def stop_cleaning(self) -> None:
        """Take the cleaning service away (its port then refuses connections)."""
        if self.cleaning is not None:
            self.cleaning.stop()
            self.cleaning = None

    def stop(self) -> None:
        self.stop_cleaning()
        if self.historian is not None:
            self.historian.stop()
            self.historian = None

    def __enter__(self) -> "Simulator":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def counts(self) -> Dict[str, int]:
        return {name: (svc.requests_served if svc else 0)
                for name, svc in (("historian", self.historian), ("cleaning", self.cleaning))}


# -- quav-sim ------------------------------------------------------------

def _port(text: str) -> int:
    try:
        port = int(text)
    except ValueError:
        port = -1
    if not 0 <= port <= 65535:
        raise ValueError("--clean-port takes a port from 0 to 65535 (0: any free one), not %s" % text)
    return port


def _check_site_dir(directory: str) -> None:
    """The site directory exists or can be made, and can be written."""
    try:
        os.makedirs(directory, exist_ok=True)
    except OSError as exc:
        raise ValueError("cannot make the site directory %s: %s" % (directory, exc.strerror or exc)) from None
    if not os.path.isdir(directory) or not os.access(directory, os.W_OK | os.X_OK):
        raise ValueError("cannot write the site directory %s" % directory)


def _write_sim_site(directory: str, sim: "Simulator", csv: bool) -> None:
    write_site(directory, sim.zor_ip, sim.clean_ip)
    if csv:
        print("site written to %s; try: quav-eval --site %s --replay REQUEST.json" % (directory, directory))
    else:
        path = os.path.join(directory, "example_request.json")
        with open(path, "w") as fh:
            json.dump(example_request(), fh, indent=1)
        print("site written to %s; try: quav-eval --site %s %s" % (directory, directory, path))


class Simulate(Command):
    prog = "quav-sim"
    description = "Run the simulated historian and cleaning service in the foreground until Ctrl-C."
    shared = ("time_column", "tz")

    def add_options(self, ap: argparse.ArgumentParser) -> None:
        ap.add_argument("--host", help="loopback address to bind (default: a random 127.x.y.z)")
        ap.add_argument("--clean-port", type=str, default="0", help="cleaning service port (default: any free one)")
        ap.add_argument("--seed", type=int, default=7, help="plant seed (default 7, the demo's plant)")
        ap.add_argument("--plant", choices=PLANT_KINDS, default="unit",
                        help="unit: the demo's six points (default); wide: 52 points of seven units with "
                             "control loops, healthy unless --fault says otherwise")
        ap.add_argument("--healthy", action="store_true",
                        help="plant no faults (default: the demo's drift on TI103)")
        ap.add_argument("--fault", action="append", default=[], metavar="KIND,POINT,TIME[,SIZE]",
                        help="plant a fault: drift (SIZE per hour), step (SIZE), stuck, noise or variability "
                             "(SIZE times as large), upset (SIZE standard deviations of the unit's disturbance) "
                             "or compensated (wide plant's manipulated points: SIZE), "
                             "e.g. 'step,PI104,2026-01-06 00:00:00,5' (TIME in UTC, as the services' times); "
                             "may be repeated")
        ap.add_argument("--site", metavar="DIR",
                        help="write a site here (config.py pointing at the simulator, an empty QUAV_Fit.py "
                             "and example_request.json) for quav-eval or a host's own code")
        ap.add_argument("--csv", metavar="HISTORY.csv",
                        help="serve this history (header row of point names, a time column) instead of the "
                             "simulated plant; its times are the sample times (local ones in --tz)")

    def check(self, args: argparse.Namespace) -> None:
        from ..files.times import Zone
        # Read even where no time is shown (the simulated plant): a zone
        # given is a zone checked.
        args.zone = Zone(args.tz)

    def run(self, args: argparse.Namespace) -> int:
        try:
            return serve(args)
        except ValueError as exc:
            raise UsageError(str(exc)) from None


def serve(args: argparse.Namespace) -> int:
    clean_port = _port(args.clean_port)
    plant: Served
    if args.csv:
        from ..files.history import delimiter_of, read_history
        from .recorded import RecordedPlant
        if args.fault or args.healthy:
            raise ValueError("--fault and --healthy change the simulated plant; with --csv the file "
                             "is served as it is")
        recorded = RecordedPlant(read_history(args.csv, time_column=args.time_column, zone=args.zone,
                                              delimiter=delimiter_of(args.delimiter), decimal=args.decimal))
        plant, about = recorded, "serving %s; points %s" % (recorded.describe(), ", ".join(recorded.points))
    else:
        faults = [] if args.healthy or args.plant != "unit" else list(demo_plant().faults)
        faults += [Fault.parse(text) for text in args.fault]
        simulated = Plant(seed=args.seed, faults=faults, kind=args.plant)
        plant, about = simulated, "plant: %s, seed %d, points %s" % (args.plant, simulated.seed,
                                                                     ", ".join(simulated.points))
    if args.site:
        _check_site_dir(args.site)  # before the servers start
    log = None if args.quiet else (lambda line: print(line, file=sys.stderr, flush=True))
    try:
        sim = Simulator(plant, host=args.host, clean_port=clean_port, log=log)
        sim.start()
    except OSError as exc:
        raise UsageError(str(exc)) from None

    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    try:
        print("historian        http://%s:%d  (_ZOR_IP = %r)" % (sim.host, HISTORIAN_PORT, sim.zor_ip))
        print("cleaning service http://%s  (_CLEAN_IP = %r)" % (sim.clean_ip, sim.clean_ip))
        print(about)
        for f in plant.faults:
            print("fault: " + f.describe())
        if args.site:
            try:
                _write_sim_site(args.site, sim, bool(args.csv))
            except OSError as exc:
                raise UsageError("cannot write the site in %s: %s" % (args.site, exc.strerror or exc)) from None
        print("Ctrl-C stops.", flush=True)
        while not stop.wait(0.5):
            pass
    finally:
        sim.stop()
    print("stopped.")
    return 0


main = entry(Simulate)


if __name__ == "__main__":
    sys.exit(main())
