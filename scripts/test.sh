#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   - the native unit tests (GoogleTest), also under AddressSanitizer and
#     UndefinedBehaviorSanitizer, the fuzz targets for a bounded time and the
#     differential checks of the address rule;
#   - the Windows-side tests of the real morvane.exe under Wine;
#   - the release: the zip and its hashes, a second build to the same bytes, and the
#     Windows-side tests against the exe from the zip (tests/release/run.sh);
#   - the end-to-end run against a real sshd, plink and VNC server and viewers.
# Without a display the Windows-side parts get an Xvfb of their own.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh

failed=()
step() {
  local name=$1
  shift
  echo "=== $name"
  if "$@"; then echo "=== $name: passed"; else echo "=== $name: FAILED"; failed+=("$name"); fi
}

step "native unit tests" bash -c 'cd build/native && ctest --output-on-failure -j"$(nproc)"'
[ -x scripts/sanitize.sh ] && step "sanitizers" scripts/sanitize.sh
[ -x scripts/fuzz.sh ] && step "fuzzing and differential checks" scripts/fuzz.sh
step "Windows-side tests" scripts/with-display.sh bash -c \
  'cd build/win && ctest --output-on-failure -j4 --timeout 300'
step "release" scripts/with-display.sh tests/release/run.sh
[ -x tests/e2e/run.sh ] && step "end-to-end" scripts/with-display.sh tests/e2e/run.sh

if [ ${#failed[@]} -ne 0 ]; then
  echo "Failed: ${failed[*]}"
  exit 1
fi
echo "All test steps passed."
