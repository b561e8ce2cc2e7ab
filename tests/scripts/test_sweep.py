"""The sweep of what runs that are gone left behind (support.leftovers): it removes what such a
run recorded, and nothing of a run that is still there, nor a process whose id was reused, nor a
link, nor PID files or a directory reached through a link or open to others, nor an account
without the tag, nor init; and it believes no records directory but root's own 0700 one.

Every case runs against a records directory of the test's own, passed to support.records and
support.leftovers explicitly, so the machine's records are never touched."""
import contextlib
import fcntl
import io
import json
import os
import subprocess
import threading
import time

import psutil
import pytest

from support import accounts, leftovers, procs, records, world

TICK_S = 1 / os.sysconf("SC_CLK_TCK")


class Scenario:
    """What one scenario started and made, all of it undone at the end, also on failure."""

    def __init__(self, top, records_dir):
        self.top = top
        self.records_dir = records_dir
        self.children = []
        self.users = []  # (name, tag)
        self.records = []

    def sleeper(self):
        child = subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, start_new_session=True)
        self.children.append(child)
        return child

    def user(self, tag):
        name = accounts.make_user("mvchk", tag, shell="/usr/sbin/nologin")
        self.users.append((name, tag))
        return name

    def record_of_a_gone_run(self, kind="check"):
        """A record whose owner ran when it was begun and has ended since."""
        owner = self.sleeper()
        record = records.Record.begin(kind, owner=owner.pid, directory=self.records_dir)
        self.records.append(record)
        procs.stop_tree(owner, grace_s=2)
        return record

    def record_of_a_live_run(self, kind="check", directory=None):
        record = records.Record.begin(kind, owner=self.sleeper().pid, directory=directory or self.records_dir)
        self.records.append(record)
        return record

    def close(self):
        # The accounts first, while the live records that name them still run: a look at
        # leftovers beside this one sees no account of a gone record.
        for name, tag in self.users:
            accounts.remove_user(name, tag)
        for record in self.records:
            record.path.unlink(missing_ok=True)
        for child in self.children:
            procs.stop_tree(child, grace_s=2)


def private_records_dir(top):
    path = top / "records"
    path.mkdir(mode=0o700)
    os.chmod(path, 0o700)
    return path


@contextlib.contextmanager
def scenario_of_our_own(top):
    """A Scenario, with a records directory of its own."""
    assert os.geteuid() == 0, "the sweep checks need root (accounts, other users' directories)"
    scenario = Scenario(top, private_records_dir(top))
    try:
        yield scenario
    finally:
        scenario.close()


def sweep_said(directory, sweep=leftovers.sweep):
    said = io.StringIO()
    with contextlib.redirect_stderr(said):
        sweep(directory)
    return said.getvalue()


def identity(child):
    ident = procs.identity(child.pid)
    assert ident is not None
    return ident


def write_pids(directory, child):
    directory.mkdir(exist_ok=True)
    procs.write_pid_file(directory / "x.pid", child.pid)


# ---- one run that is gone, one that is still there, and every hostile case beside them ---------

