"""quav-demo: the example model against a simulated plant with a drifting point.

Starts the simulated historian and cleaning service on a loopback address,
makes a temporary site (config.py pointing at them, an empty QUAV_Fit.py),
evaluates the shipped example model over two days in which TI103 drifts, first
through the cleaning service and then, with the cleaning service stopped, from
raw history. Everything it started or wrote is gone when it exits.
"""
import argparse
import json
import sys
import time
from typing import Any, Dict, List, Optional

from ..monitoring import alarms
from ..simulated import example
from ..monitoring import monitor
from ..files.answers import recorded, served_times
from ..frame.cli import Command, UsageError, entry
from ..files.endpoints import CLEANING_PERIOD_MS, HISTORIAN_PORT
from ..simulated.plant import DEFAULT_UNITS
from ..files.times import Zone, parse_time
from ..monitoring.report import Shading, check_plot_path, format_table, gaps_in, plot, summarize, title_of
from ..simulated.simulator import Simulator
from ..files.sitedir import site_on_path, temporary_site


def run(plot_path: Optional[str] = None, out=sys.stdout, zone: Optional[Zone] = None) -> int:
    def say(text: str = "") -> None:
        print(text, file=out, flush=True)

    model_text = example.example_model_text()
    doc = json.loads(model_text)
    record = doc["Model_info"]
    request = example.example_request(model_text)
    points: List[str] = str(request["point"]).split(",")
    plant = example.demo_plant()
    limit = alarms.limit_of(doc)
    assessed = {}  # type: Dict[str, monitor.Assessment]
    zone = zone or Zone("UTC")
    # The request's and the model's times are the services' (UTC); the
    # reader sees them in the zone asked for, named.
    start, end = (parse_time(t) for t in str(request["time"]).split(","))
    trained = doc.get("Training", {})
    try:
        trained_span = zone.span(parse_time(trained["start"]), parse_time(trained["end"]))
    except (KeyError, TypeError, ValueError):  # a model that does not say: as it stands
        trained_span = "%s to %s" % (trained.get("start", "?"), trained.get("end", "?"))

    def say_alarms(result: Dict[str, Any], times: Optional[List[float]]) -> None:
        if limit is not None:  # a model without a calibrated limit shows the table alone
            a = monitor.assess(doc, result, alarms.DEFAULT_LEVEL, times=times, points=points)
            assessed[str(result.get("CleanOrNot"))] = a
            say(monitor.format_alarms(a, times=times, zone=zone))
    t_all = time.perf_counter()
    with Simulator(plant) as sim, temporary_site(sim.zor_ip, sim.clean_ip) as site_dir, \
            site_on_path(site_dir) as module:
        say("Simulated historian at %s:%d, cleaning service at %s." % (sim.zor_ip, HISTORIAN_PORT, sim.clean_ip))
        say("Plant: points %s; %s." % (", ".join(plant.points), "; ".join(
            f.describe("%s %s" % (zone.format(f.start), zone.name)) for f in plant.faults)))
        say("Model: %s, trained on healthy data %s (sigma %.4f)."
            % (doc.get("Model_type"), trained_span, record["sigma"]))
        say("Window: %s; condition %r, limits on TI103 0..200, dead zones cleared."
            % (zone.span(start, end), request["condition"]))
        say()

        t0 = time.perf_counter()
        with recorded(module) as calls:
            cleaned = module.clean_main(request)
        t_clean = time.perf_counter() - t0
        times = served_times(calls, True, points[0], len(cleaned["errorData"][0]))
        say("1) Cleaning service up (%.2f s):" % t_clean)
        rows = summarize(cleaned, points, record)
        say(format_table(rows, cleaned["CleanOrNot"]))
        say_alarms(cleaned, times)
        say()

        sim.stop_cleaning()
        t0 = time.perf_counter()
        with recorded(module) as calls:
            raw = module.clean_main(request)
        t_raw = time.perf_counter() - t0
        say("2) Cleaning service stopped, same request (%.2f s):" % t_raw)
        say(format_table(summarize(raw, points, record), raw["CleanOrNot"]))
        say_alarms(raw, served_times(calls, False, points[0], len(raw["errorData"][0])))
        say()

        worst = max(rows, key=lambda r: r["rms"])
        flagged = [r["point"] for r in rows if r["flagged"]]
        say("Largest residual: %s; flagged: %s." % (worst["point"], ", ".join(flagged) or "none"))
        if plot_path:
            marks = [(f.start, "%s %s starts" % (f.point, f.kind)) for f in plant.faults]
            # the cleaned path's samples are on its five-minute grid: what
            # is not there the cleaning service left out
            shading = Shading(times=times, zone=zone, units=doc.get("Units") or DEFAULT_UNITS, marks=marks,
                              removed=gaps_in(times, CLEANING_PERIOD_MS))
            plot(cleaned, points, plot_path, record=record,
                 panels=monitor.panels(doc, cleaned, assessed.get(str(cleaned.get("CleanOrNot")))),
                 title=title_of("the example model", "the demo's simulated plant",
                                (times[0] if times else None, times[-1] if times else None), zone,
                                what="cleaned data"), shading=shading)
            say("Plot written to %s." % plot_path)
    say("Done in %.1f s; simulator stopped, temporary site removed." % (time.perf_counter() - t_all))
    return 0


class Demo(Command):
    prog = "quav-demo"
    description = __doc__.split("\n\n")[0]
    shared = ("plot", "tz")

    def check(self, args: argparse.Namespace) -> None:
        args.zone = Zone(args.tz)
        if args.plot:
            check_plot_path(args.plot)  # fail before anything starts

    def run(self, args: argparse.Namespace) -> int:
        try:
            return run(args.plot, zone=args.zone)
        except BrokenPipeError:  # the reader of the output has gone: the frame ends quietly
            raise
        except OSError as exc:
            raise UsageError(str(exc)) from None


main = entry(Demo)


if __name__ == "__main__":
    sys.exit(main())
