#!/usr/bin/env bash
# Prints the requirement that upgrades pip as far as the interpreter allows:
#
#   scripts/pip_requirement.sh PYTHON
#
# The newest pip for CPython 3.6 is 21.3.1; a plain upgrade there can pick
# one that refuses the interpreter.
set -euo pipefail
if "$1" -c 'import sys; sys.exit(sys.version_info >= (3, 7))'; then echo "pip<22"; else echo pip; fi