@pytest.fixture(scope="module")
def swept(tmp_path_factory):
    top = tmp_path_factory.mktemp("sweep")
    with scenario_of_our_own(top) as scenario:
        seen = {"top": top}
        names = ["ours", "reused", "theirs", "pidfile", "planted_other", "planted_open", "planted_link"]
        procs_of = {name: scenario.sleeper() for name in names}
        seen["ident"] = {name: identity(child) for name, child in procs_of.items()}
        for name in ("left", "kept", "pids", "pids-other", "pids-open", "pids-real"):
            (top / name).mkdir()
        os.symlink(top / "kept", top / "link")
        write_pids(top / "pids", procs_of["pidfile"])
        # PID files someone else could have put there: in a directory of another user's, in
        # one that others may write to, and behind a link to a directory of root's.
        write_pids(top / "pids-other", procs_of["planted_other"])
        write_pids(top / "pids-open", procs_of["planted_open"])
        write_pids(top / "pids-real", procs_of["planted_link"])
        os.chmod(top / "pids-open", 0o777)
        os.symlink(top / "pids-real", top / "pids-link")
        (top / "parent" / "victim").mkdir(parents=True)
        (top / "elsewhere" / "victim").mkdir(parents=True)
        seen["tagged"] = scenario.user(records.user_tag("check"))
        seen["plain"] = scenario.user("someone's")
        os.chown(top / "pids-other", accounts.account(seen["plain"]).pw_uid, -1)

        dead = scenario.record_of_a_gone_run()
        dead.add_proc(procs_of["ours"].pid)
        reused = seen["ident"]["reused"]
        # the nearest start time that is not its own: two ticks later
        dead.add_proc_identity(procs.Identity(reused.pid, reused.create_time + 2 * TICK_S))
        dead.add_pids(top / "pids")
        dead.add_dir(top / "left")
        dead.add_dir(top / "link")
        dead.add_pids(top / "pids-other")
        dead.add_pids(top / "pids-open")
        dead.add_pids(top / "pids-link")
        dead.add_dir(top / "parent" / "victim")
        subprocess.run(["rm", "-r", "--", str(top / "parent")], check=True)
        os.symlink(top / "elsewhere", top / "parent")
        dead.add_user(seen["tagged"])
        dead.add_user(seen["plain"])
        live = scenario.record_of_a_live_run()
        live.add_proc(procs_of["theirs"].pid)
        live.add_dir(top / "kept")
        seen["dead"], seen["live"] = dead.path, live.path
        seen["live_file_after"] = None

        seen["said"] = sweep_said(scenario.records_dir)
        seen["live_file_after"] = live.path.is_file()
        yield seen
        live.end()


def running(swept, *names):
    return [procs.is_running(swept["ident"][name]) for name in names]


def test_the_recorded_process_of_the_run_that_is_gone_has_ended(swept):
    assert running(swept, "ours") == [False]


def test_so_has_the_one_in_its_directory_of_pid_files(swept):
    assert running(swept, "pidfile") == [False]


def test_a_process_whose_id_matches_but_whose_start_time_does_not_runs_on(swept):
    assert running(swept, "reused") == [True]


def test_its_recorded_directory_is_gone(swept):
    assert not os.path.lexists(swept["top"] / "left")


def test_a_link_recorded_as_a_directory_is_left_and_so_is_its_target(swept):
    assert (swept["top"] / "link").is_symlink() and (swept["top"] / "kept").is_dir()


@pytest.mark.parametrize("planted", ["planted_other", "planted_open", "planted_link"],
                         ids=["dir-of-another-user", "dir-open-to-others", "dir-behind-a-link"])
def test_pid_files_someone_else_could_have_written_are_not_followed(swept, planted):
    assert running(swept, planted) == [True]


def test_a_directory_whose_parent_became_a_link_is_left_and_what_the_link_leads_to(swept):
    assert (swept["top"] / "elsewhere" / "victim").is_dir()
    assert (swept["top"] / "parent").is_symlink()


def test_its_tagged_account_is_gone(swept):
    assert accounts.account(swept["tagged"]) is None


def test_an_account_without_the_tag_is_left(swept):
    assert accounts.account(swept["plain"]) is not None


def test_its_record_is_gone(swept):
    assert not swept["dead"].exists()


def test_the_run_that_is_still_there_keeps_its_process_directory_and_record(swept):
    assert running(swept, "theirs") == [True]
    assert (swept["top"] / "kept").is_dir()
    assert swept["live_file_after"]


def test_it_says_what_it_removed(swept):
    ident, top = swept["ident"], swept["top"]
    expected = (f"removed what it left: process {ident['ours'].pid}, process {ident['pidfile'].pid}, "
                f"account {swept['tagged']}, directory {top / 'left'}")
    assert expected in swept["said"], swept["said"]


# ---- never init -------------------------------------------------------------------------------

