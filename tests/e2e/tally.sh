# The pass/fail tally of the end-to-end scripts, sourced by them: each check
# prints one line, and the script ends with "N passed, N failed".
passed=0
failed=0
ok() { passed=$((passed + 1)); echo "ok     - $*"; }
bad() { failed=$((failed + 1)); echo "FAILED - $*"; }
check() { local what=$1; shift; if "$@"; then ok "$what"; else bad "$what"; fi; }
note() { echo "         $*"; }
