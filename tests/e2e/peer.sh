#!/bin/bash
# The exec shim behind every plink.exe and vncviewer.exe wrapper (tests/support/world.py and
# tests/support/peers.py write them): Wine runs a Unix program found under a Windows name as it
# is, so each .exe is a small script that hands over to this one, which records how the program
# was started and then becomes it (exec: the recorded PID is the program's own).
#
#   peer.sh NAME ARGV0 PROGRAM ARGS...
# Settings, from the environment:
#   PEER_RECORD_DIR  NAME.PID.args (one argument a line), .argv0 (NUL-separated), .info (argv0,
#                    cwd and the descriptors it was started with)
#   PEER_PID_DIR     NAME.PID.pid ("PID STARTTICKS", field 22 of /proc/PID/stat)
#   PEER_LOG_DIR     the program's output goes to NAME.PID.log
#   PEER_STDIN       null (default); fifo: a FIFO opened read-write, so that the program holds
#                    the writer itself and never sees end of file, as on a Windows console;
#                    inherit: as given
#   PEER_HOME, PEER_DISPLAY      HOME and DISPLAY for the program
#   PEER_PICK_FILE, PEER_PICK_PROGRAM
#                    when PEER_PICK_FILE exists in the working directory, PEER_PICK_PROGRAM
#                    runs instead of PROGRAM (the launcher has just written its marker there)
# A setting whose directory is missing is skipped.
set -euo pipefail
name=$1 argv0=$2 program=$3
shift 3
n=$$
if [ -n "${PEER_RECORD_DIR:-}" ] && [ -d "$PEER_RECORD_DIR" ]; then
    printf '%s\n' "$@" > "$PEER_RECORD_DIR/$name.$n.args"
    printf '%s\0' "$@" > "$PEER_RECORD_DIR/$name.$n.argv0"
    fds=$(ls -l "/proc/$n/fd" 2>/dev/null) || fds=""
    printf 'argv0=%s\ncwd=%s\n%s\n' "$argv0" "$PWD" "$fds" > "$PEER_RECORD_DIR/$name.$n.info"
fi
if [ -n "${PEER_PID_DIR:-}" ] && [ -d "$PEER_PID_DIR" ]; then
    # The fields after the command name (which may hold blanks): the start time is the 20th.
    read -r stat < "/proc/$n/stat"
    read -r -a fields <<< "${stat##*) }"
    printf '%s %s\n' "$n" "${fields[19]}" > "$PEER_PID_DIR/$name.$n.pid.new"
    mv -f "$PEER_PID_DIR/$name.$n.pid.new" "$PEER_PID_DIR/$name.$n.pid"
fi
if [ -n "${PEER_PICK_FILE:-}" ] && [ -e "$PEER_PICK_FILE" ]; then program=$PEER_PICK_PROGRAM; fi
if [ -n "${PEER_HOME:-}" ]; then export HOME=$PEER_HOME; fi
if [ -n "${PEER_DISPLAY:-}" ]; then export DISPLAY=$PEER_DISPLAY; fi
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
