#!/bin/bash
# The demo behind "scripts/run.sh" without arguments: sets up on 127.0.0.1 an sshd of its own with
# a throwaway user, a VNC desktop behind it, and plink.exe / vncviewer.exe beside morvane.exe
# (world.sh), then starts "morvane.exe 127.0.0.1:N" under Wine and prints what to type.
#  - With a display (DISPLAY set and answering), the launcher appears there for you to use; the
#    demo ends when the launcher has ended and the viewer it started is closed, or on Ctrl-C.
#  - Without one, it runs in an Xvfb: the demo types and presses Ok itself, saves screenshots of
#    the launcher and the viewer (in build/demo, or MORVANE_DEMO_SHOTS) and says where.
# Either way everything it started is stopped at the end. Needs root (the user and the sshd);
# as another user it asks sudo. MORVANE_VIEWER=tigervnc|gvncviewer fixes the viewer; by default
# the viewer follows the family you pick (TigerVNC viewer or gvncviewer).
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)

if [ "$(id -u)" != 0 ]; then
    if command -v sudo > /dev/null; then
        echo "demo: it needs root (a throwaway user and an sshd of its own); asking sudo" >&2
        xa=${XAUTHORITY:-$HOME/.Xauthority}
        exec sudo env DISPLAY="${DISPLAY:-}" XAUTHORITY="$xa" MORVANE_VIEWER="${MORVANE_VIEWER:-}" \
            MORVANE_DEMO_SHOTS="${MORVANE_DEMO_SHOTS:-}" "$0" "$@"
    fi
    echo "demo: it needs root (a throwaway user and an sshd of its own), and there is no sudo" >&2
    exit 77
fi

. "$HERE/world.sh"
. "$HERE/launcher.sh"
. "$HERE/checks.sh"

interactive=0
if [ -n "${DISPLAY:-}" ] && timeout 5 xdpyinfo > /dev/null 2>&1; then interactive=1; fi
EXE=$REPO/build/win/morvane.exe
if [ ! -f "$EXE" ]; then
    cmake -S "$REPO" -B "$REPO/build/win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/mingw-i686.cmake" > /dev/null
    cmake --build "$REPO/build/win" --target morvane > /dev/null
fi

WORK=$(mktemp -d -t morvane-demo.XXXXXX)
W=$WORK/world
cleanup() {
    trap - EXIT INT TERM
    echo "demo: stopping everything it started"
    "$HERE/world.sh" down "$W" > /dev/null 2>&1 || true
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

case "${MORVANE_VIEWER:-}" in
    tigervnc) family="UltraVNC, RealVNC" ;;
    gvncviewer) family=TightVNC ;;
    "") family=auto ;;
    *) echo "demo: MORVANE_VIEWER must be tigervnc or gvncviewer" >&2; exit 2 ;;
esac
echo "demo: setting up sshd, a throwaway user and a VNC desktop on 127.0.0.1"
disp=""
[ "$interactive" = 1 ] && disp=$DISPLAY
WORLD_DISPLAY=$disp WORLD_VIEWER_FAMILY=$family WORLD_WORK_DIR=$WORK "$HERE/world.sh" up "$W" > /dev/null 2> "$WORK/up.err" ||
    { cat "$WORK/up.err" >&2; exit 1; }
. "$W/world.env"
cp "$EXE" "$WORLD_START_DIR/morvane.exe"

# Something to recognise on the remote desktop: a caption on its colour, when a font is there.
font=$(fc-list : file 2> /dev/null | grep -m1 -i 'DejaVuSans\.ttf' | cut -d: -f1 || true)
if [ -n "$font" ] && timeout 20 convert -size 640x480 "xc:$WORLD_VNC_COLOR" -font "$font" -fill white \
        -pointsize 30 -gravity center -annotate +0-20 'Morvane demo desktop' -pointsize 16 \
        -annotate +0+25 'VNC display :'"$WORLD_VNC_DISPLAY"' on 127.0.0.1, reached through plink and sshd' \
        "$WORK/desktop.png" 2> /dev/null; then
    DISPLAY=:$WORLD_VNC_DISPLAY timeout 10 display -window root "$WORK/desktop.png" > /dev/null 2>&1 || true
fi

cat <<EOF

  Morvane demo: sshd on 127.0.0.1:$WORLD_SSH_PORT, a VNC desktop behind it (port $WORLD_VNC_PORT),
  both reachable from this machine only. In the launcher window type

      User Name   $WORLD_USER
      Password    $WORLD_PASSWORD        (with its blanks)

  pick a viewer family and press Ok (or Enter in the password field).
  "UltraVNC, RealVNC" starts the TigerVNC viewer, "TightVNC" starts gvncviewer.

