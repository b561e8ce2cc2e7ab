"""The whole test command leaves nothing behind, however it ends: one run to its end, one
stopped with SIGINT at a random moment, and one killed with SIGKILL at a random moment and
followed by the next start (whose sweep must remove what the killed one left). Before and
after each: the processes, the tagged accounts, the listeners, /tmp, and the records.

The command is run in a reduced form, in a copy of the checkout (a 0700 folder with a blank in
its path): the native unit tests and the fuzzing and differential stage (with Wine and a
display of its own), a second or so of fuzzing each, as `scripts/test.sh --only native,fuzz`
runs them. Its TMPDIR is a directory of this check's own, so that whatever it makes there is
its own (it must be empty afterwards); in /tmp itself, what is the run's is told by the run's
Wine servers (their working directory is their socket directory) and by the names the tooling
gives what it makes in /tmp whatever TMPDIR says, when no record of another run claims them.
A process is the run's when it descends from the run or carries one of its stages' tags.
"""
import os
import pwd
import random
import signal
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

import psutil
import pytest

from stages import catalog, runner
from support import accounts, budgets, checkout, net, procs, records, waits

STAGES = "native,fuzz"
NEXT_START = "native"
RUN_S = 600
END_S = 45
SETTLE_S = 20
# What the tooling makes in /tmp itself, whatever TMPDIR says (the unprivileged user's
# directory, which that user must reach); the rest goes to TMPDIR, the check's own, and the
# Wine servers' socket directories are known by the servers' working directories.
OUR_NAMES = ("morvane-unprivileged.",)


@dataclass
class Seen:
    """What one run of the command showed while it ran and after."""
    processes: dict = field(default_factory=dict)     # pid -> (Identity, name)
    socket_dirs: set = field(default_factory=set)     # the Wine servers' working directories
    accounts: set = field(default_factory=set)        # what its processes ran as, its records named
    status: int = None
    output: str = ""
    signalled_at_s: float = None
    tmp: Path = None                                  # the runs' TMPDIR


class Watcher:
    """Polls the run's processes (descendants and tagged) while it runs."""

    def __init__(self, run_pid, seen):
        self.run_pid, self.seen = run_pid, seen
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._loop, daemon=True)

    def _loop(self):
        while not self.stop.is_set():
            self.look()
            self.stop.wait(0.2)

    def look(self):
        for process in run_processes(self.run_pid):
            try:
                ident = procs.Identity(process.pid, process.create_time())
                name = process.name()
                self.seen.processes.setdefault(process.pid, (ident, name))
                if name.startswith("wineserver"):
                    # Once up, a server works in its socket directory (first, in its prefix).
                    cwd = process.cwd()
                    if os.path.basename(cwd).startswith("server-"):
                        self.seen.socket_dirs.add(cwd)
                uid = process.uids().real
                if uid != 0:
                    self.seen.accounts.add(pwd.getpwuid(uid).pw_name)
            except (psutil.Error, KeyError):
                continue
        # The accounts its records name, each before it exists.
        ours = set(self.seen.processes)
        for contents in _every_record():
            if contents.owner is not None and contents.owner.pid in ours:
                self.seen.accounts.update(contents.users())

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(5)
        self.look()


def run_processes(run_pid):
    found = {}
    try:
        run = psutil.Process(run_pid)
        found[run.pid] = run
        for child in run.children(recursive=True):
            found[child.pid] = child
    except psutil.Error:
        pass
    prefix = f"{run_pid}-"
    tagged = procs.matching(lambda process: process.environ().get(runner.TAG_VARIABLE, "").startswith(prefix))
    found.update((process.pid, process) for process in tagged)
    return list(found.values())


@dataclass
class Snapshot:
    wide: set
    tmp: set
    at: float

    @classmethod
    def take(cls):
        return cls(set(net.wide_listeners()), set(os.listdir("/tmp")), time.time())


def _every_record():
    """Every record on the machine: in the usual directory (where the runs, told no other,
    record) and in the private ones its records name."""
    return records.every_record(records.USUAL_DIR)


@dataclass
class Copy:
    checkout: Path
    tmp: Path       # the runs' TMPDIR
    record: records.Record


