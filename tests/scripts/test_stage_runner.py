"""The stage runner with small stages of its own: the verdicts and the closing line, a missing
stage that fails saying what is missing, one that needs root failing at once without it, what a
stage leaves running ended by its tag, a stage that will not end on the signal killed after the
grace, and a stage past its bound stopped as an interrupted one and failed, saying so."""
import io
import os
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from stages import runner
from support import procs
from support.paths import TESTS

# A stage body that says when it is under way, then waits; its teardown says that it ran.
BODY = """
import time
from stages import body

def run():
    try:
        print("under way", flush=True)
        time.sleep(60)
        return 0
    finally:
        print("torn down", flush=True)

body.main(run)
"""


def run_stages(tmp_path, stages, grace_s=5.0, interrupt_after_s=None, signum=signal.SIGINT,
               prelude=None):
    out = io.StringIO()
    stage_runner = runner.Runner(stages, tmp_path, tmp_path / "logs", max_parallel=4, jobs=1,
                                 grace_s=grace_s, out=out, prelude=prelude)
    if interrupt_after_s is not None:
        timer = threading.Timer(interrupt_after_s, os.kill, (os.getpid(), signum))
        timer.start()
    try:
        status = stage_runner.run()
    finally:
        if interrupt_after_s is not None:
            timer.cancel()
    return status, out.getvalue()


def shell(stage_id, script, **kwargs):
    kwargs.setdefault("measured_s", 60)
    return runner.Stage(stage_id, f"stage {stage_id}", ("bash", "-c", script), **kwargs)


def row(output, title):
    for line in output.splitlines():
        if line.startswith(title + " "):
            return line.split()[len(title.split())]
    return None


@pytest.mark.parametrize("scripts, status, closing", [
    (["exit 0", "exit 0"], 0, "2 passed, 0 failed"),
    (["exit 0", "exit 3"], 1, "1 passed, 1 failed"),
    (["exit 1", "kill -9 $$"], 1, "0 passed, 2 failed"),
], ids=["all-pass", "one-fails", "a-status-and-a-kill"])
def test_verdicts_and_the_closing_line(tmp_path, scripts, status, closing):
    stages = [shell(f"s{number}", script) for number, script in enumerate(scripts)]
    got, output = run_stages(tmp_path, stages)
    assert got == status, output
    assert output.splitlines()[-1] == closing
    for stage, script in zip(stages, scripts):
        assert row(output, stage.title) == (runner.PASSED if script == "exit 0" else runner.FAILED)


def test_a_failed_stage_shows_the_end_of_its_log(tmp_path):
    script = "for n in $(seq 1 100); do echo line $n; done; exit 1"
    _, output = run_stages(tmp_path, [shell("noisy", script)])
    assert "line 100" in output and "line 41\n" in output and "line 40\n" not in output


def test_a_stage_whose_folder_is_missing_fails_saying_which(tmp_path):
    (tmp_path / "here").mkdir()
    stages = [shell("present", "exit 0", requires=("here",)),
              shell("absent", "exit 0", requires=("here", "not/there"))]
    status, output = run_stages(tmp_path, stages)
    assert status == 1
    assert row(output, "stage absent") == runner.FAILED
    assert row(output, "stage present") == runner.PASSED
    assert "missing: not/there" in (tmp_path / "logs" / "absent.log").read_text()
    assert "missing: not/there" in output


def test_what_a_stage_leaves_outside_its_group_is_ended(tmp_path):
    # setsid: a process group (and session) of its own, as Wine's server or `timeout` make.
    pid_file = tmp_path / "escaped.pid"
    script = f"setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! > '{pid_file}'; exit 0"
    status, output = run_stages(tmp_path, [shell("escapes", script)])
    assert status == 0, output
    escaped = int(pid_file.read_text())
    assert procs.identity(escaped) is None, f"process {escaped} still runs"
    assert "left running, now stopped" in (tmp_path / "logs" / "escapes.log").read_text()


def test_a_stage_has_a_tmpdir_in_its_own_directory_that_goes_with_it(tmp_path):
    """A temporary that a build stopped mid-compile leaves (a compiler's ccXXXXXX.s) lies in
    the stage's own directory, and goes with it; the TMPDIR is open to every user, as /tmp."""
    seen = tmp_path / "seen"
    script = (f"printf '%s\\n' \"$TMPDIR\" \"$MORVANE_STAGE_DIR\" \"$(stat -c %a \"${{TMPDIR:-/tmp}}\")\" > '{seen}'; "
              "mktemp -t ccXXXXXX.s >/dev/null; : > \"$(mktemp -u)\"")
    status, output = run_stages(tmp_path, [shell("compiles", script)])
    assert status == 0, output
    tmpdir, stage_dir, mode = seen.read_text().splitlines()
    assert tmpdir and Path(tmpdir).parent == Path(stage_dir) and mode == "1777", (tmpdir, stage_dir, mode)
    assert not os.path.lexists(stage_dir), f"the stage's directory {stage_dir} is left"


