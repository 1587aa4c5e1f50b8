"""The forward pass's BLAS threads: bounded around the pass alone, and what
the host had set is back once the call returns, fails, or overlaps with
others."""
import ctypes
import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import config
import QUAV_fit
from reference import random_record

NAMES = [("openblas_set_num_threads", "openblas_get_num_threads"),
         ("openblas_set_num_threads64_", "openblas_get_num_threads64_"),
         ("scipy_openblas_set_num_threads", "scipy_openblas_get_num_threads"),
         ("scipy_openblas_set_num_threads64_", "scipy_openblas_get_num_threads64_")]


def loaded_openblas():
    """(set, get) of every OpenBLAS loaded in this process."""
    paths = set()
    with open("/proc/self/maps") as fh:
        for line in fh:
            parts = line.split()
            if len(parts) >= 6 and "openblas" in parts[5]:
                paths.add(parts[5])
    controls = {}
    for path in sorted(paths):
        lib = ctypes.CDLL(path)
        for set_name, get_name in NAMES:
            if hasattr(lib, set_name) and hasattr(lib, get_name):
                get = getattr(lib, get_name)
                get.restype = ctypes.c_int
                controls[path + ":" + set_name] = (getattr(lib, set_name), get)
    return list(controls.values())


@pytest.fixture
def blas(monkeypatch):
    """The loaded OpenBLAS copies, the forward pass compiled first (which
    loads the one it calls), each set to 4 threads for the test and put back
    after it."""
    record = random_record(np.random.default_rng(1), (4, 5, 2, 5))
    data = np.random.default_rng(2).uniform(-10, 50, size=(300, 4))
    QUAV_fit.QUAV_Test(record, data)
    controls = loaded_openblas()
    if not controls:
        pytest.skip("no OpenBLAS loaded")
    before = [get() for _, get in controls]
    for set_, _ in controls:
        set_(4)
    monkeypatch.delattr(config, "_BLAS_THREADS", raising=False)
    yield controls, record, data
    for (set_, _), n in zip(controls, before):
        set_(n)


def seen_inside(monkeypatch, controls, action=None):
    """Rebinds the namespace's QUAV_Fit to record the thread counts that the
    forward pass runs with."""
    seen = []
    real = QUAV_fit.QUAV_Fit

    def fit(*args):
        seen.append([get() for _, get in controls])
        if action:
            action()
        return real(*args)

    monkeypatch.setattr(QUAV_fit, "QUAV_Fit", fit)
    return seen


@pytest.mark.parametrize("setting, inside", [
    ("absent", 1), (1, 1), (2, 2), (64, 4), (0, 4), (None, 4)])
def test_the_limit_holds_inside_the_pass_and_the_setting_is_back_after(blas, monkeypatch, setting, inside):
    controls, record, data = blas
    if setting != "absent":
        monkeypatch.setattr(config, "_BLAS_THREADS", setting, raising=False)
    seen = seen_inside(monkeypatch, controls)
    QUAV_fit.QUAV_Test(record, data)
    assert seen == [[inside] * len(controls)]
    assert [get() for _, get in controls] == [4] * len(controls)


def test_a_failing_pass_puts_the_setting_back(blas, monkeypatch):
    controls, record, data = blas

    def fail():
        raise KeyboardInterrupt

    seen = seen_inside(monkeypatch, controls, fail)
    with pytest.raises(KeyboardInterrupt):
        QUAV_fit.QUAV_Test(record, data)
    assert seen == [[1] * len(controls)]
    assert [get() for _, get in controls] == [4] * len(controls)


def test_a_change_the_host_makes_during_the_pass_stays(blas, monkeypatch):
    controls, record, data = blas
    seen_inside(monkeypatch, controls, lambda: [set_(3) for set_, _ in controls])
    QUAV_fit.QUAV_Test(record, data)
    assert [get() for _, get in controls] == [3] * len(controls)


@pytest.mark.parametrize("setting, error", [("4", TypeError), (True, TypeError), (2.0, TypeError),
                                            (-1, ValueError), (10**6, ValueError)])
def test_a_setting_that_is_not_a_thread_count_is_refused(blas, monkeypatch, setting, error):
    controls, record, data = blas
    monkeypatch.setattr(config, "_BLAS_THREADS", setting, raising=False)
    with pytest.raises(error, match="_BLAS_THREADS"):
        QUAV_fit.QUAV_Test(record, data)
    assert [get() for _, get in controls] == [4] * len(controls)


