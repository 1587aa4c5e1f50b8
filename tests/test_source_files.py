"""Files of the source tree that no build checks: the HTTP library's
releases the exchange's private names are known in, and the Python code the
exchange bound's monitoring tool runs to choose what it watches."""
import os
import re
import sys
import types

import pytest
import requests
import urllib3

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TRANSPORT = os.path.join(ROOT, "src", "transport")
CONSTRAINTS = os.path.join(ROOT, "scripts", "constraints")

pytestmark = pytest.mark.skipif(not os.path.isdir(TRANSPORT), reason="needs the source tree")


def release(text):
    return tuple(int(part) for part in re.match(r"\d+(?:\.\d+)*", text).group(0).split("."))


def known_versions():
    with open(os.path.join(TRANSPORT, "known_versions.hpp")) as fh:
        return dict(re.findall(r'constexpr const char\* (\w+) = "([^"]+)";', fh.read()))


def pinned(bundle):
    with open(os.path.join(CONSTRAINTS, bundle)) as fh:
        return dict(re.findall(r"^(requests|urllib3)==(\S+)$", fh.read(), re.M))


def test_known_releases_are_the_pinned_ones():
    # The oldest are those of the host's interpreter's bundle, the newest
    # those of the newest interpreter's.
    known = known_versions()
    oldest, newest = pinned("py36.txt"), pinned("py313.txt")
    assert known == {"requests_oldest": oldest["requests"], "requests_newest": newest["requests"],
                     "urllib3_oldest": oldest["urllib3"], "urllib3_newest": newest["urllib3"]}


@pytest.mark.parametrize("library", [requests, urllib3], ids=lambda m: m.__name__)
def test_the_suite_runs_on_a_known_release(library):
    # Another release may have renamed a private attribute the exchange
    # reads: check the names of http_names.hpp against it, then move the
    # figures.
    known = known_versions()
    name = library.__name__
    assert release(known[name + "_oldest"]) <= release(library.__version__) <= release(known[name + "_newest"])


class Monitoring:
    """What the chooser asks of sys.monitoring, recording the events set."""

    def __init__(self, events=None):
        self.events = dict(events or {})

    def get_local_events(self, tool, code):
        return self.events.get((tool, code), 0)

    def set_local_events(self, tool, code, event):
        self.events[(tool, code)] = event


@pytest.fixture(scope="module")
def watch():
    namespace = {}
    with open(os.path.join(TRANSPORT, "watched_code.py")) as fh:
        exec(compile(fh.read(), "watched_code.py", "exec"), namespace)
    return namespace["watch"]


def library_module(name):
    """A module of the HTTP library's kind: functions, nested code, a class
    with every kind of member, a decorated function and a class of another
    module's imported into it."""
    module = types.ModuleType(name)
    source = """
import functools
from json import JSONDecoder as Imported

def plain():
    def nested():
        return 1
    return nested

def hidden():
    pass

wrapper = functools.wraps(hidden)(lambda: None)
del hidden

class Pool:
    def method(self):
        pass
    @staticmethod
    def static():
        pass
    @classmethod
    def made(cls):
        pass
    @property
    def size(self):
        return 0
    @size.setter
    def size(self, value):
        pass
    class Nested:
        def deep(self):
            pass
"""
    module.__dict__["__name__"] = name
    exec(compile(source, name, "exec"), module.__dict__)
    return module


def codes_of(module):
    """The code the chooser must pick in a library_module."""
    pool = module.Pool
    nested = [c for c in module.plain.__code__.co_consts if isinstance(c, types.CodeType)]
    return set(nested) | {module.plain.__code__, module.wrapper.__code__, module.wrapper.__wrapped__.__code__,
                          pool.method.__code__, pool.static.__code__, pool.made.__func__.__code__,
                          pool.size.fget.__code__, pool.size.fset.__code__, pool.Nested.deep.__code__}


def test_the_chooser_watches_the_library_modules_code_alone(watch):
    watched, beside, unwatched = library_module("urllib3.connection"), library_module("requests_extra"), \
        library_module("plant")
    modules = {"urllib3.connection": watched, "requests_extra": beside, "plant": unwatched, "gone": None}
    monitoring, done = Monitoring({(4, watched.plain.__code__): 2}), set()
    watch(monitoring, 4, 1, modules, done)
    chosen = {code for (tool, code), event in monitoring.events.items() if event & 1}
    assert chosen == codes_of(watched)
    # the events a code had are kept beside the call's
    assert monitoring.events[(4, watched.plain.__code__)] == 3
    assert done == {"urllib3.connection"}


def test_the_chooser_walks_a_module_once(watch):
    module = library_module("socket")
    monitoring, done = Monitoring(), {"socket"}
    watch(monitoring, 3, 1, {"socket": module}, done)
    assert monitoring.events == {}
    watch(monitoring, 3, 1, {"socket": module, "ssl": library_module("ssl")}, done)
    assert done == {"socket", "ssl"} and len(monitoring.events) == len(codes_of(module))


@pytest.mark.skipif(sys.version_info < (3, 12), reason="sys.monitoring is 3.12's")
def test_the_chooser_runs_against_the_interpreters_monitoring(watch):
    tool = sys.monitoring.PROFILER_ID if sys.monitoring.get_tool(sys.monitoring.PROFILER_ID) is None else None
    if tool is None:
        pytest.skip("the profiler's tool number is taken")
    module = library_module("http.client")
    modules = {"http.client": module}
    sys.monitoring.use_tool_id(tool, "test")
    try:
        watch(sys.monitoring, tool, sys.monitoring.events.CALL, modules, set())
        assert sys.monitoring.get_local_events(tool, module.Pool.method.__code__) == sys.monitoring.events.CALL
    finally:
        sys.monitoring.free_tool_id(tool)
