"""The load sequence, the function table and the names the host sees."""
import inspect
import json
import os
import shutil
import subprocess
import sys
import textwrap
import traceback

import numpy as np
import pytest

import QUAV_fit

NAMESPACE = [
    "np", "jit", "config", "json", "sys", "requests", "datetime", "jenkspy", "xlrd",
    "QUAV_Fit", "traceback", "get_history_value", "isnumber", "QUAV_Test", "clean_main",
]

SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "site")


def run_python(code, path, env=None, user=()):
    """Runs `code` in a fresh interpreter whose sys.path starts with `path`,
    as `user` (a command prefix that switches to another user) if given."""
    env = dict(os.environ if env is None else env, PYTHONPATH=os.pathsep.join(path))
    return subprocess.run(list(user) + [sys.executable, "-c", textwrap.dedent(code)], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=120)


# The installed copy of the forward pass's source, beside the extension.
FORWARD_FILE = os.path.join(os.path.dirname(QUAV_fit.__file__), "QUAV_fit.forward.py")


def test_namespace_holds_the_fifteen_names_in_load_order():
    names = [k for k in vars(QUAV_fit) if not (k.startswith("__") and k.endswith("__"))]
    assert names == NAMESPACE
    assert QUAV_fit.__doc__ is None
    assert QUAV_fit.np is np
    assert QUAV_fit.json is __import__("json")
    assert QUAV_fit.datetime is __import__("datetime")
    assert QUAV_fit.jit is __import__("numba").jit


def test_forward_pass_is_bound_to_what_the_decorator_returned():
    fit = QUAV_fit.QUAV_Fit
    assert type(fit).__module__.startswith("numba")
    func = fit.py_func
    assert inspect.isfunction(func)
    assert (func.__name__, func.__qualname__, func.__module__) == ("QUAV_Fit", "QUAV_Fit", "QUAV_fit")
    assert list(inspect.signature(func).parameters) == ["testdata", "v1", "v2", "w1", "w2"]
    assert func.__doc__ == "\n\n    :param testdata:\n    :param model:\n    :return:\n    "
    assert len(func.__doc__) == 58
    assert func.__globals__ is vars(QUAV_fit)
    assert func.__code__.co_name == "QUAV_fit.QUAV_Fit"
    # The compiler quotes the source from the file the code names; on
    # interpreters before 3.10 a binary there made every compilation fail.
    assert func.__code__.co_filename == FORWARD_FILE
    assert inspect.getsource(func).startswith("def QUAV_Fit(testdata, v1, v2, w1, w2):\n")
    assert fit.targetoptions.get("nopython") is True


EVALUATE = """
    import json, os, QUAV_fit
    import numpy as np
    record = json.loads(os.environ["QUAV_RECORD"])
    result = QUAV_fit.QUAV_Test(record, np.array(json.loads(os.environ["QUAV_DATA"])))
    stats = QUAV_fit.QUAV_Fit.stats
    print(json.dumps([result, QUAV_fit.QUAV_Fit.py_func.__code__.co_filename, stats.cache_path,
                      sum(stats.cache_hits.values()), sum(stats.cache_misses.values())]))
"""


def evaluate_elsewhere(path, env, user=()):
    """QUAV_Test of the small record in a fresh interpreter: its result, the
    file the forward pass names, where its compiled code is cached and the
    cache's hits and misses."""
    env = dict(env, QUAV_RECORD=json.dumps(small_record()), QUAV_DATA=json.dumps(DATA.tolist()))
    run = run_python(EVALUATE, path, env, user)
    assert run.returncode == 0, run.stderr
    assert run.stdout.count("\n") == 1
    return json.loads(run.stdout)


def test_compiled_forward_pass_comes_from_the_cache_beside_the_extension():
    # This process compiled (or loaded) it already; the next one must load it.
    QUAV_fit.QUAV_Test(small_record(), DATA)
    result, file, cache, hits, misses = evaluate_elsewhere([SITE], os.environ)
    assert result == QUAV_fit.QUAV_Test(small_record(), DATA)
    assert (file, cache) == (FORWARD_FILE, os.path.join(os.path.dirname(FORWARD_FILE), "__pycache__"))
    assert (hits, misses) == (1, 0)