@pytest.fixture(scope="module")
def copy(as_root_module):
    record = records.Record.begin("whole-command-check")
    private = Path(tempfile.mkdtemp(prefix="morvane-whole."))
    record.add_dir(private)
    try:
        os.chmod(private, 0o700)
        where = private / "check out"
        where.mkdir()
        checkout.committed_copy(where, "whole command check")
        tmp = private / "tmp"
        tmp.mkdir(mode=0o700)
        yield Copy(where, tmp, record)
    finally:
        subprocess.run(["rm", "-rf", "--one-file-system", "--", str(private)], check=False)
        record.end()


@pytest.fixture(scope="module")
def as_root_module():
    assert os.geteuid() == 0, "this check needs root (the command makes accounts and ends processes)"


def start(copy, only):
    environment = dict(os.environ, MORVANE_STAGES_NESTED="1", FUZZ_SECONDS="1",
                       PYTHONPATH=str(copy.checkout / "tests"), TMPDIR=str(copy.tmp))
    for name in ("DISPLAY", "WINEPREFIX", runner.TAG_VARIABLE, runner.STAGE_DIR_VARIABLE,
                 records.RECORDS_ENV):
        environment.pop(name, None)
    out = open(copy.checkout.parent / f"run-{time.monotonic_ns()}.out", "w+b")
    run = procs.spawn(["/usr/bin/python3", "scripts/run_stages.py", "--only", only, "--grace-s", "15"],
                      record=copy.record, cwd=copy.checkout, env=environment,
                      stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                      start_new_session=True)
    return run, out


def finish(run, out, seen, timeout_s):
    try:
        seen.status = run.wait(timeout=timeout_s)
    except subprocess.TimeoutExpired:
        procs.stop_tree(run)
        seen.status = None
    out.seek(0)
    seen.output += out.read().decode(errors="replace")
    out.close()


def whole_run(copy, signum=None, at_s=None):
    """One run; with `signum`, that signal to its process group `at_s` seconds after its start
    (the SIGKILLed run is followed by the next start)."""
    seen = Seen(tmp=copy.tmp)
    run, out = start(copy, STAGES)
    with Watcher(run.pid, seen):
        if signum is not None:
            try:
                run.wait(timeout=at_s)
            except subprocess.TimeoutExpired:
                seen.signalled_at_s = at_s
                procs.signal_group(run, signum)
        finish(run, out, seen, RUN_S if signum is None else END_S)
    if signum == signal.SIGKILL:
        run, out = start(copy, NEXT_START)
        with Watcher(run.pid, seen):
            finish(run, out, seen, RUN_S)
    return seen


def leftovers(seen, before):
    """What of the run is still there: a list of words, empty when nothing is."""
    found = []
    # Processes end within moments; a zombie counts as ended.
    def still_running():
        return [f"{ident.pid} ({name})" for ident, name in seen.processes.values() if procs.is_running(ident)]
    waits.wait_at_most(lambda: not still_running(), SETTLE_S, interval_s=0.5)
    running = still_running()
    if running:
        found.append(f"processes: {running}")
    ours = {pid for pid in seen.processes}
    after = Snapshot.take()
    theirs_dirs = set()
    for contents in _every_record():
        if contents.owner is not None and contents.owner.pid in ours:
            found.append(f"record {contents.path.name}")
        else:
            theirs_dirs.update(contents.paths())
    # Its accounts: what its processes ran as and what its records named (each recorded before
    # it is made). A new account that a record of another run names, or none, is not told
    # from the accounts of runs beside it (the checks that kill a run on purpose keep theirs
    # in private records directories), so it is not counted.
    new_accounts = sorted(name for name in seen.accounts if accounts.exists(name))
    if new_accounts:
        found.append(f"accounts: {new_accounts}")
    if after.wide - before.wide:
        found.append(f"listeners off loopback: {sorted(after.wide - before.wide)}")
    owned = sorted(process for process in seen.processes.values()
                   if procs.is_running(process[0]))
    listening = [item for item in net.listeners() if item.pid in {ident.pid for ident, _ in owned}]
    if listening:
        found.append(f"listeners of its processes: {listening}")
    in_tmpdir = sorted(os.listdir(seen.tmp))
    if in_tmpdir:
        found.append(f"in its TMPDIR: {in_tmpdir}")
    socket_dirs = sorted(path for path in seen.socket_dirs if os.path.lexists(path))
    if socket_dirs:
        found.append(f"Wine socket directories: {socket_dirs}")
    new_tmp = []
    for name in sorted(after.tmp - before.tmp):
        path = f"/tmp/{name}"
        if not name.startswith(OUR_NAMES) or path in theirs_dirs:
            continue
        try:
            if os.lstat(path).st_ctime >= before.at:
                new_tmp.append(path)
        except OSError:
            continue
    if new_tmp:
        found.append(f"in /tmp: {new_tmp}")
    return found


