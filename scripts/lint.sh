#!/usr/bin/env bash
# The Python checks CI runs: flake8 and mypy over the tools, the tests, the
# benchmarks, the scripts and the exchange bound's code chooser, with the interpreter of the active environment
# (its lint extra installed: pip install ".[lint]").
#
#   scripts/lint.sh
#
# mypy looks at each folder on its own (and keeps no cache in the clone):
# have a module named servers, and tests/ and tests/tools/ each a conftest.
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-python}
"$python" -m flake8 --version | head -n 1
"$python" -m mypy --version
status=0
"$python" -m flake8 python/quav_tools tests bench scripts src/transport/watched_code.py || status=1
for files in "python/quav_tools scripts src/transport/watched_code.py" "tests/*.py" "tests/tools" "bench"; do
    # shellcheck disable=SC2086  # the globs and lists are meant to split
    "$python" -m mypy --no-incremental --cache-dir /dev/null $files || status=1
done
exit "$status"