def test_overlapping_calls_from_host_threads_share_the_limit_and_restore_once(blas, monkeypatch):
    controls, record, data = blas
    # Sleeping inside the pass lets the other threads enter theirs meanwhile.
    seen = seen_inside(monkeypatch, controls, lambda: time.sleep(0.01))
    errors = []

    def work():
        try:
            for _ in range(5):
                QUAV_fit.QUAV_Test(record, data)
        except BaseException as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert len(seen) == 40 and all(s == [1] * len(controls) for s in seen)
    assert [get() for _, get in controls] == [4] * len(controls)


def test_only_the_last_call_out_puts_the_count_back(blas, monkeypatch):
    # One call held inside its pass while another comes and goes: the count
    # stays lowered for the one still inside, and is back once it leaves.
    controls, record, data = blas
    inside, released = threading.Event(), threading.Event()
    seen, errors = [], []
    real = QUAV_fit.QUAV_Fit

    def fit(*args):
        if threading.current_thread().name == "held":
            inside.set()
            released.wait(60)
            seen.append(("held, after the other left", [get() for _, get in controls]))
        return real(*args)

    def held():
        try:
            QUAV_fit.QUAV_Test(record, data)
        except BaseException as exc:  # reported below
            errors.append(exc)

    monkeypatch.setattr(QUAV_fit, "QUAV_Fit", fit)
    thread = threading.Thread(target=held, name="held")
    thread.start()
    try:
        assert inside.wait(60)
        QUAV_fit.QUAV_Test(record, data)
        seen.append(("the other left", [get() for _, get in controls]))
    finally:
        released.set()
        thread.join()
    assert not errors
    assert seen == [("the other left", [1] * len(controls)), ("held, after the other left", [1] * len(controls))]
    assert [get() for _, get in controls] == [4] * len(controls)


class ArenaAllocator(ctypes.Structure):
    _fields_ = [("ctx", ctypes.c_void_p), ("alloc", ctypes.c_void_p), ("free", ctypes.c_void_p)]


def arena_allocator():
    got = ArenaAllocator()
    ctypes.pythonapi.PyObject_GetArenaAllocator(ctypes.byref(got))
    return (got.ctx, got.alloc, got.free)


def test_the_object_allocator_is_the_hosts_again_after_calls_alone_and_at_once():
    before = arena_allocator()
    rng = np.random.default_rng(3)
    record = random_record(rng, (6, 5, 2, 5))
    data = rng.uniform(-10, 50, size=(20000, 6))
    QUAV_fit.QUAV_Test(record, data)
    assert arena_allocator() == before
    with pytest.raises(ValueError):
        QUAV_fit.QUAV_Test(record, data[:, :5])
    assert arena_allocator() == before

    def work():
        for _ in range(3):
            QUAV_fit.QUAV_Test(record, data)

    threads = [threading.Thread(target=work) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert arena_allocator() == before


def test_a_copy_loaded_by_an_earlier_call_is_bounded_in_the_next():
    """The first call of a process loads the OpenBLAS its compiled pass calls
    while the pass runs, after the bound looked for the loaded copies; the
    next call must find it, and the one before it, without looking again at
    every call."""
    here = os.path.dirname(os.path.abspath(__file__))
    code = textwrap.dedent("""
        import json, sys
        sys.path[:0] = [%r, %r]
        import numpy as np
        import QUAV_fit
        from reference import random_record
        from test_blas_threads import loaded_openblas
        record = random_record(np.random.default_rng(1), (4, 5, 2, 5))
        data = np.ones((300, 4))
        before = len(loaded_openblas())
        QUAV_fit.QUAV_Test(record, data)
        controls = loaded_openblas()
        for set_, _ in controls:
            set_(4)
        seen = []
        fit = QUAV_fit.QUAV_Fit
        def recording(*args):
            seen.append([get() for _, get in controls])
            return fit(*args)
        QUAV_fit.QUAV_Fit = recording
        QUAV_fit.QUAV_Test(record, data)
        QUAV_fit.QUAV_Test(record, data)
        print(json.dumps([before, len(controls), seen, [get() for _, get in controls]]))
    """ % (os.path.join(here, "site"), here))
    proc = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    before, count, seen, after = json.loads(proc.stdout.splitlines()[-1])
    if count == before:
        pytest.skip("the compiled pass loaded no other OpenBLAS here")
    assert seen == [[1] * count] * 2 and after == [4] * count
