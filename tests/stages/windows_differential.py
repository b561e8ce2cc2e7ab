"""The IPv4 rule against Windows' own inet_addr (ws2_32 under Wine): builds the probe with the
MinGW cross compiler, has it answer for the whole corpus and compares.

    python3 -m stages.windows_differential BUILD_DIR   (where differential/ipv4_differential is)

Wine gets the display that DISPLAY names when it answers, else an Xvfb of its own, and the
prefix that WINEPREFIX names, else one of its own that is removed at the end.
"""
import contextlib
import os
import shutil
import sys
import tempfile
from pathlib import Path

from support import build, display, wine
from support.paths import TESTS
from . import body, children

PROBE_SOURCE = TESTS / "differential" / "inet_addr_probe.c"
# The corpus and the comparison (seconds or less), and the probe under Wine, which may start
# the prefix's server.
DIFFERENTIAL_S = 120
PROBE_S = 300


def check(build_dir, display_name, prefix):
    """True when the rule and inet_addr under Wine agree as ipv4_differential requires."""
    build_dir = Path(build_dir)
    differential = build_dir / "differential" / "ipv4_differential"
    work = build_dir / "differential" / "windows"
    work.mkdir(parents=True, exist_ok=True)
    probe = work / "inet_addr_probe.exe"
    try:
        build.compile_windows_program(PROBE_SOURCE, probe, libraries=("ws2_32",))
    except RuntimeError as error:
        print(f"the probe does not build: {error}", flush=True)
        return False
    corpus, results = work / "corpus.txt", work / "results.txt"
    with open(corpus, "wb") as out:
        if children.run([differential, "corpus"], timeout_s=DIFFERENTIAL_S, stdout=out) != 0:
            print("ipv4_differential gave no corpus", flush=True)
            return False
    wine.ensure_prefix(prefix, display_name)
    try:
        with open(corpus, "rb") as given, open(results, "wb") as out:
            status = children.run(["wine", probe], timeout_s=PROBE_S, stdin=given, stdout=out,
                                  env=wine.env(prefix, display_name))
    finally:
        # The prefix's Wine processes end while the display is still there.
        wine.end_server(prefix, wait_s=60)
    if status != 0:
        print(f"the probe under Wine ended with status {status}", flush=True)
        return False
    return children.run([differential, "windows", results], timeout_s=DIFFERENTIAL_S) == 0


@contextlib.contextmanager
def prefix_for_wine():
    if os.environ.get("WINEPREFIX"):
        yield Path(os.environ["WINEPREFIX"])
        return
    work = tempfile.mkdtemp(prefix="morvane-differential-wine.")
    try:
        yield Path(work) / "prefix"
    finally:
        wine.end_server(Path(work) / "prefix")
        shutil.rmtree(work, ignore_errors=True)


def main(argv):
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    with display.display_for() as name, prefix_for_wine() as prefix:
        return 0 if check(argv[0], name, prefix) else 1


if __name__ == "__main__":
    body.main(lambda: main(sys.argv[1:]))
