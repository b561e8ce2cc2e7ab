"""What a test run or the demo makes on the machine (throwaway accounts, processes,
directories), recorded the moment it is made, so that a later run removes it when the run that
made it is gone, even after a SIGKILL or a power cut.

Each run keeps one record, a file of JSON lines in a records directory (root's, mode 0700;
USUAL_DIR unless the run was told another): the first line names the run's owner by id,
create time and boot; each further line one thing made (an entry: Proc, User, Dir, WinePrefix,
PuttyRegistry, Pids, Records). A run that ends normally removes what it made and then its
record (Record.end). The sweep removes what the records of runs that are gone name, and
nothing else: a process only while its id and create time still match (never init), a
directory (or the PID files in it) only when it is root's, closed to others and reached without
a link (so too a Wine prefix whose server it ends), an account only while it carries the tag of
its kind.

The records directory is passed explicitly to everything here. A process is told its own by
its parent through MORVANE_RECORDS_DIR in its environment (env_for), read once at its start
(GIVEN_DIR); nothing rebinds either.
"""
import contextlib
import dataclasses
import fcntl
import json
import os
import pwd
import shutil
import stat
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import NamedTuple, Optional

from . import procs, waits, wine

RECORDS_ENV = "MORVANE_RECORDS_DIR"
USUAL_DIR = Path("/var/lib/morvane-tests")
# Where this process records and sweeps unless told otherwise: what its parent gave it.
GIVEN_DIR = Path(os.environ.get(RECORDS_ENV) or USUAL_DIR)
# The kinds whose accounts a sweep removes also when no record names them, by their name's
# prefix, once the directory their home lay in is gone (the run that made them is then gone
# too: a run makes that directory before the account and removes it after).
ACCOUNT_PREFIXES = {"e2e-world": "mvtest", "win-unprivileged": "mvwin"}
# How long a removal of an account keeps ending its processes and trying userdel.
_REMOVE_USER_S = 30
# How long the processes of an account being removed have after TERM before KILL.
_REMOVE_USER_GRACE_S = 3
# A record whose first line is not there yet is being started, unless it is this old.
_STARTING_S = 60
# How long a sweep waits for another one that is taking a record: the other's undo is bounded
# by its own waits (a stop: 5 s for TERM, 5 s after KILL; a Wine server: 20 s to end, 20 s to
# go; an account: 3 s), a few of each for the records with the most in them.
_TAKEN_S = 300
# In a private records directory: the records directory to which its records move when it ends.
_MOVES_TO = ".moves-to"
# How deep records directories named by records are followed (a check that kills a run that
# itself kills one).
_HELD_DEPTH = 3


def _log(text):
    print(f"leftovers: {text}", file=sys.stderr, flush=True)


def boot_id():
    try:
        return Path("/proc/sys/kernel/random/boot_id").read_text().strip()
    except OSError:
        return "unknown"


def user_tag(kind):
    """The comment (GECOS) that accounts of this kind carry."""
    return f"morvane-{kind}"


def env_for(directory, base=None):
    """The environment for a child that is to record in `directory` (`base`, by default this
    process's environment, with MORVANE_RECORDS_DIR set)."""
    return {**(os.environ if base is None else base), RECORDS_ENV: str(directory)}


def _dir_ok(directory):
    try:
        info = Path(directory).lstat()
    except OSError:
        return False
    return stat.S_ISDIR(info.st_mode) and info.st_uid == 0 and stat.S_IMODE(info.st_mode) == 0o700


def _recorded_path(path):
    """A path with its parent's real path, so that a sweep can tell when a link has come into
    it since."""
    path = Path(path)
    return str(Path(os.path.realpath(path.parent)) / path.name)


# ---- the entries ------------------------------------------------------------------------------

class Proc(NamedTuple):
    """A process, by id and create time."""
    ident: procs.Identity


class User(NamedTuple):
    """An account, removed only while it carries the tag of the record's kind."""
    name: str


class Dir(NamedTuple):
    """A directory of the run's own, removed whole."""
    path: str


