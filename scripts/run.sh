#!/usr/bin/env bash
# Runs Morvane under Wine.
#   scripts/run.sh ADDRESS[:PORT] [SLEEP_MS]   against that target, with the plink
#                                              and VNC viewer found on this system
#                                              (MORVANE_VIEWER=tigervnc|gvncviewer picks
#                                              the viewer; default: the system's vncviewer)
#   scripts/run.sh                             the demo: a loopback SSH server and
#                                              VNC desktop to connect to (tests/e2e/demo.sh)
# Installs what it lacks and builds first; uses the caller's display, or an
# Xvfb of its own when there is none. With a target it starts the launcher from
# build/run-start (where the chosen viewer family is remembered), waits for the
# viewer it started to close, then stops the tunnel; Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
scripts/install-deps.sh
if [ ! -f build/win/build.ninja ]; then
  cmake -S . -B build/win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake >/dev/null
fi
cmake --build build/win --target morvane >/dev/null

if [ $# -eq 0 ]; then
  exec tests/e2e/demo.sh
fi

if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
  echo "run.sh: no X display: the launcher runs in an Xvfb of its own, where nobody can type;" \
    "set DISPLAY to use it (Ctrl-C ends it)" >&2
fi

# plink and the viewer are looked for in the start directory first; Wine runs
# a Unix program found there under a Windows name directly.
start=$repo/build/run-start
tests/e2e/link-peers.sh "$start"
cp build/win/morvane.exe "$start/"
MORVANE_RUN_DIR=$(mktemp -d -t morvane-run.XXXXXX)
export MORVANE_RUN_DIR

. tests/lib/processes.sh
# stop NAME: ends the programs the wrappers recorded with their start times (if still the same
# process; TERM, then KILL after 2 s) and waits for them to go, for they log in the directory
# that is removed next
# shellcheck disable=SC2317 # reached through finish, the EXIT trap
stop() {
  local f pid st
  for f in "$MORVANE_RUN_DIR"/"$1".*.pid; do
    [ -e "$f" ] || continue
    read -r pid st <<<"$(proc_read "$f")"
    proc_stop "${pid:-}" "${st:-}" 2
    rm -f "$f"
  done
}
alive() { # NAME -> true while one of the recorded programs runs
  local f pid st
  for f in "$MORVANE_RUN_DIR"/"$1".*.pid; do
    [ -e "$f" ] || continue
    read -r pid st <<<"$(proc_read "$f")"
    proc_is "${pid:-}" "${st:-}" && return 0
  done
  return 1
}
# shellcheck disable=SC2317 # the EXIT trap
finish() {
  stop vncviewer
  stop plink
  rm -rf "$MORVANE_RUN_DIR"
}
trap finish EXIT
trap 'exit 130' INT TERM

status=0
(cd "$start" && PYTHONPATH="$repo/tests" exec /usr/bin/python3 -m support.display -- "$repo/scripts/wine-run" ./morvane.exe "$@") || status=$?

# The launcher ends as soon as it has started the viewer: give the wrapper a moment to record
# it (up to 2 s once a tunnel was started, 0.5 s otherwise).
for i in $(seq 20); do
  ls "$MORVANE_RUN_DIR"/vncviewer.*.pid >/dev/null 2>&1 && break
  ls "$MORVANE_RUN_DIR"/plink.*.pid >/dev/null 2>&1 || [ "$i" -lt 5 ] || break
  sleep 0.1
done
if alive vncviewer; then
  echo "run.sh: the viewer runs; closing it (or Ctrl-C) also ends the tunnel"
  while alive vncviewer; do sleep 0.5; done
fi
if ls "$MORVANE_RUN_DIR"/plink.*.log >/dev/null 2>&1 && ! alive plink; then
  # For instance a host key plink has not stored yet: connect once with plink by hand.
  echo "run.sh: plink had ended; it said:" >&2
  tail -n 5 "$MORVANE_RUN_DIR"/plink.*.log >&2 || true
fi
exit "$status"
