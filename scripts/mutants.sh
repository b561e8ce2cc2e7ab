#!/usr/bin/env bash
# Runs hand-made faults against the test suite and tells, for each, whether a test caught it
# and which.
#
#   scripts/mutants.sh [-j SLOTS] [--no-fuzz] [--keep] [--list] [NAME_OR_PATTERN...]
#
# The faults are listed in tests/mutants/faults.txt (MUTANTS_FAULTS names another list): each
# replaces one exact text (it may span lines) in one file. Without names every fault runs; a
# name may be a shell pattern (ok-*). The tree under test is this checkout as it stands,
# uncommitted changes included, copied once per slot into a private directory; nothing in the
# checkout is changed.
#
# Each slot (3 by default) has its own copy of the tree, its own build directories, Xvfb and
# Wine prefixes; a test that runs as an unprivileged user gets a user, a Wine prefix and a
# directory of its own for each run from tests/win/as-unprivileged.sh, whatever slot it runs
# in. A slot first runs the suite on the unchanged copy (which must pass), then takes faults
# from the queue one at a time: the fault's text is replaced, the copy rebuilt, the suite run,
# the file put back. The suite here is:
#   - the native unit tests (build/native), without the sanitizers;
#   - the fuzz targets' seed replays (build/fuzz, clang), unless --no-fuzz;
#   - the Windows-side tests under Wine (build/win).
# The end-to-end run is left out. A run that was killed is swept by the next one (its
# directory, its Xvfbs and slots by their recorded ids, what runs in its Wine prefixes; what
# its unprivileged runs left, as-unprivileged.sh sweeps). A test that fails is run once more
# with the fault still in place; one that passes then is reported as flaky and does not count
# as a catch.
#
# Results: a table on standard output, and in build/mutants/run-TIME-PID/ of this checkout
# (build/mutants/latest names the last run): results.tsv (name, file, kind, result, tests) and
# logs/NAME/ with the build and test logs.
# Exit status: 0 when every fault of kind "fault" was caught and no equivalent one was, 1
# otherwise (a fault that does not apply counts: its text needs updating), 2 on a usage error
# or when the unchanged suite fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../tests/lib/processes.sh
. "$root/tests/lib/processes.sh"
faults_file=${MUTANTS_FAULTS:-$root/tests/mutants/faults.txt}
slots=3
fuzz=1
keep=0
list_only=0
patterns=()
while [ $# -gt 0 ]; do
  case $1 in
  -j) slots=$2; shift 2 ;;
  -j*) slots=${1#-j}; shift ;;
  --no-fuzz) fuzz=0; shift ;;
  --keep) keep=1; shift ;;
  --list) list_only=1; shift ;;
  -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
  -*) echo "unknown option $1" >&2; exit 2 ;;
  *) patterns+=("$1"); shift ;;
  esac
done
[[ $slots =~ ^[1-9][0-9]*$ ]] || { echo "-j needs a number of slots" >&2; exit 2; }

# ---------------------------------------------------------------------------------------
# The fault list.
names=() files=() finds=() replaces=() whats=() kinds=()
add_fault() {
  [ -n "$f_name" ] || return 0
  if [ -z "$f_file" ] || [ -z "$f_find" ]; then
    echo "$faults_file: fault $f_name lacks file or find" >&2
    exit 2
  fi
  names+=("$f_name") files+=("$f_file") finds+=("$f_find") replaces+=("$f_replace")
  whats+=("$f_what") kinds+=("${f_kind:-fault}")
}
f_name='' f_file='' f_find='' f_replace='' f_what='' f_kind='' f_find_seen='' f_replace_seen=''
while IFS= read -r line || [ -n "$line" ]; do
  case $line in
  '#'*) continue ;;
  '')
    add_fault
    f_name='' f_file='' f_find='' f_replace='' f_what='' f_kind='' f_find_seen='' f_replace_seen=''
    continue
    ;;
  esac
  key=${line%%:*}
  if [[ $line == *": "* ]]; then value=${line#*: }; else value=; fi
  case $key in
  name) f_name=$value ;;
  file) f_file=$value ;;
  # A repeated find or replace line adds a line to the text (an empty one: "find:").
  find) f_find=${f_find_seen:+$f_find$'\n'}$value f_find_seen=1 ;;
  replace) f_replace=${f_replace_seen:+$f_replace$'\n'}$value f_replace_seen=1 ;;
  what) f_what=$value ;;
  kind) f_kind=$value ;;
  *) echo "$faults_file: unknown line: $line" >&2; exit 2 ;;
  esac
