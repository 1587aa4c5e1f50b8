"""Site directories: the ``config`` module (and the empty ``QUAV_Fit`` sibling)
that the monitoring module imports to find its two services."""
import contextlib
import importlib
import os
import shutil
import sys
import tempfile
from typing import Any, Callable, Iterator, List, NamedTuple, Optional, Tuple

from ..frame.cli import UsageError
from .endpoints import HISTORIAN_PORT

CONFIG_TEMPLATE = '''\
# Site settings read by QUAV_fit at every call.
# Historian: host or address only; the module always adds port 9000.
_ZOR_IP = {zor!r}
# Cleaning service: host:port, used as written.
_CLEAN_IP = {clean!r}
'''

LIMITS_TEMPLATE = '''\
# Time limits in seconds (or a (connect, read) pair).
_ZOR_TIMEOUT = {timeout!r}
_CLEAN_TIMEOUT = {timeout!r}
'''

SIBLING_TEXT = "# QUAV_fit needs this module to import; it holds nothing.\n"


def write_site(directory: str, zor_ip: str, clean_ip: str, timeout: Optional[float] = 10.0) -> None:
    """Write the site's config.py, and an empty QUAV_Fit.py unless there is
    one. With ``timeout`` None the site sets no time limits, so the module's
    own apply."""
    os.makedirs(directory, exist_ok=True)
    text = CONFIG_TEMPLATE.format(zor=zor_ip, clean=clean_ip)
    if timeout is not None:
        text += LIMITS_TEMPLATE.format(timeout=timeout)
    with open(os.path.join(directory, "config.py"), "w") as fh:
        fh.write(text)
    sibling = os.path.join(directory, "QUAV_Fit.py")
    if not os.path.exists(sibling):
        with open(sibling, "w") as fh:
            fh.write(SIBLING_TEXT)


class SiteError(UsageError):
    """A site that cannot serve the module; the message says what to do."""


@contextlib.contextmanager
def site_on_path(directory: Optional[str]) -> Iterator[Any]:
    """Make ``directory`` (or, when None, whatever is already on sys.path) the
    site, import ``QUAV_fit`` and yield it. Restores sys.path and drops the
    site's modules afterwards so one process can use several sites in turn."""
    added = ""
    saved = {name: sys.modules.get(name) for name in ("config", "QUAV_Fit")}
    if directory is not None:
        directory = os.path.abspath(directory)
        if not os.path.isfile(os.path.join(directory, "config.py")):
            raise SiteError("no config.py in the site directory %s" % directory)
        sys.path.insert(0, directory)
        added = directory
        # A config imported earlier from elsewhere would shadow this site.
        for name in saved:
            sys.modules.pop(name, None)
    try:
        try:
            config = importlib.import_module("config")
        except ImportError:
            raise SiteError("no site found: put a config.py (with _ZOR_IP and _CLEAN_IP) "
                            "on the Python path, or pass --site DIR") from None
        except SyntaxError as exc:
            raise SiteError("the site's %s has a syntax error at line %s: %s"
                            % (exc.filename or "config.py", exc.lineno, exc.msg)) from None
        except Exception as exc:
            raise SiteError("importing the site's config.py failed: %s: %s" % (type(exc).__name__, exc)) from None
        missing = [k for k in ("_ZOR_IP", "_CLEAN_IP") if not hasattr(config, k)]
        if missing:
            raise SiteError("the site's config (%s) lacks %s"
                            % (getattr(config, "__file__", "config"), " and ".join(missing)))
        try:
            importlib.import_module("QUAV_Fit")
        except ImportError:
            raise SiteError("the site lacks the module QUAV_Fit that QUAV_fit imports; "
                            "an empty QUAV_Fit.py beside config.py will do") from None
        except Exception as exc:
            raise SiteError("importing the site's QUAV_Fit failed: %s: %s" % (type(exc).__name__, exc)) from None
        try:
            module = importlib.import_module("QUAV_fit")
        except ImportError as exc:
            raise SiteError("cannot import the QUAV_fit extension: %s" % exc) from None
        bound = getattr(module, "config", None)
        if bound is not None and bound is not config:
            # The extension was loaded earlier in this process and keeps the
            # config module it found then; lend it this site's settings.
            with lent_settings(bound, config):
                yield module
        else:
            yield module
    finally:
        if added:
            with contextlib.suppress(ValueError):
                sys.path.remove(added)
            for name, mod in saved.items():
                if mod is None:
                    sys.modules.pop(name, None)
                else:
                    sys.modules[name] = mod


