#!/usr/bin/env bash
# Runs a command (scripts/wine-run and a test program) as a throwaway unprivileged user of its
# own when started as root. Wine running as root opens files without write permission for
# writing, so the tests of read-only and unwritable cases need a user whom file rights bind.
# The user is made for this run (no home, no login shell) and removed at its end; a run that
# is killed leaves a record (tests/lib/leftovers.sh) by which the next one removes the user and
# its directory. A shared account such as "nobody" would keep the Wine prefix and files we
# gave it, and its processes could not be told from others'.
#
# Everything the user gets lives in one private directory from mktemp -d, which only root and
# that user's group may enter: its HOME with the Wine prefix, and copies of the programs named
# on the command line (or by MORVANE_EXE and MORVANE_STANDIN_RECORDER) that it could not read
# where they are (a checkout under /root, say). For the case of a start directory that cannot
# be written, a directory that root owns, with a defaults.cfg in it whose content the tests
# check (tests/win/marker_test.cpp), is prepared there and named to the tests by
# MORVANE_UNWRITABLE_DIR (a Unix path).
#
# Started by anyone else, the command just runs.
set -euo pipefail
if [ "$(id -u)" != 0 ] || ! command -v runuser >/dev/null 2>&1 || ! command -v useradd >/dev/null 2>&1; then
  exec "$@"
fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../lib/leftovers.sh
. "$here/../lib/leftovers.sh"
kind=win-unprivileged
tag=$(leftovers_user_tag "$kind")
leftovers_sweep

# Under /tmp, whatever TMPDIR says: the user has to reach it, and a TMPDIR may lie in a
# private folder.
base=$(mktemp -d /tmp/morvane-unprivileged.XXXXXX)
record=$(leftovers_begin "$kind" $$)
leftovers_add "$record" dir "$base"
user=mvwin$(od -An -N4 -tx4 /dev/urandom | tr -d ' \n')
leftovers_add "$record" user "$user"
child=""
child_start=""
finish() {
  local rc=$?
  trap - EXIT INT TERM
  # Only while it is still the process that was started: its id may have been given to another.
  [ -n "$child" ] && proc_stop_tree "$child" "$child_start" 2>/dev/null
  leftovers__remove_user "$user" "$tag" || rc=1
  rm -rf --one-file-system -- "$base"
  leftovers_end "$record"
  exit "$rc"
}
trap finish EXIT
trap 'exit 130' INT TERM
useradd -c "$tag" -M -d "$base/home" -s /usr/sbin/nologin -U "$user" >/dev/null
group=$(id -gn "$user")

chgrp "$group" "$base"
chmod 710 "$base"
mkdir -m 700 "$base/home"
chown "$user:$group" "$base/home"

unwritable=$base/unwritable
mkdir -m 755 "$unwritable"
printf 'left by someone\r\n' >"$unwritable/defaults.cfg"
chmod 644 "$unwritable/defaults.cfg"

# Programs the user cannot read where they are are run from copies that it can.
bin=$base/bin
mkdir -m 755 "$bin"
reachable() { runuser -u "$user" -- test -r "$1"; }
# The copy keeps the file's name, which matters to the tests (and to Wine's per-program
# settings) for the launcher and the stand-in, in a folder of its own for each file.
share() { # FILE -> a path of FILE that the user can read, under its own name
  local file=$1 dir
  if reachable "$file"; then
    printf '%s' "$file"
    return
  fi
  dir=$bin/$(printf '%s' "$file" | md5sum | cut -c1-8)
  mkdir -p -m 755 "$dir"
  cp "$file" "$dir/"
  chmod 755 "$dir/$(basename "$file")"
  printf '%s' "$dir/$(basename "$file")"
}
args=()
for arg in "$@"; do
  if [ -f "$arg" ]; then args+=("$(share "$(realpath "$arg")")"); else args+=("$arg"); fi
done
for var in MORVANE_EXE MORVANE_STANDIN_RECORDER; do
  if [ -n "${!var:-}" ] && [ -f "${!var}" ]; then
    export "$var=$(share "$(realpath "${!var}")")"
  fi
done

# From inside the private directory: the caller's working directory may be closed to the user.
cd "$base/home"
runuser -u "$user" -- env HOME="$base/home" XDG_CACHE_HOME="$base/home/.cache" \
  WINEPREFIX="$base/home/wine" MORVANE_UNWRITABLE_DIR="$unwritable" "${args[@]}" &
child=$!
child_start=$(proc_starttime "$child")
leftovers_add "$record" proc "$child"
status=0
wait "$child" || status=$?
child=""
# The user's wineserver outlives the test program for a moment: end the prefix's processes.
runuser -u "$user" -- env HOME="$base/home" WINEPREFIX="$base/home/wine" wineserver -k >/dev/null 2>&1 || true
exit "$status"
