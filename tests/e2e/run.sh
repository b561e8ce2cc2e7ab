#!/bin/bash
# End-to-end test of morvane.exe under Wine against real peers on 127.0.0.1: its own sshd with
# a throwaway user whose password holds blanks, PuTTY's plink as plink.exe, a TigerVNC server
# showing one colour, and the TigerVNC viewer ("UltraVNC, RealVNC") or gvncviewer ("TightVNC")
# as vncviewer.exe (see world.sh). The launcher is worked with real clicks and key presses:
#   1. "UltraVNC, RealVNC", Ok pressed by a click on the button, default sleep time;
#   2. "TightVNC", Ok by Enter in the password field, default sleep time;
#   3. a wrong password, sleep time 1500 from the command line;
#   4. scripts/run.sh 10.0.0.256: the launcher's "Invalid IP address" message, dismissed.
# Needs root (throwaway user, own sshd): otherwise it says SKIPPED and exits 0.
# Prints one line per check and "N passed, N failed"; exits 1 when a check fails.
# MORVANE_EXE picks the program (default build/win/morvane.exe, built when missing);
# E2E_SHOTS=DIR keeps the screenshots; E2E_DISPLAY=:N uses that X display instead of an Xvfb.
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
. "$HERE/world.sh"
. "$HERE/launcher.sh"

. "$HERE/tally.sh"

if [ "$(id -u)" != 0 ]; then
    echo "SKIPPED - the end-to-end test needs root: it creates a throwaway user and runs its own sshd"
    echo "0 passed, 0 failed"
    exit 0
fi

T_START=$(wf_now_ms)
E2E=$(mktemp -d /tmp/morvane-e2e.XXXXXX)
W=$E2E/world
finished=0
cleanup() {
    local rc=$?
    trap - EXIT
    "$HERE/world.sh" down "$W" > /dev/null 2>&1 || true
    rm -rf "$E2E"
    if [ "$finished" = 0 ]; then
        echo "FAILED - the end-to-end test stopped early (status $rc, near line ${last_line:-?})"
        echo "$passed passed, $((failed + 1)) failed"
        exit 1
    fi
}
trap 'last_line=$LINENO' ERR
trap cleanup EXIT
trap 'exit 130' INT TERM

EXE=${MORVANE_EXE:-$REPO/build/win/morvane.exe}
if [ ! -f "$EXE" ] && [ -z "${MORVANE_EXE:-}" ]; then
    echo "building morvane.exe"
    cmake -S "$REPO" -B "$REPO/build/win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/mingw-i686.cmake" > /dev/null
    cmake --build "$REPO/build/win" --target morvane > /dev/null
fi
check "morvane.exe is there ($EXE)" test -f "$EXE"
ml_init "$E2E"
check "probe.exe builds" test -f "$ML_PROBE"

rc=0
WORLD_DISPLAY=${E2E_DISPLAY:-} "$HERE/world.sh" up "$W" > "$E2E/up.out" 2> "$E2E/up.err" || rc=$?
if [ "$rc" != 0 ]; then
    cat "$E2E/up.err"
    bad "world.sh up exits 0 (it exited $rc)"
    finished=1
    echo "$passed passed, $failed failed"
    exit 1
fi
ok "world.sh up: sshd, throwaway user, VNC server, plink HOME, start directory"
. "$W/world.env"
cp "$EXE" "$WORLD_START_DIR/morvane.exe"
# The Wine prefix's server may still belong to an X display that has gone (an earlier test
# run's Xvfb): let it end first, or windows may not reach this display.
timeout 15 env DISPLAY="$WORLD_DISPLAY" WINEPREFIX="${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/morvane-wine}" \
    wineserver -w 2>/dev/null || true
# one probe run makes the prefix if there is none yet
ml_probe 0 gone 0 0 > /dev/null 2>&1 || true
note "world ready in $(( $(wf_now_ms) - T_START )) ms; target $WORLD_TARGET, VNC port $WORLD_VNC_PORT, display $WORLD_DISPLAY"

shots=${E2E_SHOTS:-}
[ -n "$shots" ] && mkdir -p "$shots"
keep_shot() { [ -n "$shots" ] && cp "$1" "$shots/$2" 2>/dev/null; return 0; }

