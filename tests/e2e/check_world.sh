#!/bin/bash
# Checks the loopback world of world.sh end to end, for both viewer families:
#   - the world itself (loopback only, password with blanks, plink trusts the sshd, the
#     sshd really checks the password),
#   - plink.exe with the launcher's exact argv forwards a local port to the VNC server, and
#     vncviewer.exe through that tunnel shows the VNC desktop's colour,
#   - the same chain started from Wine by a small Windows stand-in (standin.c),
#   - "down" ends every recorded process and removes the user and the files;
#   - a world whose owner is killed (SIGKILL) is removed by the next "up": its account, its
#     processes and its directory, and nothing else (not a live world beside it, not a
#     process with the same name, not one whose id was reused).
# Prints one line per check and "N passed, N failed" at the end; exit 0 only when all pass,
# 77 when it cannot run here (not root).  E2E_SHOTS=DIR keeps a screenshot of each chain.
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$HERE/world.sh"

. "$HERE/tally.sh"
. "$HERE/checks.sh"

if [ "$(id -u)" != 0 ]; then
    echo "SKIPPED - check_world.sh needs root (throwaway user, own sshd)"
    echo "0 passed, 0 failed, 1 skipped"
    exit 77
fi

D=$(mktemp -d -t morvane-e2e-check.XXXXXX)
finished=0
cleanup() {
    local rc=$?
    "$HERE/world.sh" down "$D/w" > /dev/null 2>&1 || true
    rm -rf "$D"
    if [ "$finished" = 0 ]; then
        echo "FAILED - check_world.sh stopped early (status $rc, line ${last_line:-?})"
        echo "$passed passed, $((failed + 1)) failed"
        exit 1
    fi
}
trap 'last_line=$LINENO' ERR
trap cleanup EXIT
trap 'exit 130' INT TERM

rc=0
WORLD_WORK_DIR=$D "$HERE/world.sh" up "$D/w" > "$D/up.out" 2> "$D/up.err" || rc=$?
if [ "$rc" != 0 ]; then
    cat "$D/up.err"
    bad "world.sh up exits 0 (it exited $rc)"
    finished=1
    echo "$passed passed, $failed failed"
    exit 1
fi
ok "world.sh up exits 0"
W=$D/w
# shellcheck disable=SC1091
. "$W/world.env"
check "up prints the same facts as world.env" cmp -s "$D/up.out" "$W/world.env"
note "ready after: Xvfb ${WORLD_T_XVFB_MS} ms, sshd ${WORLD_T_SSHD_MS} ms, Xtigervnc ${WORLD_T_VNC_MS} ms, host key stored in ${WORLD_T_HOSTKEY_MS} ms"

# ---- the world itself ---------------------------------------------------------------------
check "sshd listens on 127.0.0.1:$WORLD_SSH_PORT only" only_loopback "$WORLD_SSH_PORT" '127\.0\.0\.1'
check "Xtigervnc listens on loopback port $WORLD_VNC_PORT only" only_loopback "$WORLD_VNC_PORT" '127\.0\.0\.1|\[::1\]'
check "the password holds a blank" test "${WORLD_PASSWORD// /}" != "$WORLD_PASSWORD"
check "the user exists" user_exists "$WORLD_USER"
check "the world's directory is root's alone" test "$(stat -c '%u %a' "$W")" = "0 700"

batch() {  # HOME PASSWORD -> runs "echo batch-ok" through plink -batch
    HOME=$1 timeout 30 plink -batch -2 "$WORLD_USER@127.0.0.1" -pw "$2" 'echo batch-ok' < /dev/null 2>&1
}
logs_in() { batch "$1" "$2" | grep -q "^batch-ok"; }   # HOME PASSWORD
refused() { ! logs_in "$@"; }
check "plink -batch with the prepared HOME logs in without a prompt" logs_in "$WORLD_PLINK_HOME" "$WORLD_PASSWORD"
check "sshd refuses a wrong password" refused "$WORLD_PLINK_HOME" "${WORLD_PASSWORD}x"
check "sshd refuses the password without its blank" refused "$WORLD_PLINK_HOME" "${WORLD_PASSWORD// /}"
mkdir -p "$D/emptyhome/.putty/sessions"
cp "$WORLD_PLINK_HOME/.putty/sessions/Default%20Settings" "$D/emptyhome/.putty/sessions/"
check "without the cached host key plink -batch refuses (so the cache is what keeps it quiet)" \
    refused "$D/emptyhome" "$WORLD_PASSWORD"

