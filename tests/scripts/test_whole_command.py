"""The whole test command leaves nothing behind, however it ends: one run to its end, one
stopped with SIGINT at a random moment, and one killed with SIGKILL at a random moment and
followed by the next start (whose sweep must remove what the killed one left). Before and
after each: the processes, the tagged accounts, the listeners, /tmp, and the records.

The command is run in a reduced form, in a copy of the checkout (a 0700 folder with a blank in
its path): the native unit tests and the fuzzing and differential stage (with Wine and a
display of its own), a second or so of fuzzing each, as `scripts/test.sh --only native,fuzz`
runs them. Its TMPDIR is a directory of this check's own, so that whatever it makes there is
its own (it must be empty afterwards); in /tmp itself (where the stages' own directories lie),
every name that was not there before
the run and came during it is the run's, unless a record of another run that is still going
names it, or it is the lock or socket of an X server that runs and is not the run's (runs of
the suite beside this one keep everything else in directories of their own). A process is the
run's when it descends from the run, carries one of its stages' tags, or carries the marker
that this check gives the run's environment (a process that leaves the run's tree between two
looks still has it). The signalled runs are signalled at a moment drawn after a mark of the
output that the run is known to reach, within the time that came after that mark in a run to
its end.
"""
import os
import pwd
import random
import re
import secrets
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
from support import accounts, budgets, checkout, fs, net, procs, records, waits

STAGES = "native,fuzz"
NEXT_START = "native"
RUN_S = 600
END_S = 45
SETTLE_S = 20
# How long a new name in /tmp must stay to be counted as left.
TRANSIENT_S = 3
# In the environment of every process of a run (unless it clears its environment): the run's
# own value, by which a process that left the run's tree is still found.
MARKER = "MORVANE_WHOLE_CHECK_RUN"
# The lines of the runner's output after which a run is known to go on: a stage has started.
MARK_RE = re.compile(r"^started: .*$", re.M)
# Any line of the runner's that ends the time after a mark (a stage's start or end).
EVENT_RE = re.compile(r"^(?:\[ *\d+ s\] )?((?:started|passed|FAILED|interrupted): .*)$", re.M)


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
    marker: str = ""                                  # the value of MARKER in its environment
    events: list = field(default_factory=list)        # (seconds since its start, line) of its output
    ended_at_s: float = None                          # when it ended, since its start
    displays: set = field(default_factory=set)        # the numbers of its X servers, by their locks


class Watcher:
    """Polls the run's processes (descendants, tagged and marked) while it runs."""

    def __init__(self, run_pid, seen):
        self.run_pid, self.seen = run_pid, seen
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._loop, daemon=True)

    def _loop(self):
        while not self.stop.is_set():
            self.look()
            self.stop.wait(0.2)

    def look(self):
        for process in run_processes(self.run_pid, self.seen.marker):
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
        # Its X servers' displays, from their locks (the pid each names).
        for name in tmp_names():
            server = x_server_of(name)
            if server is not None and server in ours:
                self.seen.displays.add(x_display_of(name))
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


def run_processes(run_pid, marker):
    found = {}
    try:
        run = psutil.Process(run_pid)
        found[run.pid] = run
        for child in run.children(recursive=True):
            found[child.pid] = child
    except psutil.Error:
        pass
    prefix = f"{run_pid}-"
    def ours(process):
        environment = process.environ()
        return (environment.get(runner.TAG_VARIABLE, "").startswith(prefix)
                or environment.get(MARKER) == marker)
    tagged = procs.matching(ours)
    found.update((process.pid, process) for process in tagged)
    return list(found.values())


@dataclass
class Snapshot:
    wide: set
    tmp: set
    at: float

    @classmethod
    def take(cls):
        return cls(set(net.wide_listeners()), tmp_names(), time.time())


X_SOCKETS = ".X11-unix"
X_RE = re.compile(r"^(?:\.X(\d+)-lock|\.X11-unix/X(\d+))$")


