"""support.procs: a process is ours only while its id and create time both match; run() and
stop_tree() end a whole tree, TERM first; matching() is the one scan of the processes; now on the
clock of create times, and a child's status once it ends."""
import os
import signal
import subprocess
import time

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
        procs.stop_tree(child, grace_s=2)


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
    procs.stop_tree([tree[2]], grace_s=2)


def test_stop_ends_a_parent_with_its_child_and_grandchild(tree):
    stopped = procs.stop_tree([tree[0]], grace_s=2)
    assert [procs.is_running(ident) for ident in tree] == [False, False, False]
    assert sorted(ident.pid for ident in stopped) == sorted(ident.pid for ident in tree)


def test_stop_of_a_gone_identity_does_nothing(started):
    child = started(["sleep", "300"])
    ident = procs.identity(child.pid)
    child.kill()
    child.wait(timeout=5)
    assert procs.stop_tree([ident], grace_s=0.1) == []


def test_stop_of_an_identity_whose_pid_was_given_to_another_leaves_that_process(started):
    ident = procs.identity(started(["sleep", "300"]).pid)
    assert procs.stop_tree([procs.Identity(ident.pid, ident.create_time + 2 * TICK_S)], grace_s=0.1) == []
    assert procs.is_running(ident)


# ---- when a child ended: the launcher's "not before the sleep" is checked against this ---------
_STANDIN = """
import os, sys, time
deadline_ns = int(sys.argv[1])
time.sleep(max(0, deadline_ns - time.time_ns()) / 1e9)
woke_ns = time.time_ns()
os.write(1, str(woke_ns).encode())
os._exit(0)
"""
_SLEEP_MS = 1000


def _standin_ending_at(offset_ms):
    """A child that ends offset_ms after the sleep (counted from now), as a launcher ending
    early or late; (t0_ns, its end as seen, when it really woke to end)."""
    t0_ns = time.time_ns()
    deadline_ns = t0_ns + (_SLEEP_MS + offset_ms) * 1_000_000
    child = subprocess.Popen(["/usr/bin/python3", "-c", _STANDIN, str(deadline_ns)], stdout=subprocess.PIPE)
    seen_ns = procs.end_time_ns(child, timeout_s=30)
    woke_ns = int(child.stdout.read() or 0)
    child.stdout.close()
    return t0_ns, seen_ns, woke_ns


@pytest.mark.parametrize("offset_ms,early", [(-30, True), (10, False)], ids=["30-ms-early", "10-ms-late"])
def test_the_end_of_a_child_is_seen_when_it_happens(offset_ms, early):
    for _ in range(3):
        t0_ns, seen_ns, woke_ns = _standin_ending_at(offset_ms)
        assert seen_ns is not None and woke_ns and seen_ns >= woke_ns, (seen_ns, woke_ns)
        woke_early = woke_ns - t0_ns < _SLEEP_MS * 1_000_000
        if woke_early == early:
            break
        # The machine let the stand-in sleep past the sleep's end: nothing told; again.
    else:
        pytest.fail(f"the stand-in never ended {offset_ms} ms off the sleep in three tries")
    seen_early = seen_ns - t0_ns < _SLEEP_MS * 1_000_000
    assert seen_early == early, f"ended {(woke_ns - t0_ns) / 1e6:.1f} ms after the start, seen at {(seen_ns - t0_ns) / 1e6:.1f} ms"


def test_a_child_that_runs_on_is_no_end():
    child = subprocess.Popen(["sleep", "5"])
    try:
        started = time.monotonic()
        assert procs.end_time_ns(child, timeout_s=0.3) is None
        assert 0.3 <= time.monotonic() - started < 2 and child.poll() is None
    finally:
        procs.stop_tree(child, grace_s=1)


# ---- the clock of create times, and a child's status once it ends -------------------------------

def test_now_lies_between_the_create_times_of_processes_started_before_and_after(started):
    """A process started before clock_now() has a create time of at most it, one started after
    of at least it: the clock the create times are on, to the tick (the wall clock runs ahead of
    it by the boot time's fraction of a second). Many times over, so that a reading comes late
    within its tick, with a start in the same tick after it."""
    for _ in range(40):
        before = started(["sleep", "60"])
        now = procs.clock_now()
        after = started(["sleep", "60"])
        created = [procs.identity(before.pid).create_time, procs.identity(after.pid).create_time]
        assert created[0] <= now <= created[1], (created, now)


