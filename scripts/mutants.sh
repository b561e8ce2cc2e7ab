#!/usr/bin/env bash
# The hand-made faults against the test suite: scripts/fault_runner (scripts/mutants.sh --help).
set -euo pipefail
exec /usr/bin/python3 "$(dirname "$0")/mutants.py" "$@"
