"""support.records as read and written: every kind of entry written and read back, the layers
(the records know no kind of resource, the sweep every one), a malformed entry skipped with a word, the readers (owned_by, live, named_by_others) against a live and a
gone run, two records directories that do not see each other, the clean-up of records of the
shell tools' format, and an account's processes stopped with TERM before KILL."""
import ast
import contextlib
import io
import json
import os
import subprocess
import threading

import pytest

from support import accounts, leftovers, procs, records
from support.paths import REPO


@pytest.fixture
def records_dir(tmp_path, as_root):
    """A records directory of the test's own (root's, 0700), never the machine's."""
    path = tmp_path / "records"
    path.mkdir(mode=0o700)
    os.chmod(path, 0o700)
    return path


@pytest.fixture
def sleepers():
    """Processes to own records or to be named by them, all stopped at the end."""
    started = []

    def start():
        child = subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL, start_new_session=True)
        started.append(child)
        return child

    yield start
    for child in started:
        procs.stop_tree(child, grace_s=2)


def said_while(action, *args):
    said = io.StringIO()
    with contextlib.redirect_stderr(said):
        result = action(*args)
    return result, said.getvalue()


def record_of_a_gone_run(kind, directory, sleepers):
    owner = sleepers()
    record = records.Record.begin(kind, owner=owner.pid, directory=directory)
    procs.stop_tree(owner, grace_s=2)
    return record


# ---- entries ----------------------------------------------------------------------------------

ENTRIES = {
    "proc": records.Proc(procs.Identity(4242, 1234.56)),
    "user": records.User("mvchk0001"),
    "dir": records.Dir("/tmp/morvane-x/a dir"),
    "wine": records.WinePrefix("/tmp/morvane-x/wine", "/tmp/morvane-x/tmp"),
    "wine-without-tmpdir": records.WinePrefix("/tmp/morvane-x/wine", ""),
    "putty-registry": records.PuttyRegistry("/tmp/morvane-x/wine", "", 2222, "rsa2@2222:127.0.0.1"),
    "pids": records.Pids("/tmp/morvane-x/pids"),
    "records": records.Records("/tmp/morvane-records.x"),
}


@pytest.mark.parametrize("entry", ENTRIES.values(), ids=ENTRIES.keys())
def test_every_kind_of_entry_reads_back_as_written(entry):
    line = records.entry_line(entry)
    assert line.endswith("\n") and line.count("\n") == 1
    assert records.parse_entry(line.encode()) == entry


# line of a record -> what the word that skips it says
MALFORMED = {
    "not-json": (b"proc 12 34", "not JSON"),
    "not-text": (b"\xff\xfe{}", "not JSON"),
    "empty-line": (b"", "not JSON"),
    "a-list": (b'["user", "x"]', "not one key"),
    "two-keys": (b'{"user": "x", "dir": "/y"}', "not one key"),
    "unknown-kind": (b'{"socket": "/y"}', "no kind of entry 'socket'"),
    "proc-one-value": (b'{"proc": [12]}', "proc"),
    "proc-strings": (b'{"proc": ["12", "34.5"]}', "proc"),
    "proc-pid-true": (b'{"proc": [true, 34.5]}', "proc"),
    "user-empty": (b'{"user": ""}', "user"),
    "user-a-number": (b'{"user": 12}', "user"),
    "dir-null": (b'{"dir": null}', "dir"),
    "wine-one-value": (b'{"wine": ["/p"]}', "wine"),
    "registry-port-a-string": (b'{"putty-registry": ["/p", "", "2222", "k"]}', "putty-registry"),
    "records-a-list": (b'{"records": ["/r"]}', "records"),
}


@pytest.mark.parametrize("line, word", MALFORMED.values(), ids=MALFORMED.keys())
def test_a_malformed_entry_is_skipped_saying_so_and_the_others_are_read(records_dir, line, word):
    record = records.Record.begin("check", directory=records_dir)
    record.add_user("mvchk-before")
    with open(record.path, "ab") as file:
        file.write(line + b"\n")
    record.add_dir("/tmp/after")
    contents, said = said_while(records.read, record.path)
    assert contents.users() == ["mvchk-before"] and contents.of(records.Dir) == [records.Dir("/tmp/after")]
    assert f"{record.path}: line 3 is no entry of a record" in said and word in said, said
    assert "skipped" in said, said