# ---- one chain: plink.exe, then vncviewer.exe through the tunnel --------------------------

expect_argv() { expect_lines "$@"; }   # FILE LINES... -> the wrapper's recorded argv is exactly LINES

# verify_chain LABEL LOCALPORT VIEWER_ARG T0_MS
verify_chain() {
    local label=$1 lp=$2 varg=$3 t0=$4 pid vpid wid got shot t_tun t_col opens
    pid=$(pid_of_within plink 100) || pid=""
    check "$label: plink.exe was started" test -n "$pid"
    [ -n "$pid" ] || return 0
    check "$label: plink got the launcher's argv exactly" expect_argv "$W/run/plink.$pid.args" \
        -2 "$WORLD_USER@127.0.0.1" -pw "$WORLD_PASSWORD" -L "$lp:127.0.0.1:$WORLD_VNC_PORT"
    if wf_wait_port "$lp" 20 > /dev/null; then
        t_tun=$(( $(wf_now_ms) - t0 ))
        ok "$label: the tunnel listens on 127.0.0.1:$lp ($t_tun ms after the start)"
    else
        bad "$label: the tunnel listens on 127.0.0.1:$lp"
        note "plink log: $(tr '\n' ' ' < "$W/run/plink.$pid.log" 2>/dev/null | cut -c1-300)"
        return 0
    fi
    check "$label: the listener on $lp is that plink (pid $pid)" listens_as "$lp" "$pid"
    check "$label: the tunnel listens on loopback only" only_loopback "$lp" '127\.0\.0\.1|\[::1\]'
    vpid=$(pid_of_within vncviewer 150) || vpid=""
    check "$label: vncviewer.exe was started" test -n "$vpid"
    [ -n "$vpid" ] || return 0
    check "$label: the viewer got argv 'localhost:$varg'" expect_argv "$W/run/vncviewer.$vpid.args" "localhost:$varg"
    wid=$(wf_find_window "$WORLD_DISPLAY" 20 --pid "$vpid") || wid=""
    check "$label: the viewer's window appears" test -n "$wid"
    if [ -z "$wid" ]; then
        note "viewer log: $(tail -3 "$W/run/vncviewer.$vpid.log" 2>/dev/null | tr '\n' ' ')"
        return 0
    fi
    shot=$D/$(echo "$label" | tr -c 'a-zA-Z0-9\n' '-').png
    if got=$(wf_wait_window_color "$WORLD_DISPLAY" "$wid" "$WORLD_VNC_COLOR" 20 60 "$shot"); then
        t_col=$(( $(wf_now_ms) - t0 ))
        ok "$label: the viewer shows the VNC desktop's colour $WORLD_VNC_COLOR ($got%, $t_col ms after the start)"
    else
        bad "$label: the viewer shows $WORLD_VNC_COLOR (it shows '$got'); viewer log: $(tail -3 "$W/run/vncviewer.$vpid.log" | tr '\n' ' ')"
    fi
    opens=$(( $(forwards_logged) - OPENS_BEFORE ))
    check "$label: sshd's log shows the viewer's connection forwarded to the VNC port ($opens)" test "$opens" -ge 1
    # The colour check must be able to fail: the screen outside the window is not that colour.
    wf_screenshot "$WORLD_DISPLAY" "$D/full.png" || true
    if [ -n "${E2E_SHOTS:-}" ]; then   # keep the pictures for a person to look at
        mkdir -p "$E2E_SHOTS" && cp "$D/full.png" "$E2E_SHOTS/$(basename "$shot" .png)-screen.png" || true
    fi
    check "$label: a point of the screen outside the viewer's window is not the colour" \
        off_window_differs "$WORLD_DISPLAY" "$wid" "$D/full.png" "$WORLD_VNC_COLOR"
    stop_started
    check "$label: after stopping plink the tunnel is closed" wf_wait_port_closed "$lp" 10
}