# A service account: it can read everything (the interpreter, the install,
# the site) but write nothing of root's, and has no home directory.
SERVICE_ACCOUNT = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                   "--inh-caps=+dac_read_search", "--ambient-caps=+dac_read_search"]


def locked_down_env():
    return {k: v for k, v in os.environ.items() if k not in ("HOME", "XDG_CACHE_HOME", "NUMBA_CACHE_DIR")}


@pytest.mark.skipif(not (hasattr(os, "geteuid") and os.geteuid() == 0 and shutil.which("setpriv")),
                    reason="switching to an unprivileged user needs root and setpriv")
@pytest.mark.parametrize("site_cache", [False, True])
def test_service_account_that_can_write_nothing_loads_and_evaluates(tmp_path, site_cache):
    tmp_path.chmod(0o777)
    env = dict(locked_down_env(), TMPDIR=str(tmp_path))
    if site_cache:
        # What a site sets to keep the compiled code across restarts.
        env["NUMBA_CACHE_DIR"] = str(tmp_path / "numba-cache")
    expected = QUAV_fit.QUAV_Test(small_record(), DATA)
    runs = [evaluate_elsewhere([SITE], env, SERVICE_ACCOUNT) for _ in range(2)]
    for result, file, cache, hits, misses in runs:
        assert result == expected
        assert cache.startswith(str(tmp_path))
    if site_cache:
        assert [run[1] for run in runs] == [FORWARD_FILE] * 2
        assert [(run[3], run[4]) for run in runs] == [(0, 1), (1, 0)]
    else:
        # Compiled for each process alone, in a private directory that is
        # gone when the process has ended.
        assert all(os.path.basename(os.path.dirname(run[1])).startswith("QUAV_fit-") for run in runs)
        assert [(run[3], run[4]) for run in runs] == [(0, 1), (0, 1)]
        assert list(tmp_path.iterdir()) == []


@pytest.mark.skipif(not (hasattr(os, "geteuid") and os.geteuid() == 0 and shutil.which("setpriv")),
                    reason="switching to an unprivileged user needs root and setpriv")
def test_a_process_that_can_write_no_file_at_all_still_loads_and_evaluates(tmp_path):
    # As the service account, with no temporary directory usable either: the
    # pass is compiled for the process alone, kept nowhere.
    no_temporary = textwrap.dedent("""
        import errno, tempfile
        def mkdtemp(*args, **kwargs):
            raise FileNotFoundError(errno.ENOENT, "No usable temporary directory found in ['/tmp']")
        tempfile.mkdtemp = mkdtemp
    """)
    code = no_temporary + textwrap.dedent(EVALUATE)
    env = dict(locked_down_env(), QUAV_RECORD=json.dumps(small_record()), QUAV_DATA=json.dumps(DATA.tolist()))
    run = run_python(code, [SITE], env, SERVICE_ACCOUNT)
    assert run.returncode == 0, run.stderr
    result, file, cache, hits, misses = json.loads(run.stdout)
    assert result == QUAV_fit.QUAV_Test(small_record(), DATA)
    assert (file, cache, hits) == (FORWARD_FILE, None, 0)


WARNINGS = """
    import importlib, logging, sys
    logging.basicConfig(format="%(name)s %(levelname)s %(message)s")
    import QUAV_fit
    del sys.modules["QUAV_fit"]
    importlib.import_module("QUAV_fit")
"""


@pytest.mark.parametrize("cache_dir, warned", [
    ("missing-parent/cache", False),   # the compiler makes it
    ("a-file", True),
    ("/proc/quav-cache", True),        # cannot be made
    ("", False),                       # not set
])
def test_a_site_cache_directory_that_cannot_be_used_is_warned_of_once(tmp_path, cache_dir, warned):
    (tmp_path / "a-file").write_text("not a directory")
    env = dict(os.environ, NUMBA_CACHE_DIR=str(tmp_path / cache_dir) if cache_dir else "")
    run = run_python(WARNINGS, [SITE], env)
    assert run.returncode == 0, run.stderr
    lines = [line for line in run.stderr.splitlines() if line.startswith("QUAV_fit ")]
    if warned:
        assert lines == ["QUAV_fit WARNING NUMBA_CACHE_DIR %r is not a directory this process can write; the "
                         "forward pass is compiled again at every start" % env["NUMBA_CACHE_DIR"]]
    else:
        assert lines == []


