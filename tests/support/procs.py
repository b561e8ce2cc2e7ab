"""Processes named by id and create time, so that an id the system has given to another
process is never taken for ours, and now on the clock of create times (clock_now); a child
spawned and recorded the moment it starts, run() (such a child with a timeout, its tree stopped
TERM first on a time-out or any error), the stop of a tree, and the one scan of the running
processes. Two callers wait in a way of their own: the stage bodies' children share the body's
process group and get time to end by themselves on a Ctrl-C (stages.children), and the release
checks' background work runs each program through run() in a thread, to be stopped from the
checks (release_runs.Background)."""
import os
import select
import subprocess
import time
from pathlib import Path
from typing import NamedTuple, Optional

import psutil

from . import waits

_TICKS_PER_S = os.sysconf("SC_CLK_TCK")
# Create times come from start ticks: two readings of one process agree to within a tick.
_SAME_START_S = 1.5 / _TICKS_PER_S
# How long a process is given to end after SIGKILL (a process in the kernel ends when it leaves).
_KILLED_END_S = 5


class Identity(NamedTuple):
    pid: int
    create_time: float


def identity(pid) -> Optional[Identity]:
    """The identity of the running process `pid`, or None (gone, or a zombie)."""
    try:
        process = psutil.Process(int(pid))
        if process.status() == psutil.STATUS_ZOMBIE:
            return None
        return Identity(process.pid, process.create_time())
    except (psutil.Error, ValueError):
        return None


def identity_from_ticks(pid, ticks) -> Identity:
    """The identity of a "PID STARTTICKS" record (field 22 of /proc/PID/stat), as the exec
    shim writes it."""
    return Identity(int(pid), psutil.boot_time() + int(ticks) / _TICKS_PER_S)


def clock_now() -> float:
    """Now on the clock of create times (Identity.create_time, psutil's create_time(): the boot
    time that /proc/stat gives, in whole seconds, plus the start in whole clock ticks of the
    boot-time clock), to compare with the create times of other processes: one started after
    this call has a create time of at least this, one started before it one of at most this.
    The wall clock is not that clock: it runs ahead of it by the boot time's fraction of a
    second, and apart from it once the wall clock is set. Read without starting a process: the
    same boot time psutil uses, and the boot-time clock in whole ticks, as the kernel counts a
    start."""
    ticks = time.clock_gettime_ns(time.CLOCK_BOOTTIME) // (1_000_000_000 // _TICKS_PER_S)
    return psutil.boot_time() + ticks / _TICKS_PER_S


def name_of(pid) -> str:
    """The name of the process `pid` (its command's, as ps shows it), or "" once it has gone."""
    try:
        return psutil.Process(int(pid)).name()
    except psutil.Error:
        return ""


def start_ticks(pid) -> int:
    """When `pid` started: field 22 of /proc/PID/stat, in clock ticks since boot. The fields
    are counted after the command name, which may hold blanks and parentheses."""
    with open(f"/proc/{int(pid)}/stat", encoding="ascii", errors="replace") as file:
        fields = file.read().rsplit(") ", 1)[1].split()
    return int(fields[19])


def write_pid_file(path, pid):
    """Writes the "PID STARTTICKS" line of a PID file, as the exec shim does."""
    Path(path).write_text(f"{int(pid)} {start_ticks(pid)}\n", encoding="ascii")


def read_pid_file(path) -> Optional[Identity]:
    """A PID file's "PID STARTTICKS" line, or None when it is missing or malformed."""
    try:
        with open(path, encoding="ascii") as file:
            words = file.readline().split()
    except (OSError, UnicodeDecodeError):
        return None
    if len(words) != 2 or not all(word.isdigit() for word in words):
        return None
    return identity_from_ticks(*words)


def _process(ident: Identity, itself=False) -> Optional[psutil.Process]:
    """The process `ident` names, while it still runs and is still that process; never init,
    and this process only when `itself` (it may be asked whether it runs, never be stopped)."""
    if ident is None or ident.pid <= 1 or (ident.pid == os.getpid() and not itself):
        return None
    try:
        process = psutil.Process(ident.pid)
        if process.status() == psutil.STATUS_ZOMBIE:
            return None
        if abs(process.create_time() - ident.create_time) > _SAME_START_S:
            return None
        return process
    except psutil.Error:
        return None


def is_running(ident: Optional[Identity]) -> bool:
    return _process(ident, itself=True) is not None


def _targets(target):
    """(processes, children of ours) that `target` names: a Popen, an Identity, or an iterable of
    them. A Popen whose process has ended (a zombie we are still to reap) names no process."""
    if isinstance(target, (subprocess.Popen, Identity)):
        target = [target]
    processes, popens = [], []
    for item in target:
        if isinstance(item, subprocess.Popen):
            popens.append(item)
            item = identity(item.pid) if item.returncode is None else None
        process = _process(item)
        if process is not None:
            processes.append(process)
    return processes, popens


