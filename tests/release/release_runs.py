"""Runs of scripts/release.sh as a maintainer makes them, and work that goes on beside the
checks (a second build, the Windows-side tests), each process in the crash record the moment
it starts and stopped with its tree when the run ends early."""
import concurrent.futures
import os
import shutil
import subprocess
import threading
import zipfile
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

from support import procs, waits

RELEASE_TIMEOUT_S = 300
TOOL_TIMEOUT_S = 60
# How long work beside the checks has to end on its own once stopped before it is killed: the
# Windows-side tests' unprivileged runner removes its user then (it takes a few seconds on a
# loaded machine; killed in the middle, it leaves the user to the next sweep).
STOP_GRACE_S = 15
SIGNING_VARIABLES = ("MORVANE_SIGN_PKCS12", "MORVANE_SIGN_PASSWORD_FILE",
                     "MORVANE_SIGN_TIMESTAMP_URL", "MORVANE_GPG_KEY")


def unsigned_env(epoch, base=None):
    """The environment of a release that signs nothing, whatever the caller has set."""
    environment = {key: value for key, value in (os.environ if base is None else base).items()
                   if key not in SIGNING_VARIABLES}
    environment["SOURCE_DATE_EPOCH"] = str(epoch)
    return environment


@dataclass(frozen=True)
class ReleaseRun:
    checkout: Path
    returncode: int
    output: str            # what release.sh printed, stdout and stderr as they came
    trace: Optional[str]   # the command lines of every program it started (strace), if traced

    @property
    def last_line(self):
        lines = self.output.splitlines()
        return lines[-1] if lines else ""

    @property
    def out_dir(self):
        return self.checkout / "build" / "release"

    @property
    def tree(self):
        return self.checkout / "build" / "release-tree"


def release_argv(checkout, trace_path=None):
    argv = [str(checkout / "scripts" / "release.sh")]
    if trace_path is not None:
        # Every execve with its whole argv, of release.sh and all it starts; the kernel stops
        # the processes at execve only (seccomp), so the build runs at nearly its own speed.
        argv = ["strace", "-f", "--seccomp-bpf", "-qq", "-s", "65536", "-e", "trace=execve",
                "-o", str(trace_path), *argv]
    return argv


def run_release(checkout, env, log_path, record, trace_path=None, umask=None):
    """release.sh in `checkout`, its output in `log_path`, to its end."""
    checkout = Path(checkout)
    with open(log_path, "wb") as log:
        returncode = procs.run(release_argv(checkout, trace_path), timeout_s=RELEASE_TIMEOUT_S,
                               record=record, cwd=checkout, env=env, check=False, stdout=log,
                               stderr=subprocess.STDOUT,
                               umask=-1 if umask is None else umask).returncode
    trace = Path(trace_path).read_text(errors="replace") if trace_path is not None else None
    return ReleaseRun(checkout, returncode,
                      Path(log_path).read_text(encoding="utf-8", errors="replace"), trace)


@dataclass(frozen=True)
class Release:
    """A release's files, kept aside from the checkout that a later release would overwrite."""
    run: ReleaseRun
    dir: Path
    zip: Path
    sums: Path
    built_exe: Path   # the tree's morvane.exe: the exe as built, before any signing

    @property
    def tree(self):
        """The release's build tree as the run left it."""
        return self.built_exe.parent / "tree"

    @property
    def signature(self):
        return self.dir / "SHA256SUMS.asc"

    def files(self):
        return sorted(path.name for path in self.dir.iterdir() if path.name != "built")


def keep(run, version, dest):
    """Copies what `run` made to `dest`; fails, with the run's output, when it did not make a
    release."""
    assert run.returncode == 0, f"release.sh in {run.checkout} failed:\n{run.output}"
    dest = Path(dest)
    shutil.copytree(run.out_dir, dest)
    built = dest / "built"
    built.mkdir()
    shutil.copy2(run.tree / "morvane.exe", built / "morvane.exe")
    # The whole build tree too: a later release in the same checkout removes it.
    shutil.copytree(run.tree, built / "tree", symlinks=True)
    return Release(run, dest, dest / f"morvane-{version}-win32.zip", dest / "SHA256SUMS",
                   built / "morvane.exe")


def unpack(zip_path, dest):
    dest = Path(dest)
    dest.mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(zip_path) as archive:
        archive.extractall(dest)
    return dest


def beside_unpacked(release, folder):
    """The zip and SHA256SUMS in `folder`, the zip unpacked next to them, as a user has them."""
    folder.mkdir()
    shutil.copy2(release.zip, folder)
    shutil.copy2(release.sums, folder)
    unpack(release.zip, folder)
    return folder


def tool(argv, record, timeout_s=TOOL_TIMEOUT_S, **popen_kwargs):
    """A short run of a program, recorded as it starts: its status and text output."""
    return procs.run(argv, timeout_s=timeout_s, record=record, check=False, capture_output=True,
                     text=True, errors="replace", **popen_kwargs)


def sha256sum_check(folder, record, *options):
    """`sha256sum --strict -c SHA256SUMS` in `folder`."""
    return tool(["sha256sum", "--strict", *options, "-c", "SHA256SUMS"], record, cwd=folder)


class Background:
    """Work that goes on in a thread of its own while the checks run: `work(self)` calls
    self.run(argv, ...) for each program. The result (or the error) is handed on through a
    concurrent.futures.Future, by result()."""

    def __init__(self, what, record, work):
        self.what = what
        self._record = record
        self._work = work
        self._stopping = threading.Event()
        self._lock = threading.Lock()
        self._child = None
        self._future = concurrent.futures.Future()
        # A thread of its own that is no executor's: one that a failed check leaves running
        # must not hold up the end of pytest (executors join theirs at exit).
        self._thread = threading.Thread(target=self._main, name=what, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def _main(self):
        self._future.set_running_or_notify_cancel()
        try:
            self._future.set_result(self._work(self))
        except BaseException as error:  # handed on to the waiting check
            self._future.set_exception(error)

    def run(self, argv, timeout_s, **popen_kwargs):
        """One program of the work, to its end; its status."""
        if self._stopping.is_set():
            raise RuntimeError(f"{self.what}: stopped")
        # In the caller's session, as the release checks' own programs: a Ctrl-C or SIGTERM to
        # the group reaches the work at the same moment, and what it runs cleans up on its own
        # (the unprivileged runner removes its account); stop() is for what is left after that.
        return procs.run(argv, timeout_s=timeout_s, record=self._record, check=False,
                         started=self._started, start_new_session=False, **popen_kwargs).returncode

    def _started(self, child):
        """Kept for stop(); one that starts while the work is being stopped is stopped."""
        with self._lock:
            if self._stopping.is_set():
                raise RuntimeError(f"{self.what}: stopped")
            self._child = child

    def wait_for(self, event, timeout_s):
        """Waits for `event`, set by the checks; gives up when the work is stopped."""
        waits.wait_until(lambda: event.is_set() or self._stopping.is_set(), timeout_s,
                         f"{self.what}: what it needs", interval_s=0.1)
        if not event.is_set():
            raise RuntimeError(f"{self.what}: stopped")

    def result(self, timeout_s):
        try:
            return self._future.result(timeout_s)
        except concurrent.futures.TimeoutError:
            raise AssertionError(f"{self.what} did not end within {timeout_s:g} s") from None

    def stop(self):
        with self._lock:
            self._stopping.set()
            child = self._child
        if child is not None:
            procs.stop_tree(child, grace_s=STOP_GRACE_S)
        self._thread.join(30)
