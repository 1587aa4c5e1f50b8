"""Chooses the code the exchange bound's monitoring tool watches: every
function and method (and the code nested in them) of the modules through
which the HTTP library reaches its sockets. Walking modules, classes and
descriptors reads best as Python; the build embeds this file in the
extension, which runs it on CPython 3.12 and later only."""
import types

# Run inside the extension, the chooser imports nothing it would not find
# loaded already: the annotations are texts, and typing is the checker's.
MYPY = False
if MYPY:  # pragma: no cover
    import typing

WATCHED = ("socket", "ssl", "http.client", "urllib3", "requests")


def watch(monitoring: "typing.Any", tool: int, event: int, modules: "typing.Mapping[str, typing.Any]",
          done: "typing.Set[str]") -> None:
    """Adds `event` to the local events of `tool` on the code of each module
    in `modules` that is WATCHED or inside one, and not in `done` yet; the
    names of the modules walked go into `done`."""
    codes = set()  # type: typing.Set[types.CodeType]

    def add_code(code: types.CodeType) -> None:
        if code not in codes:
            codes.add(code)
            for const in code.co_consts:
                if isinstance(const, types.CodeType):
                    add_code(const)

    def add(value: "typing.Any", owner: str, depth: int) -> None:
        if isinstance(value, (staticmethod, classmethod)):
            value = value.__func__
        if isinstance(value, property):
            for part in (value.fget, value.fset, value.fdel):
                add(part, owner, depth)
        elif isinstance(value, types.FunctionType):
            add_code(value.__code__)
            wrapped = getattr(value, "__wrapped__", None)
            if wrapped is not None and depth < 8:
                add(wrapped, owner, depth + 1)
        elif isinstance(value, type) and value.__module__ == owner and depth < 8:
            for member in list(vars(value).values()):
                add(member, owner, depth + 1)

    for name, module in list(modules.items()):
        if name in done or module is None:
            continue
        if not any(name == n or name.startswith(n + ".") for n in WATCHED):
            continue
        done.add(name)
        for value in list(vars(module).values()):
            add(value, name, 0)
    for code in codes:
        monitoring.set_local_events(tool, code, monitoring.get_local_events(tool, code) | event)
