#!/bin/bash
# Processes named by a recorded id and start time, so that a reused id is never taken for
# ours. Sourced by the test scripts and by the generated program wrappers; defines functions
# only. Safe under "set -euo pipefail": a failed look answers empty or false.
#
#   proc_starttime PID          the start time (field 22 of /proc/PID/stat, clock ticks since boot)
#   proc_alive PID              true while PID runs (a zombie counts as ended)
#   proc_is PID STARTTIME       true while PID runs and is still the process that was recorded
#   proc_record FILE PID        writes "PID STARTTIME" to FILE
#   proc_read FILE              prints "PID STARTTIME" from FILE (empty when unreadable)
#   proc_descendants PID        every live descendant of PID (children first, then theirs)
#   proc_stop PID STARTTIME [GRACE_S]
#                               ends PID (TERM, then KILL after GRACE_S, default 5) if it is
#                               still the recorded process
#   proc_stop_tree PID STARTTIME
#                               the same for PID and the descendants it has at that moment
#   proc_boot_id                this boot's id: start times count from the boot

# The fields after the command name, which may itself hold blanks and parentheses.
proc__fields() { { sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null || true; } }

proc_starttime() { proc__fields "$1" | cut -d' ' -f20; }

proc_alive() {
    local state
    state=$(proc__fields "$1" | cut -d' ' -f1)
    [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

proc_is() {
    [ -n "${1:-}" ] && [ -n "${2:-}" ] && proc_alive "$1" && [ "$(proc_starttime "$1")" = "$2" ]
}

proc_record() { printf '%s %s\n' "$2" "$(proc_starttime "$2")" > "$1"; }

proc_read() { { head -n1 "$1" 2>/dev/null || true; } | awk 'NF == 2 && $1 ~ /^[0-9]+$/ && $2 ~ /^[0-9]+$/'; }

proc_descendants() {
    { cat /proc/[0-9]*/stat 2>/dev/null || true; } | awk -v root="$1" '
        { pid = $1; line = $0; sub(/^.*\) /, "", line); split(line, f, " ")
          if (f[1] != "Z" && f[1] != "X") { n++; P[n] = pid; PP[n] = f[2] } }
        END { want[root] = 1; found = 1
              while (found) { found = 0
                  for (i = 1; i <= n; i++)
                      if (!(P[i] in want) && (PP[i] in want)) { want[P[i]] = 1; print P[i]; found = 1 } } }'
}

# proc__wait_gone PID TENTHS -> 0 once PID has ended
proc__wait_gone() {
    local i
    for ((i = 0; i < $2; i++)); do
        proc_alive "$1" || return 0
        sleep 0.1
    done
    ! proc_alive "$1"
}

proc_stop() {
    local pid=$1 st=$2 grace=${3:-5}
    proc_is "$pid" "$st" || return 0
    kill -TERM "$pid" 2>/dev/null || true
    proc__wait_gone "$pid" $((grace * 10)) && return 0
    proc_is "$pid" "$st" && kill -KILL "$pid" 2>/dev/null
    proc__wait_gone "$pid" 30 || echo "process $pid did not end" >&2
}

proc_stop_tree() {
    local pid=$1 st=$2 kids k
    proc_is "$pid" "$st" || return 0
    # Start times as the tree stands now: a child that ends meanwhile may see its id reused.
    kids=$(for k in $(proc_descendants "$pid"); do echo "$k:$(proc_starttime "$k")"; done)
    proc_stop "$pid" "$st"
    for k in $kids; do
        proc_stop "${k%%:*}" "${k#*:}" 3
    done
}

proc_boot_id() { cat /proc/sys/kernel/random/boot_id 2>/dev/null || echo unknown; }