def record_signals(monkeypatch):
    """From now on every signal that psutil or os would send is recorded instead of sent."""
    sent = []

    def record(name):
        def stand_in(*args, **kwargs):
            target = args[0]
            sent.append((name, getattr(target, "pid", target)))
        return stand_in

    for name in ("terminate", "kill", "send_signal", "suspend", "resume"):
        monkeypatch.setattr(psutil.Process, name, record(name))
    for name in ("kill", "killpg"):
        monkeypatch.setattr(os, name, record(name))
    return sent


def init_identity():
    init = psutil.Process(1)
    return procs.Identity(1, init.create_time())


def name_init_as_a_process(record, top):
    record.add_proc_identity(init_identity())


def name_init_in_a_pid_file(record, top):
    pids = top / "pids"
    pids.mkdir()
    procs.write_pid_file(pids / "init.pid", 1)
    record.add_pids(pids)


@pytest.mark.parametrize("name_init", [name_init_as_a_process, name_init_in_a_pid_file],
                         ids=["recorded-process", "pid-file"])
def test_a_record_naming_init_leaves_init_alone(tmp_path, monkeypatch, name_init):
    init_before = init_identity()
    with scenario_of_our_own(tmp_path) as scenario:
        record = scenario.record_of_a_gone_run()
        name_init(record, tmp_path)
        assert procs.identity(1) == init_before, "the record names init as it runs now"
        with monkeypatch.context() as patch:
            signals_sent = record_signals(patch)
            sweep_said(scenario.records_dir)
        assert signals_sent == []
        assert not record.path.exists(), "the record was swept (so its entries were read)"
    assert psutil.Process(1).create_time() == init_before.create_time


def test_stop_never_touches_init(monkeypatch):
    signals_sent = record_signals(monkeypatch)
    assert procs.stop_tree([init_identity()], grace_s=0.1) == []
    assert signals_sent == []


# ---- which records directory is believed -------------------------------------------------------

def leave_it(path, top):
    pass


def open_it(path, top):
    os.chmod(path, 0o755)


def open_it_to_the_group(path, top):
    os.chmod(path, 0o770)


def give_it_away(path, top):
    os.chown(path, 4242, -1)  # a uid no one of ours has


def put_a_link_in_its_place(path, top):
    real = top / "records-real"
    os.rename(path, real)
    os.symlink(real, path)


@pytest.mark.parametrize("change, believed", [
    (leave_it, True),
    (open_it, False),
    (open_it_to_the_group, False),
    (give_it_away, False),
    (put_a_link_in_its_place, False),
], ids=["root-0700-believed", "mode-0755", "mode-0770", "owned-by-another", "a-link"])
def test_a_records_directory_not_roots_0700_is_not_believed(tmp_path, change, believed):
    with scenario_of_our_own(tmp_path) as scenario:
        victim = scenario.sleeper()
        victim_ident = identity(victim)
        made = tmp_path / "made"
        made.mkdir()
        record = scenario.record_of_a_gone_run()
        record.add_proc(victim.pid)
        record.add_dir(made)
        change(scenario.records_dir, tmp_path)
        sweep_said(scenario.records_dir)
        if believed:
            assert not procs.is_running(victim_ident) and not made.exists() and not record.path.exists()
        else:
            assert procs.is_running(victim_ident) and made.is_dir() and record.path.exists()


# ---- records it cannot read as its own ----------------------------------------------------------