forwards_logged() {  # forwards to the VNC port that sshd has logged (its lines end in CR LF)
    grep -Ec "direct_tcpip: originator .* target 127\.0\.0\.1 port $WORLD_VNC_PORT"$'\r?$' "$WORLD_SSHD_LOG" || true
}
failed_passwords() { grep -Ec "Failed password for $WORLD_USER " "$WORLD_SSHD_LOG" || true; }
recorded() { ls "$WORLD_DIR"/pids/"$1".*.pid 2>/dev/null | head -1; }
pid_of() { local f; f=$(recorded "$1"); [ -n "$f" ] && cut -d' ' -f1 "$f"; }
stop_started() {  # the launcher, and the programs it started (recorded by the wrappers)
    local f
    for f in "$WORLD_DIR"/pids/launcher.*.pid "$WORLD_DIR"/pids/vncviewer.*.pid "$WORLD_DIR"/pids/plink.*.pid; do
        [ -e "$f" ] && world__stop_tree "$WORLD_DIR" "$(basename "$f" .pid)"
    done
    return 0
}
expect_lines() {  # FILE LINES... -> FILE holds exactly these lines
    local f=$1; shift
    [ -f "$f" ] && diff <(printf '%s\n' "$@") "$f" > /dev/null
}
in_list() { local x=$1; shift; printf '%s\n' "$@" | grep -qx -- "$x"; }
started_pids=""

