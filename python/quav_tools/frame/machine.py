"""What this machine gives the tools: its cores and its free memory.

A command that runs several models at once gives each model its share of
the cores through ``CORES_ENV``, so that a training's own pool of refits
takes that share and not every core again.
"""
import os
from typing import Optional

# The cores a model run by several-at-once may use (a whole number); the
# runner sets it for each model it starts.
CORES_ENV = "QUAV_TOOLS_CORES"


def cores() -> int:
    """The cores this process may run on, at most its share when it is one
    of several models run at once."""
    try:
        n = len(os.sched_getaffinity(0))  # type: ignore[attr-defined]
    except (AttributeError, OSError):
        n = os.cpu_count() or 1
    share = os.environ.get(CORES_ENV, "")
    if share.isdigit() and int(share) > 0:
        n = min(n, int(share))
    return n


def available_memory() -> Optional[int]:
    """Bytes the machine can give without swapping: MemAvailable where the
    kernel tells it, else its free pages."""
    try:
        with open("/proc/meminfo") as fh:
            for line in fh:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (ValueError, OSError, AttributeError):
        return None
