"""The one way to configure and build each tree of the checkout, to run its tests with
ctest, and to compile a one-file Windows program: the command lines, which configure(),
build() and compile_windows_program() run through procs.run, and which a caller that has to
run them under a stop of its own runs itself (the release checks' background work)."""
import contextlib
import os
import re
import subprocess
from pathlib import Path

from . import procs, wine
from .paths import REPO

# Windows-side tests at once at most: their window tests wait for Wine with bounded waits that
# a crowded machine could run out of, so they take half the CPUs, and never more than six (the
# tests of one Wine prefix share its one server; the heaviest have servers of their own).
WINDOW_TESTS_AT_MOST = 6
# The Wine prefix of the serial tests of a build tree (the screen and the input focus to
# themselves: SERIAL in tests/win/CMakeLists.txt).
SERIAL_WINE_PREFIX = "wine-serial-prefix"
# How tests/win's CMake files declare a Windows-side test, and the options that give it a prefix
# of the tree's own (wine-network-NAME, wine-own-NAME).
_WIN_TEST_CALL = re.compile(r"\bmorvane_(?:win|launch)_test\(([^)]*)\)")
_OWN_PREFIX_OPTIONS = (("OWN_NETWORK", "wine-network-"), ("OWN_PREFIX", "wine-own-"))


def tree_wine_prefix_names(source=REPO):
    """The names of the Wine prefixes that the Windows-side tests of a build tree of `source`
    keep in it, as tests/win's CMake files declare them: the serial tests' one, one for each test
    in a network of its own (OWN_NETWORK: wine-network-NAME) and one for each test with a prefix
    of its own (OWN_PREFIX: wine-own-NAME)."""
    names = [SERIAL_WINE_PREFIX]
    for cmake_file in sorted((Path(source) / "tests" / "win").rglob("CMakeLists.txt")):
        text = re.sub(r"#[^\n]*", "", cmake_file.read_text(encoding="utf-8"))
        for call in _WIN_TEST_CALL.findall(text):
            words = call.split()
            for option, start in _OWN_PREFIX_OPTIONS:
                if option in words[1:] and start + words[0] not in names:
                    names.append(start + words[0])
    return names


def tree_wine_prefixes(tree, source=REPO):
    """The paths of the Wine prefixes that the Windows-side tests of build tree `tree` (of the
    sources `source`) keep."""
    return [Path(tree) / name for name in tree_wine_prefix_names(source)]


def run_windows_tests(tree, env, timeout_s, run, *selection, template=None, display=None,
                      jobs=None, junit=None, wrap=None, source=REPO):
    """The one way to run the Windows-side tests of build tree `tree` (of the sources `source`):
    the template prefix `template` (None: wine.default_prefix()) made when it is not yet
    (wine.ensure_prefix, on `display`, through the server that the TMPDIR of `env` reaches), then
    ctest (ctest_argv(windows=True) with `selection`, `jobs`, `junit`; `wrap` turns its argv into
    the one to run, such as net.own_network_argv) in the tree with `env` and the template named
    by wine.TEMPLATE_VARIABLE, whose tests that want a prefix of their own get a copy of it.
    `run(argv, timeout_s=, cwd=, env=)` runs it the caller's way (its process record, its log, its
    stop) within `timeout_s` and returns its status, which this returns. However it ends, the
    servers of the tree's prefixes (tree_wine_prefixes) are ended afterwards, under the TMPDIR of
    `env`, the one their programs had; the template's is the caller's."""
    template = wine.ensure_prefix(template, display, base=env)
    environment = dict(env, **{wine.TEMPLATE_VARIABLE: str(template)})
    argv = ctest_argv(*selection, jobs=jobs, windows=True, junit=junit)
    if wrap is not None:
        argv = wrap(argv)
    try:
        return run(argv, timeout_s=timeout_s, cwd=tree, env=environment)
    finally:
        for prefix in tree_wine_prefixes(tree, source):
            wine.end_server(prefix, base=environment)


MINGW_CC = "i686-w64-mingw32-gcc"
COMPILE_TIMEOUT_S = 120
# Bounds on a cmake configure and a build of a whole tree, on a machine shared with another run.
CONFIGURE_TIMEOUT_S = 600
BUILD_TIMEOUT_S = 1800

SANITIZER_FLAGS = "-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g -O1"

# Where each kind of tree lives in a checkout, and how it is configured.
TREES = {
    "native": ("build/native", []),
    "win": ("build/win", ["-DCMAKE_TOOLCHAIN_FILE={source}/cmake/mingw-i686.cmake"]),
    "asan": ("build/asan", ["-DCMAKE_BUILD_TYPE=Debug", "-DCMAKE_CXX_COMPILER=g++",
                            f"-DCMAKE_CXX_FLAGS={SANITIZER_FLAGS}",
                            "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined"]),
    "fuzz": ("build/fuzz", ["-DMORVANE_FUZZ=ON", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                            "-DCMAKE_C_COMPILER=clang", "-DCMAKE_CXX_COMPILER=clang++"]),
}


def tree_of(kind, source=REPO):
    return Path(source) / TREES[kind][0]


def configure(kind, tree=None, source=REPO, cache=None, log=None):
    """Configures the tree of `kind` (in its usual place of `source`, or in `tree`); `cache`
    adds -D settings. Returns the tree's path."""
    tree = Path(tree) if tree else tree_of(kind, source)
    _run(configure_argv(kind, tree, source, cache), log, CONFIGURE_TIMEOUT_S)
    return tree