FORWARDED = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]
FORWARDED_IDS = [signum.name for signum in FORWARDED]


@pytest.mark.parametrize("signum", FORWARDED, ids=FORWARDED_IDS)
def test_the_signal_reaches_the_stage_and_its_teardown_runs(tmp_path, signum):
    done = tmp_path / "teardown-done"
    script = f"trap 'echo torn down > \"{done}\"; exit 1' INT TERM HUP; sleep 300 & wait"
    started = time.monotonic()
    status, output = run_stages(tmp_path, [shell("long", script), shell("quick", "exit 0")],
                                interrupt_after_s=1.0, signum=signum)
    assert status == 128 + signum, output
    assert time.monotonic() - started < 10
    assert done.read_text() == "torn down\n"
    assert row(output, "stage long") == runner.INTERRUPTED
    assert row(output, "stage quick") == runner.PASSED


def test_a_stage_that_ignores_the_signal_is_killed_after_the_grace(tmp_path):
    script = "trap '' INT; sleep 300 & wait; sleep 300"
    started = time.monotonic()
    status, output = run_stages(tmp_path, [shell("stubborn", script)], grace_s=1.0,
                                interrupt_after_s=0.5)
    assert status == 130, output
    assert time.monotonic() - started < 10
    assert "did not end within 1 s: killed" in output
    assert row(output, "stage stubborn") == runner.INTERRUPTED


def test_a_stage_that_runs_alone_has_no_stage_beside_it(tmp_path):
    # Each stage notes when it starts and ends; the lone one's span overlaps no other's.
    spans = tmp_path / "spans"
    def noting(stage_id, **kwargs):
        script = f"echo {stage_id} start >> '{spans}'; sleep 0.5; echo {stage_id} end >> '{spans}'"
        return shell(stage_id, script, **kwargs)
    stages = [noting("a"), noting("lone", alone=True), noting("b")]
    status, output = run_stages(tmp_path, stages)
    assert status == 0, output
    events = spans.read_text().split("\n")
    at = events.index("lone start")
    assert events[at + 1] == "lone end", events


@pytest.mark.parametrize("prelude_status", [0, 1], ids=["prelude-passes", "prelude-fails"])
def test_only_the_stages_that_need_the_prelude_wait_for_it(tmp_path, prelude_status):
    # The prelude takes a while; a stage that does not need it starts beside it, one that
    # does starts after it has passed, and not at all when it failed.
    spans = tmp_path / "spans"
    def noting(stage_id, seconds, status=0, **kwargs):
        script = (f"echo {stage_id} start >> '{spans}'; sleep {seconds}; "
                  f"echo {stage_id} end >> '{spans}'; exit {status}")
        return shell(stage_id, script, **kwargs)
    prelude = noting("prelude", 1.5, prelude_status)
    stages = [noting("beside", 0.2), noting("after", 0.2, after=("prelude",))]
    status, output = run_stages(tmp_path, stages, prelude=prelude)
    events = spans.read_text().split("\n")
    assert events.index("beside end") < events.index("prelude end"), events
    if prelude_status == 0:
        assert status == 0, output
        assert events.index("prelude end") < events.index("after start"), events
    else:
        assert status == 1, output
        assert "after start" not in events, events
        table_line = next(line for line in output.splitlines() if line.startswith("stage after "))
        assert runner.NOT_STARTED in table_line, output
        assert row(output, "stage beside") == runner.PASSED, output


def test_a_stage_that_needs_a_stage_not_in_the_run_does_not_start(tmp_path):
    status, output = run_stages(tmp_path, [shell("lonely", "exit 0", after=("absent",))])
    assert status == 1, output
    assert "not started: stage lonely" in output, output


