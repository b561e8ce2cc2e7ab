#!/usr/bin/env bash
# The IPv4 rule against Windows' own inet_addr (ws2_32 under Wine): builds the
# probe with the MinGW cross compiler, has it answer for the whole corpus and
# compares. Usage: windows_check.sh BUILD_DIR (where ipv4_differential is).
# Needs an X display for Wine; scripts/fuzz.sh runs it under with-display.sh.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
# The prefix that scripts/wine-run uses, so that its Wine processes can be waited for.
export WINEPREFIX="${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/morvane-wine}"
build="$(cd "$1" && pwd)"
work="$build/differential/windows"
mkdir -p "$work"

i686-w64-mingw32-gcc -O2 -Wall -Wextra -o "$work/inet_addr_probe.exe" \
  "$root/tests/differential/inet_addr_probe.c" -lws2_32
"$build/differential/ipv4_differential" corpus >"$work/corpus.txt"
"$root/scripts/wine-run" "$work/inet_addr_probe.exe" <"$work/corpus.txt" >"$work/results.txt"
# Let the prefix's Wine processes end while the display is still there.
timeout 60 wineserver -w || true
"$build/differential/ipv4_differential" windows "$work/results.txt"