# How often a signalled case is run when each run ended before its signal came.
SIGNAL_ATTEMPTS = 3
# case -> (signal, the share of a whole run's time after which it comes); None: to its end.
# The first builds the copy's trees; the second, on built trees, sets the time of the others.
CASES = {
    "to-its-end-from-a-fresh-copy": (None, None),
    "to-its-end": (None, None),
    "sigint-at-a-random-moment": (signal.SIGINT, (0.1, 0.9)),
    "sigkill-at-a-random-moment-then-the-next-start": (signal.SIGKILL, (0.1, 0.9)),
}
# The copy of the checkout, made once (seconds on any machine).
COPY_S = 120


def _case_bound_s(signum):
    """The most one case may take, from the bounds of its runs: to its end, RUN_S; signalled, on
    each attempt a signal at most RUN_S in (it comes before the run ends), END_S to end, the next
    start after a SIGKILL; and the look at what is left."""
    if signum is None:
        return RUN_S + SETTLE_S
    return SIGNAL_ATTEMPTS * (RUN_S + END_S + (RUN_S if signum == signal.SIGKILL else 0) + SETTLE_S)


# Every case is run by the first test's fixture: pytest-timeout counts their whole time there,
# so the module's bound is their sum (on two CPUs the runs take most of theirs).
pytestmark = budgets.with_setup(COPY_S + sum(_case_bound_s(signum) for signum, _ in CASES.values()))


@pytest.fixture(scope="module")
def runs(copy):
    """Every case, one after the other in the copy (the first also builds its trees)."""
    results, whole_s = {}, None
    chooser = random.Random()
    for case, (signum, share) in CASES.items():
        for attempt in range(1, SIGNAL_ATTEMPTS + 1):
            before = Snapshot.take()
            began = time.monotonic()
            at_s = None if share is None else chooser.uniform(*share) * whole_s
            seen = whole_run(copy, signum, at_s)
            took_s = time.monotonic() - began
            if signum is None:
                # The later runs find their trees built, as the second did.
                whole_s = took_s
            results[case] = (seen, before, leftovers(seen, before), took_s)
            print(f"{case}: {took_s:.0f} s, status {seen.status}, signal at {at_s}", file=sys.stderr)
            if signum is None or seen.signalled_at_s is not None:
                break
            # A machine that got quicker ended the run before its moment came: the moment is
            # drawn again from the time this run took, and the case is run again, saying so.
            print(f"{case}: the run ended before the signal; again (attempt {attempt + 1})",
                  file=sys.stderr)
            whole_s = min(whole_s, took_s)
    return results


@pytest.mark.parametrize("case", list(CASES))
def test_the_command_leaves_nothing(runs, case):
    seen, before, left, took_s = runs[case]
    signum, _ = CASES[case]
    shown = f"(signal at {seen.signalled_at_s} s, {took_s:.0f} s; output:\n{seen.output[-3000:]})"
    assert seen.processes, f"no process of the run was seen {shown}"
    if signum is None:
        assert seen.status == 0 and "2 passed, 0 failed" in seen.output, shown
    else:
        assert seen.signalled_at_s is not None, f"the run ended before the signal {shown}"
        if signum == signal.SIGINT:
            assert seen.status == 128 + signal.SIGINT, shown
        else:
            assert seen.status == 0, f"the next start failed {shown}"
    assert not left, f"left behind: {left} {shown}"
    # The fuzzing stage's Wine had a server whose socket directory could be looked at.
    if signum is None:
        assert seen.socket_dirs, f"no Wine server of the run was seen {shown}"


def test_the_whole_command_stays_out_of_the_stages_it_runs_when_nested():
    nested = [stage.id for stage in catalog.stages(2, nested=True)]
    assert "whole" not in nested and "whole" in [stage.id for stage in catalog.stages(2, nested=False)]