def _number(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


# The longest limit a socket can hold: its clock counts nanoseconds in 64 bits.
MOST_SECONDS = (2 ** 63 - 1) // 10 ** 9


def _host_refused(value: Any) -> Optional[str]:
    # The module formats whatever it finds into the address; anything but a
    # text naming a host is a setting misread, and no host is reached.
    if not isinstance(value, str) or not value.strip():
        return "must be a text naming a host, got %r" % (value,)
    return None


def _zor_ip_note(value: Any) -> Optional[str]:
    if ":" in value or "/" in value:
        return "%r holds more than a host: the module adds :%d and the path itself" % (value, HISTORIAN_PORT)
    return None


def _clean_ip_note(value: Any) -> Optional[str]:
    if "/" in value:
        return "%r holds a path or a scheme: it is used as host[:port]" % (value,)
    return None


def _limit_refused(value: Any) -> Optional[str]:
    # As the HTTP library and the socket take a limit: a number above 0 up to
    # the socket's bound (not NaN, not true/false), or a (connect, read) pair
    # of them; None (alone or in the pair) is taken, as no limit.
    parts = value if isinstance(value, tuple) and len(value) == 2 else (value,)
    if all(v is None or _number(v) and 0 < v <= MOST_SECONDS for v in parts):
        return None
    return "must be seconds above 0 (at most %d) or a (connect, read) pair of them, got %r" % (MOST_SECONDS, value)


def _limit_note(value: Any) -> Optional[str]:
    parts = value if isinstance(value, tuple) else (value,)
    if any(v is None for v in parts):
        return "%r sets no limit: a service that stops answering holds every call for ever" % (value,)
    return None


def _bytes_refused(value: Any) -> Optional[str]:
    if value is None or isinstance(value, int) and not isinstance(value, bool) and 0 <= value <= sys.maxsize:
        return None
    return "must be a whole number of bytes from 0 to %d, or None (no bound), got %r" % (sys.maxsize, value)


def _bytes_note(value: Any) -> Optional[str]:
    if value == 0:
        return "0 gives up every answer with a body: every call fails"
    return None


BLAS_THREADS_MOST = 4096


def _threads_refused(value: Any) -> Optional[str]:
    if value is None or isinstance(value, int) and not isinstance(value, bool) and 0 <= value <= BLAS_THREADS_MOST:
        return None
    return ("must be a whole number of threads from 0 to %d, or None (0 or None: the library's own count), got %r"
            % (BLAS_THREADS_MOST, value))


class Setting(NamedTuple):
    """One of the site's settings as the module reads it at every call:
    whether the tools need it, what it is when absent, why the module would
    refuse a value (None: it takes it) and what a value taken still costs."""
    name: str
    needed: bool
    default: Any
    refused: Callable[[Any], Optional[str]]
    note: Callable[[Any], Optional[str]]


def _nothing(value: Any) -> Optional[str]:
    return None


SETTING_TABLE = (
    Setting("_ZOR_IP", True, None, _host_refused, _zor_ip_note),
    Setting("_CLEAN_IP", True, None, _host_refused, _clean_ip_note),
    Setting("_ZOR_TIMEOUT", False, (5, 60), _limit_refused, _limit_note),
    Setting("_CLEAN_TIMEOUT", False, (5, 120), _limit_refused, _limit_note),
    Setting("_MAX_ANSWER_BYTES", False, 256 << 20, _bytes_refused, _bytes_note),
    Setting("_BLAS_THREADS", False, 1, _threads_refused, _nothing),
)
SETTINGS = tuple(s.name for s in SETTING_TABLE)


def setting(name: str) -> Setting:
    return next(s for s in SETTING_TABLE if s.name == name)


def setting_problems(config: Any) -> Tuple[List[str], List[str]]:
    """(what the module would refuse, what it takes at a cost) in the
    site's settings, one text each."""
    fails, notes = [], []
    for s in SETTING_TABLE:
        if not hasattr(config, s.name):
            if s.needed:
                fails.append("%s is not set" % s.name)
            continue
        value = getattr(config, s.name)
        why = s.refused(value)
        if why is not None:
            fails.append("%s %s" % (s.name, why))
            continue
        note = s.note(value)
        if note is not None:
            notes.append("%s %s" % (s.name, note))
    return fails, notes


@contextlib.contextmanager
def lent_settings(target: object, source: object) -> Iterator[None]:
    """Copy the site's settings of ``source`` onto ``target`` (all of them:
    one that ``source`` lacks is taken away, so the module's default holds)
    and put the old ones back afterwards (attributes that were absent are
    removed again)."""
    missing = object()
    old = {k: getattr(target, k, missing) for k in SETTINGS}
    try:
        for k in SETTINGS:
            if hasattr(source, k):
                setattr(target, k, getattr(source, k))
            elif old[k] is not missing:
                delattr(target, k)
        yield
    finally:
        for k, v in old.items():
            if v is missing:
                if hasattr(target, k):
                    delattr(target, k)
            else:
                setattr(target, k, v)


@contextlib.contextmanager
def temporary_site(zor_ip: str, clean_ip: str, timeout: Optional[float] = 10.0) -> Iterator[str]:
    """A site in a fresh temporary directory, removed on exit."""
    directory = tempfile.mkdtemp(prefix="quav-site-")
    try:
        write_site(directory, zor_ip, clean_ip, timeout)
        yield directory
    finally:
        shutil.rmtree(directory, ignore_errors=True)


def config_addresses() -> Tuple[str, str]:
    config = importlib.import_module("config")
    return str(config._ZOR_IP), str(config._CLEAN_IP)
