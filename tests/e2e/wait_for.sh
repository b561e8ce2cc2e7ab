#!/bin/bash
# Bounded-wait helpers for Morvane's end-to-end tests.
# Safe under "set -euo pipefail": a failed look answers empty or false, it never aborts.
#
# Source it (". tests/e2e/wait_for.sh") to get the wf_* functions, or run it
# as a command:  wait_for.sh FUNCTION ARGS...   (e.g. "wait_for.sh wf_wait_port 5901 10").
# Every wait takes a timeout in seconds (decimals allowed) and never blocks longer;
# every external tool that could block is run under timeout(1).
# Only loopback is ever looked at.

# shellcheck source=../lib/processes.sh
. "$(dirname "${BASH_SOURCE[0]}")/../lib/processes.sh"

# ---- time ---------------------------------------------------------------

# Milliseconds since the epoch.
wf_now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# wf__deadline SECONDS -> prints the deadline in ms.
wf__deadline() {
    local ms
    # (mawk's %d stops at 2^31, so only the small number goes through awk)
    ms=$(awk -v s="${1:-10}" 'BEGIN { printf "%d\n", s * 1000 }')
    echo $(( $(wf_now_ms) + ms ))
}

# ---- ports --------------------------------------------------------------

# True when something listens on TCP PORT of 127.0.0.1 (or of the wildcard address).
wf_port_listening() {
    local port=$1
    { ss -Hltn "( sport = :$port )" 2>/dev/null || true; } | awk -v p="$port" '
        { a = $4; if (a == "127.0.0.1:" p || a == "0.0.0.0:" p || a == "*:" p || a == "[::1]:" p ||
                      a == "[::]:" p || a == "[::ffff:127.0.0.1]:" p) hit = 1 }
        END { exit !hit }'
}

# True when nothing at all listens on TCP PORT (any address).
wf_port_free() {
    local port=$1
    [ -z "$(ss -Hltn "( sport = :$port )" 2>/dev/null)" ]
}

# wf_free_port [LO [HI]] -> prints a TCP port in [LO, HI] that nothing listens on.
# Random start so that parallel runs rarely pick the same one.
wf_free_port() {
    local lo=${1:-20000} hi=${2:-45000} span p
    span=$(( hi - lo + 1 ))
    for _ in $(seq 200); do
        p=$(( lo + (RANDOM * 32768 + RANDOM) % span ))
        if wf_port_free "$p"; then echo "$p"; return 0; fi
    done
    echo "wf_free_port: no free port in $lo..$hi" >&2
    return 1
}

# wf_wait_port PORT TIMEOUT_S -> 0 once PORT listens on loopback, 1 at the timeout.
# Prints the time it took (ms) on stdout when it succeeds.
wf_wait_port() {
    local port=$1 t0 dl
    t0=$(wf_now_ms); dl=$(wf__deadline "${2:-10}")
    while :; do
        if wf_port_listening "$port"; then echo $(( $(wf_now_ms) - t0 )); return 0; fi
        [ "$(wf_now_ms)" -ge "$dl" ] && return 1
        sleep 0.05
    done
}

# wf_wait_port_closed PORT TIMEOUT_S -> 0 once nothing listens on PORT.
wf_wait_port_closed() {
    local port=$1 dl
    dl=$(wf__deadline "${2:-10}")
    while :; do
        wf_port_free "$port" && return 0
        [ "$(wf_now_ms)" -ge "$dl" ] && return 1
        sleep 0.05
    done
}

# wf_port_pids PORT -> PIDs of the processes listening on PORT (one a line).
wf_port_pids() {
    ss -Hltnp "( sport = :$1 )" 2>/dev/null | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -un
}

# ---- processes ----------------------------------------------------------

# wf_pid_alive PID: true while PID runs (a zombie counts as ended); wf_pid_starttime PID: its
# start time, to make sure a recorded PID still names the same process (tests/lib/processes.sh).
wf_pid_alive() { proc_alive "$1"; }
wf_pid_starttime() { proc_starttime "$1"; }

# wf_wait_pid_gone PID TIMEOUT_S -> 0 once PID has ended.
wf_wait_pid_gone() {
    local pid=$1 dl
    dl=$(wf__deadline "${2:-10}")
    while wf_pid_alive "$pid"; do
        [ "$(wf_now_ms)" -ge "$dl" ] && return 1
        sleep 0.05
    done
    return 0
}

# wf_descendants PID -> every live descendant of PID (children first, then theirs).
wf_descendants() { proc_descendants "$1"; }

# wf_wait_file FILE TIMEOUT_S -> 0 once FILE exists and is not empty.
wf_wait_file() {
    local f=$1 dl
    dl=$(wf__deadline "${2:-10}")
    while [ ! -s "$f" ]; do
        [ "$(wf_now_ms)" -ge "$dl" ] && return 1
        sleep 0.05
    done
}

