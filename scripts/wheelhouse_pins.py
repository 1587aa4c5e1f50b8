"""The pins of an offline bundle: the exact version of every wheel in it, as
a pip constraints file, and the check that a bundle holds nothing else.

    python scripts/wheelhouse_pins.py write FOLDER HEADER   # constraints on stdout
    python scripts/wheelhouse_pins.py check CONSTRAINTS FOLDER
    python scripts/wheelhouse_pins.py glibc FOLDER          # the oldest glibc it runs on

The project's own wheel is left out of both: it is built from the commit.
Runs on every interpreter the bundle is made for (3.6 on)."""
import os
import re
import sys
from typing import Dict, List, Tuple

PROJECT = "quav-fit"


def normalized(name: str) -> str:
    """A distribution's name as pip compares them (PEP 503)."""
    return re.sub(r"[-_.]+", "-", name).lower()


def wheels(folder: str) -> List[Tuple[str, str]]:
    """(name, version) of each wheel in ``folder``, the project's left out;
    a wheel's file name starts NAME-VERSION- with any "-" in either escaped."""
    found = []
    for entry in os.listdir(folder):
        if entry.endswith(".whl"):
            name, version = entry.split("-")[:2]
            if normalized(name) != PROJECT:
                found.append((normalized(name), version))
    return sorted(found)


def read_pins(path: str) -> Dict[str, str]:
    """name -> version of each ``name==version`` line; any other line but a
    comment or a blank is refused, so that the file stays exact pins."""
    pins = {}
    with open(path, encoding="utf-8") as fh:
        for number, line in enumerate(fh, 1):
            text = line.split("#", 1)[0].strip()
            if not text:
                continue
            match = re.match(r"^([A-Za-z0-9][A-Za-z0-9._-]*)==([A-Za-z0-9.+!_-]+)$", text)
            if match is None:
                raise ValueError("%s line %d is no exact pin (NAME==VERSION): %s" % (path, number, text))
            pins[normalized(match.group(1))] = match.group(2)
    return pins


def unpinned(pins: Dict[str, str], folder: str) -> List[str]:
    """The wheels in ``folder`` that the pins do not name at their version."""
    return ["%s %s (pinned: %s)" % (name, version, pins.get(name, "not at all"))
            for name, version in wheels(folder) if pins.get(name) != version]


# glibc versions of the manylinux tags named before PEP 600's manylinux_X_Y.
LEGACY_MANYLINUX = {"manylinux1": (2, 5), "manylinux2010": (2, 12), "manylinux2014": (2, 17)}


def glibc_needed(folder: str) -> Tuple[int, int]:
    """The oldest glibc on which every wheel in ``folder`` installs: each
    wheel installs where any one of its platform tags holds, so the least of
    its tags counts for it, and the most of those for the bundle."""
    needed = (2, 5)
    for entry in os.listdir(folder):
        if not entry.endswith(".whl"):
            continue
        least = None
        for platform in entry[:-len(".whl")].split("-")[-1].split("."):
            match = re.match(r"^manylinux_(\d+)_(\d+)_", platform)
            legacy = LEGACY_MANYLINUX.get(platform.split("_")[0])
            tag = (int(match.group(1)), int(match.group(2))) if match else legacy
            if tag is not None and (least is None or tag < least):
                least = tag
        if least is not None and least > needed:
            needed = least
    return needed


def main(argv: List[str]) -> int:
    if len(argv) == 3 and argv[0] == "write":
        print(argv[2].rstrip("\n"))
        for name, version in wheels(argv[1]):
            print("%s==%s" % (name, version))
        return 0
    if len(argv) == 3 and argv[0] == "check":
        try:
            wrong = unpinned(read_pins(argv[1]), argv[2])
        except ValueError as exc:
            print("error: %s" % exc, file=sys.stderr)
            return 1
        for text in wrong:
            print("error: not pinned by %s: %s" % (argv[1], text), file=sys.stderr)
        return 1 if wrong else 0
    if len(argv) == 2 and argv[0] == "glibc":
        print("%d.%d" % glibc_needed(argv[1]))
        return 0
    print(__doc__.split("\n\n")[1], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
