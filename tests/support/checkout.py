"""Copies of this checkout as it stands, for the runs that build it somewhere else."""
import contextlib
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

from .fs import remove_tree
from .paths import REPO

# What one git command of a copy may take (the listing, the add and commit of every file): a
# raised subprocess.TimeoutExpired says which ran, and for how long.
GIT_S = 300


def tracked_and_new_files(source=REPO):
    """The files git tracks and the new ones it would add (what .gitignore leaves out stays
    out); tracked files that have been deleted are left out."""
    listing = subprocess.run(
        ["git", "-C", str(source), "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
        capture_output=True, check=True, timeout=GIT_S).stdout
    names = sorted({name for name in listing.decode().split("\0") if name})
    return [name for name in names if os.path.lexists(Path(source) / name)]


def copy_checkout(dest, source=REPO):
    """Copies the checkout, uncommitted changes included, into the existing directory `dest`."""
    dest = Path(dest)
    for name in tracked_and_new_files(source):
        origin, target = Path(source) / name, dest / name
        target.parent.mkdir(parents=True, exist_ok=True)
        if origin.is_symlink():
            os.symlink(os.readlink(origin), target)
        else:
            shutil.copy2(origin, target)
    return dest


def committed_copy(dest, committer, source=REPO):
    """Copies the checkout into the existing directory `dest` and makes it a repository of one
    commit, for the runs that take their files and the commit's time from git (the private
    copies, the release)."""
    copy_checkout(dest, source)
    return make_repository(dest, committer)


def make_repository(dest, committer):
    """Makes the copy in `dest` a repository of one commit of all its files, by `committer`."""
    git = ["git", "-C", str(dest), "-c", f"user.name={committer}", "-c",
           f"user.email={committer.replace(' ', '-')}@localhost"]
    for argv in (["init", "-q"], ["add", "-A"], ["commit", "-q", "-m", "copy"]):
        subprocess.run(git + argv, check=True, stdout=subprocess.DEVNULL, timeout=GIT_S)
    return Path(dest)


@contextlib.contextmanager
def private_checkout(source=REPO, record=None):
    """A copy of the checkout where a user's own clone often lives: in a folder of mode 0700 (as
    /root is), under a path with a blank in it. Removed when the block ends; in `record` the
    moment it is made, for a sweep after a SIGKILL."""
    private = tempfile.mkdtemp(prefix="morvane-private.")
    if record is not None:
        record.add_dir(private)
    try:
        os.chmod(private, 0o700)
        copy = Path(private) / "check out"
        copy.mkdir()
        yield copy_checkout(copy, source)
    finally:
        remove_tree(private)