# wf_wait_grep FILE REGEX TIMEOUT_S -> 0 once FILE has a line matching REGEX (grep -E).
wf_wait_grep() {
    local f=$1 re=$2 dl
    dl=$(wf__deadline "${3:-10}")
    until [ -r "$f" ] && grep -Eq -- "$re" "$f"; do
        [ "$(wf_now_ms)" -ge "$dl" ] && return 1
        sleep 0.1
    done
}

# ---- X displays ---------------------------------------------------------

# True when X display :N is in use (lock file, socket, or its TCP port).
wf_display_used() {
    local n=${1#:}
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] || ! wf_port_free $(( 6000 + n ))
}

# wf_free_display [LO [HI]] [also-free-vnc] -> a display number N in [LO, HI] that is
# not in use; with a third argument "vnc", also 5900+N must be a free TCP port.
wf_free_display() {
    local lo=${1:-92} hi=${2:-199} vnc=${3:-} span n
    span=$(( hi - lo + 1 ))
    for _ in $(seq 200); do
        n=$(( lo + RANDOM % span ))
        wf_display_used "$n" && continue
        if [ "$vnc" = vnc ] && ! wf_port_free $(( 5900 + n )); then continue; fi
        echo "$n"; return 0
    done
    echo "wf_free_display: no free display in $lo..$hi" >&2
    return 1
}

# wf_wait_x DISPLAY TIMEOUT_S -> 0 once an X client can talk to DISPLAY.
wf_wait_x() {
    local d=$1 t0 dl
    t0=$(wf_now_ms); dl=$(wf__deadline "${2:-10}")
    while :; do
        if timeout 5 xdpyinfo -display "$d" >/dev/null 2>&1; then
            echo $(( $(wf_now_ms) - t0 )); return 0
        fi
        [ "$(wf_now_ms)" -ge "$dl" ] && return 1
        sleep 0.05
    done
}

# ---- windows ------------------------------------------------------------

# wf_find_window DISPLAY TIMEOUT_S XDOTOOL-SEARCH-ARGS... -> the first visible
# window id that "xdotool search --onlyvisible ARGS" finds, e.g.
#   wf_find_window :95 10 --pid 1234        wf_find_window :95 10 --name 'TigerVNC'
# Of several matches the biggest one is printed (toolkits map small helper windows).
wf_find_window() {
    local d=$1 dl ids id best="" bestarea=0 area
    dl=$(wf__deadline "${2:-10}"); shift 2
    while :; do
        ids=$(DISPLAY=$d timeout 5 xdotool search --onlyvisible "$@" 2>/dev/null || true)
        for id in $ids; do
            area=$(wf_window_geometry "$d" "$id" | awk '{print $3 * $4}') || area=""
            if [ -n "$area" ] && [ "$area" -gt "$bestarea" ]; then best=$id; bestarea=$area; fi
        done
        if [ -n "$best" ]; then echo "$best"; return 0; fi
        [ "$(wf_now_ms)" -ge "$dl" ] && return 1
        sleep 0.1
    done
}

# wf_window_geometry DISPLAY WID -> "X Y W H" of the window on the screen.
wf_window_geometry() {
    local d=$1 wid=$2 out
    out=$(DISPLAY=$d timeout 5 xdotool getwindowgeometry --shell "$wid" 2>/dev/null) || return 1
    eval "local $(echo "$out" | grep -E '^(X|Y|WIDTH|HEIGHT)=[0-9-]+$' | tr '\n' ' ')"
    echo "$X $Y $WIDTH $HEIGHT"
}

# wf_screen_size DISPLAY -> "W H" of the screen.
wf_screen_size() {
    DISPLAY=$1 timeout 5 xdpyinfo 2>/dev/null | awk '$1 == "dimensions:" { split($2, a, "x"); print a[1], a[2]; f = 1; exit }
        END { exit !f }'
}

# wf_point_off_window DISPLAY WID -> "X Y": the middle of the widest band of the screen beside
# window WID (right of it, below, left or above); fails when the window covers the screen.
wf_point_off_window() {
    local sw sh x y w h
    read -r sw sh <<< "$(wf_screen_size "$1")"
    read -r x y w h <<< "$(wf_window_geometry "$1" "$2")"
    [ -n "${sh:-}" ] && [ -n "${h:-}" ] || return 1
    awk -v sw="$sw" -v sh="$sh" -v x="$x" -v y="$y" -v w="$w" -v h="$h" 'BEGIN {
        best = 0
        if (sw - (x + w) > best) { best = sw - (x + w); px = int((x + w + sw - 1) / 2); py = int(sh / 2) }
        if (sh - (y + h) > best) { best = sh - (y + h); px = int(sw / 2); py = int((y + h + sh - 1) / 2) }
        if (x > best) { best = x; px = int((x - 1) / 2); py = int(sh / 2) }
        if (y > best) { best = y; px = int(sw / 2); py = int((y - 1) / 2) }
        if (best <= 0) exit 1
        print px, py }'
}

