"""A slot of the fault runner: every command it runs (configure, build, each part's ctest) has
the slot's TMPDIR, in the slot's own directory and made as /tmp is; its Wine prefixes are
recorded with that TMPDIR and their servers ended through it. The run's directory lies in /tmp
itself, whatever TMPDIR says, so that a socket under a slot's TMPDIR has a short path."""
import os
import stat
import tempfile
from pathlib import Path

import pytest

from fault_runner import run, slot as slots
from support import build
from fault_runner.slot import Settings, Slot

# The longest path of a Wine server's socket under a TMPDIR: wine-XXXXXX/server-DEV-INODE/socket
# (the prefix's device and inode in hex), and what a Unix socket's path may hold.
WINE_SOCKET_TAIL = "/wine-XXXXXX/server-ffffffff-ffffffffffffffff/socket"
SOCKET_PATH_MAX = 107


class Commands:
    """What the slot runs, with the environment each command is given; all succeed."""

    def __init__(self):
        self.runs = []

    def run(self, argv, log, cwd=None, env=None, timeout_s=3600):
        self.runs.append((list(argv), env))
        return 0


class Record:
    def __init__(self):
        self.prefixes = []

    def add_wine_prefix(self, path, tmpdir=None):
        self.prefixes.append((Path(path), None if tmpdir is None else Path(tmpdir)))


@pytest.fixture
def ran(tmp_path, monkeypatch):
    """A slot prepared and run once over the unchanged tree, with a TMPDIR of the caller's that
    its commands must not get: (slot, commands, record, the servers ended with their TMPDIR)."""
    monkeypatch.setenv("TMPDIR", str(tmp_path / "the caller's"))
    pristine = tmp_path / "pristine"
    pristine.mkdir()
    (pristine / "CMakeLists.txt").write_text("")
    work = tmp_path / "work"
    work.mkdir()
    ended = []
    monkeypatch.setattr(slots.wine, "end_server",
                        lambda prefix, wait_s, base=None: ended.append((Path(prefix), (base or os.environ)["TMPDIR"])))
    commands, record = Commands(), Record()
    slot = Slot(1, Settings(work, pristine, fuzz=True, build_jobs=2), commands, ":99", record)
    logs = tmp_path / "logs"
    logs.mkdir()
    assert slot.prepare(logs / "build.log")
    slot.run_suite(logs)
    return slot, commands, record, ended


# The test program's name, as the one command line of support.build has it.
CTEST = build.ctest_argv(jobs=1, timeout_s=1)[0]


def kind_of(argv):
    if argv[:2] == ["cmake", "-S"]:
        return "configure"
    if argv[:2] == ["cmake", "--build"]:
        return "build"
    # (the Windows-side tests' ctest in a network namespace of its own)
    return "tests" if CTEST in map(os.path.basename, argv) else " ".join(argv)


def test_every_command_of_a_slot_has_its_tmpdir_in_the_slot_directory(ran):
    slot, commands, _, _ = ran
    assert slot.tmp.parent == slot.dir
    info = slot.tmp.lstat()
    assert stat.S_ISDIR(info.st_mode) and stat.S_IMODE(info.st_mode) == 0o1777
    kinds = [kind_of(argv) for argv, _ in commands.runs]
    # each of the three trees (fuzz, native, win) configured, built and tested
    assert sorted(kinds) == ["build"] * 3 + ["configure"] * 3 + ["tests"] * 3, kinds
    given = [(kind, env and env.get("TMPDIR")) for kind, (_, env) in zip(kinds, commands.runs)]
    assert given == [(kind, str(slot.tmp)) for kind in kinds]


def test_the_slots_wine_is_recorded_and_ended_under_its_tmpdir(ran):
    slot, commands, record, ended = ran
    assert record.prefixes == [(prefix, slot.tmp) for prefix in slot.prefixes]
    assert ended == [(prefix, str(slot.tmp)) for prefix in slot.prefixes] * 2
    windows = [env for argv, env in commands.runs if kind_of(argv) == "tests" and env.get("WINEPREFIX")]
    assert [env["WINEPREFIX"] for env in windows] == [str(slot.wine_prefix)]


def test_the_run_directory_lies_in_tmp_and_leaves_room_for_a_wine_servers_socket(tmp_path, monkeypatch):
    deep = tmp_path / ("a TMPDIR that lies deep " * 4).strip()
    deep.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(deep))
    monkeypatch.setenv("TMPDIR", str(deep))
    work = run.make_work_dir()
    try:
        assert work.parent == Path("/tmp"), work
        slot_tmp = Slot(99, Settings(work, work, fuzz=False, build_jobs=2), Commands(), ":99", Record()).tmp
        assert len(os.fsencode(f"{slot_tmp}{WINE_SOCKET_TAIL}")) <= SOCKET_PATH_MAX, slot_tmp
    finally:
        work.rmdir()
