"""A world held by a process of its own and the headless demo, interrupted at several points of
their lives with Ctrl-C (SIGINT to the process group) and with SIGTERM: each ends within
seconds with a failing status and leaves nothing: no process of it, no account, no directory,
no record, no listener beyond loopback. One of each killed with SIGKILL instead: the next sweep
removes all of it."""
import dataclasses
import os
import secrets
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import psutil
import pytest

from support import accounts, build, fs, net, procs, records, waits, wine, world
from support.display import display_for
from support.paths import REPO, TESTS

TAG = "MORVANE_INTERRUPT_TAG"
END_S = 20
# The first demo of a checkout may install nothing but still configures Wine for the display.
REACH_S = 180


@dataclasses.dataclass
class TaggedRun:
    """A world or demo started under a tag of its own, and what its record named over its life."""
    popen: subprocess.Popen
    tag: str
    tmp: Path
    log: Path
    listeners_before: set
    records_dir: Path
    # What its record named at any look: the checks at the end ask that none of it is left.
    users: set = dataclasses.field(default_factory=set)
    records: set = dataclasses.field(default_factory=set)
    dirs: set = dataclasses.field(default_factory=set)

    def output(self):
        return self.log.read_text(errors="replace")


def start(argv, tmp, settings=None, records_dir=None):
    """ARGV in a session of its own (so that a signal to its group is a Ctrl-C), with a tag in
    its environment that every process it starts inherits, Wine's included; it records in
    records_dir."""
    tag = secrets.token_hex(8)
    records_dir = Path(records_dir or records.given_dir())
    env = {key: value for key, value in records.env_for(records_dir).items() if key != "DISPLAY"}
    env.update({TAG: tag, "TMPDIR": str(tmp), "PYTHONPATH": str(TESTS), **(settings or {})})
    log = tmp.parent / "run.log"
    before = set(net.wide_listeners())
    with open(log, "wb") as out:
        popen = subprocess.Popen(argv, cwd=REPO, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                 stderr=subprocess.STDOUT, start_new_session=True)
    return TaggedRun(popen, tag, tmp, log, before, Path(records_dir))


def _describe(process):
    try:
        return f"{process.pid} {' '.join(process.cmdline())[:80]}"
    except psutil.Error:
        return f"{process.pid} (gone)"


def processes_of(run):
    """The running processes that carry the run's tag, as "PID COMMAND LINE"."""
    tagged = procs.matching(lambda process: process.status() != psutil.STATUS_ZOMBIE
                            and process.environ().get(TAG) == run.tag)
    return [_describe(process) for process in tagged]


def record_of(run):
    """(path, entries) of the world record owned by the run's process, once there is one; what
    it names is kept in the run for the checks at the end."""
    for contents in records.owned_by(world.KIND, run.popen.pid, run.records_dir):
        run.records.add(str(contents.path))
        run.users.update(contents.users())
        run.dirs.update(entry.path for entry in contents.entries if isinstance(entry, (records.Dir, records.Pids)))
        return contents.path, contents.entries
    return None


def running(entries, program):
    """True when the record names a process that still runs (the one recorded, not another
    that got its id) and whose program is `program`."""
    for entry in entries:
        if not isinstance(entry, records.Proc):
            continue
        try:
            if procs.is_running(entry.ident) and psutil.Process(entry.ident.pid).name() == program:
                return True
        except psutil.Error:
            continue
    return False


def pid_files(entries, name):
    return any(isinstance(entry, records.Pids) and list(Path(entry.path).glob(f"{name}.*.pid"))
               for entry in entries)


POINTS = {
    "early-in-up": lambda run, entries: True,
    "after-sshd": lambda run, entries: running(entries, "sshd"),
    "after-the-vnc-server": lambda run, entries: running(entries, "Xtigervnc"),
    "while-up": lambda run, entries: (run.tmp / "w" / "world.json").exists(),
    "demo-during-setup": lambda run, entries: running(entries, "sshd"),
    "demo-while-it-types": lambda run, entries: pid_files(entries, "launcher"),
    "demo-while-it-waits-for-the-viewer": lambda run, entries: pid_files(entries, "vncviewer"),
}


def reach(run, point):
    def there():
        if run.popen.poll() is not None:
            raise AssertionError(f"the run ended (status {run.popen.returncode}) before {point}: {run.output()[-800:]}")
        found = record_of(run)
        return found is not None and POINTS[point](run, found[1])
    waits.wait_until(there, REACH_S, f"the run to reach {point}", interval_s=0.02)


def wait_end(run):
    t0 = time.monotonic()
    def ended():
        record_of(run)
        return run.popen.poll() is not None
    waits.wait_until(ended, END_S, "the run to end after the signal", interval_s=0.05)
    return time.monotonic() - t0


