#!/bin/bash
# Starting morvane.exe under Wine in a world of world.sh and working its window the way a person
# does: real mouse clicks and key presses (xdotool, through the X server), aimed with the
# control positions that probe.exe reads. Sourced by run.sh and demo.sh; needs world.sh sourced
# and world.env loaded first.
#
#   ml_init WORK_DIR              builds probe.exe into WORK_DIR (sets ML_DIR, ML_PROBE)
#   ml_start TAG ARGS...          starts "morvane.exe ARGS" from WORLD_START_DIR in the
#                                 background; when it ends, ML_DIR/TAG.rc holds its exit status
#                                 and ML_DIR/TAG.end the time (ns). Recorded as launcher.TAG in
#                                 the world, so world.sh down stops it too.
#   ml_controls FILE TIMEOUT_MS   probe.exe's picture of the launcher window into FILE (ML_XID:
#                                 its X window)
#   ml_msgbox FILE TIMEOUT_MS     probe.exe's picture of the message box into FILE
#   ml_center FILE ID [TEXT]      "X Y" on the screen of the middle of control ID (of the one
#                                 with that text, for the two choice buttons that share ID 900)
#   ml_field FILE ID              the text probe.exe read from control ID
#   ml_check FILE TEXT            1 when the choice button with that text is on, else 0
#   ml_click X Y                  a real left click at that screen point
#   ml_type TEXT / ml_key KEY     real key presses into whatever has the keyboard focus
#   ml_wait_end TAG TIMEOUT_S     0 once the launcher TAG has ended
#   ml_draw SEED                  the local port the launcher draws for SEED (the C run-time's
#                                 generator: state = state * 214013 + 2531011, draw = bits 16..30)
#   ml_ports_between T0_S T1_S    the local ports of the seeds T0_S to T1_S, one a line

ML_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ML_REPO=$(cd "$ML_HERE/../.." && pwd)
ML_TIMEOUT=${ML_TIMEOUT:-60}

ml_init() {
    ML_DIR=$1
    mkdir -p "$ML_DIR"
    ML_PROBE=$ML_DIR/probe.exe
    i686-w64-mingw32-gcc -O2 -Wall -Wextra -static -o "$ML_PROBE" "$ML_HERE/probe.c"
}

ml_wine() { DISPLAY=$WORLD_DISPLAY "$ML_REPO/scripts/wine-run" "$@"; }

ml_start() {
    local tag=$1
    shift
    rm -f "$ML_DIR/$tag.rc" "$ML_DIR/$tag.end"
    (
        cd "$WORLD_START_DIR" || exit 1
        rc=0
        # wine's output goes to a file: the Unix programs it starts inherit its stderr.
        DISPLAY=$WORLD_DISPLAY timeout -k 5 "$ML_TIMEOUT" "$ML_REPO/scripts/wine-run" \
            ./morvane.exe "$@" < /dev/null > "$ML_DIR/$tag.wine.log" 2>&1 || rc=$?
        date +%s%N > "$ML_DIR/$tag.end.new"
        mv "$ML_DIR/$tag.end.new" "$ML_DIR/$tag.end"
        echo "$rc" > "$ML_DIR/$tag.rc"
    ) &
    world__record "$WORLD_DIR" "launcher.$tag" $!
}

# ml_probe TIMEOUT_MS ARGS... -> probe.exe ARGS, bounded
ml_probe() {
    local ms=$1
    shift
    DISPLAY=$WORLD_DISPLAY timeout $(( ms / 1000 + 60 )) "$ML_REPO/scripts/wine-run" "$ML_PROBE" "$@"
}

# ml__probe_shown FILE TIMEOUT_MS X-TITLE-REGEX PROBE-ARGS... -> waits for the X window on this
# display, then asks probe.exe about the Windows window shown in it (the prefix's window list is
# shared by every display)
ml__probe_shown() {
    local f=$1 ms=$2 re=$3 xid rc
    shift 3
    xid=$(wf_find_window "$WORLD_DISPLAY" "$(( ms / 1000 + 1 ))" --name "$re") || return 1
    ML_XID=$xid
    ml_probe 10000 "$@" "$xid" > "$f.new" 2> /dev/null && tr -d '\r' < "$f.new" > "$f"
    rc=$?
    rm -f "$f.new"
    return $rc
}

ml_controls() { ml__probe_shown "$1" "$2" '^Morvane ' window "Morvane " 10000; }
ml_msgbox() { ml__probe_shown "$1" "$2" '^Error$' msgbox 10000; }

ml_center() {
    awk -v id="$2" -v text="${3:-}" '
        $1 == "control" && $2 == id {
            t = $0; for (i = 1; i <= 8; i++) sub(/^[^ ]* /, "", t)
            if (text == "" || t == text) { print int($4 + $6 / 2), int($5 + $7 / 2); exit }
        }' "$1"
}

ml_field() {
    awk -v id="$2" '$1 == "control" && $2 == id {
        t = $0; for (i = 1; i <= 8; i++) sub(/^[^ ]* /, "", t); print t; exit }' "$1"
}

ml_check() {
    awk -v text="$2" '$1 == "control" && $3 == "Button" {
        t = $0; for (i = 1; i <= 8; i++) sub(/^[^ ]* /, "", t); if (t == text) { print $8; exit } }' "$1"
}

ml_click() {
    DISPLAY=$WORLD_DISPLAY timeout 10 xdotool mousemove --sync "$1" "$2" &&
        DISPLAY=$WORLD_DISPLAY timeout 10 xdotool click 1
}

ml_type() { DISPLAY=$WORLD_DISPLAY timeout 20 xdotool type --delay 12 -- "$1"; }
ml_key() { DISPLAY=$WORLD_DISPLAY timeout 10 xdotool key "$@"; }

ml_wait_end() { wf_wait_file "$ML_DIR/$1.rc" "$2"; }

ml_draw() { echo $(( ((($1 * 214013 + 2531011) & 0xFFFFFFFF) >> 16 & 0x7FFF) + 6000 )); }

ml_ports_between() {
    local s
    for (( s = $1; s <= $2; s++ )); do ml_draw "$s"; done
}