def test_extension_without_its_source_file_compiles_for_the_process_alone(tmp_path):
    alone = tmp_path / "alone"
    alone.mkdir()
    shutil.copy(QUAV_fit.__file__, str(alone))
    env = dict(os.environ, TMPDIR=str(tmp_path))
    result, file, cache, hits, misses = evaluate_elsewhere([str(alone), SITE], env)
    assert result == QUAV_fit.QUAV_Test(small_record(), DATA)
    assert os.path.dirname(file) != str(alone) and file.startswith(str(tmp_path))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["alone"]


@pytest.mark.parametrize("name, params", [
    ("get_history_value", ["points", "time", "interval"]),
    ("isnumber", ["limits"]),
    ("QUAV_Test", ["model", "Data"]),
    ("clean_main", ["info"]),
])
def test_function_metadata(name, params):
    func = getattr(QUAV_fit, name)
    assert (func.__name__, func.__qualname__, func.__module__) == (name, name, "QUAV_fit")
    assert func.__doc__ is None
    signature = inspect.signature(func)
    assert list(signature.parameters) == params
    assert all(p.default is inspect.Parameter.empty for p in signature.parameters.values())


class RecordingModel(dict):
    """A model record that notes every key an evaluation reads."""

    def __init__(self, *args):
        super().__init__(*args)
        self.read = []

    def __getitem__(self, key):
        self.read.append(key)
        return super().__getitem__(key)


def small_record():
    rng = np.random.default_rng(0)
    record = {k: rng.normal(size=s).tolist() for k, s in
              [("v1", (2, 3)), ("v2", (1, 3)), ("w1", (3, 1)), ("w2", (3, 2))]}
    record.update(maxdata=[10.0, 20.0], mindata=[0.0, 5.0])
    return record


DATA = np.array([[1.0, 6.0], [2.0, 7.0]])


@pytest.mark.parametrize("call", [
    lambda f, m: f(model=m, Data=DATA),
    lambda f, m: f(Data=DATA, model=m),
    lambda f, m: f(m, Data=DATA),
])
def test_model_test_binds_by_position_or_keyword(call):
    record = small_record()
    assert call(QUAV_fit.QUAV_Test, record) == QUAV_fit.QUAV_Test(record, DATA)


@pytest.mark.parametrize("call", [
    lambda f, m: f(m),
    lambda f, m: f(m, DATA, DATA),
    lambda f, m: f(m, DATA, model=m),
    lambda f, m: f(m, DATA, extra=1),
    lambda f, m: f(m, **{"data": DATA}),
    lambda f, m: f(**{"model": m}),
])
def test_model_test_binding_errors_start_no_evaluation(call):
    record = RecordingModel(small_record())
    with pytest.raises(TypeError):
        call(QUAV_fit.QUAV_Test, record)
    assert record.read == []


@pytest.mark.parametrize("name, call", [
    ("isnumber", lambda f: f()),
    ("isnumber", lambda f: f(["1"], ["2"])),
    ("isnumber", lambda f: f(limits=["1"])),
    ("clean_main", lambda f: f(info={})),
    ("clean_main", lambda f: f()),
    ("clean_main", lambda f: f({}, {})),
    ("get_history_value", lambda f: f("P1", "a,b")),
    ("get_history_value", lambda f: f("P1", "a,b", 60, 1)),
    ("get_history_value", lambda f: f("P1", "a,b", 60, points="P2")),
    ("get_history_value", lambda f: f("P1", "a,b", period=60)),
])
def test_binding_errors_run_nothing_of_the_body(monkeypatch, name, call):
    # The body's first step reads the site's settings; an absent config
    # would turn into a NameError, not a TypeError.
    monkeypatch.delattr(QUAV_fit, "config")
    with pytest.raises(TypeError):
        call(getattr(QUAV_fit, name))


def test_one_parameter_functions_accept_an_empty_keyword_set():
    assert QUAV_fit.isnumber(["12"], **{}) is True


def test_history_fetch_binds_by_keyword(monkeypatch):
    monkeypatch.setattr(QUAV_fit, "config", type("Site", (), {})())
    with pytest.raises(AttributeError) as info:
        QUAV_fit.get_history_value(interval=60, time="a,b", points="P1")
    assert "_ZOR_IP" in str(info.value)


