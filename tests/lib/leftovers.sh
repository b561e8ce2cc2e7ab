#!/bin/bash
# What a test run or the demo makes on the machine (a throwaway account, processes, directories),
# recorded so that a later run removes it when the run that made it is gone, even after a
# SIGKILL or a power cut. Each run keeps one record in a root-only directory; a run that ends
# normally removes what it made and then its record. Sourced; defines
# functions only.
#
#   leftovers_begin KIND [OWNER_PID]   starts a record owned by OWNER_PID (default: the caller's
#                                      shell) and prints its path
#   leftovers_add RECORD user NAME     an account made by us (removed only if its comment is
#                                      still LEFTOVERS_TAG_<KIND>, see leftovers_user_tag)
#   leftovers_add RECORD dir PATH      a directory of ours (removed whole)
#   leftovers_add RECORD proc PID      a process (with its start time, taken now)
#   leftovers_add RECORD pids PATH     a directory of NAME.pid files ("PID STARTTIME") kept up to date
#   leftovers_end RECORD               the run has removed its things itself: drop the record
#   leftovers_sweep                    removes what the records of runs that are gone name, says
#                                      so on stderr, and drops those records
#   leftovers_owner_alive RECORD       true while the run that owns RECORD is still there
#
# A record names its owner by id and start time and the boot it ran in; a process is ended only
# when its id and start time still match (and is not init), a directory is removed, or its PID
# files read, only when it is a directory of root's that others cannot write to, reached
# without a link, an account only when it carries the tag. Nothing else is touched.

# shellcheck source=processes.sh
. "$(dirname "${BASH_SOURCE[0]}")/processes.sh"

LEFTOVERS_DIR=/var/lib/morvane-tests

leftovers__log() { echo "leftovers: $*" >&2; }

# The records' directory must be root's and closed to others, or nothing in it is believed.
leftovers__dir_ok() {
    [ -d "$LEFTOVERS_DIR" ] && [ ! -L "$LEFTOVERS_DIR" ] &&
        [ "$(stat -c '%u %a' "$LEFTOVERS_DIR")" = "0 700" ]
}

leftovers_begin() {
    local kind=$1 owner=${2:-$$} rec="" i
    for i in 1 2 3 4 5; do
        # A run that ends removes the directory when it is empty: make it again if that raced.
        mkdir -p -m 700 "$LEFTOVERS_DIR" 2>/dev/null || true
        leftovers__dir_ok || { leftovers__log "$LEFTOVERS_DIR is not a directory of root's with mode 700"; return 1; }
        rec=$(mktemp "$LEFTOVERS_DIR/$kind.XXXXXXXX" 2>/dev/null) && break
        rec=""
    done
    [ -n "$rec" ] || { leftovers__log "cannot make a record in $LEFTOVERS_DIR"; return 1; }
    printf 'boot %s\nowner %s %s\n' "$(proc_boot_id)" "$owner" "$(proc_starttime "$owner")" > "$rec"
    echo "$rec"
}

leftovers_add() {
    local rec=$1 what=$2 value=$3
    case $value in *$'\n'*) leftovers__log "a name with a line break is not recorded: $value"; return 1 ;; esac
    case $what in
        proc) printf 'proc %s %s\n' "$value" "$(proc_starttime "$value")" >> "$rec" ;;
        user) printf '%s %s\n' "$what" "$value" >> "$rec" ;;
        # With its parent's real path, so that a sweep can tell when a link has come into it since.
        dir | pids) printf '%s %s/%s\n' "$what" "$(realpath -m -- "$(dirname -- "$value")")" "$(basename -- "$value")" >> "$rec" ;;
        *) leftovers__log "unknown kind of leftover: $what"; return 1 ;;
    esac
}

leftovers_end() {
    rm -f "$1"
    rmdir "$LEFTOVERS_DIR" 2>/dev/null || true
}

# leftovers_user_tag KIND -> the comment (GECOS) that accounts of this kind carry
leftovers_user_tag() { echo "morvane-$1"; }

leftovers_owner_alive() {
    local boot pid st
    boot=$(leftovers__values "$1" boot 2>/dev/null)
    read -r pid st <<< "$(leftovers__values "$1" owner 2>/dev/null)"
    [ "$boot" = "$(proc_boot_id)" ] && proc_is "${pid:-}" "${st:-}"
}