@pytest.mark.parametrize("first, read_as", [
    (b"", "starting"),
    (b'{"boot": "x", "owner": [1, 2.0], "kind": "check"}', "starting"),  # no line break yet
    (b'{"boot": "x", "kind": "check"}\n', "foreign"),
    (b'{"boot": "x", "owner": "me"}\n', "foreign"),
    (b'[1, 2]\n', "foreign"),
    (b"owner=12\n", "foreign"),
], ids=["empty", "head-being-written", "no-owner", "owner-malformed", "not-an-object", "other-format"])
def test_a_head_that_is_not_there_yet_is_a_record_being_started_and_one_not_ours_is_foreign(
        records_dir, first, read_as):
    path = records_dir / "check.head"
    path.write_bytes(first)
    if read_as == "starting":
        assert records.read(path).head is None
    else:
        with pytest.raises(records.ForeignRecord):
            records.read(path)


def test_a_record_knows_its_directory_and_kind(records_dir):
    record = records.Record.begin("check-kind", directory=records_dir)
    assert (record.directory, record.kind) == (records_dir, "check-kind")
    contents = record.read()
    assert (contents.directory, contents.kind, contents.owner) == (records_dir, "check-kind", procs.identity(os.getpid()))
    with pytest.raises(ValueError):
        records.Record(record.path, "another-kind")


# ---- the readers: a live run and a gone one ---------------------------------------------------

@pytest.fixture
def two_runs(records_dir, sleepers, tmp_path):
    """One record of a live run, one of a gone run, one of this process, each naming an account
    and a directory (the live one through a link, to see the paths resolved)."""
    live_owner = sleepers()
    (tmp_path / "live-real").mkdir()
    os.symlink(tmp_path / "live-real", tmp_path / "live-link")
    made = {}
    for name, owner in (("live", live_owner.pid), ("mine", None)):
        made[name] = records.Record.begin("check", owner=owner, directory=records_dir)
    made["gone"] = record_of_a_gone_run("check-gone", records_dir, sleepers)
    for name, record in made.items():
        record.add_user(f"mvchk-{name}")
    made["live"].add_dir(tmp_path / "live-link" / "inner")
    made["gone"].add_dir(tmp_path / "gone")
    made["mine"].add_dir(tmp_path / "mine")
    made["live_owner"] = live_owner
    return made


def test_owned_by_finds_the_records_of_one_owner_and_kind(two_runs, records_dir):
    live_pid = two_runs["live_owner"].pid
    assert [c.path for c in records.owned_by("check", live_pid, records_dir)] == [two_runs["live"].path]
    assert records.owned_by("check-gone", live_pid, records_dir) == []
    assert [c.path for c in records.owned_by(None, {live_pid, os.getpid()}, records_dir)] == sorted(
        [two_runs["live"].path, two_runs["mine"].path])


def test_live_lists_the_records_whose_runs_are_still_there(two_runs, records_dir):
    assert sorted(c.path for c in records.live(records_dir)) == sorted([two_runs["live"].path, two_runs["mine"].path])


def test_named_by_others_is_what_live_runs_other_than_mine_name_with_real_paths(two_runs, records_dir, tmp_path):
    named = records.named_by_others(records_dir, owner_pid=os.getpid())
    assert named.users == {"mvchk-live"}
    assert named.paths == {str(tmp_path.resolve() / "live-real" / "inner")}


def test_named_by_others_leaves_out_a_record_naming_a_path_inside_mine(two_runs, records_dir, tmp_path):
    named = records.named_by_others(records_dir, inside=tmp_path / "live-real")
    assert named.users == {"mvchk-mine"}


def test_named_by_others_follows_a_live_runs_own_records_directory(records_dir, sleepers, tmp_path):
    """The records of the runs that a live check kills on purpose are that check's to sweep:
    what they name is excused though their runs are gone; a gone holder's are not."""
    for holder_alive in (True, False):
        holder_owner = sleepers()
        holder = records.Record.begin("check", owner=holder_owner.pid, directory=records_dir)
        held = tmp_path / f"held-{holder_alive}"
        held.mkdir(mode=0o700)
        holder.add_records(held)
        inner = record_of_a_gone_run("check", held, sleepers)
        inner.add_user(f"mvchk-held-{holder_alive}")
        if not holder_alive:
            procs.stop_tree(holder_owner, grace_s=2)
    named = records.named_by_others(records_dir, owner_pid=os.getpid())
    assert named.users == {"mvchk-held-True"}


