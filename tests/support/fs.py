"""Removing directories: the one removal of a whole tree, and the checked one for what a record
names (only a directory of root's alone)."""
import os
import stat
import subprocess
import sys

from . import procs

# How long the removal of one tree may take (a build tree on a loaded machine).
_REMOVE_S = 300


def note(text):
    """A line of the sweep's and the removals' account of what was left, on stderr."""
    print(f"leftovers: {text}", file=sys.stderr, flush=True)


def remove_tree(path, timeout_s=_REMOVE_S):
    """Removes `path` with everything in it, never crossing into another file system (a mount
    inside it stays); nothing when it is not there. In a session of its own: a Ctrl-C to the
    caller's group during a teardown does not cut it short. True when it has gone."""
    if not os.path.lexists(path):
        return True
    try:
        procs.run(["rm", "-rf", "--one-file-system", "--", str(path)], timeout_s=timeout_s, check=False)
    except subprocess.TimeoutExpired:
        note(f"{path} was not removed within {timeout_s} s")
    return not os.path.lexists(path)


def is_roots_own_dir(path):
    """True when `path` is a directory of root's that no one else may write to, reached
    without a link on the way: one whose contents only root can have put there."""
    path = str(path)
    try:
        info = os.lstat(path)
    except OSError:
        return False
    return (stat.S_ISDIR(info.st_mode) and os.path.realpath(path) == path and info.st_uid == 0
            and stat.S_IMODE(info.st_mode) & 0o022 == 0)


def remove_dir(path):
    """Removes `path` whole if it is such a directory; says so when it is left alone."""
    if not os.path.lexists(path):
        return True
    if not is_roots_own_dir(path):
        note(f"{path} is not a directory of root's alone (or is reached through a link): left alone")
        return False
    return remove_tree(path)
