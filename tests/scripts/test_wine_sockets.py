"""Debian's Wine keeps each server's socket in TMPDIR/wine-XXXXXX/server-DEV-INODE and never
removes that directory: ending a prefix's server through support.wine removes it, and nothing
of another prefix or of a server still running."""
import os
import subprocess

import pytest

from support import procs, wine

# A wineserver (or wineboot) that does not answer: as the client it never ends, as the server
# it runs on.
HANGING = "#!/usr/bin/python3\nimport time\ntime.sleep(120)\n"
# A wineserver that only says it was asked.
TELLING = "#!/bin/sh\necho \"$*\" >> \"$WINE_ASKED\"\n"


def fake_bin(folder, **programs):
    """A folder with the given programs (name -> script text), for the front of PATH."""
    folder.mkdir()
    for name, text in programs.items():
        (folder / name).write_text(text)
        (folder / name).chmod(0o755)
    return folder


def start_server(prefix, tmpdir):
    prefix.mkdir()
    environment = wine.env(prefix, base=dict(os.environ, TMPDIR=str(tmpdir)))
    # -p: the server stays up (for 30 s at most) with no program to serve.
    procs.run(["wineserver", "-p30"], timeout_s=60, env=environment)
    return environment


@pytest.fixture
def two_servers(tmp_path):
    tmpdir = tmp_path / "tmp dir"
    tmpdir.mkdir()
    mine, other = tmp_path / "mine", tmp_path / "other"
    environments = [start_server(mine, tmpdir), start_server(other, tmpdir)]
    yield tmpdir, mine, other, environments[0]
    for environment in environments:
        procs.run(["wineserver", "-k"], timeout_s=60, env=environment, check=False)


def test_each_server_has_its_socket_directory_in_tmpdir(two_servers):
    tmpdir, mine, other, _ = two_servers
    assert len(os.listdir(tmpdir)) == 2
    assert [path.parent.parent for path in wine.socket_dirs(mine, {"TMPDIR": str(tmpdir)})] == [tmpdir]


def test_ending_a_server_removes_its_socket_directory_and_no_other(two_servers):
    tmpdir, mine, other, environment = two_servers
    others = wine.socket_dirs(other, environment)
    wine.end_server(mine, base=environment)
    assert wine.socket_dirs(mine, environment) == []
    assert len(os.listdir(tmpdir)) == 1
    assert wine.socket_dirs(other, environment) == others and (others[0] / "socket").exists()


def test_a_running_servers_socket_directory_stays(two_servers):
    tmpdir, mine, _, environment = two_servers
    wine.remove_socket_dir(mine, environment)
    assert len(wine.socket_dirs(mine, environment)) == 1 and len(os.listdir(tmpdir)) == 2


@pytest.fixture
def hanging_server(tmp_path):
    """A prefix whose server would not end, and one of the same prefix under another TMPDIR."""
    bin_dir, tmpdir, prefix = tmp_path / "bin", tmp_path / "tmp dir", tmp_path / "prefix"
    for folder in (bin_dir, tmpdir, prefix):
        folder.mkdir()
    fake = bin_dir / "wineserver"
    fake.write_text(HANGING)
    fake.chmod(0o755)
    base = dict(os.environ, PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}", TMPDIR=str(tmpdir))
    environment = wine.env(prefix, base=base)
    started = []
    try:
        for server_tmpdir in (tmpdir, tmp_path):
            started.append(subprocess.Popen([str(fake)], env=dict(environment, TMPDIR=str(server_tmpdir)),
                                            stdin=subprocess.DEVNULL))
        yield prefix, base, started[0], started[1]
    finally:
        procs.stop_tree(started)


def test_a_server_that_does_not_end_is_said_and_stopped(hanging_server, capsys):
    prefix, base, server, beside = hanging_server
    environment = wine.env(prefix, base=base)
    assert [process.pid for process in wine.servers(prefix, environment)] == [server.pid]
    wine.end_server(prefix, wait_s=1, base=base)
    said = capsys.readouterr().err
    assert f"wineserver -k for {prefix} did not end within 1 s" in said, said
    assert f"wineserver -w for {prefix} did not end within 1 s" in said, said
    assert f"still running (pid {server.pid})" in said, said
    assert server.poll() is not None
    assert wine.servers(prefix, environment) == []
    # The prefix's server under another TMPDIR is not the one that was asked to end.
    assert beside.poll() is None


def test_a_prefix_that_is_not_made_in_time_is_said_and_nothing_of_it_runs_on(tmp_path, monkeypatch):
    bin_dir = fake_bin(tmp_path / "bin", wineboot=HANGING)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setattr(wine, "_MAKE_S", 1)
    prefix = tmp_path / "new prefix"
    with pytest.raises(RuntimeError, match="wineboot did not end within 1 s"):
        wine.ensure_prefix(prefix)
    assert procs.matching(lambda process: process.cmdline()[1:2] == [str(bin_dir / "wineboot")]) == []


def test_ending_the_server_of_a_prefix_that_is_not_there_runs_no_wineserver(tmp_path):
    bin_dir = fake_bin(tmp_path / "bin", wineserver=TELLING)
    asked = tmp_path / "asked"
    base = dict(os.environ, PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}", WINE_ASKED=str(asked))
    wine.end_server(tmp_path / "no prefix", wait_s=5, base=base)
    assert not asked.exists()
    (tmp_path / "prefix").mkdir()
    wine.end_server(tmp_path / "prefix", wait_s=5, base=base)
    assert asked.read_text().split() == ["-k", "-w"]