def frames_of(excinfo):
    return [(f.name, os.path.basename(f.filename)) for f in traceback.extract_tb(excinfo.tb)]


@pytest.mark.parametrize("name, call, error", [
    ("QUAV_Test", lambda: QUAV_fit.QUAV_Test({}, DATA), KeyError),
    # Arguments of the wrong type on purpose: the failure is what is looked at.
    ("isnumber", lambda: QUAV_fit.isnumber([5]), AttributeError),  # type: ignore[list-item]
    ("get_history_value", lambda: QUAV_fit.get_history_value(5, "a,b", 1), AttributeError),  # type: ignore[arg-type]
])
def test_failing_function_adds_its_frame(monkeypatch, name, call, error):
    monkeypatch.setattr(QUAV_fit.config, "_ZOR_IP", "127.0.0.1", raising=False)
    with pytest.raises(error) as info:
        call()
    assert frames_of(info).count(("QUAV_fit." + name, "QUAV_fit")) == 1


def test_failing_undecorated_forward_pass_shows_the_module_frame():
    with pytest.raises(Exception) as info:
        QUAV_fit.QUAV_Fit.py_func(np.zeros((1, 2)), np.zeros((3, 3)), None, None, None)
    names = [(f.name, f.filename) for f in traceback.extract_tb(info.tb)]
    assert ("QUAV_fit.QUAV_Fit", FORWARD_FILE) in names


def test_names_are_looked_up_at_each_use(monkeypatch):
    calls = []
    real = QUAV_fit.QUAV_Fit

    def recording(*args):
        calls.append(args[0].shape)
        return real(*args)

    monkeypatch.setattr(QUAV_fit, "QUAV_Fit", recording)
    QUAV_fit.QUAV_Test(small_record(), DATA)
    assert calls == [(2, 2)]

    monkeypatch.delattr(QUAV_fit, "np")
    with pytest.raises(NameError, match=r"^name 'np' is not defined$"):
        QUAV_fit.QUAV_Test(small_record(), DATA)
    # A built-in of the same name serves when the namespace has none.
    import builtins
    monkeypatch.setattr(builtins, "np", np, raising=False)
    assert QUAV_fit.QUAV_Test(small_record(), DATA)["R"] == 0


def test_ordinary_import_prints_nothing():
    result = run_python("import QUAV_fit", [SITE])
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""


REFUSE_JENKSPY = """
    import sys, traceback
    class Refuse:
        def find_spec(self, name, path=None, target=None):
            if name == "jenkspy":
                raise ModuleNotFoundError("No module named 'jenkspy'", name="jenkspy")
            return None
    sys.meta_path.insert(0, Refuse())
"""


@pytest.mark.parametrize("prelude, path, error, message", [
    (REFUSE_JENKSPY, "site", "ModuleNotFoundError", "No module named 'jenkspy'"),
    ("", "config-only", "ModuleNotFoundError", "No module named 'QUAV_Fit'"),
    ("", "numba-without-jit", "ImportError", "cannot import name jit"),
])
def test_failing_load_publishes_nothing(tmp_path, prelude, path, error, message):
    config_only = tmp_path / "config-only"
    config_only.mkdir()
    (config_only / "config.py").write_text("_ZOR_IP = '127.0.0.1'\n")
    fake = tmp_path / "numba-without-jit"
    (fake / "numba").mkdir(parents=True)
    (fake / "numba" / "__init__.py").write_text("")
    paths = {"site": [SITE], "config-only": [str(config_only)], "numba-without-jit": [str(fake), SITE]}
    code = prelude + """
    import sys, traceback
    try:
        import QUAV_fit
    except BaseException as e:
        frames = [(f.name, f.filename) for f in traceback.extract_tb(e.__traceback__)]
        print(type(e).__name__)
        print(e)
        print(("init QUAV_fit", "QUAV_fit") in frames)
        print("QUAV_fit" in sys.modules, "xlrd" in sys.modules, "QUAV_Fit" in sys.modules)
    """
    result = run_python(code, paths[path])
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[:3] == [error, message, "True"]
    published, xlrd, sibling = lines[3].split()
    assert published == "False"
    if path == "site":
        # The load stops at the failing import: the later ones never run.
        assert (xlrd, sibling) == ("False", "False")
