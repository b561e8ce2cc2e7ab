"""Shell checks that have not moved to pytest yet, run from a test to their end: their output
is the test's, their status its verdict, and a Ctrl-C or SIGTERM lets them tear down."""
from stages import children
from .paths import REPO

PYTHON = "/usr/bin/python3"


def run_script(path, *args, with_display=False):
    """Status of `bash path args...` run in the checkout; with_display gives it the caller's
    display or an Xvfb of its own (python3 -m support.display)."""
    argv = ["bash", str(REPO / path), *args]
    if with_display:
        argv = [PYTHON, "-m", "support.display", "--", *argv]
    return children.run(argv, cwd=REPO)
