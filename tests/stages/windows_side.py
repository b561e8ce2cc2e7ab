"""The Windows-side tests of the real morvane.exe under Wine, once from a copy of the checkout
that lives where a user's own clone often does (a folder of mode 0700, a path with a blank):
the tests must pass wherever the checkout is. The copy has build trees of its own and is
removed at the end. DISPLAY and WINEPREFIX come from the caller (the runner gives each stage
its own); the serial tests and those in a network of their own use prefixes of the tree
(build.tree_wine_prefixes).

    python3 -m stages.windows_side
"""
import concurrent.futures
import os
import sys

from support import build, checkout, records, wine
from . import body, children


def run():
    # The copy and the serial tests' prefix in it are recorded before they are made: a sweep
    # after a SIGKILL ends what runs in that prefix and removes the copy.
    record = records.Record.begin("windows-side")
    try:
        with checkout.private_checkout(record=record) as copy:
            print(f"running in {copy}", flush=True)
            tree = build.configure("win", source=copy)
            for prefix in build.tree_wine_prefixes(tree, copy):
                record.add_wine_prefix(prefix)
            # The stage's prefix is made beside the build: the tests that want a prefix of their
            # own get a copy of it (wine.clone_prefix) instead of a wineboot each.
            with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
                template = pool.submit(wine.ensure_prefix, os.environ.get("WINEPREFIX") or None,
                                       os.environ.get("DISPLAY"))
                build.build(tree, jobs=children.jobs(), log=sys.stdout)
                template = template.result()
            # Each test is bounded by its TIMEOUT (MORVANE_TEST_TIMEOUT, tests/win/
            # CMakeLists.txt); the whole ctest is the stage's work, which its bound stops.
            return build.run_windows_tests(tree, os.environ, None, children.run, template=template,
                                           display=os.environ.get("DISPLAY"), source=copy)
    finally:
        record.end()


if __name__ == "__main__":
    body.main(run)
