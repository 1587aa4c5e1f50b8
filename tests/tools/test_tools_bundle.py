"""The offline bundle's pins: one constraints file per interpreter the CI
bundles for, exact versions only, naming every dependency; and the check
that stops a bundle holding a wheel the pins do not name."""
import importlib
import os
import re
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PINS = os.path.join(ROOT, "scripts", "constraints")
sys.path.insert(0, os.path.join(ROOT, "scripts"))
wheelhouse_pins = importlib.import_module("wheelhouse_pins")  # a script, not a package's module


def declared(name):
    """The requirement strings of pyproject.toml's list ``name`` (the
    runtime dependencies or an extra), read without a TOML reader, which 3.6
    has not."""
    with open(os.path.join(ROOT, "pyproject.toml"), encoding="utf-8") as fh:
        text = fh.read()
    body = re.search(r"^%s = \[(.*?)\]" % re.escape(name), text, re.M | re.S).group(1)
    return re.findall(r'"([^"]+)"', re.sub(r"#.*", "", body))


def applies(requirement, version):
    """Whether ``requirement``'s marker (python_version comparisons joined by
    'and', the only kind the project writes) holds on ``version``."""
    if ";" not in requirement:
        return True
    for op, value in re.findall(r"python_version\s*([<>=!]=?)\s*'([\d.]+)'", requirement.split(";", 1)[1]):
        other = tuple(int(p) for p in value.split("."))
        if not {"<": version < other, "<=": version <= other, ">": version > other, ">=": version >= other,
                "==": version == other, "!=": version != other}[op]:
            return False
    return True


def test_the_interpreters_the_ci_bundles_for_have_pins():
    with open(os.path.join(ROOT, ".ci", "run"), encoding="utf-8") as fh:
        bundled = re.findall(r"offline_run (3\.\d+)\.\d+", fh.read())
    assert bundled and all(os.path.isfile(os.path.join(PINS, "py3%s.txt" % v.split(".")[1])) for v in bundled)


@pytest.mark.parametrize("name", sorted(f for f in os.listdir(PINS) if f.endswith(".txt")))
def test_the_pins_are_exact_and_name_every_dependency_and_the_plot_extra(name):
    version = (3, int(name[len("py3"):-len(".txt")]))
    pins = wheelhouse_pins.read_pins(os.path.join(PINS, name))  # refuses any line but NAME==VERSION
    wanted = [r for r in declared("dependencies") + declared("plot") if applies(r, version)] + ["pip"]
    missing = [r for r in wanted if wheelhouse_pins.normalized(re.match(r"[A-Za-z0-9._-]+", r).group(0)) not in pins]
    assert not missing, missing
    assert wheelhouse_pins.PROJECT not in pins  # the project's wheel is the commit's own


def test_a_bundle_holding_a_wheel_the_pins_do_not_name_is_refused(tmp_path, capsys):
    pins = tmp_path / "py36.txt"
    pins.write_text("# a comment\nnumpy==1.19.5\npython-dateutil==2.9.0.post0  # and another\n\npip==21.3.1\n")
    folder = tmp_path / "bundle"
    folder.mkdir()
    for wheel in ["numpy-1.19.5-cp36-cp36m-manylinux2010_x86_64.whl", "pip-21.3.1-py3-none-any.whl",
                  "python_dateutil-2.9.0.post0-py2.py3-none-any.whl",
                  "QUAV_fit-0.1.0-cp36-cp36m-manylinux2014_x86_64.whl"]:
        (folder / wheel).write_bytes(b"")
    assert wheelhouse_pins.main(["check", str(pins), str(folder)]) == 0
    (folder / "six-1.17.0-py2.py3-none-any.whl").write_bytes(b"")
    (folder / "numpy-1.19.5-cp36-cp36m-manylinux2010_x86_64.whl").rename(folder / "numpy-1.20.0-cp36-none-any.whl")
    assert wheelhouse_pins.main(["check", str(pins), str(folder)]) == 1
    err = capsys.readouterr().err
    assert "numpy 1.20.0 (pinned: 1.19.5)" in err and "six 1.17.0 (pinned: not at all)" in err
    assert wheelhouse_pins.main(["write", str(folder), "# made here"]) == 0
    written = capsys.readouterr().out.splitlines()
    assert written == ["# made here", "numpy==1.20.0", "pip==21.3.1", "python-dateutil==2.9.0.post0", "six==1.17.0"]
    pins.write_text("numpy>=1.19\n")
    assert wheelhouse_pins.main(["check", str(pins), str(folder)]) == 1
    assert "line 1 is no exact pin" in capsys.readouterr().err


@pytest.mark.parametrize("wheels, needed", [
    (["QUAV_fit-0.1.0-cp36-cp36m-manylinux2014_x86_64.manylinux_2_17_x86_64.whl", "six-1.17.0-py2.py3-none-any.whl",
      "scipy-1.5.4-cp36-cp36m-manylinux1_x86_64.whl"], "2.17"),
    # a wheel installs where any of its tags holds: the least of them counts
    (["numpy-2.5.5-cp313-cp313-manylinux_2_27_x86_64.manylinux_2_28_x86_64.whl",
      "charset_normalizer-3.5.3-cp313-cp313-manylinux1_x86_64.manylinux_2_28_x86_64.manylinux_2_5_x86_64.whl"],
     "2.27"),
    (["xlrd-2.0.2-py2.py3-none-any.whl"], "2.5"),
])
def test_the_oldest_glibc_a_bundle_runs_on(tmp_path, capsys, wheels, needed):
    for wheel in wheels:
        (tmp_path / wheel).write_bytes(b"")
    assert wheelhouse_pins.main(["glibc", str(tmp_path)]) == 0
    assert capsys.readouterr().out.strip() == needed
