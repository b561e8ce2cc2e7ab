#!/usr/bin/env bash
# The release, checked as its users get it:
#   1. scripts/release.sh writes the zip and SHA256SUMS; sha256sum -c accepts them next to the
#      unpacked folder; the zip holds what it must (check_zip.py), README.txt made as it should
#      be (readme_txt_test.py);
#   2. a second release of the same sources, built later in another folder (a path with a
#      blank in it), under another umask and another time zone, gives the same exe and zip;
#   3. the Windows-side tests run against the exe from the unpacked zip (a test tree of their
#      own, build/release-check/tests, with MORVANE_TEST_EXE pointing there).
# Needs a display for step 3 (scripts/with-display.sh gives one).
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
cd "$REPO"

work=$(mktemp -d "${TMPDIR:-/tmp}/morvane-release.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
check() { # check TEXT COMMAND...: runs the command, tells the outcome
  local what=$1
  shift
  if "$@"; then echo "ok     - $what"; else echo "FAILED - $what"; failed=$((failed + 1)); fi
}
same_file() { [ "$(sha256sum < "$1" | cut -d' ' -f1)" = "$(sha256sum < "$2" | cut -d' ' -f1)" ]; }

# The commit's time, for both builds: a copy of the sources has no history of its own.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
version=$(sed -n 's/^project(morvane VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "no project version in CMakeLists.txt" >&2; exit 1; }

# -- 1. the release as release.sh writes it
check "README.txt is made from README.md's marked parts as it should be" \
  python3 "$HERE/readme_txt_test.py"
first_start=$(date +%s)
scripts/release.sh > "$work/release.log" 2>&1 || { cat "$work/release.log"; exit 1; }
zip=$(tail -n 1 "$work/release.log")
check "release.sh printed the zip's path last: $zip" \
  test "$zip" = "$REPO/build/release/morvane-$version-win32.zip" -a -f "$zip"
sums=$REPO/build/release/SHA256SUMS
checkdir=build/release-check
rm -rf "$checkdir"
mkdir -p "$checkdir/unpacked"
cp "$zip" "$sums" "$checkdir/unpacked/"
python3 -m zipfile -e "$zip" "$checkdir/unpacked"
check "sha256sum -c SHA256SUMS accepts the zip and the unpacked exe" \
  bash -c 'cd "$1" && sha256sum --strict -c SHA256SUMS' - "$checkdir/unpacked"
check "the zip and SHA256SUMS hold what they must" \
  python3 "$HERE/check_zip.py" "$zip" "$sums" "$version" build/release-tree/morvane.exe

# -- 2. the same again, elsewhere and later
copy="$work/second build/morvane sources"
mkdir -p "$copy"
scripts/copy-checkout.sh "$copy"
while [ "$(date +%s)" -lt $((first_start + 2)) ]; do sleep 1; done
second() {
  (umask 077 && cd "$copy" && TZ=XST-13:45 scripts/release.sh) > "$work/second.log" 2>&1 ||
    { cat "$work/second.log"; return 1; }
}
check "a second release.sh, in $copy, umask 077, TZ=XST-13:45, started $(($(date +%s) - first_start)) s after the first" \
  second
for file in "build/release-tree/morvane.exe" "build/release/morvane-$version-win32.zip" \
  "build/release/SHA256SUMS"; do
  check "the same $(basename "$file") in both builds: $(sha256sum < "$REPO/$file" | cut -c1-64)" \
    same_file "$REPO/$file" "$copy/$file"
done

# -- 3. the Windows-side tests against the exe from the zip
exe=$REPO/$checkdir/unpacked/morvane-$version/morvane.exe
cmake -S . -B "$checkdir/tests" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
  -DMORVANE_TEST_EXE="$exe" -DMORVANE_TEST_LINK_MAP="$REPO/build/release-tree/morvane.map" \
  > /dev/null
cmake --build "$checkdir/tests" > "$work/tests-build.log" 2>&1 || { cat "$work/tests-build.log"; exit 1; }
# They run against the unpacked exe, not the one built beside them.
check "the tests are given the unpacked exe" \
  grep -qF "MORVANE_EXE=$exe" "$checkdir/tests/tests/win/CTestTestfile.cmake"
check "the Windows-side tests pass against $exe" \
  bash -c 'cd "$1" && ctest --output-on-failure -j4 --timeout 300 -L win' - "$checkdir/tests"

if [ $failed -ne 0 ]; then
  echo "release: $failed checks failed"
  exit 1
fi
echo "release: all checks passed"