def configure_argv(kind, tree=None, source=REPO, cache=None):
    """The cmake command that configure() runs, for a caller that runs it itself (under its
    own process record and stop)."""
    source = Path(source)
    tree = Path(tree) if tree else tree_of(kind, source)
    argv = ["cmake", "-S", str(source), "-B", str(tree), "-G", "Ninja"]
    argv += [word.format(source=source) for word in TREES[kind][1]]
    argv += [f"-D{key}={value}" for key, value in (cache or {}).items()]
    return argv


def build(tree, target=None, jobs=None, log=None):
    _run(build_argv(tree, target, jobs), log, BUILD_TIMEOUT_S)


def build_argv(tree, target=None, jobs=None):
    """The cmake command that build() runs."""
    argv = ["cmake", "--build", str(tree)]
    if target:
        # (one target, or several)
        argv += ["--target", *([target] if isinstance(target, str) else target)]
    if jobs:
        argv += ["-j", str(jobs)]
    return argv


def configure_and_build(kind, tree=None, source=REPO, target=None, jobs=None, cache=None, log=None):
    tree = configure(kind, tree, source, cache, log)
    build(tree, target, jobs, log)
    return tree


def _run(argv, log, timeout_s):
    """`log`: None (output dropped, errors shown), an open file (such as sys.stdout, for a
    caller whose own output is its log) or a path to append to. In the caller's process group,
    as a build run by hand: a Ctrl-C to the group reaches the build too, and its tree is
    stopped (procs.run) however the caller ends."""
    with contextlib.ExitStack() as opened:
        if log is None:
            out, err = subprocess.DEVNULL, None
        elif hasattr(log, "fileno"):
            log.flush()
            out, err = log, subprocess.STDOUT
        else:
            out, err = opened.enter_context(open(log, "ab")), subprocess.STDOUT
        procs.run(argv, timeout_s=timeout_s, start_new_session=False, stdout=out, stderr=err)


def cpus():
    """The CPUs this process may run on: taskset (or a container's cpuset) narrows them, which
    os.cpu_count() does not see."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 2


def ctest_jobs(windows=False, cpus_given=None):
    """How many tests ctest runs at once: one per CPU this process may use (or of `cpus_given`,
    a share of them); for the Windows-side tests half of them, at most WINDOW_TESTS_AT_MOST."""
    count = cpus() if cpus_given is None else cpus_given
    if windows:
        return max(1, min(WINDOW_TESTS_AT_MOST, count // 2))
    return max(1, count)


def ctest_argv(*selection, jobs=None, windows=False, timeout_s=None, junit=None, test_dir=None):
    """The one ctest command line: output shown for a failed test, no test found an error,
    `jobs` tests at once (by default ctest_jobs(windows)), each bounded; `selection` (such as
    "-R", PATTERN or "--rerun-failed") picks the tests; with `junit` the results also go to that
    JUnit file. Run it in the tree, or give `test_dir`.

    The bound of each test: ctest's --timeout applies only to the tests that have no TIMEOUT
    property, and a TIMEOUT of a test's own wins over it. So `timeout_s` (--timeout) is the
    bound of the native trees' tests (which have none; a few have their own), and is required
    for them. Every Windows-side test (`windows`) has a TIMEOUT of its own: morvane_win_test's
    TIMEOUT argument, by default the cache variable MORVANE_TEST_TIMEOUT (tests/win/
    CMakeLists.txt), the one setting of their bound; a --timeout would change none of them, and
    is refused."""
    if windows and timeout_s is not None:
        raise ValueError("ctest's --timeout bounds no Windows-side test: each has a TIMEOUT of "
                         "its own (MORVANE_TEST_TIMEOUT, tests/win/CMakeLists.txt)")
    if not windows and timeout_s is None:
        raise ValueError("a bound (timeout_s) for the tests without a TIMEOUT of their own")
    argv = ["ctest", "--output-on-failure", "--no-tests=error",
            "-j", str(jobs if jobs is not None else ctest_jobs(windows))]
    if test_dir is not None:
        argv += ["--test-dir", str(test_dir)]
    if timeout_s is not None:
        argv += ["--timeout", str(timeout_s)]
    argv += [str(word) for word in selection]
    if junit is not None:
        argv += ["--output-junit", str(junit)]
    return argv


def windows_program_argv(source, exe, gui=False, libraries=(), small=False):
    """The one way to compile a one-file C program for 32-bit Windows (MinGW-w64): static, so
    that it needs only Windows' own DLLs; `gui` for a program without a console (-mwindows),
    `small` optimised for size and stripped, as morvane.exe is built; `libraries` such as
    "ws2_32"."""
    argv = [MINGW_CC, "-Os" if small else "-O2", "-static", "-Wall", "-Wextra"]
    if small:
        argv.append("-s")
    if gui:
        argv.append("-mwindows")
    argv += ["-o", str(exe), str(source)]
    argv += [f"-l{name}" for name in libraries]
    return argv


def compile_windows_program(source, exe, gui=False, libraries=(), small=False,
                            timeout_s=COMPILE_TIMEOUT_S):
    """Compiles `source` into `exe` (windows_program_argv); returns the exe's path, or raises
    RuntimeError with what the compiler said."""
    result = procs.run(windows_program_argv(source, exe, gui, libraries, small), timeout_s=timeout_s,
                       capture_output=True, text=True, check=False)
    if result.returncode != 0 or not Path(exe).is_file():
        raise RuntimeError(f"{Path(source).name} does not build (status {result.returncode}): "
                           f"{result.stderr.strip()[-2000:]}")
    return Path(exe)
