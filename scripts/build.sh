#!/usr/bin/env bash
# Builds what the stages of scripts/test.sh share: the native tests (build/native) and, in
# build/win, morvane.exe and the tunnel words' program; not the Windows-side tests, which
# scripts/ctest-win.sh builds and runs (the Windows-side stage builds them in a copy).
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHONPATH=tests exec /usr/bin/python3 -m stages.shared_build native win