def tmp_names(root="/tmp"):
    """Every name in /tmp, and the X servers' sockets in /tmp/.X11-unix (as ".X11-unix/X0")."""
    names = set(os.listdir(root))
    try:
        names.update(f"{X_SOCKETS}/{name}" for name in os.listdir(f"{root}/{X_SOCKETS}"))
    except OSError:
        pass
    return names


def x_display_of(name):
    """The number of the X display whose lock or socket `name` is, or None."""
    found = X_RE.match(name)
    return None if found is None else int(found.group(1) or found.group(2))


def x_server_of(name, root="/tmp"):
    """The pid that the lock of the X display that `name` (its lock or its socket) belongs to
    names, or None."""
    found = X_RE.match(name)
    if not found:
        return None
    try:
        return int(Path(f"{root}/.X{found.group(1) or found.group(2)}-lock").read_text().strip())
    except (OSError, ValueError):
        return None


def new_in_tmp(before, after_names, ours, theirs_dirs, root="/tmp", displays=()):
    """The names in /tmp that came during the run (not there before, made since) and are not
    another's: a record of a run beside it that is still going names it (or a directory that
    holds it). An X server's lock or socket is the run's when its display is one of the run's
    (`displays`, seen while it ran) or its lock names one of the run's processes: X servers of
    runs beside it come and go in /tmp too."""
    def theirs(path):
        real = os.path.realpath(path)
        return any(real == directory or real.startswith(directory + os.sep) for directory in theirs_dirs)
    found = []
    for name in sorted(after_names - before.tmp):
        path = f"{root}/{name}"
        try:
            if os.lstat(path).st_ctime < before.at:
                continue
        except OSError:
            continue  # gone since
        if theirs(path):
            continue
        if x_display_of(name) is not None and x_display_of(name) not in displays \
                and x_server_of(name, root) not in ours:
            continue
        found.append(path)
    return found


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
        fs.remove_tree(private)
        record.end()


@pytest.fixture(scope="module")
def as_root_module():
    assert os.geteuid() == 0, "this check needs root (the command makes accounts and ends processes)"


def start(copy, only, marker):
    environment = dict(os.environ, MORVANE_STAGES_NESTED="1", FUZZ_SECONDS="1",
                       PYTHONPATH=str(copy.checkout / "tests"), TMPDIR=str(copy.tmp), **{MARKER: marker})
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


def _output_of(out):
    with open(out.name, "rb") as reader:
        return reader.read().decode(errors="replace")


def _follow(run, out, began, seen, until=None, limit_s=RUN_S):
    """Notes when each line of the runner's comes (seconds since `began`) until the run ends or,
    with `until` (a mark, and a time after it), until that time after the mark has passed while
    the run goes on. Says whether the moment came."""
    due = None
    while run.poll() is None:
        now = time.monotonic() - began
        if now > limit_s:
            return False
        for found in EVENT_RE.finditer(_output_of(out)):
            if found.group(1) not in [line for _, line in seen.events]:
                seen.events.append((now, found.group(1)))
                if until is not None and found.group(1) == until[0]:
                    due = now + until[1]
        if due is not None and now >= due:
            return True
        time.sleep(0.02)
    seen.ended_at_s = time.monotonic() - began
    return False


def whole_run(copy, signum=None, moment=None):
    """One run; with `signum`, that signal to its process group at `moment`: (a mark of its
    output, seconds after it). The SIGKILLed run is followed by the next start."""
    seen = Seen(tmp=copy.tmp, marker=secrets.token_hex(8))
    began = time.monotonic()
    run, out = start(copy, STAGES, seen.marker)
    with Watcher(run.pid, seen):
        if _follow(run, out, began, seen, moment) and procs.signal_group(run, signum):
            seen.signalled_at_s = time.monotonic() - began
        finish(run, out, seen, RUN_S if signum is None else END_S)
    if signum == signal.SIGKILL:
        run, out = start(copy, NEXT_START, seen.marker)
        with Watcher(run.pid, seen):
            finish(run, out, seen, RUN_S)
    return seen