done <"$faults_file"
add_fault

selected=()
for i in "${!names[@]}"; do
  if [ ${#patterns[@]} -eq 0 ]; then
    selected+=("$i")
    continue
  fi
  for p in "${patterns[@]}"; do
    # shellcheck disable=SC2053 # a pattern on purpose
    if [[ ${names[$i]} == $p ]]; then
      selected+=("$i")
      break
    fi
  done
done
if [ ${#selected[@]} -eq 0 ]; then
  echo "no fault matches: ${patterns[*]}" >&2
  exit 2
fi
if [ "$list_only" = 1 ]; then
  for i in "${selected[@]}"; do
    printf '%-36s %-32s %s\n' "${names[$i]}" "${files[$i]}" "${whats[$i]}"
  done
  exit 0
fi
[ "$slots" -gt ${#selected[@]} ] && slots=${#selected[@]}

# ---------------------------------------------------------------------------------------
# The work directory: private, but passable for the throwaway users of the Windows-side tests
# that need one (tests/win/as-unprivileged.sh makes one per run and removes it), so that they run
# the programs of the slots' build trees where they are rather than copies.
tmp_root=${TMPDIR:-/tmp}
work=$(mktemp -d "$tmp_root/morvane-mutants.XXXXXXXX")
chmod 711 "$work"
# This script, its Xvfbs and its slots are each recorded as "PID STARTTIME" (proc_record), so
# that a later sweep never takes a process that has reused an id for one of them.
proc_record "$work/owner.pid" $$
# Each run keeps its own results (a subset run leaves a full one's alone); "latest" names the last.
out=$root/build/mutants/run-$(date +%Y%m%d-%H%M%S)-$$
mkdir -p "$out/logs"
ln -sfn "$(basename "$out")" "$root/build/mutants/latest"
started=$(date +%s)
worker_pids=()
xvfb_pids=()

prefixes_of_slot() { # the Wine prefixes a slot's runs use
  local s=$work/slot$1
  printf '%s\n' "$s/wine" "$s/src/build/win/wine-serial-prefix"
}
end_wine_of_slot() {
  # Each prefix is this slot's own: its server ends what runs in it (left over from a test
  # program that a timeout killed), and nothing else.
  local p
  while IFS= read -r p; do
    [ -f "$p/system.reg" ] && WINEPREFIX=$p wineserver -k >/dev/null 2>&1 || true
  done < <(prefixes_of_slot "$1")
}
# stop_recorded FILE... -> ends each recorded process, with what it started, if it is still the
# one recorded
stop_recorded() {
  local f pid st
  for f; do
    if [ ! -f "$f" ] || [ -L "$f" ]; then continue; fi
    read -r pid st <<<"$(proc_read "$f")"
    proc_stop_tree "${pid:-}" "${st:-}"
  done
}
# What a run that was killed left behind: its slots and Xvfbs (by their recorded ids and start
# times), whatever still runs in its Wine prefixes, and its directory. A run whose script still
# runs is left alone.
sweep_earlier_runs() {
  local dir pid st
  for dir in "$tmp_root"/morvane-mutants.*; do
    # Ours, and not a link to somewhere else.
    [ "$dir" != "$work" ] && [ ! -L "$dir" ] && [ -d "$dir" ] && [ -O "$dir" ] || continue
    if [ -f "$dir/owner.pid" ]; then
      read -r pid st <<<"$(proc_read "$dir/owner.pid")"
      proc_is "${pid:-}" "${st:-}" && continue
    elif [ -n "$(find "$dir" -maxdepth 0 -newermt '-60 seconds')" ]; then
      continue # a run just starting, or one whose removal was cut short: left for later
    fi
    echo "sweeping what a killed run left in $dir"
    # Its slots first (each running this script, and its tests below it), then its Xvfbs.
    stop_recorded "$dir"/worker.*.pid
    stop_recorded "$dir"/xvfb.*.pid
    local prefix
    # The servers end what runs in their prefixes; waiting for them to go lets the prefixes be
    # removed.
    for prefix in "$dir"/slot*/wine "$dir"/slot*/src/build/win/wine-serial-prefix; do
      if [ -d "$prefix" ]; then
        WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true
        WINEPREFIX=$prefix timeout 20 wineserver -w >/dev/null 2>&1 || true
      fi
    done
    rm -rf "$dir" 2>/dev/null || { sleep 2; rm -rf "$dir" || true; }
  done
}

cleanup() {
  local pid s
  stop_recorded "$work"/worker.*.pid
  for pid in "${worker_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for ((s = 1; s <= slots; ++s)); do end_wine_of_slot "$s"; done
  stop_recorded "$work"/xvfb.*.pid
  for pid in "${xvfb_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$keep" = 1 ]; then
    echo "work directory kept: $work"
  else
    # The slots' Wine servers are gone a moment after their last program.
    for ((s = 1; s <= slots; ++s)); do
      while IFS= read -r p; do
        [ -d "$p" ] && WINEPREFIX=$p timeout 20 wineserver -w >/dev/null 2>&1 || true
      done < <(prefixes_of_slot "$s")
    done
    rm -rf "$work" 2>/dev/null || { sleep 2; rm -rf "$work" || true; }
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
sweep_earlier_runs

# The tree as it stands, tracked and new files alike (what .gitignore leaves out stays out).
mkdir "$work/pristine"
"$root/scripts/copy-checkout.sh" "$work/pristine"
chmod -R a+rX "$work/pristine"

# ---------------------------------------------------------------------------------------
# One slot.
build_jobs=$(($(nproc) / slots))
[ "$build_jobs" -lt 2 ] && build_jobs=2

configure_slot() {
  local src=$1
  cmake -S "$src" -B "$src/build/native" -G Ninja >/dev/null
  cmake -S "$src" -B "$src/build/win" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-i686.cmake" >/dev/null
  if [ "$fuzz" = 1 ]; then
    cmake -S "$src" -B "$src/build/fuzz" -G Ninja -DMORVANE_FUZZ=ON \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
      -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  fi
}

build_slot() {
  local src=$1
  cmake --build "$src/build/native" -j "$build_jobs" &&
    cmake --build "$src/build/win" -j "$build_jobs" &&
    { [ "$fuzz" = 0 ] || cmake --build "$src/build/fuzz" -j "$build_jobs" \
      --target morvane_fuzz_targets; }
}

# Names of the failed tests in a ctest log: "ctest-name" or "ctest-name: GTest.Case".
failed_tests() {
  awk '
    /Test +#[0-9]+: / {
      current = ""
      if ($0 ~ /\*\*\*|Failed|Not Run/ && $0 !~ / Passed /) {
        line = $0
        sub(/.*Test +#[0-9]+: /, "", line)
        sub(/ .*/, "", line)
        current = line
        print current
      }
      next
    }
    /^ *Start +[0-9]+: / { current = ""; next }
    current != "" && /^\[  FAILED  \] [A-Za-z_]/ {
      name = $0
      sub(/^\[  FAILED  \] /, "", name)
      sub(/[ ,].*/, "", name)
      if (name != current)
        print current ": " name
    }' "$1" | awk '!seen[$0]++'
}

# "test: case" lines grouped by test, a few cases named: "test (N cases: a, b, c, ...)".
summarise() {
  awk -F': ' '
    !($1 in count) { order[++tests] = $1; count[$1] = 0 }
    NF > 1 {
      if (++count[$1] <= 3) named[$1] = named[$1] (named[$1] == "" ? "" : ", ") $2
    }
    END {
      for (i = 1; i <= tests; ++i) {
        t = order[i]
        text = t
        if (count[t] > 0)
          text = text " (" count[t] (count[t] == 1 ? " case: " : " cases: ") named[t] \
            (count[t] > 3 ? ", ..." : "") ")"
        printf "%s%s", (i > 1 ? "; " : ""), text
      }
    }' "$1"
}

# Runs one part of the suite; writes the failed ctest names (confirmed by a second run) to
# $3.failed and those that passed the second time to $3.flaky. With a label, each name is
# written as a case of it ("label: name"): the unit tests are a ctest test each.
run_part() {
  local dir=$1 args=$2 log=$3 env_prefix=$4 label=${5:-} status=0
  # shellcheck disable=SC2086 # the arguments are words on purpose
  (cd "$dir" && env $env_prefix ctest --output-on-failure $args) >"$log" 2>&1 || status=$?
  : >"$log.failed"
  : >"$log.flaky"
  [ "$status" = 0 ] && return 0
  local first
  first=$(failed_tests "$log")
  if [ -z "$first" ]; then
    echo "(ctest failed without a failed test: see $log)" >"$log.failed"
    return 0
  fi
  # shellcheck disable=SC2086
  (cd "$dir" && env $env_prefix ctest --output-on-failure --rerun-failed $args) >"$log.again" 2>&1 || true
  local again
  again=$(failed_tests "$log.again" | grep -v ': ' || true)
  local t
  while IFS= read -r t; do
    local test=${t%%: *}
    if grep -qxF -- "$test" <<<"$again"; then
      echo "$t" >>"$log.failed"
    elif [ "$t" = "$test" ]; then
      echo "$t" >>"$log.flaky"
    fi
  done <<<"$first"
  if [ -n "$label" ]; then
    sed -i "s/^/$label: /" "$log.failed" "$log.flaky"
  fi
}

run_suite() { # slot number, log directory
  local s=$1 logs=$2 src=$work/slot$1/src
  local display
  display=$(cat "$work/slot$s/display")
  end_wine_of_slot "$s"
  run_part "$src/build/native" "-j4 --timeout 120" "$logs/native.log" "" "unit tests"
  if [ "$fuzz" = 1 ]; then
    run_part "$src/build/fuzz" "-j4 --timeout 120 -R ^fuzz_.*_seeds$" "$logs/fuzz.log" "" \
      "fuzz seeds"
  fi
  run_part "$src/build/win" "-j4 --timeout 300" "$logs/win.log" \
    "DISPLAY=:$display WINEPREFIX=$work/slot$s/wine"
  end_wine_of_slot "$s"
  cat "$logs"/*.log.failed >"$logs/failed"
  cat "$logs"/*.log.flaky >"$logs/flaky"
}

apply_fault() { # file, find, replace
  python3 - "$@" <<'EOF'
import sys
path, find, replace = sys.argv[1:4]
try:
    open(path).close()
except OSError:
    print("the file is not there")
    sys.exit(3)
with open(path, encoding="utf-8", newline="") as f:
    text = f.read()
count = text.count(find)
if count != 1:
    print(f"the text occurs {count} times")
    sys.exit(3)
with open(path, "w", encoding="utf-8", newline="") as f:
    f.write(text.replace(find, replace, 1))
EOF
}

record() { # index, result, tests
  local i=$1
  printf '%s\t%s\t%s\t%s\t%s\n' "${names[$i]}" "${files[$i]}" "${kinds[$i]}" "$2" "$3" \
    >>"$out/results.tsv"
}

next_fault() { # prints the next queue entry or nothing
  (
    flock 9
    local n
    n=$(cat "$work/queue.next")
    if [ "$n" -lt ${#selected[@]} ]; then
      echo $((n + 1)) >"$work/queue.next"
      echo "${selected[$n]}"
    fi
  ) 9>"$work/queue.lock"
}

worker() {
  local s=$1 src=$work/slot$1/src logs
  chmod 755 "$work/slot$s"
  cp -a "$work/pristine" "$src"
  logs=$out/logs/unchanged-slot$s
  mkdir -p "$logs"
  if ! { configure_slot "$src" && build_slot "$src"; } >"$logs/build.log" 2>&1; then
    echo "slot $s: the unchanged tree does not build (see $logs/build.log)" >&2
    echo "build" >"$work/slot$s.broken"
    return 0
  fi
  run_suite "$s" "$logs"
  if [ -s "$logs/failed" ]; then
    echo "slot $s: the unchanged suite fails:" >&2
    sed 's/^/  /' "$logs/failed" >&2
    echo "suite" >"$work/slot$s.broken"
    return 0
  fi
  echo "slot $s: the unchanged suite passes ($(($(date +%s) - started)) s)"
  local i
  while i=$(next_fault) && [ -n "$i" ]; do
    local name=${names[$i]} file=${files[$i]} t0
    t0=$(date +%s)
    logs=$out/logs/$name
    mkdir -p "$logs"
    local why
    if ! why=$(apply_fault "$src/$file" "${finds[$i]}" "${replaces[$i]}" 2>&1); then
      record "$i" "does not apply" "$why"
      echo "$name: does not apply ($why)"
      continue
    fi
    if ! build_slot "$src" >"$logs/build.log" 2>&1; then
      record "$i" "does not build" "see $logs/build.log"
      echo "$name: does not build"
    else
      run_suite "$s" "$logs"
      local caught flaky
      caught=$(summarise "$logs/failed")
      flaky=$(summarise "$logs/flaky")
      local result="caught"
      [ -z "$caught" ] && result="not caught"
      [ -n "$flaky" ] && caught="$caught${caught:+; }flaky (failed once): $flaky"
      record "$i" "$result" "$caught"
      echo "$name: $result in $(($(date +%s) - t0)) s${caught:+ ($caught)}"
    fi
    # Back to the unchanged file; a fresh modification time makes the next build take it.
    cp "$work/pristine/$file" "$src/$file"
    touch "$src/$file"
  done
}

# ---------------------------------------------------------------------------------------
printf '%s\t%s\t%s\t%s\t%s\n' name file kind result tests >"$out/results.tsv"
echo 0 >"$work/queue.next"
echo "${#selected[@]} faults, $slots slots, work directory $work"
for ((s = 1; s <= slots; ++s)); do
  mkdir -p "$work/slot$s"
  # A display number of Xvfb's own choosing: slots started at once cannot take the same one.
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/slot$s/display" >/dev/null 2>&1 &
  xvfb_pids+=($!)
  proc_record "$work/xvfb.$s.pid" $!
done
for ((s = 1; s <= slots; ++s)); do
  for _ in $(seq 1 100); do
    [ -s "$work/slot$s/display" ] && break
    sleep 0.1
  done
  [ -s "$work/slot$s/display" ] || { echo "Xvfb of slot $s did not start" >&2; exit 2; }
  sed -i 's/[^0-9]//g' "$work/slot$s/display"
done
set -m # each worker in a process group of its own: a Ctrl-C reaches this script, which ends them
for ((s = 1; s <= slots; ++s)); do
  worker "$s" &
  worker_pids+=($!)
  proc_record "$work/worker.$s.pid" $!
done
set +m
for pid in "${worker_pids[@]}"; do wait "$pid" || true; done
worker_pids=()

broken=$(cat "$work"/slot*.broken 2>/dev/null || true)
elapsed=$(($(date +%s) - started))

# ---------------------------------------------------------------------------------------
# The report, in the order of the list.
echo
echo "| fault | file | kind | result | failed tests |"
echo "|---|---|---|---|---|"
status=0
for i in "${selected[@]}"; do
  row=$(awk -F'\t' -v n="${names[$i]}" 'NR > 1 && $1 == n' "$out/results.tsv")
  if [ -z "$row" ]; then
    result="not run" tests=""
  else
    result=$(cut -f4 <<<"$row")
    tests=$(cut -f5 <<<"$row")
  fi
  echo "| ${names[$i]} | ${files[$i]} | ${kinds[$i]} | $result | $tests |"
  case "${kinds[$i]}:$result" in
  fault:caught | equivalent:"not caught") ;;
  *) status=1 ;;
  esac
done
echo
echo "total time ${elapsed} s; logs in $out/logs"
if [ -n "$broken" ]; then
  echo "the unchanged tree failed in a slot: the results above do not count" >&2
  exit 2
fi
exit "$status"
