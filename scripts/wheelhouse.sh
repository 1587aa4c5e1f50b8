#!/usr/bin/env bash
# Makes the offline bundle for a plant host: everything pip needs to install
# QUAV_fit on one CPython version with no package index and no compiler.
#
#   scripts/wheelhouse.sh [--with plot] [--update-constraints] OUTDIR VERSION
#
# VERSION is a pyenv version such as 3.6.15. OUTDIR receives this project's
# manylinux2014 wheel (scripts/build_wheels.sh), the wheel of every runtime
# dependency, the newest pip that runs there (21.3.1 for 3.6: the pip that a
# 3.6 venv starts with, 18.1, cannot read manylinux2014 tags), the pins they
# were taken at (constraints.txt) and INSTALL.txt, which says how to install
# it. --with plot adds the plot extra's wheels (matplotlib and what it needs).
#
# The dependencies are taken at the versions pinned for that interpreter in
# scripts/constraints/pyXY.txt, so that one commit gives one bundle; a wheel
# the pins do not name stops the run. --update-constraints resolves afresh
# (the newest that runs there, the plot extra's included) and writes that
# file: review its diff and commit it. Only wheels are taken: a dependency
# that has none for that interpreter stops the run, since the host could
# not build it.
set -euo pipefail
usage() { echo "usage: $0 [--with plot] [--update-constraints] OUTDIR VERSION" >&2; exit 2; }
extras=() update=0
while [ $# -gt 0 ]; do
    case "$1" in
        --with) [ $# -ge 2 ] || usage; extras+=("$2"); shift 2 ;;
        --with=*) extras+=("${1#--with=}"); shift ;;
        --update-constraints) update=1; shift ;;
        -h | --help) usage ;;
        -*) echo "error: unknown option $1" >&2; usage ;;
        *) break ;;
    esac
done
[ $# -eq 2 ] || usage
for extra in "${extras[@]+"${extras[@]}"}"; do
    case "$extra" in
        plot) ;;
        *) echo "error: --with takes plot, not '$extra'" >&2; exit 2 ;;
    esac
done
root=$(cd "$(dirname "$0")/.." && pwd)
out=$1
version=$2
pyenv_root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
python="$pyenv_root/versions/$version/bin/python"
[ -x "$python" ] || { echo "error: no pyenv interpreter $version (looked in $pyenv_root/versions)" >&2; exit 2; }
tag=$("$python" -c 'import sys; print("py%d%d" % sys.version_info[:2])')
constraints="$root/scripts/constraints/$tag.txt"
if [ "$update" = 0 ] && [ ! -f "$constraints" ]; then
    echo "error: no pins for CPython $version in $constraints; make them with --update-constraints" >&2
    exit 2
fi

