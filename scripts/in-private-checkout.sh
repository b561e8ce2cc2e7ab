#!/usr/bin/env bash
# Runs COMMAND in a copy of this checkout that lives where a user's own clone often does: in a
# folder of mode 0700 (as /root is), under a path with a blank in it. Tests that only pass from
# a world-readable folder without blanks fail there. The copy holds the files git knows of or
# would add (changes not yet committed included), has a build tree of its own, and is removed
# when COMMAND ends.
#   scripts/in-private-checkout.sh COMMAND...
set -euo pipefail
cd "$(dirname "$0")/.."
private=$(mktemp -d)
trap 'rm -rf --one-file-system -- "$private"' EXIT
trap 'exit 130' INT TERM
chmod 700 "$private"
copy="$private/check out"
mkdir "$copy"
scripts/copy-checkout.sh "$copy"
echo "in-private-checkout: running in $copy"
status=0
(cd "$copy" && "$@") || status=$?
exit "$status"
