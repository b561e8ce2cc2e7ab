"""The one way to get an X display: the caller's when it answers (display_for), else an Xvfb
that picks a free display number itself (-displayfd) and says which once it is ready, so that
runs side by side never race for one."""
import contextlib
import os

from . import servers

_READY_S = 20
# The screen of an Xvfb of ours unless a caller asks for another.
WIDTH, HEIGHT = 1280, 1024


def answers(name):
    """True when an X client can talk to display `name`."""
    if not name:
        return False
    from Xlib import display as xdisplay, error as xerror
    from . import xconnections  # noqa: F401  (one table of extensions per connection)
    try:
        connection = xdisplay.Display(name)
    except (xerror.DisplayError, xerror.ConnectionClosedError, OSError, ValueError):
        return False
    connection.close()
    return True


class Xvfb:
    """An Xvfb of our own, started by support.servers (in the foreground under us, its pid exact,
    recorded in `record` the moment it starts); stopped when the block ends."""

    def __init__(self, width=WIDTH, height=HEIGHT, depth=24, record=None, log_path=None):
        self.geometry = f"{width}x{height}x{depth}"
        self.record = record
        self.log_path = log_path
        self.server = None
        self.name = None

    def __enter__(self):
        self.server = servers.start(
            "Xvfb", lambda _, fd: ["Xvfb", "-displayfd", str(fd), "-screen", "0", self.geometry,
                                   "-nolisten", "tcp", "-noreset"],
            log_path=self.log_path, record=self.record, ready_s=_READY_S, displayfd=True,
            # In the caller's process group: a Ctrl-C at the terminal reaches it too.
            start_new_session=False)
        if not (self.server.said or "").isdigit():
            said = self.server.said
            self.close()
            raise servers.ServerError(f"Xvfb wrote {said!r} instead of a display number")
        self.name = ":" + self.server.said
        return self

    def close(self):
        if self.server is not None:
            self.server.stop()
            self.server = None

    def __exit__(self, *exc):
        self.close()


@contextlib.contextmanager
def display_for(record=None, width=WIDTH, height=HEIGHT, when_own=None, own=False, log_path=None):
    """The name of an X display for the block: the caller's (DISPLAY) when it answers and `own`
    is false, else an Xvfb of our own (recorded in `record`, logging to `log_path`), stopped when
    the block ends; `when_own()` is called first in that case, for a caller that tells its user.
    `own` is for a caller whose display must serve nobody else (a stage, a fault slot, a mouse
    that clicks for real)."""
    name = None if own else os.environ.get("DISPLAY")
    if answers(name):
        yield name
        return
    if when_own is not None:
        when_own()
    with Xvfb(width=width, height=height, record=record, log_path=log_path) as server:
        yield server.name
