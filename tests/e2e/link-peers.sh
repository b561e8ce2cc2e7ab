#!/bin/bash
# Puts plink.exe and vncviewer.exe into START_DIR, the directory morvane.exe is started from under
# Wine: two small wrappers that run this system's PuTTY plink and VNC viewer (Wine starts a Unix
# program found under a Windows name as it is). Prints which viewer family fits the viewer.
#   link-peers.sh START_DIR
# MORVANE_VIEWER=tigervnc|gvncviewer picks the viewer; by default it is the system's "vncviewer".
# When MORVANE_RUN_DIR is set as the launcher starts them (scripts/run.sh sets it), each wrapper
# records its PID there (NAME.PID.pid, "PID STARTTIME") and sends the program's output to
# NAME.PID.log; otherwise the output goes where Wine sends it.
set -euo pipefail
start=${1:?usage: link-peers.sh START_DIR}
mkdir -p "$start"

plink=$(command -v plink || true)
[ -n "$plink" ] || { echo "link-peers: plink is not installed (Debian package putty-tools)" >&2; exit 78; }

case "${MORVANE_VIEWER:-}" in
    tigervnc) viewer=$(command -v xtigervncviewer || true); pkg=tigervnc-viewer ;;
    gvncviewer) viewer=$(command -v gvncviewer || true); pkg=gvncviewer ;;
    "") viewer=$(command -v vncviewer || true); pkg="tigervnc-viewer (or another vncviewer)" ;;
    *) echo "link-peers: MORVANE_VIEWER must be tigervnc or gvncviewer, not '$MORVANE_VIEWER'" >&2; exit 2 ;;
esac
[ -n "$viewer" ] || { echo "link-peers: no VNC viewer found (Debian package $pkg)" >&2; exit 78; }
viewer=$(readlink -f "$viewer")

. "$(dirname "${BASH_SOURCE[0]}")/peer.sh"
# wrapper NAME PROGRAM -> START_DIR/NAME.exe
wrapper() {
    peer_write_wrapper "$start/$1.exe" "$1" "$2" 'PEER_PID_DIR=${MORVANE_RUN_DIR:-}' 'PEER_LOG_DIR=${MORVANE_RUN_DIR:-}'
}
wrapper plink "$plink"
wrapper vncviewer "$viewer"

case "$(basename "$viewer")" in
    gvncviewer) family="TightVNC (gvncviewer reads localhost:N as display N)" ;;
    *) family="UltraVNC, RealVNC ($(basename "$viewer") reads localhost:N with N of 100 or more as a port)" ;;
esac
echo "plink.exe -> $plink; vncviewer.exe -> $viewer: choose $family"