def moments_of(seen):
    """The moments at which a run like `seen` (one to its end) is known to be going: (a mark,
    the time that came after it before the next line of the runner's, or the run's end)."""
    times = [at for at, _ in seen.events] + [seen.ended_at_s]
    return [(line, times[index + 1] - at) for index, (at, line) in enumerate(seen.events)
            if MARK_RE.fullmatch(line) and times[index + 1] is not None and times[index + 1] > at]


def draw_moment(chooser, moments, share):
    """A mark drawn from `moments`, and a time after it drawn within `share` of what came after
    it: a moment the run reaches while it goes on."""
    line, after_s = chooser.choice(moments)
    return line, chooser.uniform(*share) * after_s


def _name(ident):
    try:
        return psutil.Process(ident.pid).name()
    except psutil.Error:
        return "gone"


def leftovers(seen, before):
    """What of the run is still there: a list of words, empty when nothing is."""
    found = []
    # Processes end within moments; a zombie counts as ended. One that left the run's tree
    # between two looks, and so was never seen, is found by the marker.
    def still_running():
        seen_running = [f"{ident.pid} ({name})" for ident, name in seen.processes.values()
                        if procs.is_running(ident)]
        marked = [f"{ident.pid} ({_name(ident)}, never seen in its tree)"
                  for ident in procs.with_environment(MARKER, seen.marker)
                  if seen.processes.get(ident.pid, (None,))[0] != ident]
        return seen_running + marked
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
    new_tmp = new_in_tmp(before, after.tmp, ours, theirs_dirs, displays=seen.displays)
    if new_tmp:
        # A temporary of a program beside the run (a compiler's) goes in moments; what a
        # stopped run left stays.
        time.sleep(TRANSIENT_S)
        new_tmp = [path for path in new_tmp if os.path.lexists(path)]
    if new_tmp:
        found.append(f"in /tmp: {new_tmp}")
    return found


