#!/bin/bash
# The plink.exe and vncviewer.exe that morvane.exe starts under Wine (the world's and those of
# scripts/run.sh): Wine runs a Unix program found under a Windows name as it is, so each .exe
# is a two-line script that hands over to this one, which records how the program was started
# and then becomes it (exec: the recorded PID is the program's own).
#
# Sourced, it defines
#   peer_write_wrapper FILE NAME PROGRAM [VAR=VALUE...]   writes FILE, a wrapper that runs
#                                                        PROGRAM with the settings below; a
#                                                        VALUE "${VAR}" or "${VAR:-WORD}" is
#                                                        read from the environment at each start
# Run (by such a wrapper):  peer.sh NAME ARGV0 PROGRAM ARGS...
# Settings:
#   PEER_RECORD_DIR  NAME.PID.args (one argument a line), .argv0 (NUL-separated), .info (argv0,
#                    cwd and the descriptors it was started with)
#   PEER_PID_DIR     NAME.PID.pid ("PID STARTTIME")
#   PEER_LOG_DIR     the program's output goes to NAME.PID.log
#   PEER_STDIN       null (default); fifo: a FIFO opened read-write, so that the program holds
#                    the writer itself and never sees end of file, as on a Windows console;
#                    inherit: as given
#   PEER_HOME, PEER_DISPLAY      HOME and DISPLAY for the program
#   PEER_PICK_FILE, PEER_PICK_PROGRAM
#                    when PEER_PICK_FILE exists in the working directory, PEER_PICK_PROGRAM
#                    runs instead of PROGRAM (the launcher has just written its marker there)
# A setting whose directory is missing is skipped.

peer_write_wrapper() {
    local file=$1 name=$2 program=$3 here settings="" kv
    here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
    shift 3
    for kv in "$@"; do
        if [[ ${kv#*=} =~ ^\$\{[A-Za-z_][A-Za-z0-9_]*(:-[A-Za-z0-9_./]*)?\}$ ]]; then
            settings+="${kv%%=*}=\"${kv#*=}\" "   # read from the environment at each start
        else
            settings+="$(printf '%s=%q ' "${kv%%=*}" "${kv#*=}")"
        fi
    done
    printf '#!/bin/bash\n# %s.exe for morvane.exe under Wine: runs %s (see tests/e2e/peer.sh).\n%sexec %q %q "$0" %q "$@"\n' \
        "$name" "$program" "$settings" "$here/peer.sh" "$name" "$program" > "$file.new"
    chmod 755 "$file.new"
    mv -f "$file.new" "$file"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    name=$1 argv0=$2 program=$3
    shift 3
    n=$$
    if [ -n "${PEER_RECORD_DIR:-}" ] && [ -d "$PEER_RECORD_DIR" ]; then
        printf '%s\n' "$@" > "$PEER_RECORD_DIR/$name.$n.args"
        printf '%s\0' "$@" > "$PEER_RECORD_DIR/$name.$n.argv0"
        fds=$(ls -l /proc/$n/fd 2>/dev/null)
        printf 'argv0=%s\ncwd=%s\n%s\n' "$argv0" "$PWD" "$fds" > "$PEER_RECORD_DIR/$name.$n.info"
    fi
    if [ -n "${PEER_PID_DIR:-}" ] && [ -d "$PEER_PID_DIR" ]; then
        . "$(dirname "${BASH_SOURCE[0]}")/../lib/processes.sh"
        proc_record "$PEER_PID_DIR/$name.$n.pid" "$n"
    fi
    if [ -n "${PEER_PICK_FILE:-}" ] && [ -e "$PEER_PICK_FILE" ]; then program=$PEER_PICK_PROGRAM; fi
    [ -n "${PEER_HOME:-}" ] && export HOME=$PEER_HOME
    [ -n "${PEER_DISPLAY:-}" ] && export DISPLAY=$PEER_DISPLAY
    case ${PEER_STDIN:-null} in
        fifo)
            f=$(mktemp -u "${PEER_RECORD_DIR:-/nonexistent}/$name.$n.stdin.XXXXXX")
            mkfifo -m 600 "$f" && exec 0<> "$f"   # read-write open: the program holds a writer
            rm -f "$f" ;;
        inherit) ;;
        *) exec < /dev/null ;;
    esac
    if [ -n "${PEER_LOG_DIR:-}" ] && [ -d "$PEER_LOG_DIR" ]; then
        exec > "$PEER_LOG_DIR/$name.$n.log" 2>&1
    fi
    unset PEER_RECORD_DIR PEER_PID_DIR PEER_LOG_DIR PEER_STDIN PEER_HOME PEER_DISPLAY PEER_PICK_FILE PEER_PICK_PROGRAM
    exec "$program" "$@"
fi
