#!/bin/bash
# The loopback "world" that a real Morvane launch needs, for the end-to-end test and the demo:
# an sshd of its own, a throwaway user with a fresh random password (with a blank in it), a VNC
# server showing one solid colour, a HOME for plink that already trusts the sshd, an X display
# for the viewers and Wine, and a launcher start directory holding plink.exe and vncviewer.exe.
# Everything lives in one root-only directory, listens on 127.0.0.1 only, and is stopped by
# recorded PIDs. Each world also keeps a record of what it made (tests/lib/leftovers.sh): "up"
# first removes what earlier worlds whose owner is gone left behind (after a SIGKILL, say).
#
#   world.sh up [DIR]            set up (DIR made with mktemp when omitted); prints the
#                                facts as shell assignments, also written to DIR/world.env
#   world.sh down DIR            stop and remove all of it (idempotent, safe after a partial up)
#   world.sh viewer DIR FAMILY   point DIR/start/vncviewer.exe at the family's viewer:
#                                "UltraVNC, RealVNC" (TigerVNC viewer) or "TightVNC" (gvncviewer),
#                                or "auto" (chosen at each start from the launcher's marker)
#   world.sh env DIR             print DIR/world.env
#   world.sh sweep               remove what worlds whose owner is gone left behind (up does it too)
#   world.sh wf_FUNCTION ARGS    any helper of wait_for.sh
#
# Environment for "up":
#   WORLD_VIEWER_FAMILY  the family for vncviewer.exe (default "UltraVNC, RealVNC")
#   WORLD_DISPLAY        an X display to use for the viewers and Wine instead of a new Xvfb
#   WORLD_PASSWORD       the throwaway user's password (default: a fresh random one, see
#                        world_new_password)
#   WORLD_OWNER_PID      the process the world belongs to (default: the caller of world.sh);
#                        once it is gone, the next "up" removes what the world left
#   WORLD_WORK_DIR       the caller's directory that holds DIR, removed with it by such a sweep
#                        (only when DIR is the world's own and it is a directory of root's alone)
#   WORLD_COLOR          the VNC desktop's colour (default "#2e8b57")
# Exit codes: 0 ok, 2 usage, 77 not root (caller should skip visibly), 78 a tool is missing,
# 1 anything else.
# Sourcing this file defines the world_* and wf_* functions and runs nothing.

WORLD_HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=wait_for.sh
. "$WORLD_HERE/wait_for.sh"
# shellcheck source=../lib/leftovers.sh
. "$WORLD_HERE/../lib/leftovers.sh"
# shellcheck source=peer.sh
. "$WORLD_HERE/peer.sh"

WORLD_MARK=.morvane-e2e-world
WORLD_KIND=e2e-world
WORLD_USER_TAG=$(leftovers_user_tag "$WORLD_KIND")

world__log() { echo "world: $*" >&2; }
world__die() { world__log "$*"; return 1; }

# world__record DIR NAME PID -> DIR/pids/NAME.pid holds "PID STARTTIME".
world__record() { proc_record "$1/pids/$2.pid" "$3"; }

# world__stop_tree DIR NAME -> stops the recorded process NAME and all its descendants
# (if the recorded PID still names the process that was recorded).
world__stop_tree() {
    local f=$1/pids/$2.pid pid st
    read -r pid st <<< "$(proc_read "$f")"
    [ -n "${pid:-}" ] && proc_stop_tree "$pid" "$st"
    rm -f "$f"
}

