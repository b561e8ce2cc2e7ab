"""The one way to configure and build each tree of the checkout."""
import os
import subprocess
from pathlib import Path

from .paths import REPO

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
    "release": ("build/release-tree", ["-DCMAKE_TOOLCHAIN_FILE={source}/cmake/mingw-i686.cmake"]),
}


def tree_of(kind, source=REPO):
    return Path(source) / TREES[kind][0]


def configure(kind, tree=None, source=REPO, cache=None, log=None):
    """Configures the tree of `kind` (in its usual place of `source`, or in `tree`); `cache`
    adds -D settings. Returns the tree's path."""
    tree = Path(tree) if tree else tree_of(kind, source)
    _run(configure_argv(kind, tree, source, cache), log)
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
    _run(build_argv(tree, target, jobs), log)


def build_argv(tree, target=None, jobs=None):
    """The cmake command that build() runs."""
    argv = ["cmake", "--build", str(tree)]
    if target:
        argv += ["--target", target]
    if jobs:
        argv += ["-j", str(jobs)]
    return argv


def configure_and_build(kind, tree=None, source=REPO, target=None, jobs=None, cache=None, log=None):
    tree = configure(kind, tree, source, cache, log)
    build(tree, target, jobs, log)
    return tree


def _run(argv, log):
    """`log`: None (output dropped, errors shown), an open file (such as sys.stdout, for a
    caller whose own output is its log) or a path to append to."""
    if log is None:
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    elif hasattr(log, "fileno"):
        log.flush()
        subprocess.run(argv, check=True, stdout=log, stderr=subprocess.STDOUT)
    else:
        with open(log, "ab") as out:
            subprocess.run(argv, check=True, stdout=out, stderr=subprocess.STDOUT)


def ctest(tree, args=(), junit=None, env=None, log=None, timeout_s=None):
    """ctest in `tree`; with `junit`, the results also go to that JUnit file. Returns the
    completed process (its status is ctest's)."""
    argv = ["ctest", "--output-on-failure", *args]
    if junit:
        argv += ["--output-junit", str(junit)]
    out = open(log, "ab") if log else None
    try:
        return subprocess.run(argv, cwd=tree, env=env, stdout=out, stderr=subprocess.STDOUT if out else None,
                              timeout=timeout_s, check=False)
    finally:
        if out:
            out.close()


def nproc():
    return os.cpu_count() or 2