def test_the_readers_say_why_they_leave_a_record_out(records_dir):
    path = records_dir / "check.foreign"
    path.write_bytes(b"owner=12\n")
    found, said = said_while(records.live, records_dir)
    assert found == [] and f"{path} is not read as a record of ours" in said, said


# ---- two records directories at once -------------------------------------------------------

def test_two_records_directories_do_not_see_each_other(tmp_path, as_root, sleepers):
    first, second = tmp_path / "first", tmp_path / "second"
    for directory in (first, second):
        directory.mkdir(mode=0o700)
    victim = sleepers()
    victim_ident = procs.identity(victim.pid)
    gone_in_first = record_of_a_gone_run("check", first, sleepers)
    gone_in_first.add_proc(victim.pid)
    live_in_second = records.Record.begin("check", directory=second)
    assert gone_in_first.path.parent == first and live_in_second.path.parent == second
    assert [c.path for c in records.owned_by("check", os.getpid(), first)] == []
    assert [c.path for c in records.live(second)] == [live_in_second.path]
    assert records.live(first) == []
    leftovers.sweep(second)
    assert procs.is_running(victim_ident) and gone_in_first.path.exists(), "a sweep of one reached the other"
    leftovers.sweep(first)
    assert not procs.is_running(victim_ident) and not gone_in_first.path.exists()
    assert live_in_second.path.exists()
    live_in_second.end()


def _support_modules_after(statement):
    """The support modules that a fresh interpreter has loaded after `statement`."""
    script = f"import sys; {statement}; print(*sorted(n for n in sys.modules if n.startswith('support.')))"
    env = {**os.environ, "PYTHONPATH": str(records.Path(records.__file__).parents[1])}
    done = subprocess.run(["/usr/bin/python3", "-c", script], env=env, capture_output=True, text=True,
                          timeout=60, check=True)
    return set(done.stdout.split())


def test_the_records_know_no_kind_of_resource_and_the_sweep_knows_every_one():
    """support.records is the bottom layer: it loads neither the sweep nor a module of a kind
    of resource (each of those registers its undo with it); the sweep loads them all, so that
    every kind of entry has its undo."""
    kinds = {"support.accounts", "support.putty_registry", "support.wine", "support.wine_records"}
    assert _support_modules_after("from support import records") & (kinds | {"support.leftovers"}) == set()
    assert kinds <= _support_modules_after("from support import leftovers")
    assert "support.leftovers" in _support_modules_after(
        "from support import leftovers; assert not leftovers._without_undo(), leftovers._without_undo()")


def test_the_records_directory_given_is_read_when_it_is_needed(monkeypatch, tmp_path):
    """No records directory is read at import: what the environment says when it is asked, and
    no module value that would keep what it said at import."""
    monkeypatch.setenv(records.RECORDS_ENV, str(tmp_path / "given"))
    assert records.given_dir() == tmp_path / "given"
    monkeypatch.delenv(records.RECORDS_ENV)
    assert records.given_dir() == records.USUAL_DIR
    assert not hasattr(records, "GIVEN_DIR")


def _names_read_from_records(path):
    """(line, name) of each name that the file reads from the module support.records: as
    `records.NAME` where it imports that module, and as `self.records.NAME` in the unprivileged
    runner, which is handed the module."""
    tree = ast.parse(path.read_text(encoding="utf-8"), str(path))
    imports_it = any(isinstance(node, ast.ImportFrom) and node.module in ("support", None)
                     and any(alias.name == "records" and alias.asname is None for alias in node.names)
                     for node in ast.walk(tree))
    holders = {"self"} if path == REPO / "tests" / "win" / "unprivileged.py" else set()
    found = []
    for node in ast.walk(tree):
        if not isinstance(node, ast.Attribute):
            continue
        owner = node.value
        if (imports_it and isinstance(owner, ast.Name) and owner.id == "records") or (
                isinstance(owner, ast.Attribute) and owner.attr == "records"
                and isinstance(owner.value, ast.Name) and owner.value.id in holders):
            found.append((node.lineno, node.attr))
    return found


