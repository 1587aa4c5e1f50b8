"""quav-eval's replay against the bare clean_main calls of its windows: a
day, a week and a month of one-minute history x 50 points in daily windows,
on the cleaned path (five-minute samples from the cleaning service, the raw
history read for the findings) and on the raw path (every window served
from the historian), each pair measured alternately in one run.

    python bench/bench_replay.py [--days 1 7 30] [--points 50] [--repeats 3]

``bare``: the sum over the windows of clean_main alone, as the host would
call it for each window; ``replay``: the whole replay as quav-eval makes it
(every window evaluated and assessed, then the held values and the removed
stretches over the range), printing aside. Paths: ``cleaned``, the
cleaning service clears dead zones and so leaves out three hours a day
(one point holds its value then); ``kept``, it clears none and leaves
nothing out; ``raw``, it is not there. ``ratio``: replay / bare;
``per window``: the replay's seconds over its windows; ``peak MiB``: the
most the replay's Python and numpy allocations hold at once (tracemalloc,
in one more replay). The services answer
from a child process (bench/servers.py), each answer cut from rows
formatted in advance, so that what is measured is the client's work.
"""
import argparse
import json
import sys
import time
import tracemalloc
from typing import Any, Dict, List, Tuple
from urllib.parse import parse_qs, urlsplit

import numpy as np

import common
import servers

from quav_tools.commands import evaluate
from quav_tools.monitoring import stuck
from quav_tools.files.endpoints import CLEANING_PERIOD_MS
from quav_tools.files.times import format_time, parse_time

START = "2026-01-01 00:00:00"
DAY_MS = 86400000
MINUTE_MS = 60000
SEED = 20260102