def _with_descendants(processes, known=None):
    """Every process of `processes` with the descendants it has now, by pid; never init nor this
    process. `known` (pid -> Process) is added to."""
    known = {} if known is None else known
    for process in processes:
        known.setdefault(process.pid, process)
        try:
            for child in process.children(recursive=True):
                if child.pid > 1 and child.pid != os.getpid():
                    known.setdefault(child.pid, child)
        except psutil.Error:
            pass
    return known


def _signal_all(processes, send):
    for process in processes:
        try:
            send(process)
        except psutil.Error:
            pass


def stop_tree(target, grace_s=5.0):
    """Ends `target` (a Popen, an Identity, or an iterable of them) with the descendants each has
    now: TERM to all at once, a wait of at most grace_s for them to end, KILL to what is left
    with what it started meanwhile; a Popen of ours is then reaped. A process whose id now names
    another (a create time that differs) is left alone; a zombie counts as ended and gets no
    signal (its parent reaps it, which init may put off). Returns the identities of the
    processes that were signalled."""
    processes, popens = _targets(target)
    tree = _with_descendants(processes)
    termed = list(tree.values())
    _signal_all(termed, psutil.Process.terminate)
    alive = _wait_ended(termed, grace_s)
    if alive:
        tree = _with_descendants(alive, {process.pid: process for process in alive})
        alive = list(tree.values())
        _signal_all(alive, psutil.Process.kill)
        alive = _wait_ended(alive, _KILLED_END_S)
    for child in popens:
        try:
            child.wait(timeout=_KILLED_END_S)
        except subprocess.TimeoutExpired:
            raise RuntimeError(f"pid {child.pid} ({child.args!r:.200}) did not end after SIGKILL "
                               f"within {_KILLED_END_S} s") from None
    if alive:
        raise RuntimeError(f"pids {', '.join(str(p.pid) for p in alive)} did not end after SIGKILL "
                           f"within {_KILLED_END_S} s")
    stopped = {process.pid: process for process in termed}
    stopped.update(tree)
    return [ident for ident in map(identity_of, stopped.values()) if ident is not None]


def stop_if_running(ident, say=None) -> bool:
    """Stops the process `ident` (a record names it) with its tree while it still runs, never
    init; True when it was running. One that did not end even after KILL is told to `say`
    (a function of a line), not raised."""
    if ident.pid > 1 and is_running(ident):
        try:
            stop_tree(ident)
        except RuntimeError as error:
            if say is not None:
                say(f"process {ident.pid} did not end: {error}")
        return True
    return False


def _ended(process):
    """Gone, or a zombie: it runs no more, whoever is still to reap it (psutil's wait_procs
    waits for the reaping, which init may put off for a second or more)."""
    try:
        return process.status() == psutil.STATUS_ZOMBIE
    except psutil.Error:
        return True


def _wait_ended(processes, timeout_s):
    """Waits until every process has ended, at most timeout_s; returns those still running."""
    alive = [process for process in processes if not _ended(process)]
    if not alive:
        return alive
    try:
        waits.wait_until(lambda: not [p for p in alive if not _ended(p)], timeout_s,
                         "the processes to end", interval_s=0.02)
    except waits.WaitTimeout:
        pass
    return [process for process in alive if not _ended(process)]


def wait_ended(idents, timeout_s) -> list:
    """Waits at most timeout_s for every process of `idents` (identities) to end; returns the
    identities of those that still run. A process that is ending is still running: it is told
    by the identity taken before it was asked to end, as its name and command line may have
    gone already."""
    processes = [process for process in map(_process, idents) if process is not None]
    return [ident for ident in map(identity_of, _wait_ended(processes, timeout_s)) if ident is not None]


def identities(processes) -> list:
    """The identities of the psutil.Process objects that have not gone."""
    return [ident for ident in map(identity_of, processes) if ident is not None]


def identity_of(process: psutil.Process) -> Optional[Identity]:
    """The identity of a psutil.Process, or None when it has gone."""
    try:
        return Identity(process.pid, process.create_time())
    except psutil.Error:
        return None


def spawn(argv, record=None, **popen_kwargs) -> subprocess.Popen:
    """subprocess.Popen(argv), written to the crash record the moment it starts (a child that
    cannot be recorded is stopped, and the error raised)."""
    child = subprocess.Popen([str(word) for word in argv], **popen_kwargs)
    if record is not None:
        try:
            record.add_proc(child.pid)
        except BaseException:
            stop_tree(child)
            raise
    return child