def test_every_name_read_from_the_records_module_is_its_own():
    """What moved to the modules of its own kind (the sweep, the accounts, the removal of a
    directory) is read from there: support.records forwards no name."""
    files = [path for folder in ("tests", "scripts", "bench") for path in sorted((REPO / folder).rglob("*.py"))]
    own = set(dir(records))
    foreign = [f"{path.relative_to(REPO)}:{line}: records.{name}" for path in files
               for line, name in _names_read_from_records(path) if name not in own]
    assert len(files) > 100 and not foreign, foreign


def test_a_child_is_told_its_records_directory_by_its_environment(records_dir, as_root):
    """This process's own environment is not changed; the child records where it was told."""
    before = os.environ.get(records.RECORDS_ENV)
    script = "from support import records; print(records.Record.begin('check').path)"
    env = records.env_for(records_dir, {**os.environ, "PYTHONPATH": str(records.Path(records.__file__).parents[1])})
    done = subprocess.run(["/usr/bin/python3", "-c", script], env=env, capture_output=True, text=True,
                          timeout=60, check=True)
    path = records.Path(done.stdout.strip())
    assert path.parent == records_dir, done.stdout
    assert os.environ.get(records.RECORDS_ENV) == before
    path.unlink()


def test_a_private_records_directory_changes_neither_the_module_nor_the_environment(records_dir, sleepers):
    """Only what is handed the private directory records there; its live records move to the
    directory of the record that named it when the block ends, and take later lines there."""
    outer = records.Record.begin("check", directory=records_dir)
    before = (records.given_dir(), os.environ.get(records.RECORDS_ENV))
    runner = sleepers()
    with leftovers.private_records(outer) as private:
        assert (records.given_dir(), os.environ.get(records.RECORDS_ENV)) == before
        inner = records.Record.begin("check", owner=runner.pid, directory=private)
        assert inner.directory == private and [c.path for c in records.live(private)] == [inner.path]
        assert records.owned_by("check", runner.pid, records_dir) == []
    assert not private.exists()
    inner.add_user("mvchk-after-the-block")
    assert inner.directory == records_dir and inner.read().users() == ["mvchk-after-the-block"]
    inner.end()
    outer.end()


# ---- records of the shell tools' format ------------------------------------------------------

def shell_record(directory, name, owner, lines):
    path = directory / f"{name}.shellfmt"
    head = [f"boot {records.boot_id()}", f"owner {owner.pid} {procs.start_ticks(owner.pid)}"]
    path.write_text("\n".join(head + lines) + "\n")
    return path


def test_a_shell_format_record_of_a_gone_run_is_read_once_and_what_it_names_removed(records_dir, sleepers, tmp_path):
    owner, victim, in_pid_file = sleepers(), sleepers(), sleepers()
    idents = [procs.identity(child.pid) for child in (victim, in_pid_file)]
    made, pids = tmp_path / "made by the shell", tmp_path / "pids"
    made.mkdir()
    pids.mkdir()
    procs.write_pid_file(pids / "x.pid", in_pid_file.pid)
    name = accounts.make_user("mvchk", records.user_tag("check"), shell="/usr/sbin/nologin")
    try:
        path = shell_record(records_dir, "check", owner, [
            f"proc {victim.pid} {procs.start_ticks(victim.pid)}", f"pids {pids}", f"user {name}", f"dir {made}",
            "proc not-a-pid"])
        leftovers.sweep(records_dir)  # its run is still there
        assert path.exists() and all(map(procs.is_running, idents)) and made.is_dir()
        procs.stop_tree(owner, grace_s=2)
        _, said = said_while(leftovers.sweep, records_dir)
        assert not any(map(procs.is_running, idents)), said
        assert not made.exists() and not accounts.exists(name) and not path.exists(), said
        assert "a run of the shell tools (check, pid" in said and f"account {name}" in said, said
        assert "line 7 is no line of a shell-format record" in said, said
    finally:
        accounts.remove_user(name, records.user_tag("check"))


