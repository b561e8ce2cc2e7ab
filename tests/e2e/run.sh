#!/bin/bash
# End-to-end test of morvane.exe under Wine against real peers on 127.0.0.1: its own sshd with
# a throwaway user whose fresh password holds a blank (and on some runs a double quote or a
# backslash), PuTTY's plink as plink.exe, a TigerVNC server showing one colour, and the TigerVNC
# viewer ("UltraVNC, RealVNC") or gvncviewer ("TightVNC") as vncviewer.exe (see world.sh). The
# launcher is worked with real clicks and key presses:
#   1. "UltraVNC, RealVNC", Ok pressed by a click on the button, default sleep time;
#   2. "TightVNC", Ok by Enter in the password field, default sleep time;
#   3. a wrong password, sleep time 1500 from the command line;
#   4. scripts/run.sh 10.0.0.256: the launcher's "Invalid IP address" message, dismissed;
#   5. scripts/run.sh without arguments and without a display (the demo, headless), twice.
# Then, and while the world is up, it checks that the runs left nothing behind: no listener on
# an address beyond loopback that was not there before, no account of ours, no directory.
# Needs root (throwaway user, own sshd): otherwise it says SKIPPED and exits 0.
# Prints one line per check and "N passed, N failed"; exits 1 when a check fails.
# MORVANE_EXE picks the program (default build/win/morvane.exe, built when missing);
# E2E_SHOTS=DIR keeps the screenshots; E2E_DISPLAY=:N uses that X display instead of an Xvfb;
# WINEPREFIX picks the Wine prefix (default build/wine-e2e-prefix, made on first use).
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
. "$HERE/world.sh"
. "$HERE/launcher.sh"
. "$HERE/tally.sh"
. "$HERE/checks.sh"

if [ "$(id -u)" != 0 ]; then
    echo "SKIPPED - the end-to-end test needs root: it creates a throwaway user and runs its own sshd"
    echo "0 passed, 0 failed"
    exit 0
fi

T_START=$(wf_now_ms)
# A Wine prefix of the build tree's own, as the serial Windows-side tests have: programs of
# other runs in a shared prefix share its one desktop and can take the focus, and the keys
# typed here with it. The demos started below inherit it.
export WINEPREFIX=${WINEPREFIX:-$REPO/build/wine-e2e-prefix}
# What was there before the run, to tell what the run leaves from what others have.
LISTENERS_BEFORE=$(wide_listeners)
ACCOUNTS_BEFORE=$(tagged_accounts)
DIRS_BEFORE=$(world_dirs)
E2E=$(mktemp -d -t morvane-e2e.XXXXXX)
W=$E2E/world
# Whatever the run and the demos it starts make with mktemp lands here, so that what they leave
# can be told from what runs beside this one have.
mkdir "$E2E/tmp"
export TMPDIR=$E2E/tmp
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

shots=${E2E_SHOTS:-}
[ -n "$shots" ] && mkdir -p "$shots"
keep_shot() { [ -n "$shots" ] && cp "$1" "$shots/$2" 2>/dev/null; return 0; }
started_pids=""

# ---- the launcher and the world ------------------------------------------------------------------
build_launcher() {
    EXE=${MORVANE_EXE:-$REPO/build/win/morvane.exe}
    if [ ! -f "$EXE" ] && [ -z "${MORVANE_EXE:-}" ]; then
        echo "building morvane.exe"
        cmake -S "$REPO" -B "$REPO/build/win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/mingw-i686.cmake" > /dev/null
        cmake --build "$REPO/build/win" --target morvane > /dev/null
    fi
    check "morvane.exe is there ($EXE)" test -f "$EXE"
    ml_init "$E2E"
    check "probe.exe builds" test -f "$ML_PROBE"
}

world_ready() {
    local rc=0
    WORLD_DISPLAY=${E2E_DISPLAY:-} WORLD_WORK_DIR=$E2E "$HERE/world.sh" up "$W" > "$E2E/up.out" 2> "$E2E/up.err" || rc=$?
    if [ "$rc" != 0 ]; then
        cat "$E2E/up.err"
        bad "world.sh up exits 0 (it exited $rc)"
        return 1
    fi
    ok "world.sh up: sshd, throwaway user, VNC server, plink HOME, start directory"
    . "$W/world.env"
    note "the password this time: $(printf %q "$WORLD_PASSWORD")"
    cp "$EXE" "$WORLD_START_DIR/morvane.exe"
    # The Wine prefix's server may still belong to an X display that has gone (an earlier test
    # run's Xvfb): let it end first, or windows may not reach this display.
    timeout 15 env DISPLAY="$WORLD_DISPLAY" wineserver -w 2>/dev/null || true
    # one probe run makes the prefix if there is none yet
    ml_probe 0 gone 0 0 > /dev/null 2>&1 || true
    note "world ready in $(( $(wf_now_ms) - T_START )) ms; target $WORLD_TARGET, VNC port $WORLD_VNC_PORT, display $WORLD_DISPLAY"
}