@pytest.mark.parametrize("signum", FORWARDED, ids=FORWARDED_IDS)
def test_a_stage_body_ends_with_the_status_of_its_signal_after_its_teardown(signum):
    # SIGINT as a terminal sends it: the child starts with Python's own Ctrl-C handler.
    child = subprocess.Popen([sys.executable, "-c", BODY], env=dict(os.environ, PYTHONPATH=str(TESTS)),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, start_new_session=True,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        assert child.stdout.readline() == "under way\n"
        child.send_signal(signum)
        output = child.stdout.read()
        status = child.wait(timeout=30)
    finally:
        procs.stop_tree(child)
    assert status == 128 + signum, output
    assert output.splitlines() == ["torn down", f"interrupted by signal {int(signum)}"], output


def test_a_stage_of_its_own_network_sees_no_listener_of_another(tmp_path):
    """A listener of the runner's network is not seen from a stage of its own network, which can
    still listen on its own loopback; a stage without one sees it, and cannot bind its port."""
    import socket
    held = socket.socket()
    held.bind(("127.0.0.1", 0))
    held.listen()
    port = held.getsockname()[1]
    # Binds 127.0.0.1:PORT (free only in a network of its own), then says whether the
    # runner's listener is in its table of listeners.
    script = (f"{sys.executable} -c 'import socket; s = socket.socket(); s.bind((\"127.0.0.1\", {port})); "
              f"s.listen(); print(\"listening\", \"here\")'; "
              f"if grep -qi ':{port:04X} ' /proc/net/tcp; then echo the listener seen; "
              f"else echo no listener seen; fi")
    try:
        stages = [shell("own", script, own_network=True, root=True), shell("shared", script)]
        run_stages(tmp_path, stages)
    finally:
        held.close()
    own = (tmp_path / "logs" / "own.log").read_text().splitlines()
    shared = (tmp_path / "logs" / "shared.log").read_text().splitlines()
    assert "listening here" in own and "no listener seen" in own, own
    assert "listening here" not in shared and "the listener seen" in shared, shared


@pytest.fixture
def bounds_of_seconds(monkeypatch):
    """Bounds of a second or two: no floor under them."""
    monkeypatch.setattr(runner, "BOUND_FLOOR_S", 0)


def test_a_stage_past_its_bound_is_stopped_with_its_teardown_and_fails_saying_so(tmp_path, bounds_of_seconds):
    done = tmp_path / "teardown-done"
    script = f"trap 'echo torn down > \"{done}\"; exit 1' INT TERM HUP; sleep 300 & wait"
    # A bound of 3 x 0.5 s: 2 s.
    slow = shell("slow", script, measured_s=0.5)
    started = time.monotonic()
    status, output = run_stages(tmp_path, [slow, shell("quick", "exit 0")])
    took_s = time.monotonic() - started
    assert status == 1, output
    assert 2 <= took_s < 10, (took_s, output)
    assert done.read_text() == "torn down\n"
    assert row(output, "stage slow") == runner.FAILED, output
    assert row(output, "stage quick") == runner.PASSED, output
    assert output.splitlines()[-1] == "1 passed, 1 failed"
    # (It is seen on the runner's next look, a moment after the bound on a crowded machine.)
    said = re.compile(rf"stage slow: over its bound of 2 s after [2-9] s: bash -c {re.escape(script)}$", re.M)
    assert said.search(output), output
    assert said.search((tmp_path / "logs" / "slow.log").read_text()), "the stage's log does not say it"


def test_a_stage_past_its_bound_that_ignores_the_stop_is_killed_after_the_grace(tmp_path, bounds_of_seconds):
    script = "trap '' TERM; sleep 300 & wait; sleep 300"
    started = time.monotonic()
    status, output = run_stages(tmp_path, [shell("stubborn", script, measured_s=0.2)], grace_s=1.0)
    assert status == 1, output
    assert time.monotonic() - started < 10, output
    assert re.search(r"stage stubborn: over its bound of 1 s after [1-9] s: bash -c", output), output
    assert "stage stubborn did not end within 1 s of its stop: killed" in output, output
    assert row(output, "stage stubborn") == runner.FAILED, output


def test_a_stage_within_its_bound_is_left_alone(tmp_path, bounds_of_seconds):
    # 0.5 s of work, a bound of 2 s.
    status, output = run_stages(tmp_path, [shell("steady", "sleep 0.5", measured_s=0.5)])
    assert status == 0, output
    assert "over its bound" not in output, output


def test_a_stage_that_needs_root_fails_at_once_without_it(tmp_path, monkeypatch):
    ran = tmp_path / "ran"
    monkeypatch.setattr(runner.os, "geteuid", lambda: 1000)
    stages = [shell("rooted", f": > '{ran}'", root=True), shell("plain", "exit 0")]
    status, output = run_stages(tmp_path, stages)
    assert status == 1, output
    assert not ran.exists(), "the stage ran without root"
    assert row(output, "stage rooted") == runner.FAILED, output
    assert row(output, "stage plain") == runner.PASSED, output
    assert "FAILED: stage rooted (needs root)" in output, output
    assert "needs root" in (tmp_path / "logs" / "rooted.log").read_text()
