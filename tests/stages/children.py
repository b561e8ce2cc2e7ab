"""Children of a stage's body, in the stage's own process group: a Ctrl-C or SIGTERM sent to
that group reaches them at the same moment as the body, so the body lets them end on their own
(ctest ends its tests) for a bounded time before it stops what is left."""
import os
import sys

from support import build, procs, waits

# How long a child that got the signal with us may take to end before it is stopped.
_OWN_END_S = 20


def run(argv, **popen_kwargs):
    """Runs argv to its end and returns its status. On KeyboardInterrupt (Ctrl-C, or SIGTERM
    turned into one) the child is given _OWN_END_S to end, then stopped with its tree."""
    sys.stdout.flush()
    child = procs.spawn(argv, **popen_kwargs)
    return wait_all({"child": child})["child"]


def wait_all(children):
    """Waits for every Popen of `children` (a dict name -> Popen); returns name -> status, with
    the same ending on an interrupt as run(): together they get _OWN_END_S, then what still runs
    is stopped with its tree. On any other error they are stopped at once."""
    try:
        return {name: child.wait() for name, child in children.items()}
    except KeyboardInterrupt:
        waits.wait_at_most(lambda: all(child.poll() is not None for child in children.values()),
                           _OWN_END_S, interval_s=0.1)
        procs.stop_tree(list(children.values()))
        raise
    except BaseException:
        procs.stop_tree(list(children.values()))
        raise


def jobs():
    """The build and test jobs this stage may use, as the runner decided (MORVANE_STAGE_JOBS),
    else every CPU this process may run on."""
    value = os.environ.get("MORVANE_STAGE_JOBS", "")
    return int(value) if value.isdigit() and int(value) > 0 else build.cpus()
