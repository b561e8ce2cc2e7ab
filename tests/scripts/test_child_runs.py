"""The runs of children that the stage bodies, the fault runner and the release checks share:
an interrupted stage's children get one bounded time to end together, a child past its bound
is stopped with its tree and says what ran and for how long, and a command or a piece of
background work stopped from another thread ends with its whole tree."""
import os
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

from fault_runner import commands
from stages import children
from support import procs
from support.paths import TESTS
from support.waits import wait_until

sys.path.insert(0, str(TESTS / "release"))
import release_runs  # noqa: E402  (tests/release is no package)

# A child that writes its grandchild's pid, then waits for it.
PARENT = """
import subprocess, sys
grandchild = subprocess.Popen(["sleep", "300"])
with open(sys.argv[1], "w") as file:
    file.write(str(grandchild.pid))
grandchild.wait()
"""
# A child that ends `after_s` after SIGINT, or never.
ENDS_AFTER_INT = """
import signal, sys, time
after_s = float(sys.argv[1])
def told(*_):
    if after_s >= 0:
        time.sleep(after_s)
        sys.exit(3)
signal.signal(signal.SIGINT, told)
print("ready", flush=True)
while True:
    time.sleep(1)
"""


class Record:
    def __init__(self):
        self.pids = []

    def add_proc(self, pid):
        self.pids.append(pid)


def grandchild_of(pid_file):
    return procs.identity(int(wait_until(lambda: pid_file.read_text(), 10, f"a pid in {pid_file}")))


def interrupted_children(monkeypatch, own_end_s, after_s):
    """wait_all of children that got the Ctrl-C with us, each ending after_s[i] after it (-1:
    never); -> (the children, how long wait_all took to raise)."""
    monkeypatch.setattr(children, "_OWN_END_S", own_end_s)
    started = {f"c{i}": subprocess.Popen([sys.executable, "-c", ENDS_AFTER_INT, str(s)],
                                         stdout=subprocess.PIPE, text=True, start_new_session=True)
               for i, s in enumerate(after_s)}
    try:
        for child in started.values():
            assert child.stdout.readline() == "ready\n"

        def interrupt(*_):
            for child in started.values():
                child.send_signal(signal.SIGINT)   # as a Ctrl-C to the stage's group reaches them
            raise KeyboardInterrupt()
        previous = signal.signal(signal.SIGALRM, interrupt)
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.2)
            began = time.monotonic()
            with pytest.raises(KeyboardInterrupt):
                children.wait_all(started, timeout_s=60)
            took_s = time.monotonic() - began
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
        return started, took_s
    finally:
        procs.stop_tree(list(started.values()), grace_s=1)
        for child in started.values():
            child.stdout.close()


def test_a_child_past_its_bound_is_stopped_with_its_tree_and_says_what_ran(tmp_path):
    pid_file = tmp_path / "grandchild.pid"
    argv = [sys.executable, "-c", PARENT, pid_file]
    began = time.monotonic()
    with pytest.raises(children.OverBound) as raised:
        children.run(argv, timeout_s=1)
    assert 1 <= time.monotonic() - began < 10
    assert not procs.is_running(grandchild_of(pid_file))
    assert re.fullmatch(rf"over its bound of 1 s after [1-9] s: {re.escape(' '.join(map(str, argv)))}",
                        str(raised.value)), str(raised.value)


def test_children_within_their_bound_give_their_statuses():
    started = {name: subprocess.Popen(["sh", "-c", f"sleep 0.2; exit {status}"])
               for name, status in (("a", 0), ("b", 4))}
    assert children.wait_all(started, timeout_s=10) == {"a": 0, "b": 4}


# A stage body whose child runs past its bound.
OVER_BOUND_BODY = """
from stages import body, children
body.main(lambda: children.run(["sleep", "30"], timeout_s=0.5))
"""


def test_a_stage_body_whose_child_runs_past_its_bound_fails_saying_what_ran_and_for_how_long():
    done = subprocess.run([sys.executable, "-c", OVER_BOUND_BODY], env=dict(os.environ, PYTHONPATH=str(TESTS)),
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 1, done
    assert re.fullmatch(r"FAILED: over its bound of 0\.5 s after [0-9] s: sleep 30\n", done.stdout), done


def test_interrupted_children_that_end_on_their_own_are_not_stopped(monkeypatch):
    started, took_s = interrupted_children(monkeypatch, own_end_s=10, after_s=[0.3, 0.6])
    assert [child.returncode for child in started.values()] == [3, 3]
    assert took_s < 5


def test_interrupted_children_share_one_time_to_end_then_are_stopped(monkeypatch):
    # Three that never end: stopped after one _OWN_END_S in all, not one each.
    started, took_s = interrupted_children(monkeypatch, own_end_s=2, after_s=[-1, -1, -1, 0.2])
    assert [child.returncode for child in started.values()] == [-signal.SIGTERM] * 3 + [3]
    assert 2 <= took_s < 2 * 2, took_s


def test_a_command_stopped_from_another_thread_ends_with_its_tree(tmp_path):
    pid_file, log = tmp_path / "grandchild.pid", tmp_path / "log"
    record = Record()
    running = commands.Commands(record)
    raised = []

    def slot():
        try:
            running.run([sys.executable, "-c", PARENT, pid_file], log)
        except commands.Stopped as stopped:
            raised.append(stopped)
    thread = threading.Thread(target=slot)
    thread.start()
    grandchild = grandchild_of(pid_file)
    running.stop_all(grace_s=2)
    thread.join(10)
    assert not thread.is_alive() and raised, "the command's run did not end with Stopped"
    assert not procs.is_running(grandchild)
    assert len(record.pids) == 1
    with pytest.raises(commands.Stopped):
        running.run(["true"], log)
    assert len(record.pids) == 1, "a command started after the stop"


def test_a_command_out_of_time_is_stopped_and_said(tmp_path):
    pid_file, log = tmp_path / "grandchild.pid", tmp_path / "log"
    status = commands.Commands(Record()).run([sys.executable, "-c", PARENT, pid_file], log, timeout_s=2)
    assert status is None
    assert not procs.is_running(grandchild_of(pid_file))
    assert "*** stopped after 2 s" in log.read_text()


def test_background_work_stopped_ends_with_its_tree_and_says_stopped(tmp_path):
    pid_file = tmp_path / "grandchild.pid"
    record = Record()

    def work(background):
        background.run([sys.executable, "-c", PARENT, pid_file], 60)
        return background.run(["true"], 60)
    background = release_runs.Background("the work", record, work).start()
    grandchild = grandchild_of(pid_file)
    background.stop()
    assert not procs.is_running(grandchild)
    with pytest.raises(RuntimeError, match="the work: stopped"):
        background.result(5)
    assert len(record.pids) == 1, "a program of the work started after the stop"


def test_background_wait_for_gives_up_when_stopped_and_when_out_of_time():
    event = threading.Event()
    waiting = release_runs.Background("the work", Record(), lambda background: background.wait_for(event, 30))
    waiting.start()
    waiting.stop()
    with pytest.raises(RuntimeError, match="stopped"):
        waiting.result(5)
    late = release_runs.Background("the late work", Record(), lambda background: background.wait_for(event, 0.3))
    with pytest.raises(AssertionError, match="the late work"):
        late.start().result(5)
    event.set()
    ready = release_runs.Background("the ready work", Record(),
                                    lambda background: background.wait_for(event, 5) or "went on")
    assert ready.start().result(5) == "went on"
