#!/usr/bin/env bash
# One Windows-side test (or a few) in the checkout's own build/win, after scripts/test.sh has
# installed what it needs: builds the tree whole, then runs ctest there under Wine with the
# words given (scripts/ctest_win.py):
#   scripts/ctest-win.sh -R NAME            the tests whose names match NAME
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHONPATH="$PWD/tests${PYTHONPATH:+:$PYTHONPATH}" exec /usr/bin/python3 scripts/ctest_win.py "$@"
