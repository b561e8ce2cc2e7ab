"""support.procs: a process is ours only while its id and create time both match, and stop()
ends a whole tree."""
import os
import subprocess

import psutil
import pytest

from support import procs
from support.waits import wait_until

TICK_S = 1 / os.sysconf("SC_CLK_TCK")


@pytest.fixture
def started():
    children = []

    def start(argv):
        child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, start_new_session=True)
        children.append(child)
        return child

    yield start
    for child in children:
        procs.stop_popen(child, grace_s=2)


def test_a_pid_with_another_create_time_is_not_running(started):
    ident = procs.identity(started(["sleep", "300"]).pid)
    assert procs.is_running(ident)
    assert not procs.is_running(procs.Identity(ident.pid, ident.create_time + 2 * TICK_S))
    assert not procs.is_running(procs.Identity(ident.pid, ident.create_time - 2 * TICK_S))


def test_the_pid_file_identity_is_the_process_identity(started, tmp_path):
    child = started(["sleep", "300"])
    procs.write_pid_file(tmp_path / "x.pid", child.pid)
    assert procs.is_running(procs.read_pid_file(tmp_path / "x.pid"))
    assert procs.read_pid_file(tmp_path / "x.pid") == procs.identity(child.pid)


@pytest.fixture
def tree(started, tmp_path):
    """A parent, its child and its grandchild; flock passes no signal on to its child, so each
    must be stopped itself. -> [parent, child, grandchild] identities."""
    parent = started(["flock", str(tmp_path / "a"), "flock", str(tmp_path / "b"), "sleep", "300"])

    def generations():
        try:
            found = psutil.Process(parent.pid).children(recursive=True)
        except psutil.Error:
            return None
        return found if len(found) == 2 and found[-1].name() == "sleep" else None

    child, grandchild = wait_until(generations, 10, "flock's child and grandchild")
    return [procs.identity(parent.pid), procs.identity(child.pid), procs.identity(grandchild.pid)]


def test_ending_the_parent_alone_leaves_the_grandchild(tree):
    # What makes the next check mean something: the tree does not fall by itself.
    psutil.Process(tree[0].pid).kill()
    wait_until(lambda: not procs.is_running(tree[0]), 5, "the parent to end")
    assert procs.is_running(tree[2])
    procs.stop([tree[2]], grace_s=2)


def test_stop_ends_a_parent_with_its_child_and_grandchild(tree):
    stopped = procs.stop([tree[0]], grace_s=2)
    assert [procs.is_running(ident) for ident in tree] == [False, False, False]
    assert sorted(ident.pid for ident in stopped) == sorted(ident.pid for ident in tree)


def test_stop_of_a_gone_identity_does_nothing(started):
    child = started(["sleep", "300"])
    ident = procs.identity(child.pid)
    child.kill()
    child.wait(timeout=5)
    assert procs.stop([ident], grace_s=0.1) == []


def test_stop_of_an_identity_whose_pid_was_given_to_another_leaves_that_process(started):
    ident = procs.identity(started(["sleep", "300"]).pid)
    assert procs.stop([procs.Identity(ident.pid, ident.create_time + 2 * TICK_S)], grace_s=0.1) == []
    assert procs.is_running(ident)