# ---- screenshots and colours --------------------------------------------

# wf_screenshot DISPLAY FILE [WID] -> PNG of the whole screen, or of the screen
# area covered by window WID (taken from the root window, so child windows and
# overlapping windows show as a person would see them).
wf_screenshot() {
    local d=$1 f=$2 wid=${3:-} g
    if [ -z "$wid" ]; then
        timeout 20 import -display "$d" -window root "$f" 2>/dev/null
        return
    fi
    g=$(wf_window_geometry "$d" "$wid") || return 1
    set -- $g
    [ "$3" -gt 0 ] && [ "$4" -gt 0 ] || return 1
    timeout 20 import -display "$d" -window root -crop "${3}x${4}+${1}+${2}" +repage "$f" 2>/dev/null
}

# wf_color_at FILE X Y -> "#rrggbb" of that pixel; fails (with a word on stderr) when the point
# lies outside the picture, where ImageMagick would answer a made-up colour.
wf_color_at() {
    local h size w ht
    size=$(timeout 20 identify -format '%w %h' "$1" 2>/dev/null) || size=""
    read -r w ht <<< "$size"
    if [ -z "${ht:-}" ] || [ "$2" -lt 0 ] || [ "$3" -lt 0 ] || [ "$2" -ge "$w" ] || [ "$3" -ge "$ht" ]; then
        echo "wf_color_at: point $2,$3 is not on the ${w:-?}x${ht:-?} picture $1" >&2
        return 1
    fi
    h=$(timeout 20 convert "$1" -format "%[hex:p{$2,$3}]" info: 2>/dev/null) || h=""
    [ -n "$h" ] && echo "#$(echo "${h:0:6}" | tr 'A-F' 'a-f')"
    return 0
}

# wf_dominant_color FILE -> "#rrggbb PERCENT" of the most frequent colour in FILE.
wf_dominant_color() {
    { timeout 30 convert "$1" -alpha off -depth 8 -format %c histogram:info: 2>/dev/null || true; } |
        awk '{ n = $1; sub(":", "", n); n += 0; total += n
               c = ""; for (i = 2; i <= NF; i++) if (substr($i, 1, 1) == "#") { c = substr($i, 1, 7); break }
               if (c == "") next
               if (n > best) { best = n; col = c } }
             END { if (total > 0) printf "%s %d\n", tolower(col), int(100 * best / total) }'
}

# wf_color_close C1 C2 [TOL] -> true when each channel differs by at most TOL (default 8).
wf_color_close() {
    local a=${1#\#} b=${2#\#} tol=${3:-8} i x y
    [[ $a =~ ^[0-9a-fA-F]{6} ]] && [[ $b =~ ^[0-9a-fA-F]{6} ]] && [[ $tol =~ ^[0-9]+$ ]] || return 1
    for i in 0 2 4; do
        x=$(( 16#${a:$i:2} )); y=$(( 16#${b:$i:2} ))
        [ $(( x > y ? x - y : y - x )) -le "$tol" ] || return 1
    done
}

# wf_wait_window_color DISPLAY WID COLOR TIMEOUT_S [MIN_PERCENT [FILE]] -> 0 once at
# least MIN_PERCENT (default 60) of window WID's screen area is COLOR (+-8 a channel).
# Prints "#rrggbb PERCENT" of the last look; keeps the last screenshot in FILE.
wf_wait_window_color() {
    local d=$1 wid=$2 want=$3 dl min=${5:-60} f=${6:-} tmp last="" c p
    dl=$(wf__deadline "${4:-10}")
    tmp=$(mktemp -t wf-shot.XXXXXX.png)
    while :; do
        if wf_screenshot "$d" "$tmp" "$wid"; then
            last=$(wf_dominant_color "$tmp")
            c=${last% *}; p=${last#* }
            if [ -n "$last" ] && wf_color_close "$c" "$want" && [ "$p" -ge "$min" ]; then
                [ -n "$f" ] && cp "$tmp" "$f"; rm -f "$tmp"; echo "$last"; return 0
            fi
        fi
        if [ "$(wf_now_ms)" -ge "$dl" ]; then
            [ -n "$f" ] && cp "$tmp" "$f" 2>/dev/null; rm -f "$tmp"; echo "$last"; return 1
        fi
        sleep 0.2
    done
}

# Run as a command: wait_for.sh FUNCTION ARGS...
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -euo pipefail
    fn=${1:-}
    if [ -z "$fn" ] || [ "$(type -t "$fn" 2>/dev/null)" != function ] || [ "${fn#wf_}" = "$fn" ]; then
        echo "usage: $0 wf_FUNCTION ARGS...   (functions: $(compgen -A function wf_ | grep -v '^wf__' | tr '\n' ' '))" >&2
        exit 2
    fi
    shift
    "$fn" "$@"
fi