def test_records_it_cannot_read_as_its_own_are_left_and_the_sweep_goes_on(tmp_path):
    """A record of another format (another tool's lines), a head that names no owner, bytes
    that are not text: each is left as it is, saying so, and what it names stays; a record of
    a run that is gone beside them is still swept. (Records of the shell tools' format are read:
    test_records.py.)"""
    with scenario_of_our_own(tmp_path) as scenario:
        victim, kept = scenario.sleeper(), scenario.sleeper()
        victim_ident, kept_ident = identity(victim), identity(kept)
        named_dirs = []
        foreign = {
            "other-format": lambda folder: (f"owner={kept.pid}\ndir={folder}\n"
                                            f"proc={kept.pid} {procs.start_ticks(kept.pid)}\n").encode(),
            "no-owner": lambda folder: (json.dumps({"boot": records.boot_id(), "kind": "check"}) + "\n"
                                        + json.dumps({"dir": str(folder)}) + "\n"
                                        + json.dumps({"proc": list(kept_ident)}) + "\n").encode(),
            "owner-malformed": lambda folder: (json.dumps({"boot": records.boot_id(), "owner": "me"}) + "\n"
                                               + json.dumps({"dir": str(folder)}) + "\n").encode(),
            "not-text": lambda folder: b"\xff\xfe\x00garbage\n" + str(folder).encode() + b"\n",
        }
        files = {}
        for name, content in foreign.items():
            folder = tmp_path / f"named-by-{name}"
            folder.mkdir()
            named_dirs.append(folder)
            path = scenario.records_dir / f"check.{name}"
            path.write_bytes(content(folder))
            an_hour_ago = time.time() - 3600  # not one being started
            os.utime(path, (an_hour_ago, an_hour_ago))
            files[path] = path.read_bytes()
        gone = scenario.record_of_a_gone_run()
        gone.add_proc(victim.pid)
        said = sweep_said(scenario.records_dir)
        for path in files:
            assert f"{path} is not a record of ours" in said, said
        assert {path: path.read_bytes() if path.exists() else None for path in files} == files
        assert all(folder.is_dir() for folder in named_dirs)
        assert procs.is_running(kept_ident)
        assert not procs.is_running(victim_ident) and not gone.path.exists()
        for path in files:
            path.unlink()


# ---- a records directory of a run's own ------------------------------------------------------

def test_a_gone_runs_own_records_directory_is_swept_with_it(tmp_path):
    """A check that kills a run on purpose keeps its records in a directory of its own, named
    by its record in the usual one: when the check itself is killed, the next sweep follows
    that name and removes what the records in there name, and the directory."""
    with scenario_of_our_own(tmp_path) as scenario:
        checker, left = scenario.sleeper(), scenario.sleeper()
        outer = records.Record.begin("check", owner=checker.pid, directory=scenario.records_dir)
        scenario.records.append(outer)
        inner_dir = tmp_path / "inner"
        inner_dir.mkdir(mode=0o700)
        outer.add_records(inner_dir)
        records.Record.begin("check", owner=checker.pid, directory=inner_dir).add_proc(left.pid)
        # The check is gone without its own sweep of the directory.
        procs.stop_tree(checker, grace_s=2)
        assert procs.is_running(procs.identity(left.pid)), "the inner record's process runs before the sweep"
        said = sweep_said(scenario.records_dir)
        assert left.wait(timeout=5) is not None, said
        assert f"process {left.pid}" in said and f"records {inner_dir}" in said, said
        assert not inner_dir.exists() and not outer.path.exists(), said


def test_a_live_runs_record_outlives_the_private_directory_it_was_made_in(tmp_path):
    """A run whose record is in a private records directory and that still tears down when the
    block ends keeps its record: it moves to the usual directory, whose sweep takes it later."""
    with scenario_of_our_own(tmp_path) as scenario:
        checker, runner, left = scenario.sleeper(), scenario.sleeper(), scenario.sleeper()
        outer = records.Record.begin("check", owner=checker.pid, directory=scenario.records_dir)
        scenario.records.append(outer)
        with leftovers.private_records(outer) as private:
            inner = records.Record.begin("check", owner=runner.pid, directory=private)
            inner.add_proc(left.pid)
        assert not private.exists()
        moved = scenario.records_dir / inner.path.name
        assert moved.is_file(), "the live run's record was lost with the private directory"
        scenario.records.append(records.Record(moved, "check"))
        procs.stop_tree(runner, grace_s=2)
        said = sweep_said(scenario.records_dir)
        assert left.wait(timeout=5) is not None and f"process {left.pid}" in said, said


# ---- two sweeps at once ----------------------------------------------------------------------

