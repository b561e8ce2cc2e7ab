"""A command of the checkout run in a committed copy of it, in a folder of mode 0700 whose path
holds a blank: for a stage whose builds and outputs in the checkout's own build/ would be
those of another stage beside it (the two release stages both make the release), and which
must pass wherever a user's clone lives. The copy is recorded before it is made (a sweep after
a SIGKILL removes it) and removed at the end; the command's status is the stage's.

    python3 -m stages.private_copy COMMAND ARGS...
"""
import os
import sys

from support import checkout, records
from . import body, children


def run(argv):
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    record = records.Record.begin("private-copy")
    try:
        with checkout.private_checkout(record=record) as copy:
            # One commit of its own: the release takes its files and its time from git.
            checkout.make_repository(copy, "private copy")
            print(f"running in {copy}", flush=True)
            environment = dict(os.environ, PYTHONPATH=os.pathsep.join(
                filter(None, [str(copy / "tests"), os.environ.get("PYTHONPATH")])))
            # The stage's work: the stage's own bound stops it.
            return children.run(argv, timeout_s=None, cwd=copy, env=environment)
    finally:
        record.end()


if __name__ == "__main__":
    body.main(lambda: run(sys.argv[1:]))
