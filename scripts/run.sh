#!/usr/bin/env bash
# Runs Morvane under Wine.
#   scripts/run.sh ADDRESS[:PORT] [SLEEP_MS]   against that target, with the plink
#                                              and VNC viewer found on this system
#   scripts/run.sh                             the demo: a loopback SSH server and
#                                              VNC desktop to connect to
# Installs what it lacks and builds first; uses the caller's display, or an
# Xvfb of its own when there is none.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
scripts/install-deps.sh
cmake -S . -B build/win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake >/dev/null
cmake --build build/win --target morvane >/dev/null

if [ $# -eq 0 ]; then
  exec tests/e2e/demo.sh
fi

# plink and the viewer are looked for in the start directory first; Wine runs
# a Unix program found there under a Windows name directly.
start=$(mktemp -d)
trap 'rm -rf "$start"' EXIT
tests/e2e/link-peers.sh "$start"
cp build/win/morvane.exe "$start/"
cd "$start"
"$repo/scripts/with-display.sh" "$repo/scripts/wine-run" ./morvane.exe "$@"
