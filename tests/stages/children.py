"""Children of a stage's body, in the stage's own process group: a Ctrl-C or SIGTERM sent to
that group reaches them at the same moment as the body, so the body lets them end on their own
(ctest ends its tests) for a bounded time before it stops what is left. Each child has a bound
of its own: past it, it is stopped with its tree and OverBound says what ran and for how long."""
import os
import subprocess
import sys
import time

from support import build, procs, waits

# How long a child that got the signal with us may take to end before it is stopped.
_OWN_END_S = 20


class OverBound(subprocess.TimeoutExpired):
    """A child ran past its bound and was stopped with its tree."""

    def __init__(self, cmd, timeout, took_s):
        super().__init__(cmd, timeout)
        self.took_s = took_s

    def __str__(self):
        return (f"over its bound of {self.timeout:g} s after {self.took_s:.0f} s: "
                f"{' '.join(map(str, self.cmd))}")


def said(error):
    """What a subprocess.TimeoutExpired says: what ran, its bound, and how long it ran."""
    if isinstance(error, OverBound):
        return str(error)
    cmd = error.cmd if isinstance(error.cmd, str) else " ".join(map(str, error.cmd))
    return f"over its bound of {error.timeout:g} s after {error.timeout:g} s: {cmd}"


def run(argv, *, timeout_s, **popen_kwargs):
    """Runs argv to its end and returns its status; past timeout_s it is stopped with its tree
    and OverBound raised. timeout_s=None is for the one child that is the whole of its stage's
    work (the stage's own bound stops it). On KeyboardInterrupt (Ctrl-C, or SIGTERM turned into
    one) the child is given _OWN_END_S to end, then stopped with its tree."""
    sys.stdout.flush()
    child = procs.spawn(argv, **popen_kwargs)
    return wait_all({"child": child}, timeout_s=timeout_s)["child"]


def wait_all(children, *, timeout_s):
    """Waits for every Popen of `children` (a dict name -> Popen), together at most timeout_s;
    returns name -> status, with the same ending on an interrupt as run(): together they get
    _OWN_END_S, then what still runs is stopped with its tree. Past timeout_s, or on any other
    error, they are stopped at once (OverBound names the first that still ran)."""
    started = time.monotonic()
    try:
        if timeout_s is None:
            return {name: child.wait() for name, child in children.items()}
        ended = waits.wait_at_most(lambda: all(child.poll() is not None for child in children.values()),
                                   timeout_s, interval_s=0.1)
        if ended is None:
            late = next(child for child in children.values() if child.poll() is None)
            raise OverBound(late.args, timeout_s, time.monotonic() - started)
        return {name: child.returncode for name, child in children.items()}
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