def test_a_sweep_returns_only_once_a_record_that_another_sweep_takes_is_done(tmp_path):
    """Two sweeps side by side (two runs, or two threads of one check): the one that finds a
    record taken by the other waits until that one has removed what it names, so that what it
    looks at afterwards is the swept machine, not one halfway through."""
    with scenario_of_our_own(tmp_path) as scenario:
        left = scenario.sleeper()
        dead = scenario.record_of_a_gone_run()
        dead.add_proc(left.pid)
        with open(dead.path, encoding="utf-8") as taken:
            # the other sweep has the record
            fcntl.flock(taken, fcntl.LOCK_EX)
            second = threading.Thread(target=leftovers.sweep, args=(scenario.records_dir,))
            second.start()
            second.join(timeout=1.0)
            assert second.is_alive(), "the sweep returned while another still took a record of a gone run"
            leftovers.undo(records.read(dead.path))
            dead.path.unlink()
        second.join(timeout=10)
        assert not second.is_alive() and left.poll() is not None


# ---- what still names a Wine prefix of the run's own ----------------------------------------

def test_what_still_names_a_gone_runs_own_wine_prefix_ends_and_no_other(tmp_path):
    """A Windows program that was still starting when the sweep ended its prefix's server
    starts a server again; what names a prefix inside the gone run's own directory is the
    run's and ends; what names a prefix the run only used (a shared one) runs on."""
    with scenario_of_our_own(tmp_path) as scenario:
        own, shared = tmp_path / "work", tmp_path / "shared"
        (own / "wine").mkdir(parents=True)
        (shared / "wine").mkdir(parents=True)
        dead = scenario.record_of_a_gone_run()
        dead.add_dir(own)
        dead.add_wine_prefix(own / "wine", str(tmp_path))
        dead.add_wine_prefix(shared / "wine", str(tmp_path))
        started = {}
        for name, prefix in (("own", own / "wine"), ("shared", shared / "wine")):
            child = subprocess.Popen(["sleep", "300"], env=dict(os.environ, WINEPREFIX=str(prefix)),
                                     start_new_session=True)
            scenario.children.append(child)
            started[name] = child
        said = sweep_said(scenario.records_dir)
        assert started["own"].wait(timeout=10) is not None, said
        assert f"process {started['own'].pid}" in said, said
        assert started["shared"].poll() is None, said


def test_a_record_moved_from_a_private_directory_takes_the_run_s_later_lines(tmp_path):
    """A run whose record moved when the private directory ended goes on recording there (an
    account it makes after the move is named by the moved record), and ends that record."""
    with scenario_of_our_own(tmp_path) as scenario:
        checker, runner = scenario.sleeper(), scenario.sleeper()
        outer = records.Record.begin("check", owner=checker.pid, directory=scenario.records_dir)
        scenario.records.append(outer)
        with leftovers.private_records(outer) as private:
            inner = records.Record.begin("check", owner=runner.pid, directory=private)
        moved = scenario.records_dir / inner.path.name
        scenario.records.append(records.Record(moved, "check"))
        inner.add_user("mvchk-after-the-move")
        assert records.read(moved).users() == ["mvchk-after-the-move"]
        inner.end()
        assert not moved.exists()


@pytest.fixture
def userdel_refuses(tmp_path, monkeypatch):
    """userdel says the account is in use, as it does while a process of it still runs."""
    folder = tmp_path / "refusing bin"
    folder.mkdir()
    (folder / "userdel").write_text("#!/bin/sh\necho \"userdel: user $1 is currently used by process 1\" >&2\nexit 8\n")
    os.chmod(folder / "userdel", 0o755)
    monkeypatch.setattr(accounts, "_REMOVE_USER_S", 0.5)
    with monkeypatch.context() as patch:
        patch.setenv("PATH", f"{folder}{os.pathsep}{os.environ['PATH']}")
        yield patch