class WinePrefix(NamedTuple):
    """A Wine prefix the run used and the TMPDIR its server's socket lies under."""
    prefix: str
    tmpdir: str


class PuttyRegistry(NamedTuple):
    """PuTTY's settings and a cached host key written into a Wine prefix's registry."""
    prefix: str
    tmpdir: str
    port: int
    key_name: str


class Pids(NamedTuple):
    """A directory of NAME.pid files ("PID STARTTICKS") that is kept up to date."""
    path: str


class Records(NamedTuple):
    """A records directory of the run's own (private_records), swept with its record."""
    path: str


class MalformedEntry(ValueError):
    """A line of a record that is no entry of a known kind."""


def _string(value):
    if not isinstance(value, str) or not value:
        raise MalformedEntry(f"not a name: {value!r}")
    return value


def _strings(value, count):
    if not isinstance(value, list) or len(value) != count:
        raise MalformedEntry(f"not a list of {count}: {value!r}")
    return value


def _parse_proc(value):
    pid, create_time = _strings(value, 2)
    if isinstance(pid, bool) or not isinstance(pid, int) or not isinstance(create_time, (int, float)):
        raise MalformedEntry(f"not a pid and a create time: {value!r}")
    return Proc(procs.Identity(pid, float(create_time)))


def _parse_wine(value):
    prefix, tmpdir = _strings(value, 2)
    if not isinstance(tmpdir, str):
        raise MalformedEntry(f"not a TMPDIR: {tmpdir!r}")
    return WinePrefix(_string(prefix), tmpdir)


def _parse_putty_registry(value):
    prefix, tmpdir, port, key_name = _strings(value, 4)
    if not isinstance(tmpdir, str) or isinstance(port, bool) or not isinstance(port, int):
        raise MalformedEntry(f"not a TMPDIR and a port: {value!r}")
    return PuttyRegistry(_string(prefix), tmpdir, port, _string(key_name))


# key in the file -> (entry type, parser of its value, writer of its value)
_KINDS = {
    "proc": (Proc, _parse_proc, lambda entry: list(entry.ident)),
    "user": (User, lambda value: User(_string(value)), lambda entry: entry.name),
    "dir": (Dir, lambda value: Dir(_string(value)), lambda entry: entry.path),
    "wine": (WinePrefix, _parse_wine, list),
    "putty-registry": (PuttyRegistry, _parse_putty_registry, list),
    "pids": (Pids, lambda value: Pids(_string(value)), lambda entry: entry.path),
    "records": (Records, lambda value: Records(_string(value)), lambda entry: entry.path),
}
_KEY_OF = {kind: key for key, (kind, _, _) in _KINDS.items()}


def entry_line(entry):
    """The line of a record that names `entry`."""
    key = _KEY_OF[type(entry)]
    return json.dumps({key: _KINDS[key][2](entry)}) + "\n"


def parse_entry(line):
    """The entry a record's line names; MalformedEntry when it names none."""
    try:
        value = json.loads(line)
    except ValueError as error:
        raise MalformedEntry(f"not JSON ({error})") from None
    if not isinstance(value, dict) or len(value) != 1:
        raise MalformedEntry(f"not one key and its value: {line.strip()[:80]!r}")
    key, inner = next(iter(value.items()))
    if key not in _KINDS:
        raise MalformedEntry(f"no kind of entry {key!r}")
    try:
        return _KINDS[key][1](inner)
    except (TypeError, ValueError) as error:
        raise MalformedEntry(f"{key}: {error}") from None


# ---- a record as read -------------------------------------------------------------------------

class Head(NamedTuple):
    boot: str
    owner: procs.Identity
    kind: str


class ForeignRecord(ValueError):
    """A file whose first line is there and is not a head of ours (another tool's, or one of
    the shell tools' format): it is left alone, not taken for a record whose run is gone."""


def _parse_head(line):
    try:
        value = json.loads(line)
        owner = procs.Identity(int(value["owner"][0]), float(value["owner"][1]))
        return Head(str(value.get("boot", "")), owner, str(value.get("kind", "")))
    except (IndexError, KeyError, TypeError, ValueError, AttributeError):
        raise ForeignRecord("its first line is not a head of ours") from None


