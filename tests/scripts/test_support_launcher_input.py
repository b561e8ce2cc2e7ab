"""support.launcher's real pointer moves, on an Xvfb of their own: a move ends once the pointer
is there, also when it is there already (a second click at one place)."""
import subprocess
import time

import pytest

from support import display, launcher

# Well under the tool's own timeout: a move that waits for a motion that never comes runs to it.
AT_ONCE_S = 3


@pytest.fixture(scope="module")
def screen():
    with display.Xvfb(width=640, height=480) as server:
        yield server.name


@pytest.mark.parametrize("point", [(10, 20), (300, 200), (639, 479)], ids=["corner", "middle", "last-pixel"])
def test_a_move_puts_the_pointer_there_and_a_second_one_returns_at_once(screen, point):
    launcher.move(screen, (0, 0) if point != (0, 0) else (1, 1))
    launcher.move(screen, point)
    assert launcher.pointer(screen) == point
    began = time.monotonic()
    launcher.move(screen, point)
    assert time.monotonic() - began < AT_ONCE_S
    assert launcher.pointer(screen) == point


def test_a_move_that_does_not_look_first_hangs_where_the_pointer_is(screen, monkeypatch):
    """The fault: `mousemove --sync` to where the pointer is, without the look first, waits for
    a motion that never comes (here until a short timeout)."""
    launcher.move(screen, (50, 60))
    monkeypatch.setattr(launcher, "pointer", lambda name: None)
    monkeypatch.setattr(launcher._xdotool, "__defaults__", (AT_ONCE_S,))
    with pytest.raises(subprocess.TimeoutExpired):
        launcher.move(screen, (50, 60))