@pytest.mark.parametrize("argv, timeout_s, status", [
    (["/bin/sh", "-c", "exit 3"], 10, 3),
    (["/bin/sh", "-c", "kill -TERM $$"], 10, -signal.SIGTERM),
    (["sleep", "30"], 0.3, None),
], ids=["its-exit-status", "the-signal-that-ended-it", "none-while-it-runs-on"])
def test_the_end_status_is_the_childs_once_it_has_ended(started, argv, timeout_s, status):
    child = started(argv)
    began = time.monotonic()
    assert procs.end_status(child, timeout_s) == status
    if status is None:
        assert child.poll() is None, "the child was stopped"
        assert 0.3 <= time.monotonic() - began < 5, "the timeout was not waited"


# ---- the life cycle: run, stop_tree, matching ---------------------------------------------------
# A child that starts a grandchild, writes its pid, and waits for it.
_PARENT = """
import subprocess, sys
grandchild = subprocess.Popen(["sleep", "300"])
with open(sys.argv[1], "w") as file:
    file.write(str(grandchild.pid))
grandchild.wait()
"""
# A child that says it got SIGTERM, in a file, and runs on.
_IGNORES_TERM = """
import signal, sys, time
def told(*_):
    open(sys.argv[1], "a").write("TERM\\n")
signal.signal(signal.SIGTERM, told)
open(sys.argv[1], "a").write("ready\\n")
while True:
    time.sleep(1)
"""


def _grandchild_of(pid_file):
    """The identity of the grandchild whose pid the stand-in parent wrote."""
    text = wait_until(lambda: pid_file.read_text(), 10, f"a pid in {pid_file}")
    return procs.identity(int(text))


class _Record:
    """What procs writes to a crash record, for the checks."""

    def __init__(self):
        self.pids = []

    def add_proc(self, pid):
        self.pids.append(pid)


def test_run_hands_back_status_and_output_and_records_the_child():
    record = _Record()
    result = procs.run(["/bin/sh", "-c", "read word; echo got $word; echo said >&2; exit 3"],
                       timeout_s=10, record=record, input=b"it\n", capture_output=True, check=False)
    assert (result.returncode, result.stdout, result.stderr) == (3, b"got it\n", b"said\n")
    assert len(record.pids) == 1 and record.pids[0] > 1
    with pytest.raises(subprocess.CalledProcessError):
        procs.run(["/bin/sh", "-c", "exit 3"], timeout_s=10)


def test_a_run_that_times_out_ends_with_its_child_and_grandchild(tmp_path):
    pid_file = tmp_path / "grandchild.pid"
    record = _Record()
    started = time.monotonic()
    with pytest.raises(subprocess.TimeoutExpired):
        procs.run(["/usr/bin/python3", "-c", _PARENT, str(pid_file)], timeout_s=2, record=record)
    assert time.monotonic() - started < 2 + 5
    grandchild = _grandchild_of(pid_file)
    # Read after the stop: a grandchild that is gone has no identity, one left running has one.
    assert grandchild is None or not procs.is_running(grandchild), "the grandchild outlived the run"
    assert procs.identity(record.pids[0]) is None, "the child outlived the run"


def test_a_run_ended_by_an_exception_ends_with_its_tree(tmp_path):
    pid_file = tmp_path / "grandchild.pid"
    seen = {}

    class Interrupted(Exception):
        pass

    def interrupt(*_):
        seen["grandchild"] = _grandchild_of(pid_file)
        raise Interrupted()
    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 1.0)
        with pytest.raises(Interrupted):
            procs.run(["/usr/bin/python3", "-c", _PARENT, str(pid_file)], timeout_s=60)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert seen["grandchild"] is not None and not procs.is_running(seen["grandchild"])


@pytest.mark.parametrize("give", ["popen", "identity", "list"])
def test_stop_tree_takes_a_popen_an_identity_or_a_list(give, tmp_path):
    pid_file = tmp_path / "grandchild.pid"
    child = subprocess.Popen(["/usr/bin/python3", "-c", _PARENT, str(pid_file)], start_new_session=True)
    try:
        grandchild = _grandchild_of(pid_file)
        target = {"popen": child, "identity": procs.identity(child.pid),
                  "list": [procs.identity(child.pid)]}[give]
        stopped = procs.stop_tree(target, grace_s=5)
        assert not procs.is_running(grandchild)
        assert sorted(ident.pid for ident in stopped) == sorted([child.pid, grandchild.pid])
        if give == "popen":
            assert child.returncode == -signal.SIGTERM, "the child of ours was not reaped"
    finally:
        procs.stop_tree(child, grace_s=1)


