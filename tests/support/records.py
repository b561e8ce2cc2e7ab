"""The crash records of what a test run or the demo makes on the machine (throwaway accounts,
processes, directories): their format, their writing the moment each thing is made, and their
reading, so that a later run removes what a run that is gone made, even after a SIGKILL or a
power cut (the sweep, support.leftovers).

Each run keeps one record, a file of JSON lines in a records directory (root's, mode 0700;
USUAL_DIR unless the run was told another): the first line names the run's owner by id,
create time and boot; each further line one thing made (an entry: Proc, User, Dir, WinePrefix,
PuttyRegistry, Pids, Records). Every reader reads every kind of entry, whatever it has
imported; how an entry is undone is the business of the module of its kind, which registers
it here (undone_by), and the sweep walks them in UNDO_ORDER. A run that ends normally removes
what it made and then its record (Record.end).

The records directory is passed explicitly to everything here. A process is told its own by
its parent through MORVANE_RECORDS_DIR in its environment (env_for), read where it is needed
(given_dir); nothing here sets it.
"""
import dataclasses
import json
import os
import stat
import tempfile
from pathlib import Path
from typing import NamedTuple, Optional

from . import procs
from .fs import is_roots_own_dir, note as _log

RECORDS_ENV = "MORVANE_RECORDS_DIR"
USUAL_DIR = Path("/var/lib/morvane-tests")
# In a private records directory: the records directory to which its records move when it ends.
MOVES_TO = ".moves-to"
# How deep records directories named by records are followed (a check that kills a run that
# itself kills one).
HELD_DEPTH = 3


def given_dir():
    """Where this process records and sweeps unless told otherwise: what its parent gave it."""
    return Path(os.environ.get(RECORDS_ENV) or USUAL_DIR)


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


def dir_ok(directory):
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
    """A records directory of the run's own (leftovers.private_records), swept with its record."""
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


def record_files(directory):
    try:
        paths = sorted(Path(directory).iterdir())
    except OSError:
        return []
    return [path for path in paths
            if path.is_file() and not path.is_symlink() and not path.name.startswith(".")]


def records_in(directory):
    """Contents of every record in `directory` that can be read as ours; one that cannot is
    left out, saying so. Nothing when the directory is not root's with mode 0700."""
    if not dir_ok(directory):
        return []
    found = []
    for path in record_files(directory):
        try:
            found.append(read(path))
        except FileNotFoundError:
            continue  # ended since the look
        except (OSError, ForeignRecord) as error:
            _log(f"{path} is not read as a record of ours ({error}): left out")
    return found


def every_record(directory, _depth=HELD_DEPTH):
    """records_in(directory) and, following their Records entries, the records of the
    records directories of a run's own (leftovers.private_records), for the checks that must
    tell what any run on the machine has recorded: an account of a check that kills a run on
    purpose is named in such a directory only."""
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
    todo = [(contents, False, HELD_DEPTH) for contents in records_in(directory)]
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
            self._moves_to = [Path((self.path.parent / MOVES_TO).read_text().strip())]
        except OSError:
            self._moves_to = []

    @property
    def directory(self):
        return self.path.parent

    @property
    def kind(self):
        return kind_of(self.path)

    @classmethod
    def begin(cls, kind, owner=None, directory=None):
        directory = Path(directory or given_dir())
        owner_ident = procs.identity(owner if owner is not None else os.getpid())
        if owner_ident is None:
            raise RuntimeError(f"the owner {owner} of a {kind} record does not run")
        for _ in range(5):
            # A run that ends removes the directory when it is empty: make it again if that raced.
            try:
                directory.mkdir(mode=0o700, exist_ok=True)
            except OSError as error:
                raise RuntimeError(f"cannot make {directory}: {error}") from error
            if not dir_ok(directory):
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
            # out (leftovers.private_records): it goes on there.
            moved = [path for path in self._moved_to() if path.is_file()]
            if not moved:
                raise
            self.path = moved[0]
            fd = os.open(self.path, os.O_WRONLY | os.O_APPEND)
        with os.fdopen(fd, "wb") as file:
            file.write(line)

    def _moved_to(self):
        """Where leftovers.private_records can have moved a record of a run still going when
        its block ended: the directory that the private one named when the record was begun,
        or (as a private directory may have ended in turn) this process's or the usual one."""
        candidates = [directory / self.path.name for directory in (*self._moves_to, given_dir(), USUAL_DIR)]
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




# ---- how each kind of entry is undone ---------------------------------------------------------

# The order in which a sweep undoes a record's entries (within one step, in the record's order):
# the records directories of its own first (what their runs made goes with them); the processes
# and what runs in its Wine prefixes; then what was written into a prefix's registry, the
# accounts (whose processes have ended by then) and last the directories.
UNDO_ORDER = ((Records,), (Proc, Pids), (WinePrefix,), (PuttyRegistry,), (User,), (Dir,))
# entry type -> (only in the boot that recorded it, undo(entry, contents) -> words of what went)
_UNDO = {}


def undone_by(entry_type, this_boot_only=False):
    """Registers the decorated function as the undo of `entry_type`'s entries, called with the
    entry and the record's Contents; it returns what it removed, as words. `this_boot_only`:
    what the entry names (a process) cannot have outlived a reboot, and its identity means
    nothing in another boot."""
    def register(function):
        _UNDO[entry_type] = (this_boot_only, function)
        return function
    return register


def undo_of(entry_type):
    """(this_boot_only, undo) for `entry_type`; LookupError when the module of its kind has not
    registered one (support.leftovers imports them all)."""
    return _UNDO[entry_type]
