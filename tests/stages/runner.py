"""Runs stages side by side, each in a session (and so a process group) of its own, with its
log, its own X display and Wine prefix where it needs them, and a tag in its environment by
which every process it started is found again, also one that left its process group (Wine's
server, a child under `timeout`).

A Ctrl-C or SIGTERM to the runner (or to the runner's process group, which the stages' groups
are not part of) is forwarded as the same signal to every running stage's group; the stages
get a bounded time for their teardown, then their groups are killed; the runner ends what any
stage left behind, stops their displays and Wine servers, prints the table with "interrupted"
and exits with 128 + the signal's number.

Every stage has a bound (Stage.bound_s): a stage still running past it is stopped as an
interrupted one is (SIGTERM to its group, the same grace for its teardown, then SIGKILL), and
is FAILED, with a line that says what ran and for how long.
"""
import concurrent.futures
import contextlib
import math
import os
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional

import psutil

from support import build, display, fs, leftovers, net, procs, records, waits, wine

TAG_VARIABLE = "MORVANE_STAGE_TAG"
# The stage's own directory, removed with the stage: pytest keeps its base temp in it
# (tests/conftest.py), not in /tmp/pytest-of-USER.
STAGE_DIR_VARIABLE = "MORVANE_STAGE_DIR"
PASSED, FAILED, INTERRUPTED, NOT_STARTED = "passed", "FAILED", "interrupted", "not started"
FORWARDED = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
_POLL_S = 0.1
# The runner looks at its stages every _POLL_S; after _TURN_S with nothing to do it goes round
# its loop all the same.
_TURN_S = 60
_TAIL_LINES = 60
# How long what a stage left running has to end on TERM before it is killed.
_LEFT_GRACE_S = 3


# A stage's bound is this many times its measured time, and never less than BOUND_FLOOR_S (a
# stage of a second waits longer than that for a crowded machine's disk).
BOUND_TIMES = 3
BOUND_FLOOR_S = 60


@dataclass(frozen=True)
class Moment:
    """A moment at which the interrupt checks (tests/scripts/test_stage_interrupts.py) signal a
    run of the stage: `what` shows it, and it has come once, for each of `predicates`, a process
    of the stage (by its tag) satisfies it. A predicate gets psutil's as_dict() of the process
    with "environ", "name", "cmdline" and "uids" (cmdline may be None). `case` names a later
    moment of the stage, which is a case of its own; the stage's first moment has none."""
    what: str
    predicates: tuple
    case: str = ""


@dataclass(frozen=True)
class Stage:
    """Every fact of a stage: the runner, the interrupt checks and the check of the README's table
    of stages (tests/scripts/test_stage_catalog.py) read them."""
    id: str
    title: str
    argv: tuple
    # About how long it takes where it is slowest, as measured from a fresh checkout: alone on
    # two CPUs (taskset -c 0,1), or beside every other stage on 15 (a few are slower there). Its
    # bound comes from it (bound_s).
    measured_s: float = field(kw_only=True)
    # What the README's table of stages says it runs (its "what").
    description: str = ""
    requires: tuple = ()      # paths (relative to the checkout) without which the stage fails
    display: bool = False     # gets an Xvfb of its own from the runner (DISPLAY)
    # Its tests start an Xvfb of their own, which lives as long as they run (not a moment).
    starts_display: bool = False
    wine: bool = False        # gets a Wine prefix of its own (WINEPREFIX)
    root: bool = False        # needs root (accounts, namespaces, servers): fails at once without
    # The trees of the shared build that it uses (stages.shared_build: "native", "win"); it
    # waits for that build.
    shared_trees: tuple = ()
    expected_s: int = 60      # about how long it takes on 15 cores: the longest start first
    alone: bool = False       # runs with no other stage beside it (before the others)
    # Where the interrupt checks signal it: its first moment, then later ones (each with a
    # case id); none for a stage they do not run.
    moments: tuple = ()
    # The ids of the stages that must have passed before it starts (the shared build); a stage
    # whose prerequisite did not pass does not start.
    after: tuple = ()
    # Runs in a network namespace of its own, with a loopback of its own (as root): the
    # launcher under Wine cannot tell whose a listener is (the table names no owners), so a
    # launch of one stage would take a tunnel of a launch of another, drawn in the same second,
    # for its own. Such a stage starts no X server: its display is the runner's (an X server in
    # a namespace of its own takes a display number that is free there, and takes over the
    # socket file in /tmp/.X11-unix of a server of that number outside).
    own_network: bool = False

    def __post_init__(self):
        if self.own_network and not self.root:
            raise ValueError(f"stage {self.id}: a network of its own needs root")
        if not self.measured_s or self.measured_s <= 0:
            raise ValueError(f"stage {self.id}: no measured time, so no bound")
        if self.moments and self.moments[0].case:
            raise ValueError(f"stage {self.id}: its first moment is its own, with no case id")

    def bound_s(self, cpus):
        """How long it may run on `cpus` CPUs: BOUND_TIMES its measured time (at least
        BOUND_FLOOR_S), and longer on fewer than two."""
        return math.ceil(max(BOUND_FLOOR_S, BOUND_TIMES * self.measured_s) * max(1.0, 2 / max(1, cpus)))


