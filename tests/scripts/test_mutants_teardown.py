"""A fault run that is interrupted (Ctrl-C to its process group, SIGTERM to it) ends promptly
with every process it started, its Xvfb and what runs in its Wine prefixes, and removes its
work directory and record; one that is killed outright is swept by the next run's sweep."""
import concurrent.futures
import os
import signal
import subprocess
import time

import psutil
import pytest

from support import leftovers, procs, records
from support.paths import REPO
from support.waits import wait_until

_BUILD_S = 900
_END_S = 40
# How long what a stopped run ended is given to be gone.
_SETTLE_S = 10


def descendants(pid):
    try:
        return psutil.Process(pid).children(recursive=True)
    except psutil.Error:
        return []


def running_in(work, process):
    """True when `process` runs a command of the work directory's trees or a Wine program of
    its prefixes (Wine starts those detached: they are nobody's descendants)."""
    return str(work) in process.cwd() or str(work) in process.environ().get("WINEPREFIX", "")


def running_of(work):
    found = procs.matching(lambda process: running_in(work, process))
    return [ident for ident in map(procs.identity_of, found) if ident is not None]


def described(idents, since):
    """What each process is, for a failure: pid, parent, command and when it started, in s
    after `since` (time.monotonic(): create times count from the boot, and the wall clock of a
    machine restored from a snapshot need not)."""
    lines = []
    for ident in idents:
        try:
            process = psutil.Process(ident.pid)
            started = ident.create_time - psutil.boot_time() - since
            lines.append(f"{ident.pid} (parent {process.ppid()}, {started:+.1f} s): "
                         f"{' '.join(process.cmdline())[:160]}")
        except psutil.Error:
            lines.append(f"{ident.pid} (gone)")
    return lines


def record_owners(records_dir):
    """The pids that own a fault run's record in `records_dir`."""
    return [contents.owner.pid for contents in records.records_in(records_dir)
            if contents.kind == "mutants" and contents.owner is not None]


def work_dir(log):
    """The work directory that the run names (after what its sweep said, if anything)."""
    for line in log.read_text(encoding="utf-8", errors="replace").split("\n"):
        if " slots, work directory " in line:
            return line.split(" slots, work directory ", 1)[1]
    return None


def wine_program_in(work):
    """True while a Windows program runs in one of the work directory's Wine prefixes."""
    return bool(procs.matching(lambda process: str(work) in process.environ().get("WINEPREFIX", "")
                               and ".exe" in " ".join(process.cmdline())))


def named(process, name):
    try:
        return process.name() == name
    except psutil.Error:
        return False


def building(runner):
    for process in descendants(runner.pid):
        try:
            if process.cmdline()[:2] == ["cmake", "--build"]:
                return True
        except psutil.Error:
            continue
    return False


CASES = {
    "ctrl-c-in-win-tests": ("win-tests", "ctrl-c"),
    "sigterm-in-build": ("build", "sigterm"),
    "sigkill-in-win-tests": ("win-tests", "sigkill-then-sweep"),
}


@pytest.fixture(scope="module")
def stopped_runs(tmp_path_factory):
    """Every case at once, each a fault run of its own (they build for minutes): what each
    raised, or None, keyed by its id."""
    record = records.Record.begin("script-checks")
    try:
        with leftovers.private_records(record) as private:
            with concurrent.futures.ThreadPoolExecutor(max_workers=len(CASES)) as pool:
                futures = {case: pool.submit(stopped_run, tmp_path_factory.mktemp(case), private, *CASES[case])
                           for case in CASES}
                return {case: future.exception() for case, future in futures.items()}
    finally:
        record.end()


@pytest.mark.timeout(_BUILD_S + 300)
@pytest.mark.parametrize("case", CASES)
def test_stopped_run_leaves_nothing(stopped_runs, case):
    if stopped_runs[case] is not None:
        raise stopped_runs[case]


def stopped_run(tmp_path, records_dir, stage, how):
    # The run's record goes to the private records directory `records_dir` (told to it by
    # MORVANE_RECORDS_DIR in its environment), where no other run's sweep takes it first. A
    # temporary directory with a blank that the throwaway users of the tests can write to, as
    # /tmp.
    tmp = tmp_path / "temp dir"
    tmp.mkdir()
    os.chmod(tmp, 0o1777)
    log = tmp_path / "run.log"
    env = records.env_for(records_dir, dict(os.environ, TMPDIR=str(tmp)))
    with open(log, "wb") as out:
        runner = subprocess.Popen(
            [str(REPO / "scripts" / "mutants.sh"), "-j1", "--no-fuzz", "quit-code-one"],
            env=env, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            start_new_session=True)
    try:
        # Its start sweeps what earlier runs of any kind left, which may take a while.
        work = wait_until(lambda: work_dir(log) or runner.poll() is not None, 300,
                          "the fault run naming its work directory")
        assert runner.poll() is None and os.path.isdir(work), log.read_text(errors="replace")
        reached = (lambda: wine_program_in(work)) if stage == "win-tests" else (lambda: building(runner))
        wait_until(lambda: reached() or runner.poll() is not None, _BUILD_S,
                   f"the fault run reaching its {stage}")
        assert runner.poll() is None, log.read_text(errors="replace")
        started = running_of(work) + [procs.identity(p.pid) for p in descendants(runner.pid)]
        started = [ident for ident in started if ident is not None]
        assert any(named(p, "Xvfb") for p in descendants(runner.pid)) and started
        assert runner.pid in record_owners(records_dir), "the run keeps its record where the sweep below looks"
        if how == "ctrl-c":
            procs.signal_group(runner, signal.SIGINT)
        elif how == "sigterm":
            runner.send_signal(signal.SIGTERM)
        else:
            runner.kill()
        began = time.monotonic()
        status = runner.wait(timeout=_END_S)
        took_s = time.monotonic() - began
        if how == "sigkill-then-sweep":
            assert status == -signal.SIGKILL
            assert os.path.isdir(work), "a killed run cannot have removed its directory"
            leftovers.sweep(records_dir)
        else:
            assert status == 130, log.read_text(errors="replace")
            assert took_s < 30, f"the run took {took_s:.1f} s to end"
        # What the run ended may still be ending (the unprivileged runner removes its account
        # once its parent has gone): waited for by the identities taken before.
        left = procs.wait_ended(started, _SETTLE_S)
        found = running_of(work)
        assert left == [] and found == [], described(left + found, began)
        assert not os.path.lexists(work)
        assert runner.pid not in record_owners(records_dir)
    finally:
        if runner.poll() is None:
            procs.stop_tree(runner)
        leftovers.sweep(records_dir)