def test_a_shell_format_record_without_an_owner_is_left_saying_so(records_dir, sleepers, tmp_path):
    (tmp_path / "kept").mkdir()
    path = records_dir / "check.noowner"
    path.write_text(f"boot {records.boot_id()}\ndir {tmp_path / 'kept'}\n")
    _, said = said_while(leftovers.sweep, records_dir)
    assert path.exists() and (tmp_path / "kept").is_dir()
    assert f"{path} looks like a record of the shell tools' format but is not one" in said, said


# ---- what the sweep cannot read -----------------------------------------------------------------

def test_a_record_the_sweep_cannot_read_is_left_saying_so(records_dir, monkeypatch):
    record = records.Record.begin("check", directory=records_dir)
    real_read = records.read

    def refused(path):
        if records.Path(path) == record.path:
            raise PermissionError(13, "Permission denied", str(path))
        return real_read(path)

    monkeypatch.setattr(records, "read", refused)
    _, said = said_while(leftovers.sweep, records_dir)
    assert record.path.exists() and f"{record.path} cannot be read" in said, said
    record.end()


# ---- an account's processes ---------------------------------------------------------------------

def test_removing_an_account_stops_its_processes_with_term_before_kill(as_root):
    """A process of the account that ends cleanly on TERM ends with its own status (0), not
    killed (-9) at once; then the account goes."""
    tag = records.user_tag("check")
    name = accounts.make_user("mvchk", tag, shell="/usr/sbin/nologin")
    uid = accounts.account(name).pw_uid
    child = subprocess.Popen(["setpriv", f"--reuid={uid}", f"--regid={accounts.account(name).pw_gid}",
                              "--clear-groups", "sh", "-c", "trap 'exit 0' TERM; while :; do sleep 0.1; done"],
                             stdin=subprocess.DEVNULL, start_new_session=True)
    reaper = threading.Thread(target=child.wait)
    try:
        from support import waits
        waits.wait_until(lambda: accounts._processes_of(uid), 10, f"a process running as {name}")
        reaper.start()  # reaped at once: userdel waits for no zombie
        assert accounts.remove_user(name, tag)
        reaper.join(timeout=10)
        assert child.returncode == 0, f"status {child.returncode}: not ended by TERM"
        assert not accounts.exists(name)
    finally:
        if child.poll() is None:
            procs.stop_tree(child, grace_s=2)
        accounts.remove_user(name, tag)


def test_an_account_without_the_tag_is_left_with_its_processes(as_root):
    name = accounts.make_user("mvchk", "someone's", shell="/usr/sbin/nologin")
    try:
        _, said = said_while(accounts.remove_user, name, records.user_tag("check"))
        assert accounts.exists(name) and f"account {name} does not carry the tag" in said, said
    finally:
        accounts.remove_user(name, "someone's")


def test_a_record_names_what_its_add_helpers_were_given(records_dir, tmp_path):
    """The helpers the runs call write the entries the sweep reads, paths by their parent's
    real path."""
    os.symlink(tmp_path, tmp_path.parent / f"{tmp_path.name}-link")
    linked = tmp_path.parent / f"{tmp_path.name}-link"
    record = records.Record.begin("check", directory=records_dir)
    me = procs.identity(os.getpid())
    record.add_proc(os.getpid())
    record.add_user("mvchk-x")
    record.add_dir(linked / "d")
    record.add_wine_prefix(linked / "wine", "/tmp/t")
    record.add_putty_registry(linked / "wine", "/tmp/t", "2222", "key")
    record.add_pids(linked / "pids")
    record.add_records(linked / "records")
    real = str(tmp_path.resolve())
    assert record.read().entries == (
        records.Proc(me), records.User("mvchk-x"), records.Dir(f"{real}/d"),
        records.WinePrefix(f"{real}/wine", "/tmp/t"), records.PuttyRegistry(f"{real}/wine", "/tmp/t", 2222, "key"),
        records.Pids(f"{real}/pids"), records.Records(f"{real}/records"))
    assert json.loads(record.path.read_text().split("\n")[1]) == {"proc": list(me)}
    os.unlink(linked)
    record.end()
