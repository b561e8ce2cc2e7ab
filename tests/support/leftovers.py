"""The sweep: removes what the records of runs that are gone name (support.records), and nothing
else: a process only while its id and create time still match (never init), a directory (or
the PID files in it) only when it is root's, closed to others and reached without a link (so
too a Wine prefix whose server it ends), an account only while it carries the tag of its kind.
Each kind of entry is undone by the module of its kind (records.undone_by), in
records.UNDO_ORDER; this module imports them all, so that every kind a record holds has its
undo here. Also: the accounts of ours that no record names once their home's directory is gone,
the records of the shell tools' format (support.shell_records), and a records directory of a
check's own (private_records)."""
import contextlib
import fcntl
import os
import pwd
import shutil
import tempfile
import time
from pathlib import Path

from . import accounts, fs, procs, records, shell_records, waits
# The modules of the other kinds of entries, each of which registers its undo.
from . import putty_registry, wine_records  # noqa: F401  (accounts above is one too)
from .fs import note as _log

# A record whose first line is not there yet is being started, unless it is this old.
_STARTING_S = 60
# How long a sweep waits for another one that is taking a record: the other's undo is bounded
# by its own waits (a stop: 5 s for TERM, 5 s after KILL; a Wine server: 20 s to end, 20 s to
# go; an account: 3 s), a few of each for the records with the most in them.
_TAKEN_S = 300


# ---- the kinds of entries that are the sweep's own ----------------------------------------------

@records.undone_by(records.Records)
def _undo_records(entry, contents):
    """A records directory of the run's own: its records are swept first, then it goes."""
    if fs.is_roots_own_dir(entry.path) and records.dir_ok(entry.path):
        sweep(entry.path)
        if fs.remove_dir(entry.path):
            return [f"records {entry.path}"]
    return []


@records.undone_by(records.Proc, this_boot_only=True)
def _undo_proc(entry, contents):
    return [f"process {entry.ident.pid}"] if procs.stop_if_running(entry.ident, _log) else []


@records.undone_by(records.Pids, this_boot_only=True)
def _undo_pids(entry, contents):
    """The processes that a directory of PID files names, read only when it is root's alone:
    PID files that someone other than root could have written name no process of ours."""
    if not fs.is_roots_own_dir(entry.path):
        if os.path.lexists(entry.path):
            _log(f"{entry.path} is not a directory of root's alone (or is reached through a link): its PID files are not read")
        return []
    removed = []
    for pid_file in sorted(Path(entry.path).glob("*.pid")):
        if pid_file.is_symlink() or not pid_file.is_file():
            continue
        ident = procs.read_pid_file(pid_file)
        if ident is not None and procs.stop_if_running(ident, _log):
            removed.append(f"process {ident.pid}")
    return removed


@records.undone_by(records.Dir)
def _undo_dir(entry, contents):
    return [f"directory {entry.path}"] if os.path.lexists(entry.path) and fs.remove_dir(entry.path) else []


def _without_undo():
    """The kinds of entries that no module has registered an undo for."""
    missing = []
    for kind in (kind for step in records.UNDO_ORDER for kind in step):
        try:
            records.undo_of(kind)
        except LookupError:
            missing.append(kind.__name__)
    return missing


def undo(contents):
    """Removes what a record (Contents) names, kind by kind in records.UNDO_ORDER; returns what
    it removed, as words. What can only have run in the boot that recorded it is looked for
    only in that boot."""
    missing = _without_undo()
    if missing:
        raise LookupError(f"no undo registered for the entries {', '.join(missing)}")
    removed = []
    this_boot = contents.head is not None and contents.head.boot == records.boot_id()
    for step in records.UNDO_ORDER:
        for entry in contents.entries:
            if type(entry) in step:
                this_boot_only, undo_entry = records.undo_of(type(entry))
                if this_boot or not this_boot_only:
                    removed += undo_entry(entry, contents)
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
        contents = records.read(path)
    except FileNotFoundError:
        return
    except records.ForeignRecord as error:
        if shell_records.is_shell_record(path):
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
            contents = records.read(path)
        except (OSError, records.ForeignRecord) as error:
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
            if accounts.account(name) is not None
            and accounts.account(name).pw_gecos == records.user_tag(contents.kind)]
    if kept:
        _log(f"kept its record {contents.path.name} for the next sweep: account {', '.join(kept)} is still there")
    else:
        contents.path.unlink(missing_ok=True)


def sweep(directory=None):
    """Removes what the records in `directory` of runs that are gone name, says so on stderr
    and drops those records. A run beside us that sweeps too takes each record in turn (a lock
    per record); a record that another sweep is taking is waited for, so that when sweep()
    returns, what every gone run's record named is gone."""
    directory = Path(directory or records.given_dir())
    if not records.dir_ok(directory):
        return
    for path in records.record_files(directory):
        _sweep_one(path)
    sweep_unrecorded_accounts(directory)
    try:
        directory.rmdir()
    except OSError:
        pass


def sweep_unrecorded_accounts(directory=None):
    """Removes the tagged accounts of ours (ACCOUNT_PREFIXES) that no record names and whose
    home lay in a directory that no longer exists; returns their names."""
    directory = Path(directory or records.given_dir())
    candidates = []
    for entry in pwd.getpwall():
        for kind, prefix in accounts.ACCOUNT_PREFIXES.items():
            if entry.pw_gecos == records.user_tag(kind) and entry.pw_name.startswith(prefix):
                home = entry.pw_dir
                if home and home != "/nonexistent" and not os.path.exists(os.path.dirname(home)):
                    candidates.append((entry.pw_name, kind))
    if not candidates:
        return []
    # Read after the look: a run records its account before it makes it.
    named = {name for where in {directory, records.given_dir(), records.USUAL_DIR}
             for contents in records.every_record(where) for name in contents.users()}
    removed = []
    for name, kind in candidates:
        if name not in named and accounts.remove_user(name, records.user_tag(kind)):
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
    (private / records.MOVES_TO).write_text(f"{record.directory}\n")
    try:
        yield private
    finally:
        sweep(private)
        for path in records.record_files(private) if records.dir_ok(private) else []:
            record.directory.mkdir(mode=0o700, exist_ok=True)
            shutil.move(str(path), str(record.directory / path.name))
        fs.remove_dir(private)


def _clean_up_shell_record(path):
    try:
        contents = shell_records.read(path)
    except (OSError, ValueError) as error:
        _log(f"{path} looks like a record of the shell tools' format but is not one ({error}): left alone")
        return
    if contents.alive():
        return
    with open(path, "rb") as file:
        if not _lock_or_gone(file, path, _TAKEN_S) or not path.exists():
            return
        _undo_and_drop(contents, what="a run of the shell tools")
