"""quav-eval: evaluate a CleanRequest stored as JSON against the site's services.

The site is the ``config`` module found on the Python path, or the one in
``--site DIR`` (with the empty ``QUAV_Fit.py`` the extension needs beside it).
"""
import argparse
import json
import os
import sys
from typing import Any, Dict, List, Optional, Tuple

from .report import PlotUnavailable, format_table, plot, require_matplotlib, summarize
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


def main(argv: Optional[List[str]] = None) -> int:
    ap = argparse.ArgumentParser(prog="quav-eval", description=__doc__.split("\n\n")[0])
    ap.add_argument("request", metavar="REQUEST.json", help="a CleanRequest as a JSON object")
    ap.add_argument("--site", metavar="DIR", help="directory holding the site's config.py")
    ap.add_argument("--json", action="store_true", help="print the whole EvaluationResult as JSON")
    ap.add_argument("--plot", metavar="FILE.png", help="draw samples, reconstruction and residual per point")
    args = ap.parse_args(argv)

    def fail(message: str) -> int:
        print("quav-eval: %s" % message, file=sys.stderr)
        return 2

    try:
        if args.plot:
            require_matplotlib()
        request, doc = load_request(args.request)
        with site_on_path(args.site) as module:
            zor, clean = config_addresses()
            try:
                result = module.clean_main(request)
            except Exception as exc:  # the fallback failed too; explain instead of a traceback
                if _unreachable(exc):
                    return fail("cannot reach the historian at http://%s:9000 (the cleaning service at "
                                "http://%s did not serve the request either): %s"
                                % (zor, clean, type(exc).__name__))
                return fail("evaluation failed: %s: %s" % (type(exc).__name__, exc))
    except (RequestError, SiteError, PlotUnavailable) as exc:
        return fail(str(exc))

    points = str(request["point"]).split(",")
    if not result.get("CleanOrNot"):
        print("note: the cleaning service at http://%s did not serve this request; "
              "the result comes from raw history" % clean, file=sys.stderr)
    try:
        if args.json:
            json.dump(result, sys.stdout)
            sys.stdout.write("\n")
        else:
            print(format_table(summarize(result, points, doc["Model_info"]), result.get("CleanOrNot")))
        sys.stdout.flush()
    except BrokenPipeError:  # e.g. piped into head
        sys.stdout = open(os.devnull, "w")
        return 0
    if args.plot:
        plot(result, points, args.plot, doc["Model_info"], title=args.request)
        print("plot written to %s" % args.plot, file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
