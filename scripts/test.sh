#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the native unit tests
# and the Windows-side tests under Wine (in an Xvfb of its own when there is
# no display).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
status=0
(cd build/native && ctest --output-on-failure -j"$(nproc)") || status=1
scripts/with-display.sh bash -c 'cd build/win && ctest --output-on-failure -j4' || status=1
[ -x tests/extra.sh ] && { tests/extra.sh || status=1; }
exit "$status"
