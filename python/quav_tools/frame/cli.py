"""What every quav-* command shares: the options defined once (and no
abbreviation of them taken), a user's mistake told in one line after the
usage line with exit status 2, "Operation cancelled by user" and status 130
on Ctrl-C, a quiet end when the reader of the output closes the pipe,
``--version``, and ``-v``/``--log-level`` to show the module's log records
(logger ``QUAV_fit``) on standard error.

A command is a :class:`Command`: it names its program, adds its own options
in ``add_options`` and does its work in ``run``; the frame parses, sets up
logging and turns the failures a user can cause into their one line.
"""
import argparse
import logging
import os
import sys
from typing import Any, List, NoReturn, Optional

from .. import __version__

USAGE_STATUS = 2
FAILED_STATUS = 1
# A reader that closed the pipe (head, a pager left early) took what it
# wanted: the command ends quietly and as done, as it would have anyway.
CLOSED_PIPE_STATUS = 0
# What a shell reports for a process ended by SIGINT (128 + 2).
CANCELLED_STATUS = 130
CANCELLED = "Operation cancelled by user"
LOGGER = "QUAV_fit"
LOG_LEVELS = ("DEBUG", "INFO", "WARNING", "ERROR")
# Before 3.8, allow_abbrev=False also refuses a cluster of short options
# (-vv, -qv): there abbreviations are refused by the parser itself.
CLUSTERS_NEED_ABBREV = sys.version_info < (3, 8)


class UsageError(Exception):
    """A user's mistake (a bad option, a file that cannot be read, a site
    that cannot serve): the message is the whole of what the user sees."""


class CommandFailed(Exception):
    """The work ran and did not succeed (a replay window that failed, an
    empty range): the message is told and the status is 1."""


class ArgumentParser(argparse.ArgumentParser):
    """argparse that raises instead of exiting, so that its mistakes are
    told the same way as the command's own, and that takes no abbreviation
    of an option: ``--sit`` is a mistake, not ``--site``, so that a new
    option never changes what an old command line means."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        kwargs.setdefault("allow_abbrev", CLUSTERS_NEED_ABBREV)
        super().__init__(*args, **kwargs)

    if CLUSTERS_NEED_ABBREV:
        def _get_option_tuples(self, option_string: str) -> Any:
            # What argparse finds for an option it does not know: keep a
            # short option with more of its cluster after it (-vv), drop
            # every option that merely starts with what was given.
            return [found for found in super()._get_option_tuples(option_string)
                    if option_string[1] not in self.prefix_chars and found[1] == option_string[:2]]

    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


def short_usage(ap: argparse.ArgumentParser) -> str:
    """One line: the program, its required options, "[options]" for the rest
    and its operands, as pip's usage line gives them."""
    words = ["usage:", ap.prog]
    actions = ap._actions
    words += ["%s %s" % (a.option_strings[-1], a.metavar or a.dest.upper())
              for a in actions if a.option_strings and a.required]
    words.append("[options]")
    for a in actions:
        if a.option_strings:
            continue
        name = a.metavar if isinstance(a.metavar, str) else a.dest
        # An operand that takes several models shows in its one-model form.
        nargs = getattr(a, "shown_nargs") if hasattr(a, "shown_nargs") else a.nargs
        words.append({"?": "[%s]", "*": "[%s ...]", "+": "%s [%s ...]"}.get(str(nargs), "%s").replace(
            "%s", name))
    return " ".join(words)


class Command:
    prog = ""
    description = ""
    # Shared options a command takes, named by what they are called here.
    shared = ()  # type: tuple
    # Those of them it cannot do without, by their dest.
    required = ()  # type: tuple

    def add_options(self, ap: argparse.ArgumentParser) -> None:
        """The command's own options."""

    def run(self, args: argparse.Namespace) -> int:
        raise NotImplementedError

    def check(self, args: argparse.Namespace) -> None:
        """Mistakes in the options found before any work starts."""

    # -- the shared options, each defined once -------------------------------
    def parser(self) -> argparse.ArgumentParser:
        ap = ArgumentParser(prog=self.prog, description=self.description)
        ap.add_argument("--version", action="version", version="%s %s" % (self.prog, __version__))
        ap.add_argument("-v", "--verbose", action="count", default=0,
                        help="show the module's log records on standard error (-v: INFO, -vv: DEBUG)")
        ap.add_argument("--log-level", type=str.upper, choices=LOG_LEVELS,
                        help="show the module's log records from this level on")
        ap.add_argument("-q", "--quiet", action="store_true", help="no progress on standard error")
        for name in self.shared:
            SHARED[name](ap)
        for action in ap._actions:
            if action.dest in self.required:
                action.required = True
                action.help = "%s (required)" % action.help
        self.add_options(ap)
        return ap

    def main(self, argv: Optional[List[str]] = None) -> int:
        try:
            try:
                return self.work(argv)
            finally:
                # A closed pipe is met here and not in the interpreter's own
                # flush at exit, which would print a traceback-like line.
                if sys.stdout is not None:
                    sys.stdout.flush()
        except BrokenPipeError:  # e.g. piped into head: the reader has what it wanted
            quiet_stdout()
            return CLOSED_PIPE_STATUS

    def work(self, argv: Optional[List[str]]) -> int:
        ap = None  # type: Optional[argparse.ArgumentParser]
        try:
            ap = self.parser()
            args = ap.parse_args(argv)
            args.argv = list(sys.argv[1:] if argv is None else argv)
            show_log_records(args)
            # A command that takes several models hands them to their runner
            # (quav_tools.commands.many, which its parser names) before its own checks.
            hand_off = getattr(args, "many_hand_off", None)
            if hand_off is not None:
                status = hand_off(self, ap, args)
                if status is not None:
                    return status
            self.check(args)
            return self.run(args)
        except UsageError as exc:
            return self.mistake(ap, str(exc))
        except CommandFailed as exc:
            return self.tell(str(exc), FAILED_STATUS)
        except KeyboardInterrupt:
            # Whatever the command started is stopped by the with-blocks the
            # interrupt unwound; what is left to say is one line.
            return self.tell(CANCELLED, CANCELLED_STATUS)

    def mistake(self, ap: Optional[argparse.ArgumentParser], message: str) -> int:
        """The usage line with where to read more, then the mistake: the line
        a user reads first, at the prompt, is what went wrong."""
        if ap is not None:
            try:
                print("%s  (see %s --help)" % (short_usage(ap), self.prog), file=sys.stderr)
            except (OSError, ValueError):
                pass
        return self.tell(message, USAGE_STATUS)

    def tell(self, message: str, status: int) -> int:
        try:
            print("%s: %s" % (self.prog, message), file=sys.stderr, flush=True)
        except (OSError, ValueError):
            pass
        return status


