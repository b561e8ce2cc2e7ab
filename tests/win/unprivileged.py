#!/usr/bin/python3
"""Runs a command (scripts/wine-run and a test program) as a throwaway unprivileged user of its
own when started as root. Wine running as root opens files without write permission for
writing, so the tests of read-only and unwritable cases need a user whom file rights bind.

    /usr/bin/python3 tests/win/unprivileged.py COMMAND ARGS...

The user (no home made, no login shell, a group of its own) is made for this run and removed at
its end; a run that is killed leaves a crash record (support.records) by which the next one
removes the user, its directory and its command. A shared account such as "nobody" would keep
the Wine prefix and files we gave it, and its processes could not be told from others'.

Everything the user gets lives in one private directory under /tmp, which only root and the
user's group may enter: its HOME with the Wine prefix, and copies of the programs named on the
command line (or by MORVANE_EXE and MORVANE_STANDIN_RECORDER) that it could not read where they
are (a checkout under /root, say). For the case of a start directory that cannot be written, a
directory that root owns, with a defaults.cfg in it whose content the tests check
(tests/win/marker_test.cpp), is prepared there and named to the tests by MORVANE_UNWRITABLE_DIR
(a Unix path). The command's status is the run's; SIGINT and SIGTERM end it the same way (130).

Started by anyone else, the command just runs.
"""
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

KIND = "win-unprivileged"
SHARED_VARIABLES = ("MORVANE_EXE", "MORVANE_STANDIN_RECORDER")
DEFAULTS_CFG = b"left by someone\r\n"


def exit_status(returncode):
    return 128 - returncode if returncode < 0 else returncode