def run(argv, *, timeout_s, record=None, input=None, env=None, cwd=None, check=True,
        capture_output=False, started=None, **popen_kwargs) -> subprocess.CompletedProcess:
    """The one recorded child with a timeout, as subprocess.run: spawned in a session of its own
    (unless start_new_session=False is given) and recorded as it starts; `input` is written to
    its standard input (else that is /dev/null, unless stdin is given). On any exception (a
    Ctrl-C, an error of ours) its whole tree is stopped; when timeout_s passes its tree is
    stopped and subprocess.TimeoutExpired raised, with what it had written. `check`: a status
    other than 0 raises subprocess.CalledProcessError. `started(child)` is called with the Popen
    once it is recorded, for a caller that may stop it from another thread; what it raises
    stops the child too."""
    if input is not None:
        if "stdin" in popen_kwargs:
            raise ValueError("stdin and input given both")
        popen_kwargs["stdin"] = subprocess.PIPE
    else:
        popen_kwargs.setdefault("stdin", subprocess.DEVNULL)
    if capture_output:
        popen_kwargs["stdout"] = popen_kwargs["stderr"] = subprocess.PIPE
    popen_kwargs.setdefault("start_new_session", True)
    child = spawn(argv, record=record, env=env, cwd=cwd, **popen_kwargs)
    try:
        if started is not None:
            started(child)
        out, err = child.communicate(input, timeout=timeout_s)
    except subprocess.TimeoutExpired:
        stop_tree(child)
        # What it wrote before the end; a pipe that something outside its tree still holds is
        # not waited for.
        try:
            out, err = child.communicate(timeout=_KILLED_END_S)
        except subprocess.TimeoutExpired:
            out = err = None
        raise subprocess.TimeoutExpired(child.args, timeout_s, output=out, stderr=err) from None
    except BaseException:
        stop_tree(child)
        raise
    finally:
        for pipe in (child.stdin, child.stdout, child.stderr):
            if pipe is not None:
                pipe.close()
    result = subprocess.CompletedProcess(child.args, child.returncode, out, err)
    if check:
        result.check_returncode()
    return result


def signal_group(child: subprocess.Popen, signum) -> bool:
    """Sends signum to the process group that `child` leads (it was started in a session of its
    own), only while the child is not reaped: until then the group's id is surely its own. Says
    whether the signal went."""
    if child.returncode is not None:
        return False
    try:
        os.killpg(child.pid, signum)
    except (ProcessLookupError, PermissionError):
        return False
    return True


def matching(predicate) -> list:
    """The one scanner of the running processes: each psutil.Process (never init, never this
    process) for which predicate(process) is truthy. One that ends or denies access while it is
    looked at (predicate raising psutil.Error) is skipped."""
    found = []
    for process in psutil.process_iter():
        if process.pid <= 1 or process.pid == os.getpid():
            continue
        try:
            if predicate(process):
                found.append(process)
        except psutil.Error:
            continue
    return found


def end_time_ns(child: subprocess.Popen, timeout_s=None) -> Optional[int]:
    """When the child `child` ended, in ns of the wall clock, or None when it still runs after
    timeout_s (None: no limit). The end is seen through a pidfd the moment the kernel marks the
    process dead, not at the next turn of a polling wait (Popen.wait with a timeout looks up to
    50 ms late); the child is then reaped. A child already reaped answers the time of the call."""
    if child.returncode is not None:
        return time.time_ns()
    try:
        fd = os.pidfd_open(child.pid)
    except ProcessLookupError:
        child.wait()
        return time.time_ns()
    try:
        poller = select.poll()
        poller.register(fd, select.POLLIN)
        deadline = None if timeout_s is None else time.monotonic() + timeout_s
        while True:
            left_ms = None if deadline is None else max(0, int((deadline - time.monotonic()) * 1000) + 1)
            if poller.poll(left_ms):
                ended_ns = time.time_ns()
                break
            if deadline is not None and time.monotonic() >= deadline:
                return None
    finally:
        os.close(fd)
    child.wait()
    return ended_ns


def end_status(child: subprocess.Popen, timeout_s) -> Optional[int]:
    """The exit status of the child `child` once it has ended and been reaped (negative: the
    signal that ended it), or None when it still runs after timeout_s; it is not stopped."""
    try:
        return child.wait(timeout=timeout_s)
    except subprocess.TimeoutExpired:
        return None


def with_environment(key, value):
    """Identities of the running processes whose environment holds key=value: the programs of a
    run that gave them a value of its own (a private TMPDIR, a tag), however they were started."""
    found = matching(lambda process: process.environ().get(key) == value)
    return [ident for ident in map(identity_of, found) if ident is not None]


def naming_wine_prefix(prefix):
    """Identities of the processes whose WINEPREFIX is `prefix` (by its real path): a program
    that was starting when its server ended starts a server again, and makes the prefix anew
    if it has gone."""
    prefix = os.path.realpath(prefix)

    def names_it(process):
        value = process.environ().get("WINEPREFIX")
        return bool(value) and os.path.realpath(value) == prefix
    return [ident for ident in map(identity_of, matching(names_it)) if ident is not None]
