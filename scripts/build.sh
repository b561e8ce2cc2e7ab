#!/usr/bin/env bash
# Builds the native tests (build/native) and morvane.exe with its Windows-side tests (build/win).
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHONPATH=tests exec /usr/bin/python3 -m stages.shared_build native win
