#!/usr/bin/env bash
# Builds the libFuzzer targets of the portable rules with clang, AddressSanitizer
# and UndefinedBehaviorSanitizer (build/fuzz), replays the committed seeds,
# fuzzes each target for FUZZ_SECONDS (default 60; all at once, on copies of
# the seed corpora) and runs the differential checks of the IPv4 rule against
# glibc and against Windows' inet_addr under Wine.
# A crash fails the script; its input is kept in build/fuzz/crashes/ and shown
# in hex. Set FUZZ_WINDOWS=0 to leave out the Wine half.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
build="$root/build/fuzz"
seconds="${FUZZ_SECONDS:-60}"
# The targets and their longest inputs, as tests/fuzz/CMakeLists.txt builds them.
targets=()
declare -A max_len=()
while read -r name length; do
  case "$name" in '' | '#'*) continue ;; esac
  targets+=("$name")
  max_len[$name]=$length
done <tests/fuzz/targets.txt

cmake -S . -B "$build" -G Ninja -DMORVANE_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" --target morvane_fuzz_targets

# A small quarantine keeps five fuzzers at once to about 100 MB each.
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:quarantine_size_mb=32}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

failed=()
echo "--- seeds and the glibc differential check"
(cd "$build" && ctest --output-on-failure -j"$(nproc)" -R '^(fuzz_.*_seeds|ipv4_differential_glibc)$') ||
  failed+=("seeds or the glibc differential check")

echo "--- fuzzing each target for ${seconds} s"
work="$build/work"
crashes="$build/crashes"
logs="$build/logs"
rm -rf "$work" "$logs" "$crashes"
mkdir -p "$work" "$crashes" "$logs"
declare -A pids
for t in "${targets[@]}"; do
  # A copy: what the run adds must never grow the committed corpus.
  cp -r "tests/fuzz/corpus/$t" "$work/$t"
  "$build/tests/fuzz/fuzz_$t" "$work/$t" -max_total_time="$seconds" -max_len="${max_len[$t]}" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$crashes/$t-" >"$logs/$t.log" 2>&1 &
  pids[$t]=$!
done
for t in "${targets[@]}"; do
  if wait "${pids[$t]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$logs/$t.log" | grep -o '[0-9]*$' || true)
    echo "fuzz_$t: passed (${runs:-?} runs)"
  else
    failed+=("fuzz_$t")
    echo "fuzz_$t: FAILED; the end of its log:"
    tail -n 40 "$logs/$t.log"
  fi
done
shopt -s nullglob
for f in "$crashes"/*; do
  echo "input kept in $f:"
  od -An -tx1 -v "$f"
done
shopt -u nullglob

if [ "${FUZZ_WINDOWS:-1}" != 0 ]; then
  echo "--- the Windows differential check (Wine)"
  scripts/with-display.sh tests/differential/windows_check.sh "$build/tests/fuzz" ||
    failed+=("ipv4 against Windows inet_addr")
fi

if [ ${#failed[@]} -ne 0 ]; then
  echo "Failed: ${failed[*]}"
  exit 1
fi
echo "Fuzzing and differential checks passed."
