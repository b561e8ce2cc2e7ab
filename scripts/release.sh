#!/usr/bin/env bash
# Makes the Windows release from a clean build tree of its own (build/release-tree):
#   build/release/morvane-VERSION-win32.zip  one folder morvane-VERSION/ with morvane.exe,
#                                            README.txt and LICENSE.txt
#   build/release/SHA256SUMS                 sha256sum lines for the zip and for the exe in it
# and prints the zip's path as its last line. Installs what it lacks. Two runs on one commit
# give the same bytes; the zip's entries carry the commit's time (SOURCE_DATE_EPOCH, when set,
# takes its place).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/install-deps.sh

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH
if git rev-parse --is-inside-work-tree > /dev/null 2>&1 && [ -n "$(git status --porcelain)" ]; then
  echo "release.sh: the working tree has changes that are not committed:" \
    "this release is not the commit's" >&2
fi

tree=build/release-tree
out=build/release
rm -rf "$tree" "$out"
mkdir -p "$out"
cmake -S . -B "$tree" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake > /dev/null
cmake --build "$tree" --target morvane_release_zip

zips=("$tree"/morvane-*-win32.zip)
if [ ${#zips[@]} -ne 1 ] || [ ! -f "${zips[0]}" ]; then
  echo "release.sh: no release zip was made" >&2
  exit 1
fi
zip=$(basename "${zips[0]}")
folder=${zip%-win32.zip}
cp "${zips[0]}" "$out/$zip"

# The exe's hash is taken from the zip itself, so SHA256SUMS checks what a user unpacks.
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
python3 -m zipfile -e "$out/$zip" "$unpacked"
{
  (cd "$out" && sha256sum "$zip")
  (cd "$unpacked" && sha256sum "$folder/morvane.exe")
} > "$out/SHA256SUMS"
cat "$out/SHA256SUMS"
echo "$root/$out/$zip"