def quiet_stdout() -> None:
    """Send what is still written to stdout nowhere, so that the interpreter's
    own flush at exit does not fail on a closed pipe (Python's documentation
    of SIGPIPE does the same)."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except (OSError, ValueError, AttributeError):
        sys.stdout = open(os.devnull, "w")


def show_log_records(args: argparse.Namespace) -> None:
    """Let the module's records through to standard error at the level asked
    for; without -v or --log-level only its warnings show, as Python shows an
    unconfigured logging."""
    level = args.log_level or {0: None, 1: "INFO"}.get(args.verbose, "DEBUG" if args.verbose else None)
    if level is None:
        return
    logger = logging.getLogger(LOGGER)
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter("%(name)s %(levelname)s %(message)s"))
    logger.addHandler(handler)
    logger.setLevel(getattr(logging, level))


def _site(ap: argparse.ArgumentParser) -> None:
    ap.add_argument("--site", metavar="DIR", help="directory holding the site's config.py")


def _span(ap: argparse.ArgumentParser) -> None:
    ap.add_argument("--from", dest="start", metavar="TIME", help="from this time (in the site's zone)")
    ap.add_argument("--to", dest="end", metavar="TIME", help="up to this time (in the site's zone)")


def _plot(ap: argparse.ArgumentParser) -> None:
    ap.add_argument("--plot", metavar="FILE.png", help="draw samples, reconstruction, residual and SPE over time")


def _time_column(ap: argparse.ArgumentParser) -> None:
    ap.add_argument("--time-column", metavar="NAME|N",
                    help="the CSV's time column, by its name or its number counted from 1 (default: found by "
                         "name or content; a first column without a name that holds times is taken)")
    ap.add_argument("--delimiter", choices=(",", ";", "tab", "|"), metavar="SEP",
                    help="what separates the CSV's cells: , ; tab or | (default: found from the header row)")
    ap.add_argument("--decimal", choices=(".", ","), metavar="MARK",
                    help="the decimal mark of the CSV's numbers, . or , (default: a comma where the cells are "
                         "separated by ; or tab and the numbers are written 12,5; else a point)")


def _tz(ap: argparse.ArgumentParser) -> None:
    ap.add_argument("--tz", metavar="ZONE",
                    help="the site's time zone, in any form TZ takes: a name such as Europe/Berlin, a zone file "
                         "such as :/etc/localtime, or a POSIX TZ such as CET-1CEST,M3.5.0,M10.5.0/3 (default: "
                         "the environment's TZ, else the machine's zone, else UTC)")


def _hold(ap: argparse.ArgumentParser) -> None:
    ap.add_argument("--hold", metavar="DURATION",
                    help="report a point that holds one value longer than this, e.g. 90m, 6h "
                         "(default: 12 sample intervals, at least an hour), and than twice the longest it held "
                         "in the model's training history (models trained since they keep it)")


SHARED = {"site": _site, "span": _span, "plot": _plot, "time_column": _time_column, "tz": _tz, "hold": _hold}


def error_line(exc: BaseException) -> str:
    """An exception as a user reads it: its type and message on one line."""
    text = " ".join(str(exc).split())
    return "%s: %s" % (type(exc).__name__, text) if text else type(exc).__name__


def entry(command: Any):
    """The console script's function for a command class."""
    def main(argv: Optional[List[str]] = None) -> int:
        return command().main(argv)
    main.__doc__ = command.description
    return main


def _lazy(prog: str, module: str, command: str):
    """A console script's function that imports its command only once the
    frame is in place, so a Ctrl-C while numpy or the extension loads is
    told in one line like any other."""
    def main(argv: Optional[List[str]] = None) -> int:
        try:
            import importlib
            cls = getattr(importlib.import_module("quav_tools." + module), command)
        except KeyboardInterrupt:
            print("%s: %s" % (prog, CANCELLED), file=sys.stderr)
            return CANCELLED_STATUS
        return cls().main(argv)
    return main


demo = _lazy("quav-demo", "commands.demo", "Demo")
evaluate = _lazy("quav-eval", "commands.evaluate", "Evaluate")
simulate = _lazy("quav-sim", "simulated.simulator", "Simulate")
train = _lazy("quav-train", "commands.train", "Train")
check = _lazy("quav-check", "commands.check", "Check")
