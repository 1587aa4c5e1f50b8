"""Site directories: the ``config`` module (and the empty ``QUAV_Fit`` sibling)
that the monitoring module imports to find its two services."""
import contextlib
import importlib
import os
import shutil
import sys
import tempfile
from typing import Any, Iterator, Optional, Tuple

from .cli import UsageError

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


SETTINGS = ("_ZOR_IP", "_CLEAN_IP", "_ZOR_TIMEOUT", "_CLEAN_TIMEOUT")


@contextlib.contextmanager
def lent_settings(target: object, source: object) -> Iterator[None]:
    """Copy the service settings of ``source`` onto ``target`` and put the old
    ones back afterwards (attributes that were absent are removed again)."""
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
