#!/usr/bin/env bash
# Builds the native unit tests with AddressSanitizer and UndefinedBehaviorSanitizer
# (build/asan) and runs them with ctest; any sanitizer report fails the run.
# CXX picks the compiler (g++ by default; clang++ works as well).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/asan
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g -O1"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER="${CXX:-g++}" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
cmake --build "$build"

# A build without the sanitizers would pass silently: make sure they are in.
binary="$build/tests/unit/morvane_unit_tests"
symbols="$(nm "$binary")"
if ! grep -q '__asan_init' <<<"$symbols" || ! grep -q '__ubsan_handle' <<<"$symbols"; then
  echo "$binary is not built with the sanitizers" >&2
  exit 1
fi

# Every report ends the test with a failure; leaks count as well.
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$build"
ctest --output-on-failure -j"$(nproc)" --timeout 120