def kind_of(path):
    """The kind of the run that a record's file name says ("KIND.XXXXXXXX")."""
    return Path(path).name.rsplit(".", 1)[0]


def owner_alive(head):
    """True while the run whose record has `head` is still there (in this boot)."""
    return head is not None and head.boot == boot_id() and procs.is_running(head.owner)


@dataclasses.dataclass(frozen=True)
class Contents:
    """What a record held when it was read. head is None while its first line is not there."""
    path: Path
    head: Optional[Head]
    entries: tuple

    @property
    def directory(self):
        return self.path.parent

    @property
    def kind(self):
        return kind_of(self.path)

    @property
    def owner(self):
        return self.head.owner if self.head else None

    def alive(self):
        return owner_alive(self.head)

    def of(self, kind):
        """The entries of one type (Proc, User, ...), in the order they were written."""
        return [entry for entry in self.entries if isinstance(entry, kind)]

    def users(self):
        return [entry.name for entry in self.of(User)]

    def paths(self):
        """The real paths of the directories it names (its own, PID files', Wine prefixes',
        records directories'): the form in which to compare them with others."""
        named = [entry.path for entry in self.entries if isinstance(entry, (Dir, Pids, Records))]
        named += [entry.prefix for entry in self.of(WinePrefix)]
        return [os.path.realpath(path) for path in named]


def read(path):
    """A record's Contents. An entry that is malformed is skipped, saying so; ForeignRecord
    when the first line is there and is not a head of ours; OSError when it cannot be read."""
    path = Path(path)
    data = path.read_bytes()
    lines = data.split(b"\n")
    if len(lines) < 2:
        # the first line is still being written
        return Contents(path, None, ())
    head = _parse_head(lines[0])
    entries = []
    # What follows the last line break is a line still being written.
    for number, line in enumerate(lines[1:-1], start=2):
        try:
            entries.append(parse_entry(line))
        except MalformedEntry as error:
            _log(f"{path}: line {number} is no entry of a record ({error}): skipped")
    return Contents(path, head, tuple(entries))


def _record_files(directory):
    try:
        paths = sorted(Path(directory).iterdir())
    except OSError:
        return []
    return [path for path in paths
            if path.is_file() and not path.is_symlink() and not path.name.startswith(".")]


def records_in(directory):
    """Contents of every record in `directory` that can be read as ours; one that cannot is
    left out, saying so. Nothing when the directory is not root's with mode 0700."""
    if not _dir_ok(directory):
        return []
    found = []
    for path in _record_files(directory):
        try:
            found.append(read(path))
        except FileNotFoundError:
            continue  # ended since the look
        except (OSError, ForeignRecord) as error:
            _log(f"{path} is not read as a record of ours ({error}): left out")
    return found


def every_record(directory, _depth=_HELD_DEPTH):
    """records_in(directory) and, following their Records entries, the records of the
    records directories of a run's own (private_records), for the checks that must tell what
    any run on the machine has recorded: an account of a check that kills a run on purpose is
    named in such a directory only."""
    found = []
    for contents in records_in(directory):
        found.append(contents)
        if _depth > 0:
            for held in contents.of(Records):
                if is_roots_own_dir(held.path):
                    found.extend(every_record(held.path, _depth - 1))
    return found


def owned_by(kind, owner_pid, directory):
    """Contents of every record in `directory` of `kind` (None: any) whose owner is the process
    `owner_pid` (or one of a collection of pids), for the checks that look at what a run of
    theirs has recorded so far."""
    pids = {owner_pid} if isinstance(owner_pid, int) else set(owner_pid)
    return [contents for contents in records_in(directory)
            if (kind is None or contents.kind == kind) and contents.owner is not None
            and contents.owner.pid in pids]


def live(directory):
    """Contents of every record in `directory` whose run is still there."""
    return [contents for contents in records_in(directory) if contents.alive()]


class Named(NamedTuple):
    users: frozenset
    paths: frozenset  # real paths