# run_chain FUNCTION ARGS... -> one chain, with nothing left over from it afterwards
run_chain() {
    stop_started
    "$@"
    stop_started
}

viewer_arg() {  # FAMILY LOCALPORT -> the argument after "localhost:"
    case "$1" in tiger) echo "$2" ;; gvnc) echo $(( $2 - 5900 )) ;; esac
}

native_chain() {  # FAMILY
    local fam=$1 lp varg t0
    world_set_viewer "$W" "$fam"
    . "$W/world.env"
    lp=$(wf_free_port 6000 6899); varg=$(viewer_arg "$WORLD_VIEWER_FAMILY" "$lp")
    OPENS_BEFORE=$(forwards_logged)
    t0=$(wf_now_ms)
    (cd "$WORLD_START_DIR" || exit; setsid ./plink.exe -2 "$WORLD_USER@127.0.0.1" -pw "$WORLD_PASSWORD" \
        -L "$lp:127.0.0.1:$WORLD_VNC_PORT" < /dev/null > /dev/null 2>&1 &)
    wf_wait_port "$lp" 20 > /dev/null || true
    (cd "$WORLD_START_DIR" || exit; setsid ./vncviewer.exe "localhost:$varg" < /dev/null > /dev/null 2>&1 &)
    verify_chain "native, $fam" "$lp" "$varg" "$t0"
}

# ---- the same under Wine, started by a Windows program ------------------------------------
export WINEPREFIX=${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/morvane-wine} WINEDEBUG=-all
wine_ready=0
if ! command -v wine > /dev/null || ! command -v i686-w64-mingw32-gcc > /dev/null; then
    bad "wine and i686-w64-mingw32-gcc are installed (packages wine wine32:i386 g++-mingw-w64-i686)"
elif i686-w64-mingw32-gcc -mwindows -static -O2 -Wall -o "$D/standin.exe" "$HERE/standin.c"; then
    ok "standin.exe builds"
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        t0=$(wf_now_ms)
        DISPLAY=$WORLD_DISPLAY timeout 120 wineboot -i > /dev/null 2>&1 || true
        DISPLAY=$WORLD_DISPLAY timeout 60 wineserver -w || true
        note "new Wine prefix $WINEPREFIX made in $(( $(wf_now_ms) - t0 )) ms"
    fi
    check "Wine prefix $WINEPREFIX is ready" test -f "$WINEPREFIX/system.reg"
    [ -f "$WINEPREFIX/system.reg" ] && wine_ready=1
else
    bad "standin.exe builds"
fi