# world_new_password -> a fresh password from the system's random source: 14 characters of
# [A-Za-z0-9._] (84 bits), a blank somewhere inside, and on one run in two a double quote or
# a backslash anywhere (the end included), so that the launcher's quoting is always exercised.
world_new_password() {
    local alphabet=ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._ b p="" i n
    read -r -a b <<< "$(od -An -N18 -tu1 /dev/urandom | tr '\n' ' ')"
    [ "${#b[@]}" -eq 18 ] || return 1
    for ((i = 0; i < 14; i++)); do p+=${alphabet:$((b[i] % 64)):1}; done
    n=$((1 + b[14] % 13))
    p="${p:0:n} ${p:n}"
    case $((b[15] % 4)) in
        0) n=$((b[16] % (${#p} + 1))); p="${p:0:n}\"${p:n}" ;;
        1) n=$((b[16] % (${#p} + 1))); p="${p:0:n}\\${p:n}" ;;
    esac
    printf '%s\n' "$p"
}

# world_sweep -> removes what worlds (and other runs of ours) whose owner is gone left
# behind, and tagged accounts of earlier versions whose world directory no longer exists.
world_sweep() {
    leftovers_sweep
    local user home
    while IFS=: read -r user _ _ _ _ home _; do
        case $user in mvtest*) ;; *) continue ;; esac
        [ "$home" != /nonexistent ] && [ ! -e "$(dirname "$home")" ] || continue
        leftovers__remove_user "$user" "$WORLD_USER_TAG" &&
            world__log "removed account $user, left by a world whose directory is gone"
    done < <(getent passwd | awk -F: -v tag="$WORLD_USER_TAG" '$5 == tag')
}

world__need_tools() {
    local t missing=""
    for t in /usr/sbin/sshd ssh-keygen plink Xtigervnc Xvfb xdpyinfo xdotool import convert ss \
             useradd userdel chpasswd setsid timeout mkfifo; do
        command -v "$t" >/dev/null 2>&1 || missing="$missing $t"
    done
    if [ -n "$missing" ]; then
        world__log "missing tools:$missing (packages: openssh-server putty-tools tigervnc-standalone-server xvfb x11-utils xdotool imagemagick passwd coreutils iproute2)"
        return 78
    fi
}

# world__family_bin FAMILY -> "tiger|gvnc BINARY"
world__family_bin() {
    local fam
    fam=$(echo "$1" | tr 'A-Z' 'a-z')
    case "$fam" in
        *tight*|gvnc*)
            echo "gvnc $(command -v gvncviewer || echo /usr/bin/gvncviewer)" ;;
        *ultra*|*real*|tiger*|"")
            local v
            v=$(command -v vncviewer || command -v xtigervncviewer || echo /usr/bin/xtigervncviewer)
            echo "tiger $(readlink -f "$v")" ;;
        *) return 1 ;;
    esac
}

# world_set_viewer DIR FAMILY -> writes DIR/start/vncviewer.exe for that family. FAMILY "auto"
# decides at each start, from the marker the launcher has just recorded in its directory:
# defaults.cfg present ("TightVNC" chosen) runs gvncviewer, absent runs the TigerVNC viewer.
world_set_viewer() {
    local d=$1 fam=$2 kind bin pick=() shown
    if [ "$fam" = auto ]; then
        local tk tb gk gb
        read -r tk tb <<< "$(world__family_bin "UltraVNC, RealVNC")"
        read -r gk gb <<< "$(world__family_bin TightVNC)"
        [ -x "$tb" ] && [ -x "$gb" ] || { world__log "viewers $tb and $gb are needed (tigervnc-viewer gvncviewer)"; return 78; }
        kind=auto; bin=$tb; shown="$gb or $tb"
        pick=(PEER_PICK_FILE=defaults.cfg PEER_PICK_PROGRAM="$gb")
    else
        read -r kind bin <<< "$(world__family_bin "$fam")" || true
        [ -n "${kind:-}" ] || { world__log "unknown viewer family: $fam"; return 2; }
        [ -x "$bin" ] || { world__log "viewer $bin is not installed (tigervnc-viewer / gvncviewer)"; return 78; }
        shown=$bin
    fi
    local disp
    disp=$(. "$d/world.env" 2>/dev/null; echo "${WORLD_DISPLAY:-}")
    [ -n "$disp" ] || disp=$(cat "$d/x/display" 2>/dev/null || true)
    peer_write_wrapper "$d/start/vncviewer.exe" vncviewer "$bin" PEER_RECORD_DIR="$d/run" \
        PEER_PID_DIR="$d/pids" PEER_LOG_DIR="$d/run" PEER_DISPLAY="$disp" ${pick:+"${pick[@]}"}
    if [ -f "$d/world.env" ]; then
        sed -i -e '/^WORLD_VIEWER_FAMILY=/d' -e '/^WORLD_VIEWER_BIN=/d' "$d/world.env"
        printf 'WORLD_VIEWER_FAMILY=%q\nWORLD_VIEWER_BIN=%q\n' "$kind" "$shown" >> "$d/world.env"
    fi
}

# plink.exe: /usr/bin/plink with HOME set to the prepared one (host key cached, port in Default
# Settings) and a standard input that never reaches end of file, as a Windows console would
# give; WORLD_PLINK_STDIN=inherit in the launcher's environment keeps the stdin it was given.
world__write_plink_wrapper() {
    local d=$1
    peer_write_wrapper "$d/start/plink.exe" plink /usr/bin/plink PEER_RECORD_DIR="$d/run" \
        PEER_PID_DIR="$d/pids" PEER_LOG_DIR="$d/run" PEER_HOME="$d/home" \
        'PEER_STDIN=${WORLD_PLINK_STDIN:-fifo}'
}

world__env_line() { printf '%s=%q\n' "$1" "$2"; }

world_up() {
    local d=${1:-} made=0
    if [ "$(id -u)" != 0 ]; then
        world__log "needs root (useradd, chpasswd, sshd); run as root or skip this test"
        return 77
    fi
    world__need_tools || return $?
    world_sweep
    if [ -z "$d" ]; then
        d=$(mktemp -d -t morvane-e2e-world.XXXXXX); made=1
    fi
    # A directory that is new or empty is the world's own: a sweep may remove it whole.
    local own=$made
    if [ ! -e "$d" ] || [ -z "$(ls -A "$d" 2>/dev/null)" ]; then own=1; fi
    mkdir -p "$d"
    d=$(cd "$d" && pwd)
    world__log "setting up in $d"
    WORLD__DIR=$d
    if [ -e "$d/$WORLD_MARK" ]; then world__log "$d already holds a world; call down first"; return 1; fi
    # Root's alone: it holds the password, the host key and the recorded PIDs.
    chmod 700 "$d"
    local rec
    rec=$(leftovers_begin "$WORLD_KIND" "${WORLD__OWNER:-$$}") || return 1
    printf 'made=%s\nrecord=%s\n' "$made" "$rec" > "$d/$WORLD_MARK"
    leftovers_add "$rec" pids "$d/pids"
    if [ "$own" = 1 ]; then leftovers_add "$rec" dir "$d"; fi
    # The caller's directory goes with the world's only when it is the one that holds it: a sweep
    # removes it whole.
    if [ -n "${WORLD_WORK_DIR:-}" ]; then
        local work
        work=$(realpath -e -- "$WORLD_WORK_DIR" 2>/dev/null) || work=""
        if [ "$own" = 1 ] && [ -n "$work" ] && [ "$work" = "$(realpath -e -- "$(dirname "$d")")" ] &&
            leftovers__root_dir "$work"; then
            leftovers_add "$rec" dir "$work"
        else
            world__log "WORLD_WORK_DIR $WORLD_WORK_DIR is not a directory of root's alone holding a new $d: a sweep leaves it"
        fi
    fi
    mkdir -p "$d/pids" "$d/run" "$d/ssh" "$d/vnc" "$d/x" "$d/home/.putty/sessions" "$d/start"
    local pass color=${WORLD_COLOR:-#2e8b57}
    pass=${WORLD_PASSWORD:-$(world_new_password)} || return 1
    local fam=${WORLD_VIEWER_FAMILY:-UltraVNC, RealVNC}
    local t0 t_x=0 t_ssh t_vnc t_key

    # -- X display for the viewers and Wine
    local disp=${WORLD_DISPLAY:-} xn
    if [ -z "$disp" ]; then
        xn=$(wf_free_display 92 199) || return 1
        disp=:$xn
        setsid Xvfb "$disp" -screen 0 1280x1024x24 -nolisten tcp -noreset \
            < /dev/null > "$d/x/xvfb.log" 2>&1 &
        world__record "$d" xvfb $!
        t_x=$(wf_wait_x "$disp" 15) || world__die "Xvfb $disp did not start: $(tail -5 "$d/x/xvfb.log")" || return 1
    else
        wf_wait_x "$disp" 5 > /dev/null || world__die "X display $disp does not answer" || return 1
    fi
    echo "$disp" > "$d/x/display"

    # -- the throwaway user
    # No home: nothing of it outlives the account, and the world's directory stays root's.
    local user
    user=mvtest$(od -An -N4 -tx4 /dev/urandom | tr -d ' \n')
    leftovers_add "$rec" user "$user"
    echo "$user" > "$d/user"
    useradd -c "$WORLD_USER_TAG" -M -d /nonexistent -s /bin/sh "$user" > "$d/ssh/useradd.log" 2>&1 ||
        world__die "useradd $user failed: $(cat "$d/ssh/useradd.log")" || return 1
    printf '%s:%s\n' "$user" "$pass" | chpasswd || world__die "chpasswd failed" || return 1
    # plink reads it from here, so that it does not show in its command line
    (umask 077 && printf '%s\n' "$pass" > "$d/ssh/password")

    # -- sshd of its own
    local sport
    sport=$(wf_free_port 20000 45000) || return 1
    ssh-keygen -q -t ed25519 -N '' -C '' -f "$d/ssh/host_ed25519_key" || return 1
    cat > "$d/ssh/sshd_config" <<EOF
Port $sport
ListenAddress 127.0.0.1
AddressFamily inet
HostKey $d/ssh/host_ed25519_key
PidFile $d/ssh/sshd.pid
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
AuthorizedKeysFile none
PermitRootLogin no
PermitEmptyPasswords no
AllowUsers $user
AllowTcpForwarding yes
PermitOpen any
GatewayPorts no
X11Forwarding no
AllowAgentForwarding no
PermitTTY yes
StrictModes no
UseDNS no
PrintMotd no
PrintLastLog no
MaxStartups 50:30:100
LogLevel DEBUG1
EOF
    [ -d /run/sshd ] || { mkdir -p /run/sshd && chmod 755 /run/sshd; }
    /usr/sbin/sshd -t -f "$d/ssh/sshd_config" 2> "$d/ssh/sshd-check.log" ||
        world__die "sshd config rejected: $(cat "$d/ssh/sshd-check.log")" || return 1
    t0=$(wf_now_ms)
    # Without -D sshd binds its port, then forks into the background and writes PidFile.
    /usr/sbin/sshd -f "$d/ssh/sshd_config" -E "$d/ssh/sshd.log" < /dev/null > /dev/null 2>&1 ||
        world__die "sshd failed: $(tail -5 "$d/ssh/sshd.log")" || return 1
    wf_wait_file "$d/ssh/sshd.pid" 10 || world__die "sshd wrote no pid file" || return 1
    world__record "$d" sshd "$(cat "$d/ssh/sshd.pid")"
    wf_wait_port "$sport" 10 > /dev/null || world__die "sshd does not listen on $sport" || return 1
    t_ssh=$(( $(wf_now_ms) - t0 ))

    # -- VNC server with one solid colour
    # Display 1 to 9 if one is free, so that the launcher's target can be "127.0.0.1:N" (its
    # display-number form); else 10 to 99. Either way the VNC port stays below 6000, out of the
    # range the launcher draws its local port from (6000 to 38767).
    local vn vport
    vn=$(wf_free_display 1 9 vnc 2>/dev/null) || vn=$(wf_free_display 10 99 vnc) || return 1
    if [ ":$vn" = "$disp" ]; then
        vn=$(wf_free_display 10 99 vnc) || return 1
        [ ":$vn" = "$disp" ] && { vn=$(wf_free_display 10 99 vnc) || return 1; }
    fi
    vport=$(( 5900 + vn ))
    t0=$(wf_now_ms)
    setsid Xtigervnc ":$vn" -localhost -interface 127.0.0.1 -SecurityTypes None -rfbport "$vport" \
        -geometry 640x480 -depth 24 -desktop morvane-e2e -nolisten tcp -noreset -AlwaysShared \
        < /dev/null > "$d/vnc/xtigervnc.log" 2>&1 &
    world__record "$d" xtigervnc $!
    wf_wait_port "$vport" 15 > /dev/null || world__die "Xtigervnc does not listen on $vport: $(tail -5 "$d/vnc/xtigervnc.log")" || return 1
    wf_wait_x ":$vn" 10 > /dev/null || world__die "Xtigervnc's X side :$vn does not answer" || return 1
    t_vnc=$(( $(wf_now_ms) - t0 ))
    if command -v xsetroot > /dev/null; then
        DISPLAY=:$vn timeout 10 xsetroot -solid "$color" || true
    else
        # ImageMagick sets the root window's background and exits (with status 1).
        DISPLAY=:$vn timeout 10 display -window root -size 640x480 "xc:$color" > /dev/null 2>&1 || true
    fi
    timeout 20 import -display ":$vn" -window root "$d/vnc/root.png" 2>/dev/null || true
    local got
    got=$(wf_color_at "$d/vnc/root.png" 320 240)
    wf_color_close "$got" "$color" 0 || world__die "VNC desktop colour is '$got', not $color" || return 1
    if ss -Hltn "( sport = :$vport )" | awk '{print $4}' | grep -Evq '^(127\.0\.0\.1|\[::1\]):'; then
        world__die "Xtigervnc listens beyond loopback: $(ss -Hltn "( sport = :$vport )")"; return 1
    fi

    # -- HOME for plink: port in Default Settings, host key cached
    printf 'Protocol=ssh\nPortNumber=%s\nHostName=\n' "$sport" > "$d/home/.putty/sessions/Default%20Settings"
    t0=$(wf_now_ms)
    printf 'y\n' | HOME=$d/home timeout 30 plink -ssh -P "$sport" -l "$user" -pwfile "$d/ssh/password" 127.0.0.1 exit \
        > "$d/home/hostkey-store.log" 2>&1 || true
    t_key=$(( $(wf_now_ms) - t0 ))
    grep -q "^ssh-ed25519@$sport:127\.0\.0\.1 0x" "$d/home/.putty/sshhostkeys" 2>/dev/null ||
        world__die "plink stored no host key: $(cat "$d/home/hostkey-store.log")" || return 1
    HOME=$d/home timeout 30 plink -batch -2 "$user@127.0.0.1" -pwfile "$d/ssh/password" 'echo batch-ok' \
        < /dev/null > "$d/home/batch-check.log" 2>&1 || true
    grep -q '^batch-ok' "$d/home/batch-check.log" ||
        world__die "plink -batch with the cached key fails: $(cat "$d/home/batch-check.log")" || return 1

    # -- launcher start directory
    {
        world__env_line WORLD_DIR "$d"
        world__env_line WORLD_SSH_PORT "$sport"
        world__env_line WORLD_SSHD_PID "$(cut -d' ' -f1 "$d/pids/sshd.pid")"
        world__env_line WORLD_SSHD_LOG "$d/ssh/sshd.log"
        world__env_line WORLD_USER "$user"
        world__env_line WORLD_PASSWORD "$pass"
        world__env_line WORLD_PASSWORD_FILE "$d/ssh/password"
        world__env_line WORLD_VNC_DISPLAY "$vn"
        world__env_line WORLD_VNC_PORT "$vport"
        world__env_line WORLD_VNC_COLOR "$color"
        world__env_line WORLD_VNC_GEOMETRY 640x480
        if [ "$vn" -le 9 ]; then world__env_line WORLD_TARGET "127.0.0.1:$vn"
        else world__env_line WORLD_TARGET "127.0.0.1:$vport"; fi
        world__env_line WORLD_START_DIR "$d/start"
        world__env_line WORLD_PLINK_HOME "$d/home"
        world__env_line WORLD_RUN_DIR "$d/run"
        world__env_line WORLD_DISPLAY "$disp"
        world__env_line WORLD_WINEPREFIX "${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/morvane-wine}"
        world__env_line WORLD_T_XVFB_MS "$t_x"
        world__env_line WORLD_T_SSHD_MS "$t_ssh"
        world__env_line WORLD_T_VNC_MS "$t_vnc"
        world__env_line WORLD_T_HOSTKEY_MS "$t_key"
    } > "$d/world.env"
    world__write_plink_wrapper "$d"
    world_set_viewer "$d" "$fam" || return $?
    cat "$d/world.env"
}

world_down() {
    local d=${1:-} f name user made=0 rec
    [ -n "$d" ] || { world__log "usage: world.sh down DIR"; return 2; }
    [ -d "$d" ] || return 0
    d=$(cd "$d" && pwd)
    [ -e "$d/$WORLD_MARK" ] || { world__log "$d holds no world; nothing done"; return 0; }
    grep -q '^made=1' "$d/$WORLD_MARK" && made=1
    rec=$(sed -n 's/^record=//p' "$d/$WORLD_MARK")
    # Launchers that a caller recorded, the programs they started, then the servers.
    for f in "$d"/pids/launcher.*.pid "$d"/pids/vncviewer.*.pid "$d"/pids/plink.*.pid; do
        [ -e "$f" ] || continue
        name=$(basename "$f" .pid)
        world__stop_tree "$d" "$name"
    done
    for name in xtigervnc sshd xvfb; do
        world__stop_tree "$d" "$name"
    done
    if [ -s "$d/user" ]; then
        user=$(cat "$d/user")
        if [ "${user#mvtest}" != "$user" ]; then
            leftovers__remove_user "$user" "$WORLD_USER_TAG" || true
        fi
        rm -f "$d/user"
    fi
    rm -rf "${d:?}/pids" "${d:?}/run" "${d:?}/ssh" "${d:?}/vnc" "${d:?}/x" "${d:?}/home" \
           "${d:?}/start" "${d:?}/world.env"
    rm -f "$d/$WORLD_MARK"
    if [ "$made" = 1 ]; then rmdir "$d" 2>/dev/null || true; fi
    # Everything is gone, so nothing is left for a sweep: drop the record.
    if [ -n "$rec" ] && [ "$(dirname "$rec")" = "$LEFTOVERS_DIR" ]; then leftovers_end "$rec"; fi
    return 0
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -euo pipefail
    cmd=${1:-}; shift || true
    case "$cmd" in
        up)
            # Whatever ends a failed up (even a shell error), tear down what it set up.
            world__up_exit() {
                local rc=$?
                trap - EXIT
                if [ "$rc" != 0 ] && [ -n "${WORLD__DIR:-}" ] && [ "${WORLD_KEEP:-}" != 1 ]; then
                    world__log "up failed ($rc); tearing down what was set up in $WORLD__DIR (WORLD_KEEP=1 keeps it)"
                    world_down "$WORLD__DIR" || true
                fi
                exit "$rc"
            }
            trap world__up_exit EXIT
            trap 'exit 130' INT TERM
            WORLD__OWNER=${WORLD_OWNER_PID:-$PPID}
            world_up "${1:-}" ;;
        down)   world_down "${1:-}" ;;
        sweep)  [ "$(id -u)" = 0 ] || { world__log "needs root"; exit 77; }
                world_sweep ;;
        viewer) [ $# -eq 2 ] || { echo "usage: $0 viewer DIR FAMILY" >&2; exit 2; }
                world_set_viewer "$1" "$2" ;;
        env)    cat "${1:?usage: $0 env DIR}/world.env" ;;
        wf_*)   "$cmd" "$@" ;;
        *)      sed -n '2,/^$/p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
    esac
fi
