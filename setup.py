"""Builds the extension with CMake, for every interpreter the host may run.

The package's metadata lives in pyproject.toml. setuptools reads it there
from version 61 on; the newest setuptools for CPython 3.6 is older, so for it
this file reads the same table and hands it over as arguments. The license
alone is given here, in the field each setuptools knows (see pyproject.toml).

CMake options can be passed in CMAKE_ARGS (for instance
CMAKE_ARGS=-DQUAV_SANITIZE=ON); each set of options builds in its own
directory, so a sanitized build never leaks into a release one.

Everything a build writes (setuptools' build tree, CMake's, the egg-info)
goes to a directory of its own outside the source tree, removed when setup()
returns: pip builds in the tree it is given, and a clone stays as it was.
"""
import glob
import hashlib
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

import setuptools
from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
FORWARD_FILE = "QUAV_fit.forward.py"   # written by CMake beside the extension
MIN_CMAKE = (3, 18)   # as CMakeLists.txt says; an older one installed is passed over
LICENSE = "MIT"       # an SPDX expression; the text is in LICENSE
SETUPTOOLS = int(setuptools.__version__.split(".")[0])


def cmake_version(cmake):
    try:
        out = subprocess.run([cmake, "--version"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             universal_newlines=True, timeout=60).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    found = re.search(r"version (\d+)\.(\d+)", out)
    return (int(found.group(1)), int(found.group(2))) if found else None


def usable_cmake():
    cmake = shutil.which("cmake")
    version = cmake_version(cmake) if cmake else None
    return cmake if version and version >= MIN_CMAKE else None


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        cmake = usable_cmake()
        if not cmake:
            raise RuntimeError("building QUAV_fit needs CMake %d.%d or newer" % MIN_CMAKE)
        options = shlex.split(os.environ.get("CMAKE_ARGS", ""))
        tag = hashlib.sha1(" ".join(options).encode()).hexdigest()[:10]
        build = os.path.abspath(os.path.join(self.build_temp, "cmake-" + tag))
        config = "Debug" if self.debug else "Release"
        subprocess.check_call([cmake, "-S", HERE, "-B", build, "-DPython_EXECUTABLE=" + sys.executable,
                               "-DCMAKE_BUILD_TYPE=" + config] + options)
        subprocess.check_call([cmake, "--build", build, "--config", config, "-j", str(os.cpu_count() or 2)])
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        (built,) = [p for p in glob.glob(os.path.join(build, "**", "QUAV_fit*.so"), recursive=True)]
        shutil.copyfile(built, target)
        shutil.copymode(built, target)
        shutil.copyfile(os.path.join(os.path.dirname(built), FORWARD_FILE),
                        os.path.join(os.path.dirname(target), FORWARD_FILE))


def metadata_arguments():
    """The [project] table as setup() arguments, for a setuptools older than 61."""
    try:
        import tomllib as toml
    except ImportError:
        import tomli as toml
    with open(os.path.join(HERE, "pyproject.toml"), "rb") as f:
        project = toml.load(f)["project"]
    with open(os.path.join(HERE, project["readme"]), encoding="utf-8") as f:
        readme = f.read()
    return dict(
        name=project["name"],
        version=project["version"],
        description=project["description"],
        long_description=readme,
        long_description_content_type="text/markdown",
        classifiers=project["classifiers"],
        python_requires=project["requires-python"],
        install_requires=project["dependencies"],
        extras_require=project["optional-dependencies"],
        entry_points={"console_scripts": ["%s = %s" % item for item in project["scripts"].items()]},
    )


def license_arguments():
    """The license as an SPDX expression from setuptools 77 on, which writes it
    as License-Expression; before, as the plain License field."""
    return {"license_expression": LICENSE} if SETUPTOOLS >= 77 else {"license": LICENSE}


# One per run of this file: pip runs it once per build step, and two builds
# at once (a sanitized one beside a release one) never share a directory.
SCRATCH = tempfile.mkdtemp(prefix="quav-build-")
OPTIONS = {"build": {"build_base": SCRATCH}}
# An editable install with setuptools before 64 (pip on 3.6 runs
# "setup.py develop") links the source tree, and the egg-info must be there
# with it; every other command keeps it in the scratch directory.
if "develop" not in sys.argv[1:]:
    OPTIONS["egg_info"] = {"egg_base": SCRATCH}
try:
    setup(
        ext_modules=[Extension("QUAV_fit", sources=[])],
        cmdclass={"build_ext": CMakeBuild},
        # Type checkers ignore a stub beside a top-level extension module, so
        # the stubs travel as their own stub-only package.
        packages=["quav_tools", "quav_tools.commands", "quav_tools.files", "quav_tools.frame", "quav_tools.monitoring",
                  "quav_tools.simulated", "quav_tools.data", "QUAV_fit-stubs"],
        package_dir={"quav_tools": "python/quav_tools", "QUAV_fit-stubs": "stubs/QUAV_fit-stubs"},
        package_data={"quav_tools.data": ["*.json", "*.csv"], "QUAV_fit-stubs": ["__init__.pyi"]},
        # CMake from the package index only where none is installed.
        setup_requires=[] if usable_cmake() else ["cmake>=%d.%d" % MIN_CMAKE],
        zip_safe=False,
        # Defaults only: an option given on the command line still wins.
        options=OPTIONS,
        **license_arguments(),
        **(metadata_arguments() if SETUPTOOLS < 61 else {})
    )
finally:
    shutil.rmtree(SCRATCH, ignore_errors=True)
