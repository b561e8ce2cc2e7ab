#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
#   - the native unit tests (GoogleTest), also under AddressSanitizer and
#     UndefinedBehaviorSanitizer, the fuzz targets for a bounded time and the
#     differential checks of the address rule;
#   - checks of the scripts themselves (tests/scripts);
#   - the Windows-side tests of the real morvane.exe under Wine, from a copy of the checkout
#     in a private folder whose path holds a blank;
#   - the release: the zip and its hashes, a second build to the same bytes, and the
#     Windows-side tests against the signed exe from the zip (tests/release, pytest);
#   - the checks of the loopback world and the end-to-end run against a real sshd, plink and
#     VNC server and viewers.
# A stage whose script or test folder is missing fails.
# Without a display the Windows-side parts get an Xvfb of their own.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh

failed=()
step() {
  local name=$1
  shift
  local began=$SECONDS
  echo "=== $name"
  if "$@"; then
    echo "=== $name: passed ($((SECONDS - began)) s)"
  else
    echo "=== $name: FAILED ($((SECONDS - began)) s)"
    failed+=("$name")
  fi
}
# requiring PATH... -- COMMAND...: every stage is required; one whose script or test folder is
# missing fails, saying which, instead of dropping out unnoticed.
requiring() {
  local paths=()
  while [ "$1" != -- ]; do paths+=("$1"); shift; done
  shift
  local p
  for p in "${paths[@]}"; do
    [ -e "$p" ] || { echo "missing: $p"; return 1; }
  done
  "$@"
}

step "native unit tests" requiring tests/unit -- bash -c 'cd build/native && ctest --output-on-failure -j"$(nproc)"'
step "sanitizers" requiring scripts/sanitize.sh -- scripts/sanitize.sh
step "fuzzing and differential checks" requiring scripts/fuzz.sh tests/fuzz tests/differential -- scripts/fuzz.sh
step "script checks" requiring tests/scripts/run.sh -- tests/scripts/run.sh
# Once, from a copy in a folder of mode 0700 whose path holds a blank: the tests must pass
# wherever the checkout lives.
step "Windows-side tests" requiring tests/win scripts/in-private-checkout.sh -- \
  scripts/in-private-checkout.sh bash -c \
  'cmake -S . -B build/win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake >/dev/null &&
   cmake --build build/win >/dev/null &&
   scripts/with-display.sh bash -c "cd build/win && ctest --output-on-failure -j4 --timeout 300"'
step "release" requiring tests/release scripts/release.sh -- /usr/bin/python3 -m pytest tests/release
step "world checks" requiring tests/e2e/check_world.sh -- scripts/with-display.sh tests/e2e/check_world.sh
step "end-to-end" requiring tests/e2e/run.sh -- scripts/with-display.sh tests/e2e/run.sh

if [ ${#failed[@]} -ne 0 ]; then
  echo "Failed: ${failed[*]}"
  exit 1
fi
echo "All test steps passed."