def named_by_others(directory, owner_pid=None, inside=None):
    """The accounts and (real) paths that records of runs other than mine name while those runs
    are still going, with what the records directories of their own hold (the records of the
    runs they kill on purpose, theirs to sweep). A record is mine when `owner_pid` owns it or
    it names a path inside `inside` (the demos' worlds, made in a run's TMPDIR). A record of a
    run that is gone excuses nothing: what it names is left behind."""
    inside = os.path.realpath(inside) + os.sep if inside is not None else None
    users, paths = set(), set()
    todo = [(contents, False, _HELD_DEPTH) for contents in records_in(directory)]
    while todo:
        contents, held, depth = todo.pop()
        named = contents.paths()
        if owner_pid is not None and contents.owner is not None and contents.owner.pid == owner_pid:
            continue
        if inside is not None and any(path.startswith(inside) for path in named):
            continue
        if not (held or contents.alive()):
            continue
        users.update(contents.users())
        paths.update(named)
        if depth > 0:
            for records_dir in contents.of(Records):
                # as the sweep follows it: only a directory of root's alone
                if is_roots_own_dir(records_dir.path):
                    todo += [(inner, True, depth - 1) for inner in records_in(records_dir.path)]
    return Named(frozenset(users), frozenset(paths))


# ---- a record as written ----------------------------------------------------------------------

class Record:
    """One run's record, in the records directory that holds it. Made with Record.begin;
    every add line is written at once."""

    def __init__(self, path: Path, kind: Optional[str] = None):
        self.path = Path(path)
        if kind is not None and kind != kind_of(self.path):
            raise ValueError(f"{self.path} is not a record of kind {kind}")
        # Read now: once a private directory has ended, it no longer says where its records went.
        try:
            self._moves_to = [Path((self.path.parent / _MOVES_TO).read_text().strip())]
        except OSError:
            self._moves_to = []

    @property
    def directory(self):
        return self.path.parent

    @property
    def kind(self):
        return kind_of(self.path)

    @classmethod
    def begin(cls, kind, owner=None, directory=GIVEN_DIR):
        directory = Path(directory)
        owner_ident = procs.identity(owner if owner is not None else os.getpid())
        if owner_ident is None:
            raise RuntimeError(f"the owner {owner} of a {kind} record does not run")
        for _ in range(5):
            # A run that ends removes the directory when it is empty: make it again if that raced.
            try:
                directory.mkdir(mode=0o700, exist_ok=True)
            except OSError as error:
                raise RuntimeError(f"cannot make {directory}: {error}") from error
            if not _dir_ok(directory):
                raise RuntimeError(f"{directory} is not a directory of root's with mode 700")
            try:
                fd, name = tempfile.mkstemp(prefix=f"{kind}.", dir=directory)
            except FileNotFoundError:
                continue
            head = {"boot": boot_id(), "owner": list(owner_ident), "kind": kind}
            with os.fdopen(fd, "w", encoding="utf-8") as file:
                file.write(json.dumps(head) + "\n")
            return cls(Path(name))
        raise RuntimeError(f"cannot make a record in {directory}")

    def add(self, entry):
        line = entry_line(entry).encode()
        try:
            # Never made anew: a record that is not where it was has moved (below).
            fd = os.open(self.path, os.O_WRONLY | os.O_APPEND)
        except FileNotFoundError:
            # A private records directory that ended while this run went on moved the record
            # out (private_records): it goes on there.
            moved = [path for path in self._moved_to() if path.is_file()]
            if not moved:
                raise
            self.path = moved[0]
            fd = os.open(self.path, os.O_WRONLY | os.O_APPEND)
        with os.fdopen(fd, "wb") as file:
            file.write(line)

    def _moved_to(self):
        """Where private_records can have moved a record of a run still going when its block
        ended: the directory that the private one named when the record was begun, or (as
        a private directory may have ended in turn) this process's or the usual one."""
        candidates = [directory / self.path.name for directory in (*self._moves_to, GIVEN_DIR, USUAL_DIR)]
        return [path for index, path in enumerate(candidates)
                if path != self.path and path not in candidates[:index]]

    def add_proc(self, pid):
        pid = getattr(pid, "pid", pid)
        ident = procs.identity(pid)
        if ident is not None:
            self.add(Proc(ident))
        return ident

    def add_proc_identity(self, ident):
        """A process by an identity taken earlier (for the checks of the sweep itself)."""
        self.add(Proc(procs.Identity(*ident)))

    def add_user(self, name):
        self.add(User(str(name)))

    def add_dir(self, path):
        self.add(Dir(_recorded_path(path)))

    def add_wine_prefix(self, path, tmpdir=None):
        """A Wine prefix of the run's own: Wine starts programs detached from whoever asked
        (they are nobody's descendants), so a sweep ends what runs in the prefix through its
        server, before the directories are removed. The server's socket lies under the
        TMPDIR that the run's Wine programs see (`tmpdir`, by default this process's)."""
        if tmpdir is None:
            tmpdir = os.environ.get("TMPDIR", "")
        self.add(WinePrefix(_recorded_path(path), str(tmpdir)))

    def add_putty_registry(self, prefix, tmpdir, port, key_name):
        """PuTTY's settings and a cached host key that the run wrote into a Wine prefix's
        registry (support.putty_registry): taken out again by a sweep."""
        self.add(PuttyRegistry(_recorded_path(prefix), str(tmpdir), int(port), str(key_name)))

    def add_pids(self, path):
        self.add(Pids(_recorded_path(path)))

    def add_records(self, path):
        self.add(Records(_recorded_path(path)))

    def read(self):
        """What the record holds now (where it is now)."""
        for path in (self.path, *self._moved_to()):
            if path.is_file():
                return read(path)
        return read(self.path)

    def end(self):
        """The run has removed what it made itself: drop the record (where it is now)."""
        for path in (self.path, *self._moved_to()):
            try:
                path.unlink()
            except FileNotFoundError:
                continue
            try:
                path.parent.rmdir()
            except OSError:
                pass
            break


