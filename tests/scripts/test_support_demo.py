"""support.demo's end: it says that it stopped everything it started only once all of it is
gone (its world's programs, its Wine's, its account, its record, its directory), and a tool
that hangs ends it with one line that names the tool; its Wine programs are given the TMPDIR of
its own Wine server in their environment, its own environment stays as it was."""
import os
import subprocess
import sys
import tempfile
from types import SimpleNamespace

import pytest

from support import demo, procs, records, world


@pytest.fixture
def work(tmp_path):
    work = tmp_path / "demo work"
    (work / "wine-tmp").mkdir(parents=True)
    return work


def _ended(work, capsys):
    status = demo.farewell(0, demo.stop_everything(None, work, None))
    return status, capsys.readouterr()


def test_said_once_everything_is_gone(work, monkeypatch, capsys):
    monkeypatch.setattr(world, "down", lambda target: None)
    status, said = _ended(work, capsys)
    assert status == 0 and "demo: stopped everything it started\n" in said.out, said
    assert not work.exists()


def test_not_said_while_a_program_it_started_runs_on(work, monkeypatch, capsys):
    """The fault: its stop leaves a program of its Wine running (a world's down that stops
    nothing, the demo's Wine server not ended)."""
    monkeypatch.setattr(world, "down", lambda target: None)
    monkeypatch.setattr(demo, "GONE_S", 1)
    left_running = subprocess.Popen(["sleep", "600"], env=dict(os.environ, TMPDIR=str(work / "wine-tmp")),
                                    start_new_session=True)
    try:
        status, said = _ended(work, capsys)
    finally:
        procs.stop_tree(left_running, grace_s=2)
    assert status == 1, said
    assert "stopped everything" not in said.out, said
    assert f"left behind: process {left_running.pid}" in said.err, said


def test_not_said_while_its_directory_is_there(work, monkeypatch, capsys):
    """The fault: its directory is not removed."""
    monkeypatch.setattr(world, "down", lambda target: None)
    monkeypatch.setattr(demo.fs, "remove_tree", lambda path, **kwargs: False)
    status, said = _ended(work, capsys)
    assert status == 1 and "stopped everything" not in said.out and f"directory {work}" in said.err, said


def test_a_tool_that_hangs_ends_the_demo_with_one_line(tmp_path):
    """The demo's main as scripts/run.sh starts it, with its first step made to hang: one line
    on what hung, no traceback, status 1."""
    hangs = ("import subprocess, sys\n"
             "from support import demo\n"
             "def launcher_exe():\n"
             "    raise subprocess.TimeoutExpired(['xdotool', 'mousemove', '--sync', '5', '5'], 10)\n"
             "demo.launcher_exe = launcher_exe\n"
             "sys.exit(demo.main([]))\n")
    result = subprocess.run([sys.executable, "-c", hangs], capture_output=True, text=True, timeout=60,
                            env=dict(os.environ, PYTHONPATH=str(demo.TESTS)), check=False)
    assert result.returncode == 1, result
    assert "Traceback" not in result.stderr, result.stderr
    assert "demo: xdotool mousemove --sync did not finish within 10 s; the demo stops\n" in result.stderr, result.stderr


def test_its_wine_has_the_tmpdir_of_its_own_server_and_its_own_environment_stays(as_root, tmp_path, monkeypatch):
    """The demo's main, headless, with what would start a world, Wine or the launcher standing
    in: every step that starts Wine (the prefix's preparation, the registry's writer, the
    launcher and probe.exe) is given the TMPDIR of the demo's own Wine server, which its record
    names and its end ends; this process's TMPDIR is the same throughout."""
    given = tmp_path / "given tmp"
    given.mkdir()
    monkeypatch.setenv("TMPDIR", str(given))
    monkeypatch.setattr(tempfile, "tempdir", str(given))
    exe = tmp_path / "morvane.exe"
    exe.write_bytes(b"MZ")
    seen = {}

    def up(dir, **kwargs):
        (dir / "start").mkdir(parents=True)
        return SimpleNamespace(start_dir=str(dir / "start"), record_path=str(dir / "record"), display=":99",
                               user="mvdemo-none", trust_in_wine=lambda prefix, base: seen.update(trust=base))

    class Record:
        def __init__(self, path, kind):
            pass

        def add_wine_prefix(self, prefix, tmpdir):
            seen["recorded"] = str(tmpdir)

    def headless(made, work, prefix, family, base):
        seen.update(headless=base, tmpdir_meanwhile=os.environ.get("TMPDIR"), work=work)
        return 0
    monkeypatch.setattr(demo.signals, "terminate_as_interrupt", lambda: None)
    monkeypatch.setattr(demo, "answers", lambda name: False)
    monkeypatch.setattr(demo, "launcher_exe", lambda: exe)
    monkeypatch.setattr(demo.world, "up", up)
    monkeypatch.setattr(demo.world, "down", lambda target: None)
    monkeypatch.setattr(demo, "caption_desktop", lambda made: None)
    monkeypatch.setattr(demo, "banner", lambda made: None)
    monkeypatch.setattr(demo.wine, "default_prefix", lambda: tmp_path / "prefix")
    monkeypatch.setattr(records, "Record", Record)
    monkeypatch.setattr(demo.launcher, "prepare_prefix", lambda prefix, display, base: seen.update(prepare=base))
    monkeypatch.setattr(demo, "headless", headless)
    monkeypatch.setattr(demo.wine, "end_server", lambda prefix, wait_s, base: seen.update(end=base))
    assert demo.main([]) == 0
    wine_tmp = str(seen["work"] / "wine-tmp")
    assert seen["recorded"] == wine_tmp
    assert {step: seen[step]["TMPDIR"] for step in ("prepare", "trust", "headless", "end")} == dict.fromkeys(
        ("prepare", "trust", "headless", "end"), wine_tmp)
    assert seen["tmpdir_meanwhile"] == os.environ["TMPDIR"] == str(given)
    assert not seen["work"].exists()