wine_chain() {  # FAMILY [plink stdin mode]
    local fam=$1 mode=${2:-} lp varg t0 rc=0 pf pid
    world_set_viewer "$W" "$fam"
    . "$W/world.env"
    cp "$D/standin.exe" "$WORLD_START_DIR/standin.exe"
    lp=$(wf_free_port 6000 6899); varg=$(viewer_arg "$WORLD_VIEWER_FAMILY" "$lp")
    OPENS_BEFORE=$(forwards_logged)
    t0=$(wf_now_ms)
    # wine's stderr goes to a file: the Unix programs it starts inherit it (see README-e2e.md)
    rm -f "$D/wine.rc"
    (cd "$WORLD_START_DIR" || exit; rc=0; DISPLAY=$WORLD_DISPLAY WORLD_PLINK_STDIN=$mode timeout 60 \
        wine ./standin.exe "$WORLD_USER" "$WORLD_PASSWORD" "$lp" "$WORLD_VNC_PORT" "$varg" 1500 || rc=$?
        echo "$rc" > "$D/wine.rc") < /dev/null > "$D/wine.log" 2>&1 &
    local wpid=$! t_tun="not within 20 s" t_end
    wf_wait_port "$lp" 20 > /dev/null && t_tun="$(( $(wf_now_ms) - t0 )) ms"
    wait "$wpid" || true   # bounded by the timeout above
    t_end=$(( $(wf_now_ms) - t0 ))
    rc=$(cat "$D/wine.rc" 2>/dev/null || echo none)
    local label="Wine, $fam${mode:+, plink stdin $mode}"
    check "$label: standin.exe exits 0 (it exited $rc after $t_end ms; the tunnel listened after $t_tun)" test "$rc" = 0
    pf=$(recorded plink)
    if [ -n "$pf" ]; then
        pid=$(cut -d' ' -f1 "$pf")
        note "plink started from Wine: $(grep -E '^argv0=| 0 -> | 1 -> | 2 -> ' "$W/run/plink.$pid.info" | sed 's/^.* \([0-9]* -> \)/\1/' | tr '\n' ' ')"
        check "$label: plink's standard input from Wine is /dev/null" grep -q ' 0 -> /dev/null$' "$W/run/plink.$pid.info"
        check "$label: plink runs in the start directory" grep -qx "cwd=$WORLD_START_DIR" "$W/run/plink.$pid.info"
    fi
    if [ "$mode" = inherit ]; then
        # plink asks for a terminal, and sshd ignores end of file on one: the tunnel stays
        sleep 3
        check "$label: the tunnel still listens 3 s after the start" wf_port_listening "$lp"
    fi
    verify_chain "$label" "$lp" "$varg" "$t0"
}

for fam in "UltraVNC, RealVNC" TightVNC; do
    run_chain native_chain "$fam"
    if [ "$wine_ready" = 1 ]; then run_chain wine_chain "$fam"; fi
done
if [ "$wine_ready" = 1 ]; then run_chain wine_chain "UltraVNC, RealVNC" inherit; fi