# ---- removing what a record names -------------------------------------------------------------

def is_roots_own_dir(path):
    """True when `path` is a directory of root's that no one else may write to, reached
    without a link on the way: one whose contents only root can have put there."""
    path = str(path)
    try:
        info = os.lstat(path)
    except OSError:
        return False
    return (stat.S_ISDIR(info.st_mode) and os.path.realpath(path) == path and info.st_uid == 0
            and stat.S_IMODE(info.st_mode) & 0o022 == 0)


def remove_dir(path):
    """Removes `path` whole if it is such a directory; says so when it is left alone."""
    if not os.path.lexists(path):
        return True
    if not is_roots_own_dir(path):
        _log(f"{path} is not a directory of root's alone (or is reached through a link): left alone")
        return False
    subprocess.run(["rm", "-rf", "--one-file-system", "--", str(path)], check=False)
    return not os.path.lexists(path)


def account(name):
    try:
        return pwd.getpwnam(name)
    except KeyError:
        return None


def _processes_of(uid):
    """Identities of the processes running as `uid` (by any of its ids), init never."""
    def runs_as(process):
        uids = process.uids()
        return uid in (uids.real, uids.effective, uids.saved)
    return [ident for ident in map(procs.identity_of, procs.matching(runs_as)) if ident is not None]


def remove_user(name, tag):
    """Removes the account `name` if it carries `tag`; True once no account of ours is left
    under that name. Processes still running as the account are ours too (it was made for one
    run): they get TERM, then KILL after a grace, by id."""
    entry = account(name)
    if entry is None:
        return True
    if entry.pw_gecos != tag:
        _log(f"account {name} does not carry the tag {tag}: left alone")
        return True
    # userdel refuses while a process of the account runs; on a loaded machine a stopped Wine
    # takes seconds to end, and what it starts meanwhile must be ended too.
    said = []

    def removed():
        try:
            procs.stop_tree(_processes_of(entry.pw_uid), grace_s=_REMOVE_USER_GRACE_S)
        except RuntimeError as error:  # one that did not end even after KILL: try again
            said[:] = [str(error)]
            return False
        done = subprocess.run(["userdel", name], capture_output=True, text=True, check=False)
        if done.stderr.strip():
            said[:] = [done.stderr.strip()]
        return account(name) is None

    try:
        waits.wait_until(removed, _REMOVE_USER_S, f"account {name} to go", interval_s=0.3)
        return True
    except waits.WaitTimeout:
        _log(f"could not remove account {name}: {''.join(said)}")
        return False


