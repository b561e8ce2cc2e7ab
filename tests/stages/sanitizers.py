"""The native unit tests built with AddressSanitizer and UndefinedBehaviorSanitizer
(build/asan) and run with ctest; any sanitizer report fails the stage. CXX picks the compiler
(g++ by default; clang++ works as well).

    python3 -m stages.sanitizers
"""
import os
import subprocess
import sys

from support import build
from . import body, children

# Every report ends the test with a failure; leaks count as well.
ASAN_OPTIONS = ("abort_on_error=1:detect_leaks=1:strict_string_checks=1:"
                "detect_stack_use_after_return=1:check_initialization_order=1")
UBSAN_OPTIONS = "print_stacktrace=1:halt_on_error=1"
UNIT_TESTS = "tests/unit/morvane_unit_tests"
# Each unit test under the sanitizers (a second or less; ctest's --timeout, as they have no
# TIMEOUT of their own), all of them, and the look at the binary's symbols.
TEST_S = 120
ALL_TESTS_S = 300
NM_S = 60


def missing_sanitizers(binary):
    """What of the two run-times `binary` lacks (a build without them would pass silently)."""
    symbols = subprocess.run(["nm", str(binary)], capture_output=True, text=True, check=True,
                             timeout=NM_S).stdout
    return [name for name in ("__asan_init", "__ubsan_handle") if name not in symbols]


def run():
    jobs = children.jobs()
    tree = build.configure("asan", cache={"CMAKE_CXX_COMPILER": os.environ.get("CXX") or "g++"})
    build.build(tree, jobs=jobs, log=sys.stdout)
    binary = tree / UNIT_TESTS
    lacking = missing_sanitizers(binary)
    if lacking:
        print(f"{binary} is not built with the sanitizers: no {', '.join(lacking)}", flush=True)
        return 1
    environment = dict(os.environ)
    environment.setdefault("ASAN_OPTIONS", ASAN_OPTIONS)
    environment.setdefault("UBSAN_OPTIONS", UBSAN_OPTIONS)
    return children.run(build.ctest_argv(jobs=jobs, timeout_s=TEST_S), timeout_s=ALL_TESTS_S,
                        cwd=tree, env=environment)


if __name__ == "__main__":
    body.main(run)