@dataclass
class Running:
    stage: Stage
    log_path: Path
    started: float
    work: Optional[Path] = None
    display: Optional[str] = None  # the name of its own X display
    # What the stage has from the runner that ends with it (its display).
    held: contextlib.ExitStack = field(default_factory=contextlib.ExitStack)
    child: Optional[subprocess.Popen] = None
    tag: str = ""
    status: str = ""
    seconds: float = 0.0
    signalled: bool = False
    notes: list = field(default_factory=list)
    bound_s: float = math.inf
    # When it was stopped for running past its bound, and whether it was killed after that.
    over_bound_at: Optional[float] = None
    killed: bool = False


def stage_tmp(work):
    """The stage's TMPDIR, in its own directory: what its builds and tools leave there (a
    compiler's temporary, stopped mid-compile) goes with the stage, never into /tmp."""
    return Path(work) / "tmp"


def make_stage_tmp(work):
    """Made as /tmp is (sticky, open to every user: the accounts the stages make run programs
    that keep files there), in the stage's directory, which others may pass but not list."""
    os.chmod(work, 0o711)
    tmp = stage_tmp(work)
    tmp.mkdir()
    os.chmod(tmp, 0o1777)
    return tmp


def tagged_processes(tag):
    """The processes whose environment carries the stage tag `tag`."""
    return procs.with_environment(TAG_VARIABLE, tag)


def _describe(ident):
    try:
        process = psutil.Process(ident.pid)
        return f"{ident.pid} ({' '.join(process.cmdline())[:120] or process.name()})"
    except psutil.Error:
        return str(ident.pid)