# launch LABEL FAMILY PRESS PASSWORD [SLEEP_ARG]
#   FAMILY "UltraVNC, RealVNC" or "TightVNC"; PRESS "button" or "enter"
# Starts the launcher, picks FAMILY by a click, types the user name and PASSWORD, presses Ok,
# and checks the launcher's part. Leaves LP (the local port), VPID, PPID_ (viewer, plink) and
# T_OK_MS (the press) for the caller.
launch() {
    local label=$1 fam=$2 press=$3 pass=$4 sleep_arg=${5:-} sleep_ms=3000 other xy t0 t1 end rc
    [ -n "$sleep_arg" ] && sleep_ms=$sleep_arg
    LP=""; VPID=""; PPID_=""
    stop_started
    rm -f "$WORLD_RUN_DIR"/* 2>/dev/null || true
    world_set_viewer "$WORLD_DIR" "$fam"
    # Start with the marker saying the other family, so that the click has to change it.
    if [ "$fam" = TightVNC ]; then other="UltraVNC, RealVNC"; rm -f "$WORLD_START_DIR/defaults.cfg"
    else other=TightVNC; : > "$WORLD_START_DIR/defaults.cfg"; fi

    ml_start "$label" "$WORLD_TARGET" ${sleep_arg:+"$sleep_arg"}
    local c=$E2E/$label.controls
    if ! ml_controls "$c" 20000; then
        bad "$label: the launcher window appears"
        note "wine: $(tail -3 "$ML_DIR/$label.wine.log" 2>/dev/null | tr '\n' ' ')"
        return 1
    fi
    local xwid=$ML_XID
    check "$label: the launcher window is on the X display ($(head -1 "$c" | cut -d' ' -f7-))" test -n "$xwid"
    check "$label: '$other' is on at the start, as the marker says" test "$(ml_check "$c" "$other")" = 1
    check "$label: the sleep field shows $sleep_ms" test "$(ml_field "$c" 1200)" = "$sleep_ms"

    # A person's way: the family first, then into the user-name field, Tab, the password.
    xy=$(ml_center "$c" 900 "$fam")
    ml_click $xy
    xy=$(ml_center "$c" 300)
    ml_click $xy
    ml_type "$WORLD_USER"
    ml_key Tab
    ml_type "$pass"
    ml_controls "$c.typed" 5000 || true
    check "$label: the typed user name is in its field" test "$(ml_field "$c.typed" 300)" = "$WORLD_USER"
    check "$label: the password field holds ${#pass} characters" test "$(ml_field "$c.typed" 400)" = "$(printf '%*s' ${#pass} '' | tr ' ' '*')"
    check "$label: '$fam' is on after the click" test "$(ml_check "$c.typed" "$fam")" = 1
    wf_screenshot "$WORLD_DISPLAY" "$E2E/$label.window.png" "$xwid" 2>/dev/null && keep_shot "$E2E/$label.window.png" "$label-window.png"

    if [ "$press" = button ]; then
        xy=$(ml_center "$c" 100)
        DISPLAY=$WORLD_DISPLAY timeout 10 xdotool mousemove --sync $xy
        t0=$(date +%s%N); DISPLAY=$WORLD_DISPLAY timeout 10 xdotool click 1; t1=$(date +%s%N)
    else
        t0=$(date +%s%N); ml_key Return; t1=$(date +%s%N)
    fi
    T_OK_MS=$(( t0 / 1000000 ))
    if ! ml_wait_end "$label" $(( sleep_ms / 1000 + 30 )); then
        bad "$label: the launcher ends after Ok"
        return 1
    fi
    end=$(cat "$ML_DIR/$label.end"); rc=$(cat "$ML_DIR/$label.rc")
    rm -f "$WORLD_DIR/pids/launcher.$label.pid"
    local after=$(( (end - t0) / 1000000 )) after_up=$(( (end - t1) / 1000000 ))
    check "$label: the launcher exits 0 (status $rc)" test "$rc" = 0
    check "$label: it ends after the sleep time, not before: $after ms after the press began ($sleep_ms ms)" \
        test "$after" -ge "$sleep_ms"
    check "$label: and not much later: $after_up ms after the press was done" test "$after_up" -le $(( sleep_ms + 2500 ))

    PPID_=$(pid_of plink) || PPID_=""
    check "$label: plink.exe was started" test -n "$PPID_"
    [ -n "$PPID_" ] || return 1
    started_pids="$started_pids $PPID_"
    local args=$WORLD_RUN_DIR/plink.$PPID_.args
    LP=$(awk 'take { print; exit } $0 == "-L" { take = 1 }' "$args" | cut -d: -f1)
    check "$label: plink got the launcher's words: -2 USER@127.0.0.1 -pw PASSWORD -L LOCALPORT:127.0.0.1:$WORLD_VNC_PORT" \
        expect_lines "$args" -2 "$WORLD_USER@127.0.0.1" -pw "$pass" -L "$LP:127.0.0.1:$WORLD_VNC_PORT"
    local s0=$(( t0 / 1000000000 )) s1=$(( t1 / 1000000000 + 1 )) ports
    ports=$(ml_ports_between "$s0" "$s1")
    check "$label: the local port $LP is the one drawn from the time of the press (seeds $s0..$s1: $(echo $ports))" \
        in_list "$LP" $ports
    check "$label: the local port lies in 6000..38767" test "$LP" -ge 6000 -a "$LP" -le 38767
    check "$label: plink runs in the launcher's start directory" grep -qx "cwd=$WORLD_START_DIR" "$WORLD_RUN_DIR/plink.$PPID_.info"

    VPID=$(pid_of vncviewer) || VPID=""
    check "$label: vncviewer.exe was started" test -n "$VPID"
    [ -n "$VPID" ] || return 1
    started_pids="$started_pids $VPID"
    local varg=$LP
    [ "$fam" = TightVNC ] && varg=$(( LP - 5900 ))
    check "$label: the viewer got 'localhost:$varg'" expect_lines "$WORLD_RUN_DIR/vncviewer.$VPID.args" "localhost:$varg"
    if [ "$fam" = TightVNC ]; then
        check "$label: defaults.cfg is in the start directory, empty" eval '[ -f "$WORLD_START_DIR/defaults.cfg" ] && [ ! -s "$WORLD_START_DIR/defaults.cfg" ]'
    else
        check "$label: defaults.cfg is gone from the start directory" test ! -e "$WORLD_START_DIR/defaults.cfg"
    fi
    return 0
}

# connected LABEL: the tunnel and the viewer of a launch with the right password
connected() {
    local label=$1 opens_before=$2 wid got shot
    check "$label: plink and the viewer outlive the launcher" eval 'wf_pid_alive "$PPID_" && wf_pid_alive "$VPID"'
    check "$label: plink (pid $PPID_) listens on 127.0.0.1:$LP" eval 'wf_wait_port "$LP" 5 > /dev/null && wf_port_pids "$LP" | grep -qx "$PPID_"'
    wid=$(wf_find_window "$WORLD_DISPLAY" 20 --pid "$VPID") || wid=""
    check "$label: the viewer's window appears" test -n "$wid"
    if [ -n "$wid" ]; then
        shot=$E2E/$label.viewer.png
        if got=$(wf_wait_window_color "$WORLD_DISPLAY" "$wid" "$WORLD_VNC_COLOR" 20 60 "$shot"); then
            ok "$label: the viewer shows the VNC desktop's colour $WORLD_VNC_COLOR (${got#* }% of its window, $(( $(wf_now_ms) - T_OK_MS )) ms after Ok)"
        else
            bad "$label: the viewer shows $WORLD_VNC_COLOR (it shows '$got'); log: $(tail -3 "$WORLD_RUN_DIR/vncviewer.$VPID.log" | tr '\n' ' ')"
        fi
        keep_shot "$shot" "$label-viewer.png"
        wf_screenshot "$WORLD_DISPLAY" "$E2E/screen.png" || true
        keep_shot "$E2E/screen.png" "$label-screen.png"
        check "$label: a point outside the viewer's window is not that colour (the look can fail)" \
            eval '! wf_color_close "$(wf_color_at "$E2E/screen.png" 1270 1015)" "$WORLD_VNC_COLOR"'
    fi
    local opens=$(( $(forwards_logged) - opens_before ))
    check "$label: sshd forwarded the viewer's connection to 127.0.0.1:$WORLD_VNC_PORT ($opens logged)" test "$opens" -ge 1
    stop_started
    check "$label: once stopped, nothing listens on $LP" wf_wait_port_closed "$LP" 10
    check "$label: plink and the viewer have ended" eval '! wf_pid_alive "$PPID_" && ! wf_pid_alive "$VPID"'
}

for run in "UltraVNC, RealVNC|button|ok-button-ultravnc" "TightVNC|enter|enter-tightvnc"; do
    IFS='|' read -r fam press label <<< "$run"
    t_case=$(wf_now_ms)
    opens=$(forwards_logged)
    if launch "$label" "$fam" "$press" "$WORLD_PASSWORD"; then
        connected "$label" "$opens"
    fi
    stop_started
    note "$label took $(( $(wf_now_ms) - t_case )) ms"
done

# ---- a wrong password: plink gives up, the launcher still waits and starts the viewer --------
label=wrong-password
t_case=$(wf_now_ms)
opens=$(forwards_logged)
fails=$(failed_passwords)
if launch "$label" "UltraVNC, RealVNC" enter "not ${WORLD_PASSWORD}" 1500; then
    check "$label: sshd refused the password" test "$(failed_passwords)" -gt "$fails"
    check "$label: plink ended by itself: $(grep -m1 -i "password" "$WORLD_RUN_DIR/plink.$PPID_.log" 2>/dev/null | tr -d "\r")" \
        eval '! wf_pid_alive "$PPID_"'
    check "$label: nothing listens on the local port $LP" wf_port_free "$LP"
    check "$label: sshd forwarded nothing" test "$(forwards_logged)" = "$opens"
    stop_started
    check "$label: the viewer, stopped, has ended" eval '! wf_pid_alive "$VPID"'
fi
stop_started
note "$label took $(( $(wf_now_ms) - t_case )) ms"

# ---- scripts/run.sh with a bogus target ----------------------------------------------------
label=bogus-target
t_case=$(wf_now_ms)
rm -f "$E2E/$label.rc"
(
    rc=0
    DISPLAY=$WORLD_DISPLAY timeout -k 5 240 "$REPO/scripts/run.sh" 10.0.0.256 \
        < /dev/null > "$E2E/$label.log" 2>&1 || rc=$?
    echo "$rc" > "$E2E/$label.rc"
) &
world__record "$WORLD_DIR" "launcher.$label" $!
box=$E2E/$label.box
if ml_msgbox "$box" 180000; then
    check "$label: the message box is captioned 'Error'" grep -qx 'caption Error' "$box"
    check "$label: it says 'Invalid IP address 10.0.0.256'" grep -qx 'text Invalid IP address 10.0.0.256' "$box"
    check "$label: it has one button, OK" test "$(grep -c '^button ' "$box")-$(grep '^button ' "$box" | cut -d' ' -f6-)" = "1-OK"
    check "$label: no launcher window was made" eval '! DISPLAY=$WORLD_DISPLAY xdotool search --onlyvisible --name "^Morvane " > /dev/null 2>&1'
    bwid=$ML_XID
    [ -n "$bwid" ] && wf_screenshot "$WORLD_DISPLAY" "$E2E/$label.png" "$bwid" && keep_shot "$E2E/$label.png" "$label-box.png"
    read -r _ bx by bw bh _ <<< "$(grep '^button ' "$box" | head -1)"
    ml_click $(( bx + bw / 2 )) $(( by + bh / 2 ))
    if wf_wait_file "$E2E/$label.rc" 20; then
        check "$label: scripts/run.sh ends once the message is dismissed, with status 0 (status $(cat "$E2E/$label.rc"))" \
            test "$(cat "$E2E/$label.rc")" = 0
    else
        bad "$label: scripts/run.sh ends once the message is dismissed"
    fi
else
    bad "$label: scripts/run.sh 10.0.0.256 shows a message box; its output: $(tail -5 "$E2E/$label.log" | tr '\n' ' ')"
fi
stop_started
note "$label took $(( $(wf_now_ms) - t_case )) ms"

# ---- everything stopped ------------------------------------------------------------------------
pids=""
for f in "$WORLD_DIR"/pids/*.pid; do [ -e "$f" ] && pids="$pids $(cut -d' ' -f1 "$f")"; done
rc=0
"$HERE/world.sh" down "$W" || rc=$?
check "world.sh down exits 0" test "$rc" = 0
alive=""
for p in $pids $started_pids; do wf_pid_alive "$p" && alive="$alive $p"; done
check "every process of the run has ended (${pids# };${started_pids})" test -z "$alive"
check "the throwaway user $WORLD_USER is gone" eval '! getent passwd "$WORLD_USER" > /dev/null'
check "the sshd port $WORLD_SSH_PORT and the VNC port $WORLD_VNC_PORT are free again" \
    eval 'wf_port_free "$WORLD_SSH_PORT" && wf_port_free "$WORLD_VNC_PORT"'

finished=1
echo "end-to-end run took $(( $(wf_now_ms) - T_START )) ms"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