def remove_putty_registry(entry):
    """Takes out of a Wine prefix's registry what a run wrote there (a PuttyRegistry entry),
    only in a prefix of root's alone; True when something of it was there."""
    from . import putty_registry
    if not os.path.lexists(os.path.join(entry.prefix, "system.reg")):
        return False
    if not is_roots_own_dir(entry.prefix):
        _log(f"{entry.prefix} is not a directory of root's alone (or is reached through a link): its registry is left alone")
        return False
    environment = {key: text for key, text in os.environ.items() if key != "TMPDIR"}
    if entry.tmpdir and os.path.isdir(entry.tmpdir):
        environment["TMPDIR"] = entry.tmpdir
    try:
        return putty_registry.remove(entry.prefix, entry.port, entry.key_name, base=environment)
    except (putty_registry.RegistryError, OSError) as error:
        _log(f"PuTTY's registry values in {entry.prefix} could not be removed: {error}")
        return False


def _stop(ident):
    """Stops a process a record names, with its tree; True when it was still running."""
    if ident.pid > 1 and procs.is_running(ident):
        try:
            procs.stop_tree(ident)
        except RuntimeError as error:
            _log(f"process {ident.pid} did not end: {error}")
        return True
    return False


def _inside(path, directories):
    return any(str(path).startswith(str(directory).rstrip(os.sep) + os.sep) for directory in directories)


def _end_wine(entry, made, removed):
    """Ends what runs in a Wine prefix the record names, when only root can have made it."""
    if not os.path.lexists(entry.prefix):
        return
    if not is_roots_own_dir(entry.prefix):
        _log(f"{entry.prefix} is not a directory of root's alone (or is reached through a link): its Wine server is left alone")
        return
    environment = {key: text for key, text in os.environ.items() if key != "TMPDIR"}
    if entry.tmpdir:
        environment["TMPDIR"] = entry.tmpdir
    wine.end_server(entry.prefix, wait_s=20, base=environment)
    # A program that was still starting when its server went starts a server of its own
    # again. In a prefix that goes with the run's directories, whatever still names it is the
    # run's.
    if _inside(entry.prefix, made):
        for ident in procs.naming_wine_prefix(entry.prefix):
            if _stop(ident):
                removed.append(f"process {ident.pid}")
    removed.append(f"what ran in Wine prefix {entry.prefix}")
    # A TMPDIR inside a directory the run made is the run's alone: a program that was starting
    # when the server went started a server of its own there.
    if entry.tmpdir and _inside(entry.tmpdir, made):
        found = procs.with_environment("TMPDIR", str(entry.tmpdir))
        try:
            stopped = procs.stop_tree(found, grace_s=3)
        except RuntimeError as error:
            _log(f"what ran with TMPDIR {entry.tmpdir} did not all end: {error}")
            stopped = found
        removed.extend(f"process {ident.pid}" for ident in stopped)


