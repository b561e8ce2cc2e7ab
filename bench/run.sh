#!/bin/bash
# Morvane's benchmark: measures morvane.exe under Wine on this machine, in one run, and prints
# a table against its targets (a benchmark, not a test: it is not run by CI).
#   bench/run.sh            BENCH_RUNS=N (default 11, at least 10) runs of each measure
# Measures, each the median of the runs:
#   - start to window painted (WaitForInputIdle after CreateProcess: shown, painted by
#     UpdateWindow, waiting for input), against bench/floor.c, a plain window of the same size
#     built the same way; target at most 1.15 x the floor; for reference also against the
#     floor with the launcher's thirteen controls as plain system controls;
#   - Ok to the viewer's process start, less the sleep time, for sleep 0 and 3000 (a real
#     mouse click by SendInput; stand-ins for plink.exe and vncviewer.exe record when they were
#     created): with Windows (PE) stand-ins and with Unix stand-ins, as Wine starts Debian's
#     peers; with the floor doing nothing but the two CreateProcessA and the Sleep beside it;
#     target at most 25 ms;
#   - peak working set (GetProcessMemoryInfo PeakWorkingSetSize) against the floor's; target at
#     most 1.25 x;
#   - the exe's size (stripped, static, Windows DLLs only); target at most 128 KB.
# Uses an Xvfb of its own and scripts/wine-run's prefix (WINEPREFIX overrides it).
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/.." && pwd)
. "$REPO/tests/e2e/wait_for.sh"
RUNS=${BENCH_RUNS:-11}
[ "$RUNS" -ge 10 ] || { echo "bench: BENCH_RUNS must be at least 10" >&2; exit 2; }

"$REPO/scripts/install-deps.sh"
if [ ! -f "$REPO/build/win/build.ninja" ]; then
    cmake -S "$REPO" -B "$REPO/build/win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/mingw-i686.cmake" > /dev/null
fi
cmake --build "$REPO/build/win" --target morvane > /dev/null
EXE=$REPO/build/win/morvane.exe

B=$(mktemp -d /tmp/morvane-bench.XXXXXX)
xpid=""
finish() {
    if [ -n "$xpid" ]; then kill "$xpid" 2> /dev/null || true; wait "$xpid" 2> /dev/null || true; fi
    rm -rf "$B"
}
trap finish EXIT
trap 'exit 130' INT TERM

# -- programs: the floor and the stand-ins are built as morvane.exe is
F=(-Os -static -s -Wall -Wextra -mwindows)
i686-w64-mingw32-gcc "${F[@]}" -o "$B/floor.exe" "$HERE/floor.c"
i686-w64-mingw32-gcc "${F[@]}" -o "$B/peer.exe" "$HERE/peer.c"
i686-w64-mingw32-gcc -O2 -static -Wall -Wextra -o "$B/driver.exe" "$HERE/driver.c" -lpsapi
gcc -O2 -static -Wall -Wextra -o "$B/peer_unix" "$HERE/peer_unix.c"
for kind in pe unix; do
    mkdir -p "$B/$kind"
    cp "$EXE" "$B/floor.exe" "$B/driver.exe" "$B/$kind/"
    if [ "$kind" = pe ]; then p=$B/peer.exe; else p=$B/peer_unix; fi
    cp "$p" "$B/$kind/plink.exe"
    cp "$p" "$B/$kind/vncviewer.exe"
done

# -- an X server of its own
n=$(wf_free_display 100 199)
Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp > /dev/null 2>&1 &
xpid=$!
export DISPLAY=:$n
wf_wait_x "$DISPLAY" 15 > /dev/null || { echo "bench: Xvfb :$n did not start" >&2; exit 1; }
export WINEDEBUG=-all
wine_run() { "$REPO/scripts/wine-run" "$@"; }
# The same window handling for both programs: not managed by an X window manager (there is
# none), as the Windows-side tests set it for morvane.exe.
for prog in morvane.exe floor.exe; do
    wine_run reg add "HKCU\\Software\\Wine\\AppDefaults\\$prog\\X11 Driver" /v Managed /d N /f > /dev/null 2>&1 || true
done

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
field() { awk -v k="$1" '{ for (i = 1; i < NF; i++) if ($i == k) print $(i + 1) }'; }
drive() { (cd "$B/$1" && shift && wine_run ./driver.exe "$@") | tr -d '\r'; }

echo "bench: $RUNS runs of each measure; warming up" >&2
drive pe paint 2 floor.exe > /dev/null
drive pe paint 2 morvane.exe 127.0.0.1 > /dev/null
drive pe ok 1 0 morvane.exe 127.0.0.1 > /dev/null

# -- start to window painted, and the peak working set: floor and launcher taking turns
echo "bench: start to window painted" >&2
: > "$B/paint.floor"; : > "$B/paint.launcher"; : > "$B/paint.controls"
for i in $(seq "$RUNS"); do
    drive pe paint 1 floor.exe >> "$B/paint.floor"
    drive pe paint 1 morvane.exe 127.0.0.1 >> "$B/paint.launcher"
    drive pe paint 1 floor.exe controls >> "$B/paint.controls"
done

