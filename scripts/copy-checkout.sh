#!/usr/bin/env bash
# Copies this checkout as it stands into DEST, an existing directory: the files git tracks and
# the new ones it would add (what .gitignore leaves out stays out), uncommitted changes
# included, tracked files that have been deleted left out. For the scripts that run the tree
# somewhere else (mutants.sh, the release check; the Python side has support.checkout).
#   scripts/copy-checkout.sh DEST
set -euo pipefail
if [ $# -ne 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 DEST (an existing directory)" >&2
  exit 2
fi
dest=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar --null -T - -cf - | tar -xf - -C "$dest"