def plant_data(model, n: int, seed: int) -> np.ndarray:
    """Minute samples as a plant's points give them: walks at a resolution of
    0.01, one point in ten stuck throughout, and one more that holds its
    value from 06:00 to 09:00 every day (the held values to find; the
    cleaning service leaves the daily one out, its dead zone being cleared)."""
    data = common.make_samples(model, n, seed, kind="walk")
    moving = [j for j in range(data.shape[1]) if j % 3 == 0 and (data[:, j] != data[0, j]).any()]
    for d in range(n // 1440):
        data[d * 1440 + 360:d * 1440 + 540, moving[0]] = data[d * 1440 + 360, moving[0]]
    return data


def dead_flags(data: np.ndarray) -> str:
    """The dead zone cleared on every third point that moves: a point stuck
    throughout with its flag set would leave the cleaning service nothing."""
    return ",".join("1" if j % 3 == 0 and (data[:, j] != data[0, j]).any() else "0" for j in range(data.shape[1]))


class Service:
    """Rows per point and day formatted in advance, at the minute and at the
    cleaning grid; an answer for whole days is their concatenation."""

    def __init__(self, points: List[str], data: np.ndarray, start_ms: int, request: Dict[str, object]):
        self.points, self.start_ms = points, start_ms
        self.days = data.shape[0] // 1440
        t = start_ms + MINUTE_MS * np.arange(data.shape[0], dtype=np.int64)
        grid = slice(None, None, CLEANING_PERIOD_MS // MINUTE_MS)
        self.rows = {}  # (point, period) -> per day b"[t,v],[t,v]..."
        for period, sel in ((MINUTE_MS, slice(None)), (CLEANING_PERIOD_MS, grid)):
            per_day = 1440 * MINUTE_MS // period
            tt, xx = t[sel], data[sel]
            for j, name in enumerate(points):
                cells = ["[%d,%r]" % (a, b) for a, b in zip(tt.tolist(), xx[:, j].tolist())]
                self.rows[(name, period)] = [",".join(cells[d * per_day:(d + 1) * per_day]).encode()
                                             for d in range(self.days)]
        # The cleaning service: the five-minute grid less the dead zones of
        # the points whose flag is set, the times it kept alongside.
        names, dead, _ = stuck.request_flags(request)
        tt, xx = t[grid], data[grid]
        keep = np.ones(len(tt), dtype=bool)
        for j in range(len(points)):
            if dead[j]:
                keep &= ~stuck.dead_zones(xx[:, j], tt, CLEANING_PERIOD_MS)
        per_day = 288
        self.cleaned = []
        for d in range(self.days):
            part = slice(d * per_day, (d + 1) * per_day)
            k = keep[part]
            self.cleaned.append((xx[part][k], tt[part][k]))

    def _days(self, s: int, e: int) -> Tuple[int, int]:
        return (s - self.start_ms) // DAY_MS, (e - self.start_ms) // DAY_MS + 1

    def history(self, path: str) -> bytes:
        q = parse_qs(urlsplit(path).query, keep_blank_values=True)
        s, e = parse_time(q["StartingTime"][0]), parse_time(q["TerminalTime"][0])
        period = int(float(q["SamplingPeriod"][0]))
        a, b = self._days(s, e)
        days = self.rows.get((q["ItemName"][0], period), [])[max(a, 0):b]
        return servers.prepared_response(b"[" + b",".join(days) + b"]", "application/json")

    def cleaning(self, path: str) -> bytes:
        q = parse_qs(urlsplit(path).query, keep_blank_values=True)
        periods = q["SamplingTimePeriods"][0]
        first = periods.split("'StartingTime': '")[1].split("'")[0]
        last = periods.split("'TerminalTime': '")[-1].split("'")[0]
        a, b = self._days(parse_time(first), parse_time(last))
        x = np.concatenate([self.cleaned[d][0] for d in range(a, b)])
        t = np.concatenate([self.cleaned[d][1] for d in range(a, b)])
        body = json.dumps({"ClearData": x.T.tolist(), "SampleTime": t.tolist()}).encode()
        return servers.prepared_response(body, "application/json")


def make_request(model, points: List[str], days: int, dead: str) -> Tuple[Dict[str, object], Dict[str, object]]:
    start = parse_time(START)
    lows, highs = model["mindata"], model["maxdata"]
    doc = {"Model_type": "AANN", "Model_info": model, "Points": points}
    return {
        "condition": "1=1",
        "time": "%s,%s" % (START, format_time(start + days * DAY_MS - MINUTE_MS)),
        "point": ",".join(points),
        "dead": dead,
        "limit": ",".join("1" if j % 2 == 0 else "0" for j in range(len(points))),
        "uplow": ";".join("%d,%d" % (int(lo) - 10, int(hi) + 10) for lo, hi in zip(lows, highs)),
        "model": json.dumps(doc),
        "interval": MINUTE_MS,
    }, doc


def bare(module, request, spans) -> float:
    """The windows' clean_main calls alone, summed."""
    took = 0.0
    for s, e in spans:
        one = dict(request, time="%s,%s" % (format_time(s), format_time(e)))
        started = time.perf_counter()
        module.clean_main(one)
        took += time.perf_counter() - started
    return took


def _samples(row: Any) -> int:
    """A window's samples: a record's, or a dict's in the older tools."""
    return row.samples if hasattr(row, "samples") else row["samples"]


def replayed(module, request, doc, spans, zor) -> Tuple[float, Dict[str, Any]]:
    """The replay as quav-eval makes it, the figures it prints kept."""
    args = argparse.Namespace(hold_ms=None, given={"SPE": 1e9}, level=99, zone=None, quiet=True)
    older = evaluate  # type: Any  # the tools as they were before, called as they were
    started = time.perf_counter()
    if hasattr(evaluate, "ReplayRow"):  # the windows as records, what a replay needs in one
        rows, found = evaluate.replay_with_findings(module, evaluate.Replay(request, doc, spans, given=args.given),
                                                    zor, hold_ms=args.hold_ms)
    elif hasattr(evaluate, "replay_with_findings"):
        rows, found = older.replay_with_findings(module, request, doc, args.given, spans, zor, None,
                                                 hold_ms=args.hold_ms)
    else:  # the tools before the findings took what the windows read
        rows = older.replay(module, request, doc, args.given, spans)
        # there, the findings of the rows were the command's own method
        found = getattr(evaluate.Evaluate(), "findings")(args, request, zor, rows)
    took = time.perf_counter() - started
    return took, {"windows": len(rows), "samples": sum(_samples(r) for r in rows),
                  "held": len(found["held"]), "removed": len(found["removed"] or []), "error": found["error"]}


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--days", type=int, nargs="+", default=[1, 7, 30])
    ap.add_argument("--points", type=int, default=50)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args(argv)
    module = common.import_module()
    import config
    p = args.points
    layers = (p, max(2, p * 3 // 5), max(1, p // 10), max(2, p * 3 // 5), p)
    print(common.describe_machine())
    print("%-8s %-8s %8s %10s %10s %7s %11s %9s  %s"
          % ("range", "path", "windows", "bare s", "replay s", "ratio", "per window", "peak MiB", "findings"))
    ok = True
    for days in args.days:
        model = common.make_model(layers, SEED)
        data = plant_data(model, days * 1440, SEED)
        points = ["TAG%02d" % j for j in range(p)]
        request, doc = make_request(model, points, days, dead_flags(data))
        # the same history with no dead zone cleared: the service leaves nothing out
        keeping, _ = make_request(model, points, days, ",".join("0" for _ in points))
        service = Service(points, data, parse_time(START), request)
        all_kept = Service(points, data, parse_time(START), keeping)
        del data
        clean = servers.PreparedServer(("127.0.0.1", 0), service.cleaning)
        clean_all = servers.PreparedServer(("127.0.0.1", 0), all_kept.cleaning)
        history = service.history
        hist = servers.bind(lambda address: servers.PreparedServer(address, history),
                            servers.HISTORIAN_PORT, rng=__import__("random").Random(SEED + days))
        serving = servers.ServingProcess([clean, clean_all, hist])
        del service, all_kept  # the child has its copy; the answers it cuts live there
        try:
            spans = evaluate.windows(evaluate.request_periods(request), DAY_MS, MINUTE_MS)
            for path, asked, where in (("cleaned", request, clean.port), ("kept", keeping, clean_all.port),
                                       ("raw", request, servers.closed_port())):
                config._ZOR_IP = hist.host
                config._CLEAN_IP = "127.0.0.1:%d" % where
                module.clean_main(dict(request, time="%s,%s" % (format_time(spans[0][0]),
                                                                format_time(spans[0][0] + 10 * MINUTE_MS))))
                times = {"bare": [], "replay": []}  # type: Dict[str, List[float]]
                said = {}  # type: Dict[str, Any]
                for _ in range(args.repeats):
                    times["bare"].append(bare(module, asked, spans))
                    took, said = replayed(module, asked, doc, spans, hist.host)
                    times["replay"].append(took)
                # one more replay, untimed, for the most memory it takes at once
                tracemalloc.start()
                replayed(module, asked, doc, spans, hist.host)
                peak = tracemalloc.get_traced_memory()[1] / 2.0 ** 20
                tracemalloc.stop()
                b, r = common.median(times["bare"]), common.median(times["replay"])
                ok = ok and not said["error"]
                print("%-8s %-8s %8d %10.3f %10.3f %7.2f %9.1f ms %9.1f  %d held, %d removed stretches%s"
                      % ("%d d" % days, path, len(spans), b, r, r / b, 1000 * r / len(spans), peak, said["held"],
                         said["removed"], (" (%s)" % said["error"]) if said["error"] else ""))
                sys.stdout.flush()
        finally:
            serving.stop()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