def undo(contents):
    """Removes what a record (Contents) names; returns what it removed, as words."""
    removed = []
    # The records directories of its own first: what their runs made goes with them.
    for held in contents.of(Records):
        if is_roots_own_dir(held.path) and _dir_ok(held.path):
            sweep(held.path)
            if remove_dir(held.path):
                removed.append(f"records {held.path}")
    # Processes first, and what runs in Wine prefixes, only when they ran in this boot; then
    # accounts; then directories.
    if contents.head and contents.head.boot == boot_id():
        for entry in contents.entries:
            if isinstance(entry, Proc):
                if _stop(entry.ident):
                    removed.append(f"process {entry.ident.pid}")
            elif isinstance(entry, Pids):
                # PID files that someone other than root could have written name no process of ours.
                if not is_roots_own_dir(entry.path):
                    if os.path.lexists(entry.path):
                        _log(f"{entry.path} is not a directory of root's alone (or is reached through a link): its PID files are not read")
                    continue
                for pid_file in sorted(Path(entry.path).glob("*.pid")):
                    if pid_file.is_symlink() or not pid_file.is_file():
                        continue
                    ident = procs.read_pid_file(pid_file)
                    if ident is not None and _stop(ident):
                        removed.append(f"process {ident.pid}")
        made = [entry.path for entry in contents.of(Dir)]
        for entry in contents.of(WinePrefix):
            _end_wine(entry, made, removed)
    for entry in contents.of(PuttyRegistry):
        if remove_putty_registry(entry):
            removed.append(f"PuTTY's registry values for port {entry.port} in {entry.prefix}")
    for name in contents.users():
        if account(name) is not None:
            if remove_user(name, user_tag(contents.kind)) and account(name) is None:
                removed.append(f"account {name}")
    for entry in contents.of(Dir):
        if os.path.lexists(entry.path) and remove_dir(entry.path):
            removed.append(f"directory {entry.path}")
    return removed


# ---- the sweep --------------------------------------------------------------------------------

