"""support.launcher's Wine gets the environment it is handed: the launcher (and with it what it
starts, plink and the viewer), probe.exe and the preparation of the prefix each reach the Wine
server that the TMPDIR of `base` names; without a base, this process's environment."""
import os
import subprocess
from types import SimpleNamespace

import pytest

from support import launcher


@pytest.fixture
def started(monkeypatch):
    """The environments that launcher's Wine programs would have been started with, in order."""
    envs = []
    children = []

    def spawn(argv, record=None, env=None, **kwargs):
        envs.append(env)
        children.append(subprocess.Popen(["true"]))
        return children[-1]

    def run(argv, timeout_s, env=None, **kwargs):
        envs.append(env)
        return SimpleNamespace(returncode=0)
    monkeypatch.setattr(launcher.procs, "spawn", spawn)
    monkeypatch.setattr(launcher.procs, "run", run)
    monkeypatch.setattr(launcher.wine, "ensure_prefix", lambda prefix, display, base=None: envs.append(base))
    yield envs
    for child in children:
        child.wait()


def _launch(tmp_path, base):
    world = SimpleNamespace(start_dir=str(tmp_path), display=":99", wineprefix=str(tmp_path / "prefix"),
                            add_launcher=lambda popen: None)
    launcher.Launcher(world, ["127.0.0.1:1"], tmp_path, base=base).start().wait(10)


def _probe(tmp_path, base):
    launcher.Probe(tmp_path / "probe.exe", ":99", tmp_path / "prefix", tmp_path, base=base).run("window")


def _prepare(tmp_path, base):
    launcher.prepare_prefix(tmp_path / "prefix", ":99", base)


# what starts Wine, and how many of its starts the fixture sees
STARTS = {"the-launcher": (_launch, 1), "probe-exe": (_probe, 1), "the-prefix-preparation": (_prepare, 2)}


@pytest.mark.parametrize("start, count", STARTS.values(), ids=STARTS.keys())
@pytest.mark.parametrize("given", [True, False], ids=["a-base-given", "no-base"])
def test_wine_reaches_the_server_that_the_given_tmpdir_names(started, tmp_path, monkeypatch, start, count, given):
    monkeypatch.setenv("TMPDIR", str(tmp_path / "this process's"))
    base = dict(os.environ, TMPDIR=str(tmp_path / "given")) if given else None
    start(tmp_path, base)
    wanted = str(tmp_path / ("given" if given else "this process's"))
    assert len(started) == count
    assert [(env or os.environ)["TMPDIR"] for env in started] == [wanted] * count