class UnprivilegedRun:
    def __init__(self, records, accounts, fs, procs, wine):
        self.records, self.accounts, self.fs, self.procs, self.wine = records, accounts, fs, procs, wine
        self.tag = records.user_tag(KIND)
        self.record = self.base = self.user = self.child = None

    def prepare(self):
        self.record = self.records.Record.begin(KIND)
        # Under /tmp, whatever TMPDIR says: the user has to reach it, and a TMPDIR may lie in a
        # private folder.
        self.base = Path(tempfile.mkdtemp(prefix="morvane-unprivileged.", dir="/tmp"))
        self.record.add_dir(self.base)
        self.home = self.base / "home"
        self.user = self.accounts.make_user("mvwin", self.tag, record=self.record, home=self.home,
                                            shell="/usr/sbin/nologin", user_group=True)
        entry = self.accounts.account(self.user)
        os.chown(self.base, 0, entry.pw_gid)
        os.chmod(self.base, 0o710)
        self.home.mkdir(mode=0o700)
        os.chown(self.home, entry.pw_uid, entry.pw_gid)
        self.unwritable = self.base / "unwritable"
        self.unwritable.mkdir()
        os.chmod(self.unwritable, 0o755)
        defaults = self.unwritable / "defaults.cfg"
        defaults.write_bytes(DEFAULTS_CFG)
        os.chmod(defaults, 0o644)
        self.bin = self.base / "bin"
        self.bin.mkdir()
        os.chmod(self.bin, 0o755)

    def as_user(self, *argv):
        return ["runuser", "-u", self.user, "--", *argv]

    def reachable(self, path):
        return subprocess.run(self.as_user("test", "-r", path), cwd=self.home, check=False).returncode == 0

    def share(self, path):
        """A path of the file `path` that the user can read, under its own name: the name
        matters to the tests (and to Wine's per-program settings)."""
        if self.reachable(path):
            return path
        folder = self.bin / hashlib.md5(path.encode()).hexdigest()[:8]
        folder.mkdir(exist_ok=True)
        os.chmod(folder, 0o755)
        copy = folder / os.path.basename(path)
        shutil.copyfile(path, copy)
        os.chmod(copy, 0o755)
        return str(copy)

    def start(self, argv):
        args = [self.share(os.path.realpath(arg)) if os.path.isfile(arg) else arg for arg in argv]
        env = dict(os.environ)
        for name in SHARED_VARIABLES:
            if env.get(name) and os.path.isfile(env[name]):
                env[name] = self.share(os.path.realpath(env[name]))
        # From inside the private directory: the caller's working directory may be closed to
        # the user.
        # TMPDIR too: Wine's server keeps its socket there, and the caller's may be closed to
        # the user.
        command = self.as_user("env", f"HOME={self.home}", f"XDG_CACHE_HOME={self.home}/.cache",
                               f"WINEPREFIX={self.home}/wine", f"TMPDIR={self.home}",
                               f"MORVANE_UNWRITABLE_DIR={self.unwritable}", *args)
        self.child = self.procs.spawn(command, record=self.record, cwd=self.home, env=env)

    def end_wineserver(self):
        """The user's wineserver outlives the test program for a moment: it is ended, and the
        programs of its prefix with it, by its prefix and TMPDIR."""
        self.wine.stop_servers(self.home / "wine", {"TMPDIR": str(self.home)})

    def finish(self):
        """Undoes what the run made; True when all of it is gone. A step that fails is said and
        the next one still runs: what is left stays recorded for the next run's sweep."""
        removed = True
        if self.child is not None:
            # What still runs as the user after this is ended with the account next.
            self._step("stopping the test program", self.procs.stop_tree, self.child)
        if self.user is not None:
            if self.accounts.account(self.user) is not None:
                self._step("ending the user's Wine server", self.end_wineserver)
            removed = self._step(f"removing the account {self.user}", self.accounts.remove_user,
                                 self.user, self.tag) is True
        if self.base is not None:
            self.fs.remove_tree(self.base)
        # An account that would not go (a process of it still starting) stays recorded: the
        # next run's sweep removes it.
        if self.record is not None and removed:
            self.record.end()
        return removed

    @staticmethod
    def _step(what, action, *args):
        """action(*args), or None when it failed (said on stderr)."""
        try:
            return action(*args)
        except Exception as error:  # the clean-up goes on with its next step
            print(f"unprivileged: {what}: {error!r}", file=sys.stderr, flush=True)
            return None

    def run(self, argv):
        status = 130
        interrupted = False
        try:
            self.prepare()
            self.start(argv)
            status = exit_status(self.child.wait())
        except KeyboardInterrupt:
            status, interrupted = 130, True
        finally:
            # A second Ctrl-C, SIGTERM or SIGHUP must not cut the clean-up short.
            for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                signal.signal(signum, signal.SIG_IGN)
            if interrupted:
                print(f"unprivileged: interrupted: undoing the run of {self.user or 'no account yet'}",
                      file=sys.stderr, flush=True)
            if not self.finish():
                status = 1
        return status


class LastingStream:
    """stdout or stderr that outlives its reader: ctest dies at once on a Ctrl-C or SIGTERM,
    and a clean-up that then says something must not end with a BrokenPipeError before the
    account is gone. Once a write fails, what follows goes to /dev/null."""

    def __init__(self, stream):
        self.stream = stream

    def write(self, text):
        try:
            written = self.stream.write(text)
            self.stream.flush()
            return written
        except OSError:  # the reader is gone
            self.stream = open(os.devnull, "w", encoding="utf-8")
            return len(text)

    def flush(self):
        try:
            self.stream.flush()
        except OSError:
            self.stream = open(os.devnull, "w", encoding="utf-8")

    def __getattr__(self, name):
        return getattr(self.stream, name)


def main(argv):
    sys.stdout, sys.stderr = LastingStream(sys.stdout), LastingStream(sys.stderr)
    if not argv:
        print("usage: /usr/bin/python3 tests/win/unprivileged.py COMMAND ARGS...", file=sys.stderr)
        return 2
    if os.geteuid() != 0 or not shutil.which("runuser") or not shutil.which("useradd"):
        os.execvp(argv[0], argv)
    # ctest starts this file by its path; a PYTHONPATH given to it instead would reach the test
    # program, which runs with the caller's environment.
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
    from support import accounts, fs, leftovers, procs, records, signals, wine

    signals.terminate_as_interrupt()
    leftovers.sweep()
    return UnprivilegedRun(records, accounts, fs, procs, wine).run(argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
