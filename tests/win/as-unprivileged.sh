#!/usr/bin/env bash
# Runs a command (scripts/wine-run and a test program) as the unprivileged user "nobody" when
# started as root. Wine running as root opens files without write permission for writing,
# so the tests of read-only and unwritable cases need a user whom file rights bind. The
# user gets a home and a Wine prefix of its own under /tmp.
#
# For the case of a start directory that cannot be written, a directory that root owns,
# with an empty defaults.cfg in it, is prepared here and named to the tests by
# MORVANE_UNWRITABLE_DIR (a Unix path).
#
# Started by anyone else, the command just runs.
set -euo pipefail
user=nobody
if [ "$(id -u)" != 0 ] || ! command -v runuser >/dev/null 2>&1 || ! id -u "$user" >/dev/null 2>&1; then
  exec "$@"
fi
uid=$(id -u "$user")
# MORVANE_UNPRIVILEGED_BASE gives runs that must keep apart (scripts/mutants.sh) a base each.
base=${MORVANE_UNPRIVILEGED_BASE:-/tmp/morvane-unprivileged-$uid}
mkdir -p "$base/home"
chown "$user" "$base/home"
chmod 755 "$base"
chmod 700 "$base/home"

unwritable=$base/unwritable
mkdir -p "$unwritable"
: >"$unwritable/defaults.cfg"
chown root:root "$unwritable" "$unwritable/defaults.cfg"
chmod 755 "$unwritable"
chmod 644 "$unwritable/defaults.cfg"

# The user may not be able to reach the build tree (a clone under /root, say): programs it
# cannot read are run from copies that it can.
bin=$base/bin
mkdir -p "$bin"
chmod 755 "$bin"
reachable() { runuser -u "$user" -- test -r "$1"; }
share() {
  local file=$1 copy
  if reachable "$file"; then
    printf '%s' "$file"
    return
  fi
  copy=$bin/$(printf '%s' "$file" | md5sum | cut -c1-8)-$(basename "$file")
  cp "$file" "$copy"
  chmod 755 "$copy"
  printf '%s' "$copy"
}
args=()
for arg in "$@"; do
  if [ -f "$arg" ]; then args+=("$(share "$arg")"); else args+=("$arg"); fi
done
if [ -n "${MORVANE_EXE:-}" ] && [ -f "$MORVANE_EXE" ]; then
  # The launcher's name matters to the tests (and to Wine's per-program settings): keep it.
  if ! reachable "$MORVANE_EXE"; then
    mkdir -p "$bin/launcher"
    chmod 755 "$bin/launcher"
    cp "$MORVANE_EXE" "$bin/launcher/"
    MORVANE_EXE=$bin/launcher/$(basename "$MORVANE_EXE")
    chmod 755 "$MORVANE_EXE"
  fi
  export MORVANE_EXE
fi

exec runuser -u "$user" -- env HOME="$base/home" XDG_CACHE_HOME="$base/home/.cache" \
  WINEPREFIX="$base/home/wine" MORVANE_UNWRITABLE_DIR="$unwritable" "${args[@]}"