work=$(mktemp -d /tmp/quav-wheelhouse.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The wheel first: the builder also judges VERSION, before OUTDIR is made.
"$root/scripts/build_wheels.sh" "$work/wheel" "$version"
wheel=$(ls "$work"/wheel/*.whl)
mkdir -p "$out"
out=$(cd "$out" && pwd)
cp "$wheel" "$out/"
requirement="$out/$(basename "$wheel")"
[ ${#extras[@]} -eq 0 ] || requirement="$requirement[$(IFS=,; echo "${extras[*]}")]"

echo "== the dependencies for CPython $version" >&2
"$python" -m venv "$work/venv"
venv_pip=("$work/venv/bin/python" -m pip)
pip_spec=$("$root/scripts/pip_requirement.sh" "$python")
if [ "$update" = 1 ]; then
    # The pins cover the plot extra whatever this bundle takes, so that one
    # file serves bundles with and without it.
    "${venv_pip[@]}" install -q --disable-pip-version-check --upgrade "$pip_spec"
    "${venv_pip[@]}" download -q --disable-pip-version-check --only-binary=:all: -d "$work/resolved" \
        "$out/$(basename "$wheel")[plot]" "$pip_spec"
    mkdir -p "$(dirname "$constraints")"
    "$python" "$root/scripts/wheelhouse_pins.py" write "$work/resolved" "\
# The offline bundle's wheels for CPython ${version%.*} (scripts/wheelhouse.sh), the
# plot extra's included: pinned, so that one commit gives one bundle. Made by
# scripts/wheelhouse.sh --update-constraints on $(date -u +%Y-%m-%d)." > "$work/pins.txt"
    mv "$work/pins.txt" "$constraints"
    echo "== wrote $constraints: review its diff and commit it" >&2
fi
"${venv_pip[@]}" install -q --disable-pip-version-check --upgrade --constraint "$constraints" "$pip_spec"
# pip download resolves exactly as the host's install will, for this
# interpreter and this machine's platform tags (manylinux2014 and older
# wheels of x86_64 Linux).
"${venv_pip[@]}" download -q --disable-pip-version-check --only-binary=:all: --constraint "$constraints" \
    -d "$work/download" "$requirement" "$pip_spec"
# Whatever pip took must be what the pins say: a dependency that gained a
# requirement since they were made would otherwise come in at its newest.
"$python" "$root/scripts/wheelhouse_pins.py" check "$constraints" "$work/download"
cp "$work/download"/*.whl "$out/"
# The bundle's copy of its pins: the host's record of what it holds, and the
# constraints for anything installed beside it from another folder.
cp "$constraints" "$out/constraints.txt"

with_plot=no
for extra in "${extras[@]+"${extras[@]}"}"; do [ "$extra" = plot ] && with_plot=yes; done
if [ "$with_plot" = yes ]; then
    plot_lines="
With this bundle's plot extra (quav-eval --plot, quav-demo --plot):

    VENV/bin/python -m pip install --no-index --find-links THIS_FOLDER 'QUAV_fit[plot]'
"
else
    plot_lines="
This bundle holds no plot extra (matplotlib), so 'QUAV_fit[plot]' cannot be
installed from it: make one with scripts/wheelhouse.sh --with plot.
"
fi
# The newest of the wheels' manylinux tags sets the host's oldest glibc:
# the module's own wheel asks for 2.17, a dependency's may ask for more.
glibc=$("$python" "$root/scripts/wheelhouse_pins.py" glibc "$out")
cat > "$out/INSTALL.txt" <<EOF
QUAV_fit for CPython $version on Linux ($(uname -m), glibc $glibc or newer), with
no package index and no compiler. Copy this folder to the host, then, in a
shell of the account that will run it, with python${version%.*} that host's
CPython ${version%.*}:

    unset \$(env | grep -o '^PIP_[A-Za-z0-9_]*'); export PIP_CONFIG_FILE=/dev/null
    python${version%.*} -m venv VENV && VENV/bin/python -m pip install --no-index --find-links THIS_FOLDER --upgrade pip
    VENV/bin/python -m pip install --no-index --find-links THIS_FOLDER QUAV_fit
$plot_lines
The first line keeps the host's pip settings out: pip reads a PIP_ variable
of the environment for each of its options (PIP_INDEX_URL, PIP_FIND_LINKS,
PIP_NO_INDEX, PIP_REQUIRE_VIRTUALENV, ...) whatever its configuration files
say, and PIP_CONFIG_FILE=/dev/null switches off only those files. Where the
shell's own environment must stay, run each pip with the variables taken
out instead, e.g. env -u PIP_INDEX_URL -u PIP_FIND_LINKS PIP_CONFIG_FILE=/dev/null
VENV/bin/python -m pip ...; 'env | grep ^PIP_' shows which are set.

The second line gives the new environment a pip that reads these wheels
(a fresh environment's own may be too old); the third installs the module
and its dependencies. constraints.txt lists the version of every wheel here.
The host's site directory provides the config and QUAV_Fit modules, as for
any install.
EOF
echo "== $out: $(ls "$out"/*.whl | wc -l) wheels, $(du -sh "$out" | cut -f1)" >&2
ls "$out"
