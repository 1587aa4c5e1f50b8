"""The floors of src/: a file includes headers of its own folder and of the
floors beneath it, never one above (docs/design.md's Layout lists them); the
tools' packages on floors of their own; and quav_tools imports no module
that imports it back."""
import ast
import os
import re

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "src")
TOOLS = os.path.join(ROOT, "python", "quav_tools")

# Ground floor first.
FLOORS = {"capi": 0, "state": 1, "model": 2, "readers": 3, "transport": 4, "services": 5, "functions": 6, "module": 7}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

pytestmark = pytest.mark.skipif(not os.path.isdir(SRC), reason="needs the source tree")


def sources():
    for folder in sorted(os.listdir(SRC)):
        for name in sorted(os.listdir(os.path.join(SRC, folder))):
            if name.endswith((".cpp", ".hpp", ".hpp.in")):
                yield folder, name


def test_every_folder_is_a_floor():
    assert sorted({folder for folder, _ in sources()}) == sorted(FLOORS)


def test_no_include_runs_back_up():
    upward = []
    for folder, name in sources():
        with open(os.path.join(SRC, folder, name)) as fh:
            for target in INCLUDE.findall(fh.read()):
                into = target.split("/")[0]
                assert into in FLOORS, "%s/%s includes %s, of no floor" % (folder, name, target)
                if into != folder and FLOORS[into] >= FLOORS[folder]:
                    upward.append("%s/%s -> %s" % (folder, name, target))
    assert upward == []


# The tools' packages, ground floor first: the commands' frame, then the
# files and times they read and write, then what judges the plant and the
# simulated plant beside it (neither imports the other), then the commands.
TOOL_FLOORS = {"frame": 0, "files": 1, "monitoring": 2, "simulated": 2, "commands": 3}
# Beside the packages: the package itself, its installed files, and the
# python -m names the commands kept, each a line that hands over.
TOOL_TOP = {"__init__.py", "check.py", "demo.py", "evaluate.py", "example_history.py", "example_model.py",
            "simulator.py", "train.py"}


def tool_modules():
    """(dotted name, path) of every module of quav_tools."""
    for folder, dirs, names in os.walk(TOOLS):
        dirs[:] = sorted(d for d in dirs if not d.startswith(("_", ".")))
        for name in sorted(names):
            if name.endswith(".py"):
                rel = os.path.relpath(os.path.join(folder, name), TOOLS)[:-3].split(os.sep)
                if rel[-1] == "__init__":
                    rel = rel[:-1]
                yield ".".join(["quav_tools"] + rel), os.path.join(folder, name)


def tool_imports():
    """Each module's dotted name to the quav_tools modules it imports."""
    graph = {}
    known = {name for name, _ in tool_modules()}
    for name, path in tool_modules():
        package = name.split(".") if path.endswith("__init__.py") else name.split(".")[:-1]
        with open(path) as fh:
            tree = ast.parse(fh.read())
        found = set()
        for node in ast.walk(tree):
            if isinstance(node, ast.ImportFrom):
                base = (package[:len(package) - node.level + 1] if node.level else [])
                target = ".".join(base + ([node.module] if node.module else []))
                for alias in node.names:
                    # "from . import monitor" names a module; "from .alarms import LEVELS" a member
                    whole = target + "." + alias.name
                    found.add(whole if whole in known else target)
        graph[name] = {t for t in found if t in known and t != name}
    return graph


def test_the_tools_folder_is_its_packages_on_floors():
    assert sorted(d for d in os.listdir(TOOLS) if os.path.isdir(os.path.join(TOOLS, d))
                  and not d.startswith(("_", "."))) == sorted(list(TOOL_FLOORS) + ["data"])
    assert sorted(n for n in os.listdir(TOOLS) if n.endswith(".py")) == sorted(TOOL_TOP)
    upward = []
    for module, targets in tool_imports().items():
        here = module.split(".")[1] if module.count(".") >= 2 else None
        for target in targets:
            into = target.split(".")[1] if target.count(".") >= 1 else None
            if here is None or into in (None, "data") or into == here:
                continue
            if TOOL_FLOORS[into] >= TOOL_FLOORS[here]:
                upward.append("%s -> %s" % (module, target))
    assert upward == []


def test_quav_tools_has_no_import_circle():
    graph = tool_imports()
    circles = []

    def visit(module, path):
        for target in sorted(graph.get(module, ())):
            if target in path:
                circles.append(path[path.index(target):] + [target])
            else:
                visit(target, path + [target])

    for module in sorted(graph):
        visit(module, [module])
    assert circles == []


def test_only_training_imports_scipy():
    importing = []
    for name, path in tool_modules():
        with open(path) as fh:
            tree = ast.parse(fh.read())
        for node in ast.walk(tree):
            modules = ([a.name for a in node.names] if isinstance(node, ast.Import)
                       else [node.module or ""] if isinstance(node, ast.ImportFrom) else [])
            if any(m.split(".")[0] == "scipy" for m in modules):
                importing.append(name)
    assert sorted(set(importing)) == ["quav_tools.commands.train", "quav_tools.monitoring.calibration",
                                      "quav_tools.monitoring.joint"]


def code_of(text):
    """C++ text with its comments, texts and characters blanked (their lines
    kept), so that a brace inside one is not counted."""
    pattern = re.compile(r'//[^\n]*|/\*.*?\*/|R"(\w*)\((?:.|\n)*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'',
                         re.S)
    return pattern.sub(lambda m: "\n" * m.group(0).count("\n"), text)


FUNCTION_HEAD = re.compile(r'\)\s*(?:const\s*)?(?:noexcept\s*)?(?:override\s*)?(?:->\s*[\w:<>,\s*&]+)?$')


def function_lengths(text):
    """(line, lines) of each function body that is no lambda inside
    another: a brace opened after a parameter list (or a constructor's
    initialiser list) where no function is open yet."""
    code = code_of(text)
    found, stack, line = [], [], 1
    head = ""
    for char in code:
        if char == "\n":
            line += 1
        if char == "{":
            inside = any(kind == "function" for kind, _ in stack)
            kind = "function" if not inside and FUNCTION_HEAD.search(head.strip()) else "block"
            stack.append((kind, line))
            head = ""
        elif char == "}":
            kind, start = stack.pop() if stack else ("block", line)
            if kind == "function":
                found.append((start, line - start + 1))
            head = ""
        elif char == ";":
            head = ""
        else:
            head += char
    return found


def test_no_cxx_function_runs_over_80_lines():
    long_ones = []
    for folder, name in sources():
        with open(os.path.join(SRC, folder, name)) as fh:
            for start, lines in function_lengths(fh.read()):
                if lines > 80:
                    long_ones.append("%s/%s:%d (%d lines)" % (folder, name, start, lines))
    assert long_ones == []


@pytest.mark.parametrize("text, lengths", [
    ("int f(int a) {\n  return a;\n}\n", [(1, 3)]),
    # a lambda and a block inside count with their function
    ("void g() {\n  auto h = [](int x) {\n    return x;\n  };\n  if (1) {\n  }\n}\n", [(1, 7)]),
    # braces in texts and comments, and a table's initialiser, are none
    ('const char* t[] = {"{", "}"};\n// {\nS::S() : a_(1) {\n}\n', [(3, 2)]),
])
def test_function_lengths_are_read_from_the_braces(text, lengths):
    assert function_lengths(text) == lengths
