#!/bin/bash
# What run.sh and check_world.sh both look at, as functions that a check can name (sourced after
# world.sh and tally.sh, with world.env loaded for the WORLD_* ones). Each answers true or false
# and prints nothing unless it says so.

# ---- the world's logs and records
forwards_logged() {  # forwards to the VNC port that sshd has logged (its lines end in CR LF)
    grep -Ec "direct_tcpip: originator .* target 127\.0\.0\.1 port $WORLD_VNC_PORT"$'\r?$' "$WORLD_SSHD_LOG" || true
}
failed_passwords() { grep -Ec "Failed password for $WORLD_USER " "$WORLD_SSHD_LOG" || true; }
recorded() { ls "$WORLD_DIR"/pids/"$1".*.pid 2>/dev/null | head -1; }   # NAME -> its first PID file
pid_of() { local f; f=$(recorded "$1"); [ -n "$f" ] && cut -d' ' -f1 "$f"; }
pid_of_within() {  # NAME TENTHS -> the PID of the first NAME recorded within that time
    local i
    for ((i = 0; i < $2; i++)); do pid_of "$1" && return 0; sleep 0.1; done
    return 1
}
stop_started() {  # the launchers a caller recorded, and the programs they started
    local f
    for f in "$WORLD_DIR"/pids/launcher.*.pid "$WORLD_DIR"/pids/vncviewer.*.pid "$WORLD_DIR"/pids/plink.*.pid; do
        [ -e "$f" ] && world__stop_tree "$WORLD_DIR" "$(basename "$f" .pid)"
    done
    return 0
}
world_pids() {  # DIR -> every PID the world DIR has recorded
    local f
    for f in "$1"/pids/*.pid; do [ -e "$f" ] && cut -d' ' -f1 "$f"; done
    return 0
}

# ---- predicates for checks
expect_lines() {  # FILE LINES... -> FILE holds exactly these lines
    local f=$1; shift
    [ -f "$f" ] && diff <(printf '%s\n' "$@") "$f" > /dev/null
}
in_list() { local x=$1; shift; printf '%s\n' "$@" | grep -qx -- "$x"; }
# (with no PID at all they answer false: a check of nothing is no check)
all_alive() { local p; [ $# -gt 0 ] || return 1; for p; do wf_pid_alive "$p" || return 1; done; }
none_alive() { local p; [ $# -gt 0 ] || return 1; for p; do [ -n "$p" ] && ! wf_pid_alive "$p" || return 1; done; }
listens_as() { wf_wait_port "$1" 5 > /dev/null && wf_port_pids "$1" | grep -qx "$2"; }  # PORT PID
ports_free() { local p; for p; do wf_port_free "$p" || return 1; done; }
user_exists() { getent passwd "$1" > /dev/null; }
user_gone() { [ -n "$1" ] && ! user_exists "$1"; }
empty_file() { [ -f "$1" ] && [ ! -s "$1" ]; }
gone() { [ ! -e "$1" ] && [ ! -L "$1" ]; }
empty_or_gone() { [ -z "$(ls -A "$1" 2>/dev/null)" ]; }
only_loopback() {   # PORT ADDR-REGEX: every listener on PORT has an address matching it
    local addrs
    addrs=$(ss -Hltn "( sport = :$1 )" | awk '{print $4}')
    [ -n "$addrs" ] && ! echo "$addrs" | grep -Evq "^($2):$1$"
}
greps() { local re=$1; shift; grep -q -- "$re" <<< "$*"; }   # REGEX TEXT...
no_match() { ! greps "$@"; }

# off_window_differs DISPLAY WID SCREENSHOT COLOR -> true when a point of the screen outside
# window WID (found from the real geometry of both) is on the screenshot and not COLOR, so
# that a check of the window's colour can fail. Says where it looked, or why it could not.
off_window_differs() {
    local xy c
    xy=$(wf_point_off_window "$1" "$2") || { echo "no point of the screen lies outside window $2" >&2; return 1; }
    # shellcheck disable=SC2086
    c=$(wf_color_at "$3" $xy) || return 1
    echo "         looked at ${xy/ /,} beside the window: $c" >&2
    ! wf_color_close "$c" "$4"
}

# ---- what a run leaves on the machine (snapshots to compare before and after)
wide_listeners() {  # TCP listeners on an address other than loopback, one "ADDRESS:PORT" a line
    { ss -Hltn 2>/dev/null || true; } | awk '{print $4}' |
        grep -Ev '^(127\.[0-9.]+|\[::1\]|\[::ffff:127\.[0-9.]+\]):[0-9]+$' | sort -u || true
}
tagged_accounts() {  # accounts carrying a tag of our runs, one a line
    getent passwd | awk -F: -v a="$(leftovers_user_tag e2e-world)" -v b="$(leftovers_user_tag win-unprivileged)" \
        '$5 == a || $5 == b { print $1 }' | sort
}
accounts_of_live_runs() {  # accounts named by the records of runs that are still there
    local rec
    for rec in "$LEFTOVERS_DIR"/*; do
        [ -f "$rec" ] && leftovers_owner_alive "$rec" && leftovers__values "$rec" user
    done 2> /dev/null | sort -u
    return 0
}
# directories under /tmp that the demo and the worlds would make there if they ignored TMPDIR
world_dirs() { ls -d /tmp/morvane-demo.* /tmp/morvane-e2e-world.* 2> /dev/null | sort || true; }
new_since() { comm -13 <(printf '%s\n' "$1" | sed '/^$/d') <(printf '%s\n' "$2" | sed '/^$/d'); }  # BEFORE NOW