def _lock_or_gone(file, path, timeout_s):
    """Takes the record's lock; False when another sweep took the record and dropped it (or
    still holds it after timeout_s)."""
    def taken_or_gone():
        try:
            fcntl.flock(file, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return "taken"
        except OSError:
            pass
        return None if path.exists() else "gone"

    try:
        return waits.wait_until(taken_or_gone, timeout_s, f"the lock of {path}") == "taken"
    except waits.WaitTimeout:
        _log(f"{path} is still being swept by another run after {timeout_s} s: left to it")
        return False


def _sweep_one(path):
    """Undoes the record at `path` when its run is gone; the record goes once every account it
    names is gone."""
    try:
        contents = read(path)
    except FileNotFoundError:
        return
    except ForeignRecord as error:
        if _is_shell_record(path):
            _clean_up_shell_record(path)
        else:
            _log(f"{path} is not a record of ours ({error}): left alone")
        return
    except OSError as error:
        _log(f"{path} cannot be read ({error}): left for the next sweep")
        return
    if contents.alive():
        return
    if contents.head is None and time.time() - path.stat().st_mtime < _STARTING_S:
        return
    try:
        file = open(path, "rb")
    except FileNotFoundError:
        return
    except OSError as error:
        _log(f"{path} cannot be opened ({error}): left for the next sweep")
        return
    with file:
        if not _lock_or_gone(file, path, _TAKEN_S) or not path.exists():
            return
        try:
            contents = read(path)
        except (OSError, ForeignRecord) as error:
            _log(f"{path} cannot be read once taken ({error}): left for the next sweep")
            return
        _undo_and_drop(contents)


def _undo_and_drop(contents, what="an earlier run"):
    began = time.monotonic()
    removed = undo(contents)
    owner = contents.owner.pid if contents.owner else "?"
    _log(f"{what} ({contents.kind}, pid {owner}) is gone (swept in {time.monotonic() - began:.1f} s); "
         "removed what it left: " + (", ".join(removed) if removed else "nothing was left"))
    # An account that would not go stays recorded, for the next sweep: a record is dropped
    # only once every account it names is gone.
    kept = [name for name in contents.users()
            if account(name) is not None and account(name).pw_gecos == user_tag(contents.kind)]
    if kept:
        _log(f"kept its record {contents.path.name} for the next sweep: account {', '.join(kept)} is still there")
    else:
        contents.path.unlink(missing_ok=True)


def sweep(directory=GIVEN_DIR):
    """Removes what the records in `directory` of runs that are gone name, says so on stderr
    and drops those records. A run beside us that sweeps too takes each record in turn (a lock
    per record); a record that another sweep is taking is waited for, so that when sweep()
    returns, what every gone run's record named is gone."""
    directory = Path(directory)
    if not _dir_ok(directory):
        return
    for path in _record_files(directory):
        _sweep_one(path)
    sweep_unrecorded_accounts(directory)
    try:
        directory.rmdir()
    except OSError:
        pass


def sweep_unrecorded_accounts(directory=GIVEN_DIR):
    """Removes the tagged accounts of ours (ACCOUNT_PREFIXES) that no record names and whose
    home lay in a directory that no longer exists; returns their names."""
    candidates = []
    for entry in pwd.getpwall():
        for kind, prefix in ACCOUNT_PREFIXES.items():
            if entry.pw_gecos == user_tag(kind) and entry.pw_name.startswith(prefix):
                home = entry.pw_dir
                if home and home != "/nonexistent" and not os.path.exists(os.path.dirname(home)):
                    candidates.append((entry.pw_name, kind))
    if not candidates:
        return []
    # Read after the look: a run records its account before it makes it.
    named = {name for where in {Path(directory), GIVEN_DIR, USUAL_DIR}
             for contents in every_record(where) for name in contents.users()}
    removed = []
    for name, kind in candidates:
        if name not in named and remove_user(name, user_tag(kind)):
            _log(f"removed account {name}: no record names it and the directory of its home is gone")
            removed.append(name)
    return removed


@contextlib.contextmanager
def private_records(record):
    """A records directory of the caller's own while the block runs, for the checks that kill
    a run on purpose and then look at what it left: no other run's sweep on the machine gets
    there first. The caller passes it to what records (directory=, env_for for its children).
    `record` names it, so that a sweep after a crash of the caller sweeps it too; records of
    runs still going when the block ends (one that the block's end interrupted and that is
    still tearing down) move to `record`'s directory, whose sweep takes them once they are
    gone."""
    private = Path(tempfile.mkdtemp(prefix="morvane-records."))
    record.add_records(private)
    (private / _MOVES_TO).write_text(f"{record.directory}\n")
    try:
        yield private
    finally:
        sweep(private)
        for path in _record_files(private) if _dir_ok(private) else []:
            record.directory.mkdir(mode=0o700, exist_ok=True)
            shutil.move(str(path), str(record.directory / path.name))
        remove_dir(private)


# ---- records of the shell tools' format -------------------------------------------------------
# Runs of checkouts from before the tooling was in Python wrote "KEY VALUE" lines to the usual
# directory ("boot ID", "owner PID STARTTICKS", then "proc PID STARTTICKS", "user NAME",
# "dir PATH", "pids PATH"). One that such a run left when it was killed is read here once, by
# the next sweep: what it names is removed as for any record when its run is gone, and it goes.

def _is_shell_record(path):
    try:
        with open(path, "rb") as file:
            return file.readline().startswith(b"boot ")
    except OSError:
        return False


def _read_shell_record(path):
    """Contents of a record of the shell tools' format; ValueError when it is not one."""
    head, entries = None, []
    boot = owner = None
    for number, line in enumerate(Path(path).read_text(errors="replace").splitlines(), start=1):
        key, _, value = line.partition(" ")
        words = value.split()
        try:
            if key == "boot" and number == 1:
                boot = value.strip()
            elif key == "owner" and number == 2:
                owner = procs.identity_from_ticks(*map(int, words))
            elif key == "proc" and len(words) == 2:
                entries.append(Proc(procs.identity_from_ticks(*map(int, words))))
            elif key == "user" and len(words) == 1:
                entries.append(User(value))
            elif key in ("dir", "pids") and value.startswith("/"):
                entries.append(Dir(value) if key == "dir" else Pids(value))
            else:
                raise ValueError(line[:80])
        except (TypeError, ValueError) as error:
            _log(f"{path}: line {number} is no line of a shell-format record ({error}): skipped")
    if boot is None or owner is None:
        raise ValueError("it names no boot and owner")
    head = Head(boot, owner, kind_of(path))
    return Contents(Path(path), head, tuple(entries))


def _clean_up_shell_record(path):
    try:
        contents = _read_shell_record(path)
    except (OSError, ValueError) as error:
        _log(f"{path} looks like a record of the shell tools' format but is not one ({error}): left alone")
        return
    if contents.alive():
        return
    with open(path, "rb") as file:
        if not _lock_or_gone(file, path, _TAKEN_S) or not path.exists():
            return
        _undo_and_drop(contents, what="a run of the shell tools")