def assert_nothing_left(run):
    # A Wine server of the shared prefix that the run started ends by itself once it has no
    # program left to serve.
    left = {}

    def none_left():
        left["processes"] = processes_of(run)
        return not left["processes"]
    try:
        waits.wait_until(none_left, 15, "no process of the run left")
    except waits.WaitTimeout as error:
        raise AssertionError(f"{error}: {left['processes']}") from None
    left = [user for user in run.users if accounts.exists(user)]
    assert not left, f"accounts left: {left}"
    live = {name for contents in records.live(run.records_dir) for name in contents.users()}
    strays = set(accounts.tagged_accounts([world.USER_TAG])) - live
    assert not strays & run.users, f"accounts of the run that no live record names: {sorted(strays & run.users)}"
    records_left = sorted(path for path in run.records if os.path.exists(path))
    assert not records_left, f"its records are left: {records_left}"
    dirs_left = sorted(path for path in run.dirs if os.path.lexists(path))
    assert not dirs_left, f"its directories are left: {dirs_left}"
    # Nothing at all, Wine's socket directories included: the run removes them with its servers.
    left = [path.name for path in run.tmp.iterdir()]
    assert left == [], f"left in its TMPDIR: {left}"
    wide = set(net.wide_listeners()) - run.listeners_before
    assert not wide, f"listeners beyond loopback that were not there before the run: {sorted(wide)}"
    assert run.records, "the run never kept a record (nothing was checked)"


@pytest.fixture
def tmp():
    base = Path(tempfile.mkdtemp(prefix="morvane-interrupts."))
    (base / "tmp").mkdir()
    yield base / "tmp"
    world.sweep()
    fs.remove_tree(base)


@pytest.fixture
def stopper():
    """Whatever a test started is ended at the end, whatever the test did: the run's process
    with its tree, and every process that carries its tag."""
    runs = []
    yield runs.append
    for run in runs:
        procs.stop_tree([run.popen, *procs.with_environment(TAG, run.tag)])


# The signals a run is given: a Ctrl-C goes to the terminal's whole process group.
SIGNALS = {
    "sigint-to-the-group": lambda run: procs.signal_group(run, signal.SIGINT),
    "sigterm": lambda run: run.send_signal(signal.SIGTERM),
}


def world_run(tmp, records_dir=None):
    return start([sys.executable, "-m", "support.world", "up", str(tmp / "w")], tmp, records_dir=records_dir)


@pytest.mark.parametrize("how", SIGNALS.values(), ids=SIGNALS.keys())
@pytest.mark.parametrize("point", ["early-in-up", "after-sshd", "after-the-vnc-server", "while-up"])
def test_world_interrupted(tmp, stopper, point, how):
    run = world_run(tmp)
    stopper(run)
    reach(run, point)
    assert how(run.popen) is not False, "the run was gone before its signal"
    took_s = wait_end(run)
    assert run.popen.returncode != 0, run.output()[-800:]
    print(f"{point}: ended {took_s * 1000:.0f} ms after the signal, status {run.popen.returncode}")
    assert_nothing_left(run)


@pytest.fixture(scope="module")
def launcher_built():
    """morvane.exe built before the demos start, so that their points come in seconds."""
    build.configure_and_build("win", target="morvane")


@pytest.fixture(scope="module")
def demo_prefix():
    """A Wine prefix of the demos' own: the Wine server they start serves no program of a run
    beside them, so it ends with theirs and "no process of it left" can be asked."""
    record = records.Record.begin("e2e-interrupts")
    base = Path(tempfile.mkdtemp(prefix="morvane-interrupts-wine."))
    record.add_dir(base)
    try:
        with display_for(record, own=True) as name:
            yield wine.ensure_prefix(base / "prefix", name)
    finally:
        wine.end_server(base / "prefix")
        # What still names the prefix (a program that was starting) would make it anew.
        procs.stop_tree(procs.naming_wine_prefix(base / "prefix"))
        wine.end_server(base / "prefix")
        fs.remove_tree(base)
        record.end()


def demo_run(tmp, prefix, records_dir=None):
    return start([str(REPO / "scripts" / "run.sh")], tmp, {"WINEPREFIX": str(prefix)}, records_dir)


@pytest.mark.parametrize("how", SIGNALS.values(), ids=SIGNALS.keys())
@pytest.mark.parametrize("point", ["demo-during-setup", "demo-while-it-types", "demo-while-it-waits-for-the-viewer"])
def test_demo_interrupted(launcher_built, demo_prefix, tmp, stopper, point, how):
    run = demo_run(tmp, demo_prefix)
    stopper(run)
    reach(run, point)
    assert how(run.popen) is not False, "the run was gone before its signal"
    took_s = wait_end(run)
    assert run.popen.returncode != 0, run.output()[-800:]
    assert "demo: stopping everything it started" in run.output()
    print(f"{point}: ended {took_s * 1000:.0f} ms after the signal, status {run.popen.returncode}")
    assert_nothing_left(run)


@pytest.mark.parametrize("what,point", [("world", "while-up"), ("demo", "demo-while-it-types")],
                         ids=["world-killed-while-up", "demo-killed-while-it-types"])
def test_killed_then_swept(launcher_built, demo_prefix, private_records, tmp, stopper, what, point):
    run = world_run(tmp, private_records) if what == "world" else demo_run(tmp, demo_prefix, private_records)
    stopper(run)
    reach(run, point)
    run.popen.kill()
    run.popen.wait(timeout=10)
    record_of(run)
    assert processes_of(run), "the kill left no process for the sweep to end (nothing would be checked)"
    assert [user for user in run.users if accounts.exists(user)], "the kill left no account"
    swept = procs.run([sys.executable, "-m", "support.world", "sweep"], timeout_s=60,
                      env=records.env_for(private_records, dict(os.environ, PYTHONPATH=str(TESTS))),
                      capture_output=True, text=True, check=False)
    assert swept.returncode == 0, swept.stderr
    for user in run.users:
        assert f"account {user}" in swept.stderr, swept.stderr
    assert_nothing_left(run)
