"""The C heap under a long fit.

Every iteration of the optimiser makes numpy temporaries of a few MB. glibc
hands the top of its heap back to the kernel whenever more than 128 KiB of
it is free, and serves blocks above its mmap threshold with fresh mappings,
so each iteration faults in and zeroes new pages: on a week of minute data
half of a training run was the kernel's time. Keeping freed memory in the
heap for the process's life makes the iterations reuse it; the peak the
process holds is the same, it is only not given back between iterations.
"""
import ctypes
import os
import sys

# mallopt's parameters (malloc.h)
M_TRIM_THRESHOLD = -1
M_MMAP_THRESHOLD = -3
# Free memory kept at the top of the heap before it goes back to the kernel.
TRIM_THRESHOLD = 1 << 30
# Blocks below this come from the heap; glibc refuses more than 32 MiB on
# 64-bit systems, which is larger than any temporary of the fitted rows.
MMAP_THRESHOLD = 32 << 20


def keep_freed_memory() -> bool:
    """Raise glibc's trim and mmap thresholds for this process. Settings the
    user gave in the environment (``MALLOC_TRIM_THRESHOLD_``,
    ``MALLOC_MMAP_THRESHOLD_``) are left as they are; elsewhere than glibc
    nothing changes. True when both were set."""
    if not sys.platform.startswith("linux") or any(
            name in os.environ for name in ("MALLOC_TRIM_THRESHOLD_", "MALLOC_MMAP_THRESHOLD_")):
        return False
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):  # a C library without mallopt (musl)
        return False
    mallopt.argtypes = [ctypes.c_int, ctypes.c_int]
    mallopt.restype = ctypes.c_int
    trimmed = mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD) == 1
    return mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD) == 1 and trimmed
