"""Windows-side tests of the checkout's own build/win, one or a few, without the stage's copy
of the checkout (scripts/ctest-win.sh starts it, with tests/ on PYTHONPATH):

    scripts/ctest-win.sh -R marker             the tests whose names match "marker"
    scripts/ctest-win.sh -R live_tunnel -V     any words of ctest's, as they are

It builds build/win whole (the shared build of scripts/test.sh makes only morvane.exe and the
tunnel words' program there; the Windows-side stage builds its tests in a copy of its own),
under the shared build's lock, then runs ctest in the tree under Wine: on the caller's X display
when it answers, else on an Xvfb of its own; in the Wine prefix that WINEPREFIX names, else in
the tree's own (build/win/wine-prefix, made on first use, about 15 s, and kept), from which the
tests with a prefix of their own (build.tree_wine_prefixes) are copied. The tests marked
OWN_NETWORK need root (scripts/own-network says so without it), and the UNPRIVILEGED ones run as
a throwaway user only as root; as root it keeps a crash record, so that a sweep ends what a
killed run left. Its Xvfb and the prefixes' Wine servers end with it, also on Ctrl-C or SIGTERM.
"""
import fcntl
import os
import signal
import sys
from pathlib import Path

from stages import body
from support import build, display, procs, records, waits, wine
from support.paths import BUILD

# The prefix of the tree's own, for the tests that use the caller's.
TREE_PREFIX = "wine-prefix"
# The shared build's lock (tests/stages/shared_build.py): one build of a tree at a time.
SHARED_BUILD_LOCK = BUILD / ".shared-build.lock"
# How long ctest has to end its tests after an interrupt, before it is stopped with its tree.
_OWN_END_S = 20


def run_to_end(argv, **popen_kwargs):
    """argv's status once it has ended. On an interrupt (Ctrl-C reaches it too; SIGTERM, which
    reaches only us, is passed on as SIGINT) it gets _OWN_END_S to end its tests, then is
    stopped with its tree."""
    sys.stdout.flush()
    child = procs.spawn(argv, **popen_kwargs)
    try:
        return child.wait()
    except KeyboardInterrupt:
        if child.poll() is None:
            child.send_signal(signal.SIGINT)
        waits.wait_at_most(lambda: child.poll() is not None, _OWN_END_S, interval_s=0.1)
        procs.stop_tree(child)
        raise
    except BaseException:
        procs.stop_tree(child)
        raise


def run(argv):
    record = None
    try:
        record = records.Record.begin("ctest-win")
    except (OSError, RuntimeError) as error:
        print(f"no crash record ({error}): what a killed run leaves is not swept", flush=True)
    try:
        BUILD.mkdir(parents=True, exist_ok=True)
        with open(SHARED_BUILD_LOCK, "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            tree = build.configure("win", log=sys.stdout)
            build.build(tree, jobs=build.cpus(), log=sys.stdout)
        prefix = Path(os.environ.get("WINEPREFIX") or tree / TREE_PREFIX)
        prefixes = [prefix, *build.tree_wine_prefixes(tree)]
        if record is not None:
            for each in prefixes:
                record.add_wine_prefix(each)
        try:
            with display.display_for(record) as name:
                wine.ensure_prefix(prefix, name)
                environment = dict(wine.env(prefix, name), **{wine.TEMPLATE_VARIABLE: str(prefix)})
                # (each test is bounded by its own TIMEOUT: tests/win/CMakeLists.txt)
                return run_to_end(build.ctest_argv(*argv, windows=True), cwd=tree,
                                  env=environment, record=record)
        finally:
            for each in prefixes:
                wine.end_server(each)
    finally:
        if record is not None:
            record.end()


if __name__ == "__main__":
    body.main(lambda: run(sys.argv[1:]))