EOF

if [ "$interactive" = 1 ]; then
    ML_TIMEOUT=86400
    ML_DIR=$WORK
    ml_start demo "$WORLD_TARGET"
    echo "demo: morvane.exe $WORLD_TARGET runs on $DISPLAY; Ctrl-C ends the demo"
    until [ -e "$WORK/demo.rc" ]; do sleep 0.3; done
    rm -f "$WORLD_DIR/pids/launcher.demo.pid"
    echo "demo: the launcher has ended (status $(cat "$WORK/demo.rc"))"
    viewer=$(pid_of vncviewer) || viewer=""
    if [ -n "$viewer" ] && wf_pid_alive "$viewer"; then
        echo "demo: the viewer shows the demo desktop; close it (or Ctrl-C) to end the demo"
        while wf_pid_alive "$viewer"; do sleep 0.5; done
    fi
    exit 0
fi

# ---- no display: an Xvfb; the demo works the launcher itself and takes pictures ------------------
shots=${MORVANE_DEMO_SHOTS:-$REPO/build/demo}
mkdir -p "$shots"
ml_init "$WORK"
ml_start demo "$WORLD_TARGET"
c=$WORK/controls
ml_controls "$c" 30000 || { echo "demo: the launcher window did not appear" >&2; exit 1; }
wid=$ML_XID
echo "demo: no display to type into, so it types for you in an Xvfb ($WORLD_DISPLAY)"
pick=${family/auto/UltraVNC, RealVNC}
stars=$(printf '%*s' ${#WORLD_PASSWORD} '' | tr ' ' '*')
# Another program of the same Wine prefix (a test run beside the demo) can take the focus for a
# moment and with it the keys: look at what the fields hold and type again if need be.
for attempt in 1 2 3; do
    ml_click $(ml_center "$c" 900 "$pick")
    ml_click $(ml_center "$c" 300)
    ml_key Home shift+End Delete
    ml_type "$WORLD_USER"
    ml_key Tab Home shift+End Delete
    ml_type "$WORLD_PASSWORD"
    sleep 0.3
    ml_controls "$c.typed" 5000 || true
    [ "$(ml_field "$c.typed" 300)" = "$WORLD_USER" ] && [ "$(ml_field "$c.typed" 400)" = "$stars" ] && break
    echo "demo: the fields did not take what was typed (try $attempt); typing again" >&2
done
wf_screenshot "$WORLD_DISPLAY" "$shots/launcher.png" "$wid" || true
ml_click $(ml_center "$c" 100)
ml_wait_end demo 60 || { echo "demo: the launcher did not end" >&2; exit 1; }
vpid=$(pid_of_within vncviewer 100) || vpid=""
vwid=""
[ -n "$vpid" ] && vwid=$(wf_find_window "$WORLD_DISPLAY" 20 --pid "$vpid") || true
if [ -z "$vwid" ] || ! wf_wait_window_color "$WORLD_DISPLAY" "$vwid" "$WORLD_VNC_COLOR" 20 50 "$shots/viewer.png" > /dev/null; then
    echo "demo: the viewer did not show the demo desktop" >&2
    exit 1
fi
# The TigerVNC viewer shows a "Press F8" hint near the top for a few seconds: wait for it to go.
for i in $(seq 24); do
    wf_screenshot "$WORLD_DISPLAY" "$shots/viewer.png" "$vwid" || true
    wf_color_close "$(wf_color_at "$shots/viewer.png" 200 70)" "$WORLD_VNC_COLOR" 4 && break
    sleep 0.5
done
chmod 644 "$shots"/*.png 2> /dev/null || true
# side by side: the launcher as filled in, and the viewer it led to
captions=()
if [ -n "$font" ]; then
    captions=(-font "$font" -fill '#e0e0e0' -pointsize 15 -gravity north)
fi
timeout 20 convert \( "$shots/launcher.png" -background '#202020' -gravity center -extent 360x480 \
        ${font:+"${captions[@]}" -splice 0x30 -annotate +0+6 "morvane.exe $WORLD_TARGET, before Ok"} \) \
    \( "$shots/viewer.png" ${font:+"${captions[@]}" -background '#202020' -splice 0x30 \
        -annotate +0+6 "the viewer it started, through plink and sshd"} \) \
    -background '#202020' -gravity center +append -bordercolor '#202020' -border 12 \
    "$shots/demo.png" 2> /dev/null || true
echo "demo: screenshots in $shots: launcher.png (filled in), viewer.png (the demo desktop), demo.png (both)"
