#!/usr/bin/env bash
# Makes the offline bundle for a plant host: everything pip needs to install
# QUAV_fit on one CPython version with no package index and no compiler.
#
#   scripts/wheelhouse.sh OUTDIR VERSION
#
# VERSION is a pyenv version such as 3.6.15. OUTDIR receives this project's
# manylinux2014 wheel (scripts/build_wheels.sh), the wheel of every runtime
# dependency as pip picks it for that interpreter, the newest pip that runs
# there (21.3.1 for 3.6: the pip that a 3.6 venv starts with, 18.1, cannot
# read manylinux2014 tags) and INSTALL.txt, which says how to install it.
# Only wheels are taken: a dependency that has none for that interpreter
# stops the run, since the host could not build it.
set -euo pipefail
if [ $# -ne 2 ] || [ "$1" = "-h" ] || [ "$1" = "--help" ]; then
    echo "usage: $0 OUTDIR VERSION" >&2
    exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
out=$1
version=$2
pyenv_root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
python="$pyenv_root/versions/$version/bin/python"

work=$(mktemp -d /tmp/quav-wheelhouse.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The wheel first: the builder also judges VERSION, before OUTDIR is made.
"$root/scripts/build_wheels.sh" "$work/wheel" "$version"
wheel=$(ls "$work"/wheel/*.whl)
mkdir -p "$out"
out=$(cd "$out" && pwd)
cp "$wheel" "$out/"

echo "== the dependencies for CPython $version" >&2
"$python" -m venv "$work/venv"
pip_spec=$("$root/scripts/pip_requirement.sh" "$python")
"$work/venv/bin/python" -m pip install -q --disable-pip-version-check --upgrade "$pip_spec"
# pip download resolves exactly as the host's install will, for this
# interpreter and this machine's platform tags (manylinux2014 and older
# wheels of x86_64 Linux).
"$work/venv/bin/python" -m pip download -q --disable-pip-version-check --only-binary=:all: \
    -d "$out" "$out/$(basename "$wheel")" "$pip_spec"

cat > "$out/INSTALL.txt" <<EOF
QUAV_fit for CPython $version on Linux ($(uname -m), glibc 2.17 or newer), with
no package index and no compiler. Copy this folder to the host, then:

    python3 -m venv VENV && VENV/bin/python -m pip install --no-index --find-links THIS_FOLDER --upgrade pip
    VENV/bin/python -m pip install --no-index --find-links THIS_FOLDER QUAV_fit

The first line gives the new environment a pip that reads these wheels
(a fresh environment's own may be too old); the second installs the module
and its dependencies. The host's site directory provides the config and
QUAV_Fit modules, as for any install.
EOF
echo "== $out: $(ls "$out"/*.whl | wc -l) wheels, $(du -sh "$out" | cut -f1)" >&2
ls "$out"
