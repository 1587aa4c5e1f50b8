#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer
# into a throw-away virtual environment and runs the whole test suite
# against it, the sanitizer runtime preloaded into the interpreter (the
# interpreter itself is not instrumented, so the runtime must be in place
# before the extension loads).
#
#   scripts/sanitize.sh [pytest arguments...]
#   scripts/sanitize.sh --campaign [fuzz_campaign.py arguments...]
#
# The second form runs the fuzzing campaign (scripts/fuzz_campaign.py)
# against the sanitized build instead of the test suite.
#
# CMAKE_ARGS adds build options, for instance CMAKE_ARGS=-DQUAV_FORCE_STRTOD=ON
# (CI sanitizes the numbers' strtod route that way).
#
# Prints the number of sanitizer reports and the time taken; exits non-zero
# when there is a report or a failing test. Set KEEP=1 to keep the
# environment and the report files.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
python=${PYTHON:-python3}
cxx=${CXX:-g++}

work=$(mktemp -d /tmp/quav-sanitize.XXXXXX)
cleanup() { [ "${KEEP:-0}" = 1 ] && echo "kept $work" || rm -rf "$work"; }
trap cleanup EXIT

start=$SECONDS
"$python" -m venv --system-site-packages "$work/venv" || exit 2
# Made from a virtual environment's interpreter, the new environment sits on
# the base interpreter and sees its packages, not those of that environment;
# a path file puts them back, after the new environment's own.
outer=$("$python" -c 'import site, sys
if sys.prefix != getattr(sys, "base_prefix", sys.prefix):
    print("\n".join(site.getsitepackages()))') || exit 2
if [ -n "$outer" ]; then
    inner=$("$work/venv/bin/python" -c 'import site; print(site.getsitepackages()[0])') || exit 2
    echo "$outer" > "$inner/quav-outer-environment.pth"
fi
# The build runs without isolation, from what this environment can import.
"$work/venv/bin/python" -m pip install -q setuptools wheel || exit 2
echo "building the sanitized extension in $work"
# The build is tagged by its CMake options, so it never mixes with a release
# build in the same tree.
CMAKE_ARGS="-DQUAV_SANITIZE=ON ${CMAKE_ARGS:-}" "$work/venv/bin/pip" install --no-build-isolation -q "$root[test]" || exit 2
built=$SECONDS

so=$("$work/venv/bin/python" -c 'import importlib.util as u; print(u.find_spec("QUAV_fit").origin)')
if ! ldd "$so" | grep -q libasan; then
    echo "error: $so is not linked against the ASan runtime" >&2
    exit 2
fi
asan=$("$cxx" -print-file-name=libasan.so)
ubsan=$("$cxx" -print-file-name=libubsan.so)
mkdir -p "$work/reports"

# allocator_may_return_null: an allocation larger than the machine can give
# fails as it does without the sanitizer (the tests check that it is met
# with a MemoryError), rather than being a report.
#
# PYTHONMALLOC=malloc takes the interpreter's small-object allocator out of
# the way, so an object freed too early by a wrong reference count is freed
# memory to ASan, not a silently reused block. Leak checking at exit stays
# off: the interpreter deliberately leaves its objects to the OS; reference
# leaks are the business of tests/test_leaks.py.
if [ "${1:-}" = "--campaign" ]; then
    shift
    run=("$python" "$root/scripts/fuzz_campaign.py" --python "$work/venv/bin/python" "$@")
else
    run=("$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$@")
fi
LD_PRELOAD="$asan:$ubsan" \
PYTHONMALLOC=malloc \
ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:log_path=$work/reports/asan:print_summary=1" \
UBSAN_OPTIONS="print_stacktrace=1:log_path=$work/reports/ubsan" \
    "${run[@]}"
status=$?
end=$SECONDS

reports=$(cat "$work"/reports/* 2>/dev/null | grep -c -E 'ERROR: AddressSanitizer|runtime error:')
if [ "$reports" -gt 0 ]; then
    echo "---- sanitizer reports ----"
    cat "$work"/reports/*
fi
echo "extension: $so"
echo "sanitizer reports: $reports"
echo "exit status: $status"
echo "time: build $((built - start)) s, tests $((end - built)) s, total $((end - start)) s"
[ "$reports" -eq 0 ] && [ "$status" -eq 0 ]
