#!/usr/bin/env bash
# Runs Morvane under Wine.
#   scripts/run.sh ADDRESS[:PORT] [SLEEP_MS]   against that target, with the plink
#                                              and VNC viewer found on this system
#                                              (MORVANE_VIEWER=tigervnc|gvncviewer picks
#                                              the viewer; default: the system's vncviewer)
#   scripts/run.sh                             the demo: a loopback SSH server and
#                                              VNC desktop to connect to (tests/support/demo.py)
# Installs what it lacks and builds first; uses the caller's display, or an
# Xvfb of its own when there is none. With a target it starts the launcher from
# build/run-start (where the chosen viewer family is remembered), waits for the
# viewer it started to close, then stops the tunnel; Ctrl-C stops both
# (tests/support/run_target.py).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
if [ ! -f build/win/build.ninja ]; then
  cmake -S . -B build/win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake >/dev/null
fi
cmake --build build/win --target morvane >/dev/null

if [ $# -eq 0 ]; then
  PYTHONPATH="$PWD/tests${PYTHONPATH:+:$PYTHONPATH}" exec /usr/bin/python3 -m support.demo
fi
PYTHONPATH="$PWD/tests${PYTHONPATH:+:$PYTHONPATH}" exec /usr/bin/python3 -m support.run_target "$@"