def test_an_account_that_would_not_go_keeps_its_record_for_the_next_sweep(tmp_path, userdel_refuses):
    with scenario_of_our_own(tmp_path) as scenario:
        name = scenario.user(records.user_tag("check"))
        (tmp_path / "left").mkdir()
        gone = scenario.record_of_a_gone_run()
        gone.add_user(name)
        gone.add_dir(tmp_path / "left")
        try:
            said = sweep_said(scenario.records_dir)
            assert accounts.exists(name), said
            assert gone.path.exists(), f"the record went while its account stayed: {said}"
            assert f"could not remove account {name}" in said and "kept its record" in said, said
        finally:
            userdel_refuses.undo()
        said = sweep_said(scenario.records_dir)
        assert not accounts.exists(name) and not gone.path.exists(), said
        assert any(line.endswith(f"account {name}") or f"account {name}," in line
                   for line in said.splitlines() if "removed what it left" in line), said


# kind -> (tag, name prefix): the kinds whose accounts a sweep removes unrecorded.
UNRECORDED = {kind: (records.user_tag(kind), prefix) for kind, prefix in accounts.ACCOUNT_PREFIXES.items()}


# The world's sweep (python3 -m support.world sweep) is the same sweep, for its own kind too.
@pytest.mark.parametrize("kind, sweep", [*((kind, leftovers.sweep) for kind in UNRECORDED),
                                         ("e2e-world", world.sweep)],
                         ids=[*UNRECORDED, "e2e-world-by-the-worlds-sweep"])
def test_an_unrecorded_account_whose_homes_directory_is_gone_is_removed(tmp_path, kind, sweep):
    tag, prefix = UNRECORDED[kind]
    made = []
    with scenario_of_our_own(tmp_path) as scenario:
        (tmp_path / "there").mkdir()
        # In the usual directory, where the sweeps of runs beside this one read it too: the
        # account it names is kept by theirs as by this one.
        live = scenario.record_of_a_live_run(kind, directory=records.USUAL_DIR)
        # Its directory too: the homes of its accounts lie in it, so that a look at leftovers
        # beside this one (an account of ours without a home) knows them for a live run's.
        live.add_dir(tmp_path)

        def user(home, tag=tag, prefix=prefix, record=None):
            name = accounts.make_user(prefix, tag, record=record, home=home, shell="/usr/sbin/nologin")
            made.append((name, tag))
            scenario.users.append((name, tag))
            return name
        # The orphan's directory goes only right before this sweep: the sweep of a run beside
        # this one would remove it as well, and this sweep would then have nothing to say.
        (tmp_path / "gone").mkdir()
        try:
            orphan = user(tmp_path / "gone" / "home")
            home_there = user(tmp_path / "there" / "home")
            # Recorded before it exists, as every run does: a sweep beside this one would
            # otherwise remove it in between (its home's directory never was).
            recorded = user(tmp_path / "gone too" / "home", record=live)
            untagged = user(tmp_path / "gone" / "home", tag="someone's")
            other_name = user(tmp_path / "gone" / "home", prefix="mvchk")
            (tmp_path / "gone").rmdir()
            said = sweep_said(scenario.records_dir, sweep)
            assert not accounts.exists(orphan), said
            assert f"removed account {orphan}" in said, said
            for name in (home_there, recorded, untagged, other_name):
                assert accounts.exists(name), (name, said)
        finally:
            for name, name_tag in made:
                accounts.remove_user(name, name_tag)


def test_the_records_of_a_private_directory_are_listed_with_the_usual_ones(tmp_path):
    """What a check that kills a run on purpose records lies in a private records directory:
    the list of every record on the machine follows the name its record gives it."""
    with scenario_of_our_own(tmp_path) as scenario:
        checker = scenario.sleeper()
        outer = records.Record.begin("check", owner=checker.pid, directory=scenario.records_dir)
        scenario.records.append(outer)
        with leftovers.private_records(outer) as private:
            inner = records.Record.begin("check", owner=checker.pid, directory=private)
            inner.add_user("mvchk-in-private")
            listed = [contents.path for contents in records.every_record(outer.directory)]
            assert outer.path in listed and inner.path in listed and private == inner.path.parent, listed
            inner.end()