# leftovers__remove_user NAME TAG -> 0 when the account is gone (or was never ours)
leftovers__remove_user() {
    local user=$1 tag=$2 uid i p
    getent passwd "$user" > /dev/null || return 0
    [ "$(getent passwd "$user" | cut -d: -f5)" = "$tag" ] || { leftovers__log "account $user does not carry the tag $tag: left alone"; return 0; }
    uid=$(id -u "$user")
    for i in 1 2 3 4 5 6 7 8 9 10; do
        # Processes still running as the account are ours too (it was made for one run): by id.
        for p in $(ps -o pid= -u "$uid" 2>/dev/null); do
            kill -KILL "$p" 2>/dev/null || true
        done
        userdel "$user" > /dev/null 2>&1 && return 0
        getent passwd "$user" > /dev/null || return 0
        sleep 0.3
    done
    leftovers__log "could not remove account $user"
    return 1
}

# leftovers__root_dir PATH -> true when PATH is a directory of root's that no one else may write
# to, reached without a link on the way: one whose contents only root can have put there.
leftovers__root_dir() {
    [ ! -L "$1" ] && [ -d "$1" ] && [ "$(realpath -e -- "$1" 2>/dev/null)" = "$1" ] &&
        [ "$(stat -c %u "$1")" = 0 ] && [ $((0$(stat -c %a "$1") & 022)) = 0 ]
}

# leftovers__remove_dir PATH -> removes PATH if it is such a directory
leftovers__remove_dir() {
    local d=$1
    [ -e "$d" ] || [ -L "$d" ] || return 0
    if ! leftovers__root_dir "$d"; then
        leftovers__log "$d is not a directory of root's alone (or is reached through a link): left alone"
        return 0
    fi
    rm -rf --one-file-system -- "$d"
}

# leftovers__stop PID STARTTIME -> ends PID and its descendants if it is still the process
# recorded; never init or the kernel's
leftovers__stop() {
    [[ ${1:-} =~ ^[0-9]+$ ]] && [ "$1" -gt 1 ] && proc_is "$1" "${2:-}" && proc_stop_tree "$1" "$2"
}

# leftovers__values RECORD KEY -> the values of KEY's lines, one a line (they may hold blanks)
leftovers__values() {
    local line
    while IFS= read -r line; do
        case $line in "$2 "*) printf '%s\n' "${line#"$2 "}" ;; esac
    done < "$1"
}

# leftovers_undo RECORD KIND -> removes what RECORD names; prints what it removed
leftovers_undo() {
    local rec=$1 kind=$2 v f pid st done=""
    # Processes first, and only when they ran in this boot; then accounts; then directories.
    if [ "$(leftovers__values "$rec" boot)" = "$(proc_boot_id)" ]; then
        while read -r pid st; do
            leftovers__stop "$pid" "$st" && done="$done process $pid,"
        done < <(leftovers__values "$rec" proc)
        while IFS= read -r v; do
            # PID files that someone other than root could have written name no process of ours.
            if ! leftovers__root_dir "$v"; then
                [ -e "$v" ] && leftovers__log "$v is not a directory of root's alone (or is reached through a link): its PID files are not read"
                continue
            fi
            for f in "$v"/*.pid; do
                if [ ! -f "$f" ] || [ -L "$f" ]; then continue; fi
                read -r pid st <<< "$(proc_read "$f")"
                leftovers__stop "${pid:-}" "${st:-}" && done="$done process $pid,"
            done
        done < <(leftovers__values "$rec" pids)
    fi
    while IFS= read -r v; do
        getent passwd "$v" > /dev/null || continue
        leftovers__remove_user "$v" "$(leftovers_user_tag "$kind")" && ! getent passwd "$v" > /dev/null &&
            done="$done account $v,"
    done < <(leftovers__values "$rec" user)
    while IFS= read -r v; do
        [ -e "$v" ] || continue
        leftovers__remove_dir "$v" && [ ! -e "$v" ] && done="$done directory $v,"
    done < <(leftovers__values "$rec" dir)
    echo "${done%,}"
}

leftovers_sweep() {
    local rec kind fd removed
    leftovers__dir_ok || return 0
    for rec in "$LEFTOVERS_DIR"/*; do
        [ -f "$rec" ] || continue
        leftovers_owner_alive "$rec" && continue
        # A record without its owner yet is being started (unless it has been for a minute).
        if ! grep -q '^owner ' "$rec" && [ -n "$(find "$rec" -newermt '-60 seconds' 2>/dev/null)" ]; then continue; fi
        kind=$(basename "$rec"); kind=${kind%.*}
        # One sweeper per record: a run beside us may be sweeping too.
        exec {fd}< "$rec" || continue
        if flock -n "$fd" && [ -e "$rec" ]; then
            removed=$(leftovers_undo "$rec" "$kind")
            leftovers__log "an earlier run ($kind, pid $(leftovers__values "$rec" owner | cut -d' ' -f1)) is gone; removed what it left:${removed:- nothing was left}"
            rm -f "$rec"
        fi
        exec {fd}<&-
    done
    rmdir "$LEFTOVERS_DIR" 2>/dev/null || true
}
