"""Ctrl-C and SIGTERM to the test command (and SIGHUP, which it takes as SIGTERM, for one
stage): for every stage, a run of that stage alone (in a copy of the checkout, in a 0700
folder with a blank in its path) is interrupted once a process typical of the stage runs; the
run must end within seconds with the signal's status, say "interrupted", and leave nothing: no
process of it, no Xvfb, no new listener off loopback, no record. The release and Windows-side
stages are interrupted a second time, while their Windows-side tests run as the throwaway
unprivileged user (tests/win/unprivileged.py): then that user and its directory must be gone
too.

The cases run side by side, one wave per signal (a stage's trees are not shared by two runs
of it at once), at most half as many at once as there are CPUs; the second moments, which
take longer to come, run beside the waves, each signal's in a copy of its own, so that the
nineteen cost about two stage starts and a short wave. The runs under test leave out these
checks (MORVANE_STAGES_NESTED), or the command would run itself again and again.
"""
import pwd
import concurrent.futures
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

import psutil
import pytest

from stages import catalog, cli, runner
from support import accounts, build, checkout, fs, leftovers, net, procs, records
from support.waits import WaitTimeout, wait_until

STAGES = [stage.id for stage in catalog.stages(2, nested=True)]
UNPRIVILEGED_TAG = catalog.UNPRIVILEGED_TAG
SIGNALS = {"SIGINT": signal.SIGINT, "SIGTERM": signal.SIGTERM, "SIGHUP": signal.SIGHUP}
# The waves' lanes: each lane runs its waves one after the other in a prepared copy of its own,
# the lanes side by side (two runs of one stage in one copy would share its build folder). The
# SIGHUP wave is one short case: it follows SIGINT's.
LANES = (("SIGINT", "SIGHUP"), ("SIGTERM",))