# ---- a world whose owner was killed is removed by the next up; nothing else is ----------------
# world_owned_by_a_shell DIR [WORK_DIR] -> a shell of its own sets up a world in DIR (WORK_DIR
# as its WORLD_WORK_DIR), says so in DIR.ready and waits; prints its PID
world_owned_by_a_shell() {
    setsid bash -c 'WORLD_WORK_DIR=$2 "$0" up "$1" > /dev/null 2> "$1.up.err" && echo ready > "$1.ready" && exec sleep 600' \
        "$HERE/world.sh" "$1" "${2:-}" < /dev/null > /dev/null 2>&1 &
    echo $!
}
same_name_decoy() {  # CMDLINE -> a process of ours that merely shows that command line
    setsid bash -c 'exec -a "$0" sleep 600' "$1" < /dev/null > /dev/null 2>&1 &
    echo $!
}
world_intact() { user_exists "$2" && all_alive $(world_pids "$1") && [ -f "$1/world.env" ]; }  # DIR USER
facts_of() { (. "$1/world.env" && echo "$WORLD_USER"); }   # DIR -> its user
recorded_dirs() {  # DIR -> the directories that the world's record names for a sweep
    local r
    r=$(sed -n 's/^record=//p' "$1/$WORLD_MARK")
    [ -f "$r" ] && grep '^dir ' "$r"
}
sweep_after_a_kill() {
    local old=$D/killed/w new=$D/next lived=$D/lived owner other decoy reused user luser pids rc=0
    # The killed world's caller directory holds it and goes with it; the live world's names one
    # that does not hold it, which up must not record for a sweep.
    mkdir -m 700 "$D/killed" "$D/unrelated"
    owner=$(world_owned_by_a_shell "$old" "$D/killed")
    other=$(world_owned_by_a_shell "$lived" "$D/unrelated")
    wf_wait_file "$old.ready" 30 && wf_wait_file "$lived.ready" 30 ||
        { bad "sweep: two worlds owned by shells of their own come up ($(cat "$old.up.err" "$lived.up.err" 2>/dev/null | tail -3 | tr '\n' ' '))"; return 0; }
    user=$(facts_of "$old"); luser=$(facts_of "$lived")
    local dirs
    dirs=$(recorded_dirs "$old") || dirs=""
    check "sweep: up records the WORLD_WORK_DIR that holds the world's directory, for a sweep" \
        greps "^dir $(realpath "$D")/killed\$" "$dirs"
    dirs=$(recorded_dirs "$lived") || dirs=""
    check "sweep: but not one that does not hold it (${dirs//$'\n'/, })" eval '[ -n "$dirs" ] && no_match unrelated "$dirs"'
    pids=$(world_pids "$old" | tr '\n' ' ')
    # Beside them: a process with the killed world's sshd's very command line, and one whose id
    # the killed world has recorded with another start time (as if the id had been reused).
    decoy=$(same_name_decoy "/usr/sbin/sshd -f $old/ssh/sshd_config -E $old/ssh/sshd.log")
    reused=$(same_name_decoy "Xtigervnc :$(. "$old/world.env" && echo "$WORLD_VNC_DISPLAY") -localhost")
    printf '%s %s\n' "$reused" "$(( $(wf_pid_starttime "$reused") + 1 ))" > "$old/pids/plink.$reused.pid"
    kill -KILL "$owner"
    wf_wait_pid_gone "$owner" 5 || true
    check "sweep: the killed world's owner is gone, its processes are not (${pids% })" all_alive $pids
    WORLD_DISPLAY=$WORLD_DISPLAY "$HERE/world.sh" up "$new" > /dev/null 2> "$D/next.err" || rc=$?
    check "sweep: the next world.sh up exits 0" test "$rc" = 0
    check "sweep: it says what it removed" grep -q "removed what it left:.*account $user" "$D/next.err"
    note "$(grep 'removed what it left' "$D/next.err" | head -3)"
    check "sweep: the killed world's account $user is gone" user_gone "$user"
    check "sweep: its processes have ended (${pids% })" none_alive $pids
    check "sweep: its directory is gone, and the caller's directory that held it" gone "$D/killed"
    check "sweep: a process showing its sshd's command line runs on" all_alive "$decoy"
    check "sweep: so does the one whose recorded id has another start time" all_alive "$reused"
    check "sweep: the live world beside it keeps its account, processes and directory" \
        world_intact "$lived" "$luser"
    check "sweep: and the world of this check too" world_intact "$W" "$WORLD_USER"
    "$HERE/world.sh" down "$new" > /dev/null 2>&1 || true
    kill -KILL "$other" 2>/dev/null || true
    "$HERE/world.sh" down "$lived" > /dev/null 2>&1 || true
    check "sweep: the live world, once its owner has ended it, is gone as well" user_gone "$luser"
    kill "$decoy" "$reused" 2>/dev/null || true
}
sweep_after_a_kill

# ---- down ---------------------------------------------------------------------------------
pids=$(world_pids "$W" | tr '\n' ' ')
kids=""
for p in $pids; do kids="$kids $(wf_descendants "$p" | tr '\n' ' ')"; done
t0=$(wf_now_ms)
rc=0; "$HERE/world.sh" down "$W" || rc=$?
check "world.sh down exits 0 ($(( $(wf_now_ms) - t0 )) ms)" test "$rc" = 0
alive=""
for p in $pids $kids; do wf_pid_alive "$p" && alive="$alive $p"; done
check "every recorded process and its children ended (${pids% } /${kids})" test -z "$alive"
check "the user $WORLD_USER is gone" user_gone "$WORLD_USER"
check "the sshd port $WORLD_SSH_PORT is free again" wf_port_free "$WORLD_SSH_PORT"
check "the VNC port $WORLD_VNC_PORT is free again" wf_port_free "$WORLD_VNC_PORT"
check "the world's files are gone" empty_or_gone "$W"
rc=0; "$HERE/world.sh" down "$W" > /dev/null 2>&1 || rc=$?
check "a second down does nothing and exits 0" test "$rc" = 0

finished=1
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