# -- Ok to the viewer's start
for kind in pe unix; do
    for s in 0 3000; do
        echo "bench: Ok to viewer start, $kind stand-ins, sleep $s" >&2
        : > "$B/ok.$kind.$s.floor"; : > "$B/ok.$kind.$s.launcher"
        for i in $(seq "$RUNS"); do
            drive "$kind" ok 1 "$s" floor.exe ok "$s" >> "$B/ok.$kind.$s.floor"
            drive "$kind" ok 1 "$s" morvane.exe 127.0.0.1 >> "$B/ok.$kind.$s.launcher"
        done
    done
done

# -- the table
paint_f=$(field idle < "$B/paint.floor" | median)
paint_l=$(field idle < "$B/paint.launcher" | median)
paint_c=$(field idle < "$B/paint.controls" | median)
vis_c=$(field visible < "$B/paint.controls" | median)
vis_f=$(field visible < "$B/paint.floor" | median)
vis_l=$(field visible < "$B/paint.launcher" | median)
ws_f=$(field peakws < "$B/paint.floor" | median)
ws_l=$(field peakws < "$B/paint.launcher" | median)
size=$(stat -c %s "$EXE")
dlls=$(i686-w64-mingw32-objdump -p "$EXE" | awk '/DLL Name:/ { print $3 }' | sort | tr '\n' ' ')
symbols=$(i686-w64-mingw32-objdump -t "$EXE" | grep -c '^\[' || true)
foreign=""
for d in $dlls; do
    case "$(echo "$d" | tr '[:upper:]' '[:lower:]')" in
        kernel32.dll|user32.dll|gdi32.dll|msvcrt.dll|advapi32.dll|shell32.dll|comctl32.dll|ole32.dll) ;;
        *) foreign="$foreign $d" ;;
    esac
done

verdict() { awk -v v="$1" -v t="$2" 'BEGIN { print (v <= t ? "met" : "MISSED") }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

r_paint=$(ratio "$paint_l" "$paint_f")
r_ws=$(ratio "$ws_l" "$ws_f")
cpu=$(lscpu 2> /dev/null | awk -F: '/Model name/ { gsub(/^ +/, "", $2); print $2; exit }')
echo
echo "Morvane benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $RUNS runs each (medians)"
echo "machine: ${cpu:-unknown CPU}, $(nproc) cores, $(uname -sr), $(wine --version), Xvfb"
echo
echo "| measure | morvane.exe | floor | target | result |"
echo "|---|---|---|---|---|"
echo "| start to window painted (idle) | $paint_l ms | $paint_f ms | <= 1.15 x floor | $r_paint x, $(verdict "$r_paint" 1.15) |"
echo "| start to window visible | $vis_l ms | $vis_f ms | (for reference) | $(ratio "$vis_l" "$vis_f") x |"
echo "| the same, floor with the launcher's 13 controls as plain controls | $paint_l ms painted, $vis_l ms visible | $paint_c ms painted, $vis_c ms visible | (for reference) | $(ratio "$paint_l" "$paint_c") x painted |"
for kind in pe unix; do
    for s in 0 3000; do
        o_l=$(field overhead < "$B/ok.$kind.$s.launcher" | median)
        o_f=$(field overhead < "$B/ok.$kind.$s.floor" | median)
        p_l=$(field plink < "$B/ok.$kind.$s.launcher" | median)
        p_f=$(field plink < "$B/ok.$kind.$s.floor" | median)
        label="Windows (PE)"; [ "$kind" = unix ] && label="Unix"
        echo "| Ok to viewer start less sleep, sleep $s, $label stand-ins | $o_l ms (plink at $p_l ms) | $o_f ms (plink at $p_f ms) | <= 25 ms | $(verdict "$o_l" 25) |"
    done
done
echo "| peak working set | $ws_l KB | $ws_f KB | <= 1.25 x floor | $r_ws x ($(( ${ws_l%.*} - ${ws_f%.*} )) KB more), $(verdict "$r_ws" 1.25) |"
echo "| exe size | $size bytes ($(( (size + 1023) / 1024 )) KB) | $(stat -c %s "$B/floor.exe") bytes | <= 128 KB | $(verdict "$size" 131072) |"
echo "| imports | $dlls| | Windows DLLs only | $([ -z "$foreign" ] && echo met || echo "MISSED:$foreign") |"
echo "| symbols left | $symbols | | stripped | $([ "$symbols" = 0 ] && echo met || echo MISSED) |"
echo
echo "Floor breakdown of Ok (median ms after the press; PE stand-ins, sleep 0): command arrives" \
    "$(field command < "$B/ok.pe.0.floor" | median), first CreateProcessA returns" \
    "$(field first_returned < "$B/ok.pe.0.floor" | median), second returns" \
    "$(field second_returned < "$B/ok.pe.0.floor" | median)"
echo "Unix stand-ins, sleep 0: command $(field command < "$B/ok.unix.0.floor" | median)," \
    "first returns $(field first_returned < "$B/ok.unix.0.floor" | median)," \
    "second returns $(field second_returned < "$B/ok.unix.0.floor" | median)"
if [ -n "${BENCH_KEEP:-}" ]; then mkdir -p "$BENCH_KEEP" && cp "$B"/paint.* "$B"/ok.* "$BENCH_KEEP"/; fi
