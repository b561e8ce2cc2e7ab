#!/usr/bin/env bash
# Takes the picture of the launcher window for the README: docs/window.png.
#
# Builds nothing: it expects build/win/morvane.exe (scripts/build.sh). The launcher runs in a
# Wine virtual desktop, so that Wine draws the title bar, in an X display from
# scripts/with-display.sh, with a Wine prefix of this script's own. It is started with
# 10.0.0.5:2 in an empty directory, pictured once painted, cropped to the window's outer
# rectangle (320, 200)-(640, 485), then ended with its own Cancel button.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
exe=$root/build/win/morvane.exe
out=${1:-$root/docs/window.png}
[ -f "$exe" ] || { echo "no $exe: run scripts/build.sh first" >&2; exit 1; }

if [ -z "${MORVANE_SCREENSHOT_DISPLAY_READY:-}" ]; then
  exec env MORVANE_SCREENSHOT_DISPLAY_READY=1 scripts/with-display.sh "$0" "$@"
fi

export WINEPREFIX="${XDG_CACHE_HOME:-$HOME/.cache}/morvane-wine-screenshot"
export WINEDEBUG=-all
work=$(mktemp -d)
desktop_pid=
cleanup() {
  if [ -n "$desktop_pid" ] && kill -0 "$desktop_pid" 2>/dev/null; then
    echo "the launcher did not end by its Cancel button: stopping what was started" >&2
    # What the desktop started (the launcher) first, then the desktop itself.
    for child in $(ps -o pid= --ppid "$desktop_pid" 2>/dev/null); do
      kill "$child" 2>/dev/null || true
    done
    kill "$desktop_pid" 2>/dev/null || true
    wait "$desktop_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A first start of the prefix takes a while; let it finish before the picture is timed.
scripts/wine-run wineboot -u >/dev/null 2>&1 || true
# Wine draws the close box with the Marlett font (package fonts-wine); without it the box
# shows a plain letter. Debian keeps it in Wine's data folder, which Wine does not search.
font=/usr/share/wine/fonts/marlett.ttf
if [ -f "$font" ]; then
  ln -sf "$font" "$WINEPREFIX/drive_c/windows/Fonts/"
fi

desktop_name=morvane-shot
(cd "$work" && exec "$root/scripts/wine-run" explorer "/desktop=$desktop_name,800x600" \
  "Z:${exe//\//\\}" 10.0.0.5:2) >/dev/null 2>&1 &
desktop_pid=$!

# The desktop's X window, then the painted launcher in it: the caption fields are dark blue.
xid=
for _ in $(seq 1 150); do
  xid=$(xdotool search --name "^$desktop_name - Wine desktop\$" 2>/dev/null | head -n 1 || true)
  [ -n "$xid" ] && break
  sleep 0.2
done
[ -n "$xid" ] || { echo "the Wine desktop did not appear" >&2; exit 1; }
eval "$(xdotool getwindowgeometry --shell "$xid")" # X, Y of the desktop on the screen

shot=$work/shot.png
painted=0
for _ in $(seq 1 100); do
  sleep 0.3
  import -window root -crop "320x285+$((X + 320))+$((Y + 200))" +repage "$shot" 2>/dev/null || continue
  dark=$(convert "$shot" -fill white +opaque "#230F82" -fill black -opaque "#230F82" \
    -format "%[fx:1-mean]" info: 2>/dev/null || echo 0)
  if awk -v d="$dark" 'BEGIN { exit !(d > 0.05) }'; then
    painted=1
    break
  fi
done
[ "$painted" = 1 ] || { echo "the launcher window was not painted" >&2; exit 1; }
# Without a window manager nobody gives the desktop the input focus, and the launcher's
# title bar would be drawn inactive: give it, and click the title bar as a user would.
xdotool windowfocus "$xid" >/dev/null 2>&1 || true
xdotool mousemove --window "$xid" 480 210 click 1 >/dev/null 2>&1 || true
xdotool mousemove --window "$xid" 700 560 >/dev/null 2>&1 || true
sleep 0.8 # the repaint of the title bar and the last controls
import -window root -crop "320x285+$((X + 320))+$((Y + 200))" +repage "$shot"
mkdir -p "$(dirname "$out")"
cp "$shot" "$out"
echo "wrote $out"

# End the launcher with its Cancel button: client (215, 210)-(300, 240), the client area
# lying 5 pixels inside the frame's sides and bottom (310 x 256 of the 320 x 285).
xdotool mousemove --window "$xid" $((320 + 5 + 257)) $((200 + 285 - 5 - 256 + 225)) click 1 \
  >/dev/null 2>&1 || true
for _ in $(seq 1 50); do
  kill -0 "$desktop_pid" 2>/dev/null || break
  sleep 0.1
done
