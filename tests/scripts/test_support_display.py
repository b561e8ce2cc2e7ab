"""support.display.display_for: the caller's display when it answers, else an Xvfb of its own
for the block only."""
import pytest

from support import display, procs


class Started:
    """A record that keeps the identity of what it is told of: the Xvfb of the block."""

    def __init__(self):
        self.idents = []

    def add_proc(self, pid):
        self.idents.append(procs.identity(pid))


def ended(started):
    """Whether every Xvfb recorded has ended (its display number may already be another run's)."""
    return bool(started.idents) and not any(map(procs.is_running, started.idents))


@pytest.fixture(scope="module")
def callers_display():
    with display.Xvfb(width=640, height=480) as server:
        yield server


def test_the_callers_display_is_used_when_it_answers(callers_display, monkeypatch):
    monkeypatch.setenv("DISPLAY", callers_display.name)
    told = []
    with display.display_for(when_own=lambda: told.append(True)) as name:
        assert name == callers_display.name
    assert told == []


@pytest.mark.parametrize("given", [None, ":59000"], ids=["no-display", "one-that-does-not-answer"])
def test_else_an_xvfb_of_its_own_for_the_block_only(monkeypatch, given):
    if given is None:
        monkeypatch.delenv("DISPLAY", raising=False)
    else:
        monkeypatch.setenv("DISPLAY", given)
    told, started = [], Started()
    with display.display_for(started, when_own=lambda: told.append(True)) as name:
        assert name != given and display.answers(name)
    assert told == [True]
    assert ended(started), f"the Xvfb of {name} runs on after the block"


def test_one_of_its_own_when_asked_although_the_callers_answers(callers_display, monkeypatch, tmp_path):
    monkeypatch.setenv("DISPLAY", callers_display.name)
    log = tmp_path / "xvfb.log"
    started = Started()
    with display.display_for(started, own=True, log_path=log) as name:
        assert name != callers_display.name and display.answers(name)
    assert log.exists(), "the Xvfb of its own logs where it was told"
    assert ended(started), f"the Xvfb of {name} runs on after the block"
    assert display.answers(callers_display.name), "the caller's display is left alone"