# How often a signalled case is run when each run ended before its signal came.
SIGNAL_ATTEMPTS = 3
# case -> (signal, the share of the time after a mark within which it comes); None: to its end.
# The first builds the copy's trees; the second, on built trees, gives the marks of the others.
CASES = {
    "to-its-end-from-a-fresh-copy": (None, None),
    "to-its-end": (None, None),
    "sigint-at-a-random-moment": (signal.SIGINT, (0.0, 0.5)),
    "sigkill-at-a-random-moment-then-the-next-start": (signal.SIGKILL, (0.0, 0.5)),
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
    results, moments = {}, []
    chooser = random.Random()
    for case, (signum, share) in CASES.items():
        for attempt in range(1, SIGNAL_ATTEMPTS + 1):
            before = Snapshot.take()
            began = time.monotonic()
            moment = None if share is None or not moments else draw_moment(chooser, moments, share)
            seen = whole_run(copy, signum, moment)
            took_s = time.monotonic() - began
            if signum is None and seen.status == 0:
                # The later runs find their trees built, as the second did.
                moments = moments_of(seen)
            results[case] = (seen, before, leftovers(seen, before), took_s)
            print(f"{case}: {took_s:.0f} s, status {seen.status}, signal at {moment}", file=sys.stderr)
            if signum is None or seen.signalled_at_s is not None:
                break
            print(f"{case}: the run ended before the signal; again (attempt {attempt + 1})",
                  file=sys.stderr)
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


def test_the_checks_that_start_runs_stay_out_of_the_stages_they_run_when_nested():
    nested = [stage.id for stage in catalog.stages(2, nested=True)]
    every = [stage.id for stage in catalog.stages(2, nested=False)]
    for check in ("whole", "interrupts"):
        assert check not in nested and check in every
    for stage in catalog.stages(2, nested=True):
        for path in (catalog.WHOLE_COMMAND_CHECK, catalog.INTERRUPT_CHECKS):
            # A stage of the folder that holds the check leaves it out by name.
            runs_it = path in stage.argv or any(path.startswith(word.rstrip("/") + "/") for word in stage.argv)
            assert not runs_it or f"--ignore={path}" in stage.argv, (stage.id, path)


# ---- the looks themselves, against what a faulty run would leave ------------------------------

def test_the_look_in_tmp_counts_every_new_name_but_another_runs(tmp_path):
    """What a run stopped mid-build and mid-display leaves in /tmp (a compiler's temporary, the
    lock and socket of an X server of its own that has gone, a directory with any name) is
    counted; what was there before, what a live record of another run names and an X server's
    that is not of the run (running or not) is not."""
    root = tmp_path / "tmp"
    (root / X_SOCKETS).mkdir(parents=True)
    (root / "there-before").mkdir()
    other_x = subprocess.Popen(["sleep", "60"], start_new_session=True)
    try:
        before = Snapshot(set(), tmp_names(root), time.time() - 1)
        for name in ("ccAbC123.s", ".X71-lock", f"{X_SOCKETS}/X71", ".X72-lock", f"{X_SOCKETS}/X72",
                     ".X73-lock", f"{X_SOCKETS}/X74"):
            (root / name).write_text("")
        (root / ".X71-lock").write_text(f"{2 ** 22 + 1}\n")   # the run's, gone
        (root / ".X72-lock").write_text(f"{other_x.pid}\n")  # a live X server not of the run
        (root / ".X73-lock").write_text(f"{os.getpid()}\n")  # one of the run's own
        (root / "any name").mkdir()
        (root / "another run's").mkdir()
        found = new_in_tmp(before, tmp_names(root), {os.getpid()},
                           {os.path.realpath(root / "another run's")}, root=str(root), displays={71})
    finally:
        procs.stop_tree(other_x, grace_s=2)
    assert sorted(os.path.basename(path) for path in found) == sorted(
        [".X71-lock", "X71", ".X73-lock", "any name", "ccAbC123.s"]), found


def test_a_process_that_left_the_runs_tree_is_found_by_its_marker():
    """A process that leaves the run's tree at once (a session of its own, its parent gone
    before any look) carries the run's marker and is found; the tree alone does not find it."""
    marker = secrets.token_hex(8)
    parent = subprocess.Popen(["bash", "-c", "setsid sleep 60 </dev/null >/dev/null 2>&1 & echo $!"],
                              env=dict(os.environ, **{MARKER: marker}), stdout=subprocess.PIPE, text=True)
    escaped = int(parent.stdout.readline())
    parent.wait(timeout=10)
    try:
        found = {process.pid for process in run_processes(parent.pid, marker)}
        assert escaped in found
        assert escaped not in {process.pid for process in run_processes(parent.pid, "another run")}
    finally:
        procs.stop_tree(procs.with_environment(MARKER, marker), grace_s=2)


@pytest.mark.parametrize("events, ended_at_s, moments", [
    ([(1.0, "started: shared trees"), (2.0, "passed: shared trees (1 s)"), (2.5, "started: unit tests"),
      (9.0, "passed: unit tests (6 s)")], 9.5,
     [("started: shared trees", 1.0), ("started: unit tests", 6.5)]),
    ([(0.5, "started: unit tests")], 4.5, [("started: unit tests", 4.0)]),
    ([(0.5, "started: unit tests")], None, []),
], ids=["marks-and-ends", "the-runs-end-closes-the-last", "no-end-seen"])
def test_the_moments_lie_after_a_mark_within_what_came_after_it(events, ended_at_s, moments):
    seen = Seen(events=events, ended_at_s=ended_at_s)
    assert moments_of(seen) == moments
    chooser = random.Random(7)
    for _ in range(50):
        if moments:
            line, after_s = draw_moment(chooser, moments, (0.0, 0.5))
            assert 0 <= after_s <= 0.5 * dict(moments)[line]
