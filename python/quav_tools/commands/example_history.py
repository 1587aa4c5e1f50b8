"""Writes the example history CSV that the walk-through in the README trains on
and serves, for trying quav-train and quav-sim --csv without an export of
one's own.

    python -m quav_tools.example_history [PATH]

PATH defaults to unit_history.csv in the current directory; a directory gets
unit_history.csv inside it. A file of that name that holds anything else is
left alone.
"""
import argparse
import os
import shlex
import sys

from ..frame.cli import Command, UsageError, entry
from ..data import EXAMPLE_HISTORY

PROG = "python -m quav_tools.example_history"
NAME = os.path.basename(EXAMPLE_HISTORY)


class ExampleHistory(Command):
    prog = PROG
    description = __doc__.split("\n\n")[0]

    def add_options(self, ap: argparse.ArgumentParser) -> None:
        ap.add_argument("path", nargs="?", default=NAME, metavar="PATH",
                        help="file or directory to write it to (default: %s here)" % NAME)

    def run(self, args: argparse.Namespace) -> int:
        path = os.path.join(args.path, NAME) if os.path.isdir(args.path) else args.path
        with open(EXAMPLE_HISTORY, "rb") as fh:
            example = fh.read()
        try:
            # Exclusive creation: a file that appears meanwhile is not overwritten either.
            with open(path, "xb") as fh:
                fh.write(example)
        except FileExistsError:
            try:
                with open(path, "rb") as fh:
                    same = fh.read() == example
            except OSError:
                same = False
            if not same:
                raise UsageError("%s exists and is not the example history; remove it or give another PATH"
                                 % path) from None
        except OSError as exc:
            raise UsageError("cannot write %s: %s" % (path, exc.strerror or exc)) from None
        print("example history in %s; try: quav-train %s --to '2026-03-06 23:50:00' --validation 0.4"
              % (path, shlex.quote(path)))
        return 0


main = entry(ExampleHistory)


if __name__ == "__main__":
    sys.exit(main())