class Runner:
    def __init__(self, stages, repo, log_dir, max_parallel, jobs, grace_s=30.0, out=sys.stdout,
                 prelude=None, cpus=None):
        self.stages = list(stages)
        # The CPUs the stages' bounds are for.
        self.cpus = cpus if cpus is not None else build.cpus()
        # A stage that must pass before the others start (the shared build); not counted.
        self.prelude = prelude
        self.repo = Path(repo)
        self.log_dir = Path(log_dir)
        self.max_parallel = max(1, max_parallel)
        self.jobs = max(1, jobs)
        self.grace_s = grace_s
        self.out = out
        self.began = time.monotonic()
        self.signum = None
        self.deadline = None
        self.running = []
        self.done = []
        self.record = None
        self.run_tag = f"{os.getpid()}-{int(time.time() * 1000)}"

    # -- output
    def say(self, text):
        elapsed = time.monotonic() - self.began
        print(f"[{elapsed:5.0f} s] {text}", file=self.out, flush=True)

    # -- signals
    def _on_signal(self, signum, frame):
        if self.signum is None:
            self.signum = signum
            self.deadline = time.monotonic() + self.grace_s
            self.say(f"got {signal.Signals(signum).name}: passing it on to the running stages, "
                     f"which have {self.grace_s:g} s to end")
            self._forward(signum)
        else:
            # A second one: no more waiting for teardowns.
            self.say(f"got {signal.Signals(signum).name} again: killing the stages")
            self._forward(signal.SIGKILL)

    def _forward(self, signum):
        for item in list(self.running):
            self._signal_group(item, signum)

    @staticmethod
    def _signal_group(item, signum):
        if item.child is not None and item.child.returncode is None:
            item.signalled = True
            procs.signal_group(item.child, signum)

    # -- one stage
    def _environment(self, item):
        environment = dict(os.environ)
        for name in ("DISPLAY", "WINEPREFIX", TAG_VARIABLE, STAGE_DIR_VARIABLE):
            environment.pop(name, None)
        tests = str(self.repo / "tests")
        environment["PYTHONPATH"] = os.pathsep.join(filter(None, [tests, environment.get("PYTHONPATH")]))
        environment["PYTHONUNBUFFERED"] = "1"
        environment["MORVANE_STAGE_JOBS"] = str(self.jobs)
        environment["CMAKE_BUILD_PARALLEL_LEVEL"] = str(self.jobs)
        environment[TAG_VARIABLE] = item.tag
        if item.work is not None:
            environment[STAGE_DIR_VARIABLE] = str(item.work)
            environment["TMPDIR"] = str(stage_tmp(item.work))
        if item.display is not None:
            environment["DISPLAY"] = item.display
        if item.stage.wine:
            environment["WINEPREFIX"] = str(item.work / "wine-prefix")
        return environment

    def _start(self, stage):
        log_path = self.log_dir / f"{stage.id}.log"
        item = Running(stage, log_path, time.monotonic(), tag=f"{self.run_tag}/{stage.id}",
                       bound_s=stage.bound_s(self.cpus))
        missing = [f"missing: {name}" for name in stage.requires if not (self.repo / name).exists()]
        if stage.root and os.geteuid() != 0:
            missing.append("needs root")
        with open(log_path, "w", encoding="utf-8") as log:
            log.write(f"=== {stage.title}: {' '.join(stage.argv)} (bound {item.bound_s:.0f} s)\n")
            log.write("".join(f"{reason}\n" for reason in missing))
        if missing:
            item.status = FAILED
            item.notes.append(", ".join(missing))
            self.done.append(item)
            self.say(f"FAILED: {stage.title} ({', '.join(missing)})")
            return
        self.running.append(item)
        try:
            # In /tmp itself, whatever TMPDIR says: the stage's TMPDIR lies in it, and a runner
            # nested in a stage (the interrupt checks) would put it deeper at each level, past
            # the length of a Unix socket's path (Wine's server, gpg-agent keep theirs there).
            item.work = Path(tempfile.mkdtemp(prefix=f"morvane-stage-{stage.id}.", dir="/tmp"))
            if self.record is not None:
                self.record.add_dir(item.work)
            make_stage_tmp(item.work)
            if self.record is not None and stage.wine:
                # Before Wine starts: a sweep after a SIGKILL of the run ends that server (and
                # what runs under it) and removes its socket directory, under the stage's TMPDIR.
                self.record.add_wine_prefix(item.work / "wine-prefix", stage_tmp(item.work))
            if stage.display:
                item.display = item.held.enter_context(
                    display.display_for(self.record, own=True, log_path=item.work / "xvfb.log"))
            with open(log_path, "ab") as log:
                item.child = procs.spawn(
                    net.own_network_argv(stage.argv) if stage.own_network else list(stage.argv),
                    record=self.record, cwd=self.repo, env=self._environment(item),
                    stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                    start_new_session=True)
        except Exception as error:  # a display or folder that could not be had fails the stage
            with open(log_path, "a", encoding="utf-8") as log:
                log.write(f"the stage could not start: {error}\n")
            item.notes.append(f"could not start: {error}")
        self.say(f"started: {stage.title}")
        if self.signum is not None:
            # The signal came while it was starting.
            self._signal_group(item, self.signum)

    def _teardown(self, item):
        """What the stage had from us, and whatever of it is still running, ended."""
        notes = []
        if item.stage.wine and item.work is not None and (item.work / "wine-prefix").exists():
            wine.end_server(item.work / "wine-prefix", wait_s=15,
                            base=dict(os.environ, TMPDIR=str(stage_tmp(item.work))))
        left = tagged_processes(item.tag)
        if left:
            notes.append("left running, now stopped: " + ", ".join(_describe(ident) for ident in left))
            # After a signal, what is left may be cleaning up on its own (the unprivileged
            # runner removing its account once its parent has gone): it has what is left of the
            # stages' time to end.
            grace_s = _LEFT_GRACE_S if self.deadline is None else max(_LEFT_GRACE_S, self.deadline - time.monotonic())
            procs.stop_tree(left, grace_s=grace_s)
        item.held.close()
        if item.work is not None:
            # In a session of its own: a Ctrl-C to the runner's group that comes during this
            # teardown (the stage itself has ended) must not cut the removal short.
            fs.remove_tree(item.work)
        if notes:
            with open(item.log_path, "a", encoding="utf-8") as log:
                log.write("".join(f"runner: {note}\n" for note in notes))
        return notes

    def _finish(self, item, pool):
        status = item.child.returncode if item.child is not None else None
        item.seconds = time.monotonic() - item.started
        if item.over_bound_at is not None:
            item.status = FAILED
        elif item.signalled:
            item.status = INTERRUPTED
        elif status == 0:
            item.status = PASSED
        else:
            item.status = FAILED
        self.running.remove(item)
        self.done.append(item)
        return pool.submit(self._teardown, item)

    # -- the whole run
    def run(self):
        self.log_dir.mkdir(parents=True, exist_ok=True)
        previous = {signum: signal.signal(signum, self._on_signal) for signum in FORWARDED}
        try:
            self._begin_record()
            return self._run()
        finally:
            for signum, handler in previous.items():
                signal.signal(signum, handler)
            if self.record is not None:
                self.record.end()

    def _begin_record(self):
        try:
            leftovers.sweep()
            self.record = records.Record.begin("stages")
        except (OSError, RuntimeError) as error:
            self.say(f"no crash record ({error}): a killed run's leftovers will not be swept")

    def _run(self):
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(self.stages) + 2) as pool:
            for stage in [stage for stage in self.stages if stage.alone]:
                if self.signum is None:
                    self._run_phase([stage], pool)
            together = sorted([stage for stage in self.stages if not stage.alone],
                              key=lambda stage: -stage.expected_s)
            if self.prelude is not None:
                # First, as others wait for it; only the stages that use what it builds (their
                # `after` names it) wait, the others start beside it.
                together.insert(0, self.prelude)
            if self.signum is None:
                self._run_phase(together, pool)
        return self._report()

    def _status_of(self, stage_id):
        return next((item.status for item in self.done if item.stage.id == stage_id), None)

    def _startable(self, waiting):
        """The first waiting stage whose prerequisites have passed, or None; one whose
        prerequisite failed leaves the queue unstarted."""
        for stage in list(waiting):
            statuses = [self._status_of(needed) for needed in stage.after]
            if any(status not in (None, PASSED) for status in statuses):
                waiting.remove(stage)
                self.say(f"not started: {stage.title} (what it needs did not pass)")
                continue
            if all(status == PASSED for status in statuses):
                waiting.remove(stage)
                return stage
        return None

    def _startable_now(self, stage):
        return all(self._status_of(needed) is not None for needed in stage.after)

    def _run_phase(self, waiting, pool):
        teardowns = []
        while waiting or self.running:
            while waiting and len(self.running) < self.max_parallel and self.signum is None:
                stage = self._startable(waiting)
                if stage is None:
                    break
                self._start(stage)
            if waiting and not self.running and self.signum is None:
                # Nothing runs that they could wait for.
                for stage in waiting:
                    self.say(f"not started: {stage.title} (what it needs is not in this run)")
                waiting.clear()
            if self.signum is not None and self.deadline is not None and time.monotonic() > self.deadline:
                for item in list(self.running):
                    if item.child is not None and item.child.returncode is None:
                        self.say(f"{item.stage.title} did not end within {self.grace_s:g} s: killed")
                        self._signal_group(item, signal.SIGKILL)
                self.deadline = None
            self._hold_to_bounds()
            for item in list(self.running):
                if item.child is None or item.child.poll() is not None:
                    teardowns.append(self._finish(item, pool))
                    self.say(f"{item.status}: {item.stage.title} ({item.seconds:.0f} s)")
            if self.signum is not None:
                waiting.clear()
            signum = self.signum
            waits.wait_at_most(lambda: self._turn_due(waiting, signum), _TURN_S, interval_s=_POLL_S)
        for future in teardowns:
            try:
                for note in future.result():
                    self.say(note)
            except Exception as error:
                self.say(f"a teardown failed: {error}")

    def _bound_due(self, item, now):
        """Whether the runner has to act on `item`'s bound: it runs past it and is not stopped
        yet, or it was stopped and has not ended within the grace."""
        if item.child is None or item.child.returncode is not None or item.killed:
            return False
        if item.over_bound_at is None:
            return now - item.started > item.bound_s
        return now > item.over_bound_at + self.grace_s

    def _hold_to_bounds(self):
        """A stage past its bound is stopped as an interrupted one is, and one that was stopped
        and has not ended within the grace is killed."""
        now = time.monotonic()
        for item in [item for item in self.running if self._bound_due(item, now)]:
            if item.over_bound_at is None:
                item.over_bound_at = now
                line = (f"{item.stage.title}: over its bound of {item.bound_s:.0f} s after "
                        f"{now - item.started:.0f} s: {' '.join(item.stage.argv)}")
                item.notes.append(line)
                with open(item.log_path, "a", encoding="utf-8") as log:
                    log.write(f"runner: {line}\n")
                self.say(line)
                self._signal_group(item, signal.SIGTERM)
            else:
                item.killed = True
                self.say(f"{item.stage.title} did not end within {self.grace_s:g} s of its stop: killed")
                self._signal_group(item, signal.SIGKILL)

    def _turn_due(self, waiting, signum):
        """Something for the runner to do: a stage has ended, one can start, a signal came, the
        interrupted stages' time is up, a stage's bound has come, or nothing is left to run."""
        if self.signum != signum or not (waiting or self.running):
            return True
        now = time.monotonic()
        if any(self._bound_due(item, now) for item in self.running):
            return True
        if any(item.child is None or item.child.poll() is not None for item in self.running):
            return True
        if waiting and len(self.running) < self.max_parallel and self.signum is None:
            if not self.running or any(self._startable_now(stage) for stage in waiting):
                return True
        return self.deadline is not None and time.monotonic() > self.deadline

    def _report(self):
        by_id = {item.stage.id: item for item in self.done}
        rows = []
        stages = ([self.prelude] if self.prelude is not None else []) + self.stages
        for stage in stages:
            item = by_id.get(stage.id)
            rows.append((stage.title, item.status if item else NOT_STARTED, item.seconds if item else None))
        failed_items = [by_id[s.id] for s in stages if s.id in by_id and by_id[s.id].status == FAILED]
        for item in failed_items:
            lines = item.log_path.read_text(errors="replace").splitlines()
            print(f"\n--- {item.stage.title}: FAILED; the last {_TAIL_LINES} lines of {item.log_path}:",
                  file=self.out)
            print("\n".join(lines[-_TAIL_LINES:]), file=self.out)
        width = max([len("whole run")] + [len(title) for title, _, _ in rows])
        print(f"\n{'stage':<{width}}  {'result':<12} {'time':>7}", file=self.out)
        for title, status, seconds in rows:
            shown = f"{seconds:5.0f} s" if seconds is not None else "      -"
            print(f"{title:<{width}}  {status:<12} {shown:>7}", file=self.out)
        total = time.monotonic() - self.began
        print(f"{'whole run':<{width}}  {'':<12} {total:5.0f} s", file=self.out)
        print(f"logs: {self.log_dir}", file=self.out)
        counted = [status for (_, status, _), stage in zip(rows, stages) if stage is not self.prelude]
        passed = counted.count(PASSED)
        print(f"{passed} passed, {len(counted) - passed} failed", file=self.out, flush=True)
        if self.signum is not None:
            return 128 + self.signum
        prelude_ok = self.prelude is None or by_id.get(self.prelude.id) and by_id[self.prelude.id].status == PASSED
        return 0 if passed == len(counted) and prelude_ok else 1