def test_stop_tree_kills_one_that_runs_on_after_term(tmp_path):
    said = tmp_path / "said"
    child = subprocess.Popen(["/usr/bin/python3", "-c", _IGNORES_TERM, str(said)], start_new_session=True)
    try:
        wait_until(lambda: "ready" in said.read_text(), 10, "the stand-in to be ready")
        started = time.monotonic()
        procs.stop_tree(child, grace_s=1)
        took_s = time.monotonic() - started
        assert child.returncode == -signal.SIGKILL
        assert said.read_text().splitlines() == ["ready", "TERM"], "SIGTERM was not sent first"
        assert 1 <= took_s < 1 + 5, took_s
    finally:
        procs.stop_tree(child, grace_s=1)


def test_stop_tree_of_a_child_that_ends_on_term_does_not_wait_the_grace():
    child = subprocess.Popen(["sleep", "300"], start_new_session=True)
    wait_until(lambda: procs.identity(child.pid), 5, "sleep to run")
    started = time.monotonic()
    procs.stop_tree(child, grace_s=10)
    assert child.returncode == -signal.SIGTERM and time.monotonic() - started < 5


def test_a_zombie_counts_as_ended_gets_no_signal_and_a_child_of_ours_is_reaped():
    child = subprocess.Popen(["/bin/sh", "-c", "exit 7"])
    wait_until(lambda: psutil.Process(child.pid).status() == psutil.STATUS_ZOMBIE, 10, "a zombie")
    zombie = procs.Identity(child.pid, psutil.Process(child.pid).create_time())
    started = time.monotonic()
    assert procs.stop_tree(zombie, grace_s=10) == []
    assert psutil.Process(child.pid).status() == psutil.STATUS_ZOMBIE, "someone reaped it meanwhile"
    assert procs.stop_tree(child, grace_s=10) == []
    assert time.monotonic() - started < 5, "waited for a zombie to be reaped"
    # Its own status, not a signal's: nothing was sent to it.
    assert child.returncode == 7 and not psutil.pid_exists(child.pid)


def test_matching_finds_by_a_predicate_and_never_itself(started):
    child = started(["sleep", "301"])
    found = procs.matching(lambda process: process.cmdline() == ["sleep", "301"])
    assert [process.pid for process in found] == [child.pid]
    assert os.getpid() not in [process.pid for process in procs.matching(lambda process: True)]


def test_matching_skips_a_process_that_vanishes_or_denies_access(started):
    child = started(["sleep", "302"])

    def looks(process):
        if process.pid == child.pid:
            raise psutil.NoSuchProcess(process.pid)
        if process.cmdline() == ["sleep", "303"]:
            raise psutil.AccessDenied(process.pid)
        return process.cmdline()[:1] == ["sleep"]
    other = started(["sleep", "303"])
    third = started(["sleep", "304"])
    pids = [process.pid for process in procs.matching(looks)]
    assert third.pid in pids and child.pid not in pids and other.pid not in pids


def test_with_environment_finds_a_child_by_its_tag():
    tag = f"procs-{os.getpid()}-{time.monotonic_ns()}"
    child = subprocess.Popen(["sleep", "300"], env=dict(os.environ, MORVANE_TEST_TAG=tag),
                             start_new_session=True)
    try:
        found = procs.with_environment("MORVANE_TEST_TAG", tag)
        assert found == [procs.identity(child.pid)]
    finally:
        procs.stop_tree(child, grace_s=1)


def test_signal_group_reaches_the_whole_group_and_not_a_reaped_leader(tmp_path):
    pid_file = tmp_path / "grandchild.pid"
    child = subprocess.Popen(["/usr/bin/python3", "-c", _PARENT, str(pid_file)], start_new_session=True)
    try:
        grandchild = _grandchild_of(pid_file)
        assert procs.signal_group(child, signal.SIGTERM)
        wait_until(lambda: not procs.is_running(grandchild), 5, "the grandchild to end on the group's TERM")
        child.wait(timeout=5)
        assert not procs.signal_group(child, signal.SIGTERM)
    finally:
        procs.stop_tree(child, grace_s=1)


def test_wait_ended_waits_for_an_ending_process_and_names_what_runs_on(started):
    """An ending process (it ends in a moment, by itself) is waited for; one that runs on is
    named when the time is out. The ending one is a child not reaped: a zombie counts as ended."""
    ending = procs.identity(started(["sleep", "0.5"]).pid)
    running = procs.identity(started(["sleep", "300"]).pid)
    began = time.monotonic()
    assert procs.wait_ended([ending, running], 3) == [running]
    assert 2.5 < time.monotonic() - began < 10
    assert procs.wait_ended([ending], 3) == []
    assert procs.is_running(running)
