#!/usr/bin/env bash
# Makes the Windows release from a clean build tree of its own (build/release-tree):
#   build/release/morvane-VERSION-win32.zip  one folder morvane-VERSION/ with morvane.exe,
#                                            README.txt and LICENSE.txt
#   build/release/SHA256SUMS                 sha256sum lines for the zip and for the exe in it
#                                            (and for a signed exe, the exe as built as well)
#   build/release/SHA256SUMS.asc             when asked: GnuPG's signature of SHA256SUMS
# and prints the zip's path as its last line. Installs what it lacks. Two runs on one commit
# give the same bytes; the zip's entries carry the commit's time (SOURCE_DATE_EPOCH, when set,
# takes its place).
# Signing, when the environment asks for it (scripts/release_sign.py tells how):
#   MORVANE_SIGN_PKCS12, MORVANE_SIGN_PASSWORD_FILE [, MORVANE_SIGN_TIMESTAMP_URL]
#     morvane.exe signed with Authenticode before it is packed
#   MORVANE_GPG_KEY   SHA256SUMS signed with that key of the caller's keyring
# A release that fails leaves no build/release behind.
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
# A signature that cannot be made fails the release before the build.
python3 scripts/release_sign.py check
cmake -S . -B "$tree" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake > /dev/null
cmake --build "$tree" --target morvane_release_zip

python3 scripts/release_output.py --tree "$tree" --out "$out" --source .
zips=("$out"/morvane-*-win32.zip)
if [ ${#zips[@]} -ne 1 ] || [ ! -f "${zips[0]}" ]; then
  echo "release.sh: no release zip was made" >&2
  exit 1
fi
echo "$root/${zips[0]}"