# The cases a signal is limited to: SIGHUP (a closed terminal) takes SIGTERM's path in the
# runner and the stage bodies, so one stage shows it, at the cost of one short wave.
ONLY_CASES = {"SIGHUP": ("native",)}
# The runner's grace for the stages' own teardown, and how soon the whole run must be over.
GRACE_S = 15
END_S = 30
# How long a case waits for its moment: 240 s where the stages run side by side on 8 CPUs or
# more. With fewer, a stage takes longer and two nested runs share the CPUs (under taskset -c
# 0,1 the release stage alone took 422 s, and its unprivileged moment comes late in it; 240 s
# ran out there): scaled by 8 / CPUs, 960 s on 2.
READY_S = 240 * max(1.0, 8 / build.cpus())
# How long the run may take to end after the signal before it is stopped, and that stop.
ENDED_WAIT_S = END_S + 30
STOP_S = 25
# How long the processes of a run that has ended are given to be gone.
SETTLE_S = 10
# The copies' three builds, once.
PREPARE_S = 600
# How many cases run at once, within a wave and beside the waves: as the command itself runs its
# stages, every one at once from 8 CPUs on (a case mostly waits for its moment), else half the CPUs.
AT_ONCE = 64 if build.cpus() >= cli.ALL_AT_ONCE_CPUS else max(1, build.cpus() // 2)
# A unit test that runs long enough to be interrupted (the real ones take a second).
LONG_TEST = "\nadd_test(NAME interrupt_point COMMAND sleep 300)\n"


# Where each stage is signalled: its moments, from its record in the catalog (Stage.moments).
# A stage's first moment is a case of its own id; a later one (the Windows-side tests as the
# unprivileged user) a case of the moment's own id, run in a copy of the checkout for each
# signal: case id -> (stage, what shows it, predicates).
MOMENTS = {stage.id: stage.moments for stage in catalog.stages(2, nested=True)}
SECOND_MOMENTS = {moment.case: (stage_id, moment.what, moment.predicates)
                  for stage_id, moments in MOMENTS.items() for moment in moments[1:]}
CASES = STAGES + list(SECOND_MOMENTS)


def signals_of(case_id):
    return [signame for signame in SIGNALS if case_id in ONLY_CASES.get(signame, (case_id,))]


# Every (case id, signal) the module checks.
TABLE = [(case_id, signame) for case_id in CASES for signame in signals_of(case_id)]


def _rounds(count):
    return -(-count // AT_ONCE)


# One case at most: ready, signalled, ended or stopped. The waves of a lane run one after the
# other, each in rounds of AT_ONCE cases, the lanes side by side; the second moments beside
# them, in rounds of their own.
CASE_S = READY_S + ENDED_WAIT_S + STOP_S + SETTLE_S
WAVES_S = CASE_S * max(sum(_rounds(sum(1 for case_id, signame in TABLE
                                       if signame == wave and case_id in STAGES)) for wave in lane)
                       for lane in LANES)
BESIDE_S = CASE_S * _rounds(sum(1 for case_id, _ in TABLE if case_id in SECOND_MOMENTS))
# The module's cases are made by its first test's fixtures: their whole time is its bound.
pytestmark = pytest.mark.timeout(PREPARE_S + max(WAVES_S, BESIDE_S) + 60)


def case_stage(case_id):
    return SECOND_MOMENTS[case_id][0] if case_id in SECOND_MOMENTS else case_id


def case_ready(case_id):
    """(what, predicates) that show the moment of the case."""
    if case_id in SECOND_MOMENTS:
        _, what, predicates = SECOND_MOMENTS[case_id]
        return what, list(predicates)
    if not MOMENTS[case_id]:
        raise AssertionError(f"the {case_id} stage names no moment to be signalled at (Stage.moments)")
    first = MOMENTS[case_id][0]
    return first.what, list(first.predicates)


# The stages that get an Xvfb, from the runner or from their own tests.
# (The interrupted worlds' and demos' X servers live a moment each.)
DISPLAY_STAGES = {stage.id for stage in catalog.stages(2, nested=True) if catalog.with_display(stage)}


@dataclass
class InterruptedStage:
    """One stage of the whole command given a signal: how it ended, and what it left."""
    stage: str
    signame: str
    status: int = None
    seconds: float = None
    output: str = ""
    ready_wait: str = ""
    not_ready: str = ""                          # the wait for the moment, when it ran out
    before: list = field(default_factory=list)   # (identity, name) of the run's processes
    left: list = field(default_factory=list)
    records_left: list = field(default_factory=list)
    new_wide_listeners: list = field(default_factory=list)
    accounts: dict = field(default_factory=dict)     # unprivileged user -> its home, at the signal
    accounts_left: list = field(default_factory=list)
    homes_left: list = field(default_factory=list)


def unprivileged_accounts(processes):
    """user -> home of the tagged unprivileged accounts that processes of the run run as."""
    found = {}
    for ident, _ in processes:
        try:
            uid = psutil.Process(ident.pid).uids().real
            entry = pwd.getpwuid(uid)
        except (psutil.Error, KeyError):
            continue
        if entry.pw_gecos == UNPRIVILEGED_TAG:
            found[entry.pw_name] = entry.pw_dir
    return found


def run_processes(run_pid):
    """(identity, name, tag) of the run's processes: its descendants and whatever carries one
    of its stages' tags (a process that left the run's tree, such as Wine's server)."""
    found = {}
    try:
        for process in psutil.Process(run_pid).children(recursive=True):
            try:
                found[process.pid] = (procs.Identity(process.pid, process.create_time()), process.name())
            except psutil.Error:
                pass
    except psutil.Error:
        pass
    prefix = f"{run_pid}-"
    for process in procs.matching(lambda process: run_tag(process).startswith(prefix)):
        try:
            found[process.pid] = (procs.Identity(process.pid, process.create_time()), process.name())
        except psutil.Error:
            continue
    return list(found.values())


def run_tag(process):
    return process.environ().get(runner.TAG_VARIABLE, "")


def stage_process(run_pid, stage, predicate):
    prefix = f"{run_pid}-"

    def wanted(process):
        tag = run_tag(process)
        return (tag.startswith(prefix) and tag.endswith("/" + stage)
                and predicate(process.as_dict(["environ", "name", "cmdline", "uids"])))
    found = procs.matching(wanted)
    return found[0].pid if found else None


def interrupt(copy, case_id, signame, record):
    stage = case_stage(case_id)
    case = InterruptedStage(stage, signame)
    wide_before = set(net.wide_listeners())
    environment = dict(os.environ, MORVANE_STAGES_NESTED="1", FUZZ_SECONDS="1",
                       PYTHONPATH=str(copy / "tests"))
    for name in ("DISPLAY", "WINEPREFIX", runner.TAG_VARIABLE):
        environment.pop(name, None)
    out_path = copy / "build" / f"interrupted-{case_id}-{signame}.out"
    with open(out_path, "wb") as out:
        run = procs.spawn(["/usr/bin/python3", "scripts/run_stages.py", "--only", stage,
                           "--grace-s", str(GRACE_S)],
                          record=record, cwd=copy, env=environment, stdin=subprocess.DEVNULL,
                          stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        what, predicates = case_ready(case_id)
        started = time.monotonic()
        try:
            wait_until(lambda: run.poll() is not None
                       or all(stage_process(run.pid, stage, predicate) for predicate in predicates),
                       READY_S, f"{what} of the {stage} stage")
        except WaitTimeout as never:
            # The case fails; the run is still signalled and looked at as any other, so that
            # its own teardown removes what it made (its private copy, Wine's socket
            # directories) and what it leaves is reported too.
            case.not_ready = str(never)
        case.ready_wait = f"{time.monotonic() - started:.0f} s"
        if run.poll() is not None:
            case.status = run.returncode
            case.output = out_path.read_text(errors="replace")
            return case
        case.before = run_processes(run.pid)
        case.accounts = unprivileged_accounts(case.before)
        signalled = time.monotonic()
        # As a terminal's Ctrl-C, or a kill of the job, reaches it: to the run's process group.
        procs.signal_group(run, SIGNALS[signame])
        try:
            case.status = run.wait(timeout=ENDED_WAIT_S)
        except subprocess.TimeoutExpired:
            case.status = None
        case.seconds = time.monotonic() - signalled
    finally:
        stopped = run.poll() is None
        procs.stop_tree(run)
    case.output = out_path.read_text(errors="replace")
    # A process that the run's teardown or the stop above ended may still be ending: each is
    # waited for by the identity taken before (an ending one has lost its name and line).
    still = set(procs.wait_ended([ident for ident, _ in case.before], SETTLE_S))
    case.left = [(ident.pid, name) for ident, name in case.before if ident in still]
    case.left += [(ident.pid, name) for ident, name in run_processes(run.pid)
                  if (ident.pid, name) not in case.left]
    case.new_wide_listeners = sorted(set(net.wide_listeners()) - wide_before)
    # A record is dropped when its run has removed what it made, so one left means a teardown
    # that did not end. The run records where this process does (its environment is ours).
    case.records_left = [contents.path.name for contents in records.owned_by(
        None, {ident.pid for ident, _ in case.before} | {run.pid}, records.given_dir())]
    case.accounts_left = sorted(name for name in case.accounts if accounts.account(name) is not None)
    case.homes_left = sorted(str(Path(home).parent) for home in case.accounts.values()
                             if os.path.lexists(Path(home).parent))
    if stopped:
        # A run stopped before its teardown was done (the case fails on its status): once what
        # it left is noted, its records name what it made, for the sweep.
        leftovers.sweep()
    return case


def copy_of_the_checkout(copy):
    """A checkout of its own in `copy`, with one commit: the private copies and the release take
    their files and the commit's time from git."""
    copy.mkdir()
    checkout.committed_copy(copy, "interrupt checks")
    (copy / "build").mkdir()
    return copy


def _prepare(copy, jobs):
    """Builds the copy's shared trees and fuzz tree once, with one unit test that runs long."""
    with open(copy / "tests" / "unit" / "CMakeLists.txt", "a") as cmake_file:
        cmake_file.write(LONG_TEST)
    log = copy / "build" / "prepare.log"
    for kind in ("native", "win", "fuzz"):
        build.configure_and_build(kind, source=copy, log=log, jobs=jobs)


@pytest.fixture(scope="module")
def prepared_checkout():
    """Copies of the checkout in a 0700 folder with a blank in its path: one for each lane of
    waves, with its shared trees and the fuzz tree built once, and one unit test that runs
    long; one for each signal, for the second moments of the release and Windows-side stages,
    which build their own trees."""
    record = records.Record.begin("interrupt-checks")
    private = Path(tempfile.mkdtemp(prefix="morvane-interrupts."))
    record.add_dir(private)
    try:
        os.chmod(private, 0o700)
        lanes = {lane: copy_of_the_checkout(private / f"check out {number}")
                 for number, lane in enumerate(LANES, 1)}
        seconds = {signame: copy_of_the_checkout(private / f"check out for {signame}")
                   for signame in SIGNALS if any((case_id, signame) in TABLE for case_id in SECOND_MOMENTS)}
        jobs = max(1, build.cpus() // (2 * len(lanes)))
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(lanes)) as pool:
            for future in [pool.submit(_prepare, copy, jobs) for copy in lanes.values()]:
                future.result()
        yield {"lanes": lanes, **seconds}, record
    finally:
        fs.remove_tree(private)
        record.end()


def selected_cases(request):
    """(case id, signal) of the tests of this module that the session runs (all, or those that
    -k picked)."""
    chosen = set()
    for item in request.session.items:
        params = getattr(getattr(item, "callspec", None), "params", {})
        if item.module is request.module and "case_id" in params:
            chosen.add((params["case_id"], params["signame"]))
    return chosen


@pytest.fixture(scope="module")
def interrupted(request, prepared_checkout):
    """Every case, keyed (case id, signal): one wave per signal, the cases of a wave at once, the
    lanes of waves side by side."""
    copies, record = prepared_checkout
    chosen = selected_cases(request)
    results = {}
    began = time.monotonic()

    def collect(futures):
        for key, future in futures.items():
            # Each case reports on its own: one that could not be run fails alone.
            try:
                results[key] = future.result()
            except Exception as error:  # noqa: BLE001 - handed to that case's test
                results[key] = error

    later = [(case_id, signame) for case_id, signame in sorted(chosen) if case_id in SECOND_MOMENTS]
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, min(len(later), AT_ONCE))) as beside:
        second_moments = {(case_id, signame): beside.submit(interrupt, copies[signame], case_id, signame, record)
                          for case_id, signame in later}
        def run_lane(lane, copy):
            found = {}
            for signame in lane:
                wave = [case_id for case_id in STAGES if (case_id, signame) in chosen]
                if not wave:
                    continue
                with concurrent.futures.ThreadPoolExecutor(max_workers=min(len(wave), AT_ONCE)) as pool:
                    found.update({(case_id, signame): pool.submit(interrupt, copy, case_id, signame, record)
                                  for case_id in wave})
            return found

        with concurrent.futures.ThreadPoolExecutor(max_workers=len(LANES)) as lanes:
            for lane_cases in [lanes.submit(run_lane, lane, copy) for lane, copy in copies["lanes"].items()]:
                collect(lane_cases.result())
        collect(second_moments)
    print(f"the interrupt cases took {time.monotonic() - began:.0f} s", file=sys.stderr)
    return results


def table_row(output, title):
    match = re.search(rf"^{re.escape(title)}\s+(\S+)", output, re.MULTILINE)
    return match.group(1) if match else None


@pytest.mark.parametrize("case_id,signame", TABLE, ids=[f"{case_id}-{signame}" for case_id, signame in TABLE])
def test_an_interrupted_stage_ends_and_leaves_nothing(interrupted, case_id, signame):
    case = interrupted[case_id, signame]
    if isinstance(case, Exception):
        raise case
    stage = case.stage
    title = {s.id: s.title for s in catalog.stages(2, nested=True)}[stage]
    shown = f"(ready after {case.ready_wait}; output:\n{case.output[-3000:]})"
    assert not case.not_ready, f"the moment never came: {case.not_ready} {shown}"
    assert case.before, f"no process of the run was seen before the signal {shown}"
    assert case.status == 128 + SIGNALS[signame], f"status {case.status} {shown}"
    assert case.seconds is not None and case.seconds <= END_S, f"took {case.seconds} s {shown}"
    assert table_row(case.output, title) == runner.INTERRUPTED, shown
    assert "did not end within" not in case.output, f"the stage had to be killed {shown}"
    assert not case.left, f"left running: {case.left} {shown}"
    if stage in DISPLAY_STAGES:
        # The check of what is left had an Xvfb to find.
        assert "Xvfb" in [name for _, name in case.before], shown
    assert not case.records_left, f"crash records of the run left: {case.records_left} {shown}"
    if case_id in SECOND_MOMENTS:
        assert case.accounts, f"no unprivileged user of the run was seen at the signal {shown}"
    assert not case.accounts_left, f"unprivileged users left: {case.accounts_left} {shown}"
    assert not case.homes_left, f"their directories left: {case.homes_left} {shown}"
    assert not case.new_wide_listeners, f"new listeners off loopback: {case.new_wide_listeners}"


def test_every_signal_has_one_lane():
    # A signal left out of the lanes would leave its wave unrun, and its cases without a result.
    assert sorted(signame for lane in LANES for signame in lane) == sorted(SIGNALS)