# ---- one launch, job by job. A launch's facts live in an associative array that each step
# takes by name: label family press password sleep_arg sleep_ms (given), other (the family the
# marker says at the start), controls xwid (the window), t0 t1 (the press, in ns), plink lp
# viewer (what it started).

# new_launch NAME LABEL FAMILY PRESS PASSWORD [SLEEP_ARG]
new_launch() {
    local -n l=$1
    l=([label]=$2 [family]=$3 [press]=$4 [password]=$5 [sleep_arg]=${6:-} [sleep_ms]=${6:-3000}
       [controls]="" [xwid]="" [t0]="" [t1]="" [plink]="" [lp]="" [viewer]="")
}

# prepare_launch L: nothing left of an earlier launch, the wanted viewer, and the marker saying
# the other family, so that the click on the choice has to change it.
prepare_launch() {
    local -n l=$1
    stop_started
    rm -f "$WORLD_RUN_DIR"/* 2>/dev/null || true
    world_set_viewer "$WORLD_DIR" "${l[family]}"
    if [ "${l[family]}" = TightVNC ]; then
        l[other]="UltraVNC, RealVNC"; rm -f "$WORLD_START_DIR/defaults.cfg"
    else
        l[other]=TightVNC; : > "$WORLD_START_DIR/defaults.cfg"
    fi
}

# open_launcher L: starts it and checks the window as it opens.
open_launcher() {
    local -n l=$1
    local label=${l[label]} c=$E2E/${l[label]}.controls
    ml_start "$label" "$WORLD_TARGET" ${l[sleep_arg]:+"${l[sleep_arg]}"}
    if ! ml_controls "$c" 20000; then
        bad "$label: the launcher window appears"
        note "wine: $(tail -3 "$ML_DIR/$label.wine.log" 2>/dev/null | tr '\n' ' ')"
        return 1
    fi
    l[controls]=$c; l[xwid]=$ML_XID
    check "$label: the launcher window is on the X display ($(head -1 "$c" | cut -d' ' -f7-))" test -n "${l[xwid]}"
    check "$label: '${l[other]}' is on at the start, as the marker says" test "$(ml_check "$c" "${l[other]}")" = 1
    check "$label: the sleep field shows ${l[sleep_ms]}" test "$(ml_field "$c" 1200)" = "${l[sleep_ms]}"
}

# fill_in L: a person's way: the family first, then into the user-name field, Tab, the password.
fill_in() {
    local -n l=$1
    local label=${l[label]} c=${l[controls]} pass=${l[password]}
    ml_click $(ml_center "$c" 900 "${l[family]}")
    ml_click $(ml_center "$c" 300)
    ml_type "$WORLD_USER"
    ml_key Tab
    ml_type "$pass"
    ml_controls "$c.typed" 5000 || true
    check "$label: the typed user name is in its field" test "$(ml_field "$c.typed" 300)" = "$WORLD_USER"
    check "$label: the password field holds ${#pass} characters" test "$(ml_field "$c.typed" 400)" = "$(printf '%*s' ${#pass} '' | tr ' ' '*')"
    check "$label: '${l[family]}' is on after the click" test "$(ml_check "$c.typed" "${l[family]}")" = 1
    wf_screenshot "$WORLD_DISPLAY" "$E2E/$label.window.png" "${l[xwid]}" 2>/dev/null && keep_shot "$E2E/$label.window.png" "$label-window.png"
    return 0
}

# press_ok L: the press (a click on Ok, or Enter), then the launcher's end and its timing.
press_ok() {
    local -n l=$1
    local label=${l[label]} sleep_ms=${l[sleep_ms]} end rc
    if [ "${l[press]}" = button ]; then
        DISPLAY=$WORLD_DISPLAY timeout 10 xdotool mousemove --sync $(ml_center "${l[controls]}" 100)
        l[t0]=$(date +%s%N); DISPLAY=$WORLD_DISPLAY timeout 10 xdotool click 1; l[t1]=$(date +%s%N)
    else
        l[t0]=$(date +%s%N); ml_key Return; l[t1]=$(date +%s%N)
    fi
    if ! ml_wait_end "$label" $(( sleep_ms / 1000 + 30 )); then
        bad "$label: the launcher ends after Ok"
        return 1
    fi
    end=$(cat "$ML_DIR/$label.end"); rc=$(cat "$ML_DIR/$label.rc")
    rm -f "$WORLD_DIR/pids/launcher.$label.pid"
    local after=$(( (end - l[t0]) / 1000000 )) after_up=$(( (end - l[t1]) / 1000000 ))
    check "$label: the launcher exits 0 (status $rc)" test "$rc" = 0
    check "$label: it ends after the sleep time, not before: $after ms after the press began ($sleep_ms ms)" \
        test "$after" -ge "$sleep_ms"
    check "$label: and not much later: $after_up ms after the press was done" test "$after_up" -le $(( sleep_ms + 2500 ))
}

# check_tunnel_start L: plink.exe's words, its local port and its directory.
check_tunnel_start() {
    local -n l=$1
    local label=${l[label]} pid args ports s0 s1
    pid=$(pid_of plink) || pid=""
    check "$label: plink.exe was started" test -n "$pid"
    [ -n "$pid" ] || return 1
    l[plink]=$pid; started_pids="$started_pids $pid"
    args=$WORLD_RUN_DIR/plink.$pid.args
    l[lp]=$(awk 'take { print; exit } $0 == "-L" { take = 1 }' "$args" | cut -d: -f1)
    check "$label: plink got the launcher's words: -2 USER@127.0.0.1 -pw PASSWORD -L LOCALPORT:127.0.0.1:$WORLD_VNC_PORT" \
        expect_lines "$args" -2 "$WORLD_USER@127.0.0.1" -pw "${l[password]}" -L "${l[lp]}:127.0.0.1:$WORLD_VNC_PORT"
    s0=$(( l[t0] / 1000000000 )); s1=$(( l[t1] / 1000000000 + 1 ))
    ports=$(ml_ports_between "$s0" "$s1")
    check "$label: the local port ${l[lp]} is the one drawn from the time of the press (seeds $s0..$s1: $(echo $ports))" \
        in_list "${l[lp]}" $ports
    check "$label: the local port lies in 6000..38767" test "${l[lp]}" -ge 6000 -a "${l[lp]}" -le 38767
    check "$label: plink runs in the launcher's start directory" grep -qx "cwd=$WORLD_START_DIR" "$WORLD_RUN_DIR/plink.$pid.info"
}

# check_viewer_start L: vncviewer.exe's argument for the family, and the marker.
check_viewer_start() {
    local -n l=$1
    local label=${l[label]} pid varg
    pid=$(pid_of vncviewer) || pid=""
    check "$label: vncviewer.exe was started" test -n "$pid"
    [ -n "$pid" ] || return 1
    l[viewer]=$pid; started_pids="$started_pids $pid"
    varg=${l[lp]}
    [ "${l[family]}" = TightVNC ] && varg=$(( l[lp] - 5900 ))
    check "$label: the viewer got 'localhost:$varg'" expect_lines "$WORLD_RUN_DIR/vncviewer.$pid.args" "localhost:$varg"
    if [ "${l[family]}" = TightVNC ]; then
        check "$label: defaults.cfg is in the start directory, empty" empty_file "$WORLD_START_DIR/defaults.cfg"
    else
        check "$label: defaults.cfg is gone from the start directory" gone "$WORLD_START_DIR/defaults.cfg"
    fi
}

# launch L: every job of one launch, in order; false as soon as one cannot go on.
launch() {
    prepare_launch "$1"
    open_launcher "$1" || return 1
    fill_in "$1"
    press_ok "$1" || return 1
    check_tunnel_start "$1" || return 1
    check_viewer_start "$1"
}

# connected L OPENS_BEFORE: the tunnel and the viewer of a launch with the right password.
connected() {
    local -n l=$1
    local label=${l[label]} opens_before=$2 wid got shot
    check "$label: plink and the viewer outlive the launcher" all_alive "${l[plink]}" "${l[viewer]}"
    check "$label: plink (pid ${l[plink]}) listens on 127.0.0.1:${l[lp]}" listens_as "${l[lp]}" "${l[plink]}"
    wid=$(wf_find_window "$WORLD_DISPLAY" 20 --pid "${l[viewer]}") || wid=""
    check "$label: the viewer's window appears" test -n "$wid"
    if [ -n "$wid" ]; then
        shot=$E2E/$label.viewer.png
        if got=$(wf_wait_window_color "$WORLD_DISPLAY" "$wid" "$WORLD_VNC_COLOR" 20 60 "$shot"); then
            ok "$label: the viewer shows the VNC desktop's colour $WORLD_VNC_COLOR (${got#* }% of its window, $(( $(wf_now_ms) - l[t0] / 1000000 )) ms after Ok)"
        else
            bad "$label: the viewer shows $WORLD_VNC_COLOR (it shows '$got'); log: $(tail -3 "$WORLD_RUN_DIR/vncviewer.${l[viewer]}.log" | tr '\n' ' ')"
        fi
        keep_shot "$shot" "$label-viewer.png"
        wf_screenshot "$WORLD_DISPLAY" "$E2E/screen.png" || true
        keep_shot "$E2E/screen.png" "$label-screen.png"
        check "$label: a point of the screen outside the viewer's window is not that colour (the look can fail)" \
            off_window_differs "$WORLD_DISPLAY" "$wid" "$E2E/screen.png" "$WORLD_VNC_COLOR"
    fi
    local opens=$(( $(forwards_logged) - opens_before ))
    check "$label: sshd forwarded the viewer's connection to 127.0.0.1:$WORLD_VNC_PORT ($opens logged)" test "$opens" -ge 1
    check "$label: with the world up, nothing new listens beyond loopback ($(new_since "$LISTENERS_BEFORE" "$(wide_listeners)" | tr '\n' ' '))" \
        test -z "$(new_since "$LISTENERS_BEFORE" "$(wide_listeners)")"
    stop_started
    check "$label: once stopped, nothing listens on ${l[lp]}" wf_wait_port_closed "${l[lp]}" 10
    check "$label: plink and the viewer have ended" none_alive "${l[plink]}" "${l[viewer]}"
}

# wrong_password L OPENS_BEFORE FAILS_BEFORE: plink gives up, the launcher still waited and
# started the viewer.
wrong_password() {
    local -n l=$1
    local label=${l[label]}
    check "$label: sshd refused the password" test "$(failed_passwords)" -gt "$3"
    check "$label: plink ended by itself: $(grep -m1 -i "password" "$WORLD_RUN_DIR/plink.${l[plink]}.log" 2>/dev/null | tr -d "\r")" \
        none_alive "${l[plink]}"
    check "$label: nothing listens on the local port ${l[lp]}" wf_port_free "${l[lp]}"
    check "$label: sshd forwarded nothing" test "$(forwards_logged)" = "$2"
    stop_started
    check "$label: the viewer, stopped, has ended" none_alive "${l[viewer]}"
}

no_launcher_window() { ! DISPLAY=$WORLD_DISPLAY xdotool search --onlyvisible --name "^Morvane " > /dev/null 2>&1; }

# bogus_target: scripts/run.sh 10.0.0.256 shows the launcher's message, dismissed by a click.
bogus_target() {
    local label=bogus-target box bwid bx by bw bh
    rm -f "$E2E/$label.rc"
    (
        rc=0
        DISPLAY=$WORLD_DISPLAY timeout -k 5 240 "$REPO/scripts/run.sh" 10.0.0.256 \
            < /dev/null > "$E2E/$label.log" 2>&1 || rc=$?
        echo "$rc" > "$E2E/$label.rc"
    ) &
    world__record "$WORLD_DIR" "launcher.$label" $!
    box=$E2E/$label.box
    if ! ml_msgbox "$box" 180000; then
        bad "$label: scripts/run.sh 10.0.0.256 shows a message box; its output: $(tail -5 "$E2E/$label.log" | tr '\n' ' ')"
        return 0
    fi
    check "$label: the message box is captioned 'Error'" grep -qx 'caption Error' "$box"
    check "$label: it says 'Invalid IP address 10.0.0.256'" grep -qx 'text Invalid IP address 10.0.0.256' "$box"
    check "$label: it has one button, OK" test "$(grep -c '^button ' "$box")-$(grep '^button ' "$box" | cut -d' ' -f6-)" = "1-OK"
    check "$label: no launcher window was made" no_launcher_window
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
}

# headless_demo N VAR: scripts/run.sh without arguments and without a display; the password it
# showed goes to VAR.
headless_demo() {
    local label=demo-$1 rc=0 user
    local -n shown=$2
    env -u DISPLAY MORVANE_DEMO_SHOTS="$E2E/$label" timeout -k 5 240 "$REPO/scripts/run.sh" \
        < /dev/null > "$E2E/$label.log" 2>&1 || rc=$?
    check "$label: scripts/run.sh (the demo, headless) exits 0 (status $rc)" test "$rc" = 0
    check "$label: it saved its screenshots" test -s "$E2E/$label/demo.png"
    check "$label: it stopped everything it started" grep -q "^demo: stopping everything it started" "$E2E/$label.log"
    shown=$(sed -n 's/^      Password    \(.*\)        (with its blanks)$/\1/p' "$E2E/$label.log")
    user=$(sed -n 's/^      User Name   \(mvtest[0-9a-f]*\)$/\1/p' "$E2E/$label.log")
    check "$label: the throwaway user it showed ($user) is gone" user_gone "$user"
    [ "$rc" = 0 ] || note "its output: $(tail -5 "$E2E/$label.log" | tr '\n' ' ')"
}
each_has_blank() { local p; for p; do greps " " "$p" || return 1; done; }

# ---- the run ---------------------------------------------------------------------------------------
build_launcher
if ! world_ready; then
    finished=1
    echo "$passed passed, $failed failed"
    exit 1
fi

declare -A L
for run in "UltraVNC, RealVNC|button|ok-button-ultravnc" "TightVNC|enter|enter-tightvnc"; do
    IFS='|' read -r fam press label <<< "$run"
    t_case=$(wf_now_ms)
    opens=$(forwards_logged)
    new_launch L "$label" "$fam" "$press" "$WORLD_PASSWORD"
    if launch L; then connected L "$opens"; fi
    stop_started
    note "$label took $(( $(wf_now_ms) - t_case )) ms"
done

t_case=$(wf_now_ms)
opens=$(forwards_logged)
fails=$(failed_passwords)
new_launch L wrong-password "UltraVNC, RealVNC" enter "not ${WORLD_PASSWORD}" 1500
if launch L; then wrong_password L "$opens" "$fails"; fi
stop_started
note "wrong-password took $(( $(wf_now_ms) - t_case )) ms"

t_case=$(wf_now_ms)
bogus_target
stop_started
note "bogus-target took $(( $(wf_now_ms) - t_case )) ms"

# ---- everything stopped --------------------------------------------------------------------------
pids=$(world_pids "$WORLD_DIR" | tr '\n' ' ')
record=$(sed -n 's/^record=//p' "$W/$WORLD_MARK")
rc=0
"$HERE/world.sh" down "$W" || rc=$?
check "world.sh down exits 0" test "$rc" = 0
check "every process of the run has ended (${pids% };${started_pids})" none_alive $pids $started_pids
check "the throwaway user $WORLD_USER is gone" user_gone "$WORLD_USER"
check "the sshd port $WORLD_SSH_PORT and the VNC port $WORLD_VNC_PORT are free again" ports_free "$WORLD_SSH_PORT" "$WORLD_VNC_PORT"
check "the world's directory is empty" empty_or_gone "$W"
check "the world had a record of what it made ($record), and it is gone" test -n "$record" -a ! -e "$record"

# ---- the demo, twice ---------------------------------------------------------------------------
t_case=$(wf_now_ms)
pass1="" pass2=""
headless_demo 1 pass1
headless_demo 2 pass2
check "the two demos showed a password each, with a blank in it ('$pass1', '$pass2')" each_has_blank "$pass1" "$pass2"
check "the two demos' passwords differ" test "$pass1" != "$pass2"
note "two demos took $(( $(wf_now_ms) - t_case )) ms"

# ---- nothing left behind -----------------------------------------------------------------------
left_listeners=$(new_since "$LISTENERS_BEFORE" "$(wide_listeners)")
check "nothing listens beyond loopback that did not before the run (${left_listeners:-none new})" test -z "$left_listeners"
# Accounts of runs beside this one that are still going do not count: those with a record whose
# owner lives, and those of earlier versions, which keep a home in their world's directory.
left_accounts=$(comm -23 <(new_since "$ACCOUNTS_BEFORE" "$(tagged_accounts)") <(accounts_of_live_runs) |
    while read -r a; do [ -d "$(getent passwd "$a" | cut -d: -f6)" ] || echo "$a"; done)
check "no account of ours is left (${left_accounts:-none})" test -z "$left_accounts"
# Wine's server keeps its socket in TMPDIR (Debian's Wine, in a wine-XXXXXX directory that it
# never removes): end the server of this run's prefix; its directory goes with the run's own.
timeout 30 wineserver -k 2> /dev/null || true
timeout 30 wineserver -w 2> /dev/null || true
left_files=$(ls -A "$TMPDIR" | grep -Ev '^wine-[A-Za-z0-9]{6}$' || true)
check "no file or directory of the run or the demos is left (${left_files:-none})" test -z "$left_files"
left_dirs=$(new_since "$DIRS_BEFORE" "$(world_dirs)")
check "nor one under /tmp that only they would make (${left_dirs:-none})" test -z "$left_dirs"

finished=1
echo "end-to-end run took $(( $(wf_now_ms) - T_START )) ms"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
