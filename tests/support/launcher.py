"""morvane.exe under Wine in a world, worked the way a person does: real mouse clicks and key
presses (xdotool, through the X server), aimed with the control positions that probe.exe reads
from the Win32 side. probe.exe only reads; all input comes from real X events.

    probe = Probe.build(work_dir, display, prefix)          probe.exe, compiled once
    launcher = Launcher(world, [target, sleep], log_dir, prefix=prefix).start()
    window = probe.window(launcher_window_timeout_s)        the controls, as dataclasses
    click(display, window.center(900, "TightVNC"))
    type_text(display, user); key(display, "Tab")
    ended = launcher.wait(timeout_s)                        status and end time (ns, wall clock)

Times are nanoseconds of the wall clock (time.time_ns): the launcher seeds its port draw with
the wall clock's seconds, so one clock serves both the draw and the durations.
"""
import fcntl
import os
import re
import shutil
import subprocess
import threading
import time
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Optional, Tuple

from . import build, procs, records, screen, waits, wine
from .paths import TESTS

PROBE_SOURCE = TESTS / "e2e" / "probe.c"
LAUNCHER_TITLE = "Morvane "
LAUNCHER_TITLE_RE = r"^Morvane "
MSGBOX_TITLE_RE = r"^Error$"
# probe.exe's own wait for the Win32 window, once its X window is on the display
_PROBE_WAIT_MS = 10000
# Starting a Wine process takes about a second; a busy machine may take much longer.
_PROBE_RUN_S = _PROBE_WAIT_MS / 1000 + 60
_XDOTOOL_S = 10
_TYPE_S = 20
_SERVER_GONE_S = 15

# The launcher's local port: the C run-time's rand() after srand(seconds of the press).
PORT_BASE = 6000
PORT_LAST = PORT_BASE + 0x7FFF


# A drawn port that something listens on already is drawn again, this often at most.
PORT_DRAWS = 8


# A press takes its second only with this much of it left, for the launcher to read its time in it.
LAUNCH_SECOND_LATEST_S = 0.7


def claim_launch_second(lock_dir=records.USUAL_DIR, latest_s=LAUNCH_SECOND_LATEST_S):
    """Waits for a second of the wall clock in which no other claimer on this machine presses
    Ok, with at least 1 - latest_s of it left, and keeps it for the caller until it ends. The
    launcher seeds its port draw with the second of the press. Launchers of one Wine prefix keep
    each other off a drawn port by its claim; but a launcher cannot see the claims of another
    prefix's launcher (another run's), and under Wine, which names no listener's owner, takes
    that one's tunnel for its own once it listens: every launch of the end-to-end tests and the
    demo claims its second (the two launches pressed in one second claim theirs together). The
    claim is a lock on `lock_dir` (every run's records directory), let go once the
    second is over (or when this process ends). Where it cannot be had, nothing is waited for."""
    try:
        fd = os.open(lock_dir, os.O_RDONLY | os.O_DIRECTORY)
    except OSError:
        return
    fcntl.flock(fd, fcntl.LOCK_EX)
    now = time.time()
    if now - int(now) >= latest_s:
        time.sleep(int(now) + 1 - now + 0.005)
    ends_in_s = int(time.time()) + 1 - time.time() + 0.005
    release = threading.Timer(ends_in_s, os.close, (fd,))
    release.daemon = True
    release.start()


def ports_drawn_at(second, count=PORT_DRAWS):
    """The local ports the launcher draws, in order, when pressed in `second` (of the wall
    clock, its srand seed): the first, and the next ones it takes while something listens on
    the port drawn. Each is one step of state * 214013 + 2531011 (mod 2^32), bits 16..30 of the
    state, plus 6000."""
    state, ports = int(second) & 0xFFFFFFFF, []
    for _ in range(count):
        state = (state * 214013 + 2531011) & 0xFFFFFFFF
        ports.append(((state >> 16) & 0x7FFF) + PORT_BASE)
    return ports


def port_drawn_at(second):
    """The local port the launcher draws first when pressed in `second`."""
    return ports_drawn_at(second, 1)[0]


def seconds_of_press(t0_ns, t1_ns):
    """The seeds a press from t0_ns to t1_ns can have given: its seconds, and the next one for
    a launcher that reads the clock just after the press ended."""
    return t0_ns // 1_000_000_000, t1_ns // 1_000_000_000 + 1


# ---- what probe.exe prints ---------------------------------------------------------------------

@dataclass(frozen=True)
class Box:
    x: int
    y: int
    w: int
    h: int

    def center(self) -> Tuple[int, int]:
        return self.x + self.w // 2, self.y + self.h // 2


@dataclass(frozen=True)
class Control:
    """One child window: `checked` is BM_GETCHECK for buttons, None for the rest; a password
    field's text is one '*' per character; `enabled`: whether it takes input (None: not said)."""
    id: int
    cls: str
    x: int
    y: int
    w: int
    h: int
    checked: Optional[int]
    text: str
    enabled: Optional[bool] = None

    def center(self) -> Tuple[int, int]:
        return Box(self.x, self.y, self.w, self.h).center()


@dataclass(frozen=True)
class LauncherWindow:
    hwnd: int
    x: int
    y: int
    w: int
    h: int
    title: str
    controls: Tuple[Control, ...]
    xid: Optional[int] = None

    def control(self, id, text=None) -> Control:
        """The control `id` (of those sharing it, the one showing `text`); raises LookupError
        naming what there is, so that a click is never aimed at nothing."""
        for item in self.controls:
            if item.id == id and (text is None or item.text == text):
                return item
        wanted = f"control {id}" + ("" if text is None else f" showing {text!r}")
        seen = ", ".join(f"{c.id} {c.cls} {c.text!r}" for c in self.controls) or "none"
        raise LookupError(f"no {wanted} in the launcher window (controls: {seen})")

    def center(self, id, text=None) -> Tuple[int, int]:
        return self.control(id, text).center()

    def field(self, id) -> str:
        return self.control(id).text

    def is_checked(self, text) -> bool:
        """Whether the button showing `text` is on; LookupError when there is none."""
        for item in self.controls:
            if item.cls.lower() == "button" and item.text == text:
                return item.checked == 1
        raise LookupError(f"no button showing {text!r} in the launcher window")


@dataclass(frozen=True)
class BoxButton:
    x: int
    y: int
    w: int
    h: int
    text: str

    def center(self) -> Tuple[int, int]:
        return Box(self.x, self.y, self.w, self.h).center()


@dataclass(frozen=True)
class MessageBox:
    caption: str
    texts: Tuple[str, ...]
    buttons: Tuple[BoxButton, ...]
    xid: Optional[int] = None


def _lines(output):
    # The C run-time writes CR LF; texts hold no CR of their own.
    return [line for line in output.replace("\r", "").split("\n") if line]


def parse_window(output, xid=None) -> LauncherWindow:
    """probe.exe's `window` answer: "window HWND X Y W H TITLE", then "control ID CLASS X Y W H
    CHECK TEXT" (TEXT may be empty, and may hold blanks), each followed by "enabled 0|1"."""
    head = None
    controls = []
    for line in _lines(output):
        kind = line.split(" ", 1)[0]
        if kind == "window":
            words = line.split(" ", 6)
            head = (int(words[1]), *map(int, words[2:6]), words[6] if len(words) > 6 else "")
        elif kind == "control":
            words = line.split(" ", 8)
            if len(words) < 8:
                raise ValueError(f"probe.exe printed a short control line: {line!r}")
            check = None if words[7] == "-" else int(words[7])
            controls.append(Control(int(words[1]), words[2], *map(int, words[3:7]), check,
                                    words[8] if len(words) > 8 else ""))
        elif kind == "enabled" and controls:
            controls[-1] = replace(controls[-1], enabled=line.split(" ", 1)[1] == "1")
        else:
            raise ValueError(f"probe.exe printed an unknown line: {line!r}")
    if head is None:
        raise ValueError(f"probe.exe printed no window line: {output!r}")
    return LauncherWindow(*head, controls=tuple(controls), xid=xid)


def parse_msgbox(output, xid=None) -> MessageBox:
    """probe.exe's `msgbox` answer: "caption TEXT", "text TEXT", "button X Y W H TEXT"."""
    caption = None
    texts, buttons = [], []
    for line in _lines(output):
        kind, _, rest = line.partition(" ")
        if kind == "caption":
            caption = rest
        elif kind == "text":
            texts.append(rest)
        elif kind == "button":
            words = rest.split(" ", 4)
            buttons.append(BoxButton(*map(int, words[:4]), words[4] if len(words) > 4 else ""))
        else:
            raise ValueError(f"probe.exe printed an unknown line: {line!r}")
    if caption is None:
        raise ValueError(f"probe.exe printed no caption: {output!r}")
    return MessageBox(caption, tuple(texts), tuple(buttons), xid)


# ---- probe.exe ---------------------------------------------------------------------------------

def build_probe(work_dir) -> Path:
    """Compiles probe.exe into work_dir; returns its path."""
    return build.compile_windows_program(PROBE_SOURCE, Path(work_dir) / "probe.exe")


def find_x_windows(display, name_re):
    with screen.Screen(display) as x_screen:
        return x_screen.find_windows(name_re=name_re)


class Probe:
    """Asks probe.exe, under Wine in `prefix`, about the window that an X window of `display`
    shows (all programs of a prefix share one window list, whatever their display); its Wine has
    the environment `base` (default os.environ), whose TMPDIR names the server it reaches."""

    def __init__(self, exe, display, prefix, work_dir, base=None):
        self.exe = Path(exe)
        self.display = display
        self.prefix = Path(prefix)
        self.work_dir = Path(work_dir)
        self.base = base
        self._runs = 0

    @classmethod
    def build(cls, work_dir, display, prefix, base=None):
        return cls(build_probe(work_dir), display, prefix, work_dir, base)

    def run(self, *args) -> str:
        """probe.exe ARGS: its output, or RuntimeError with its status and what it said. The
        output goes through a file: a wineserver that it starts must not hold a pipe of ours."""
        self._runs += 1
        out = self.work_dir / f"probe.{self._runs}.out"
        err = self.work_dir / f"probe.{self._runs}.err"
        with open(out, "wb") as stdout, open(err, "wb") as stderr:
            status = procs.run(["wine", str(self.exe), *args], timeout_s=_PROBE_RUN_S,
                               env=wine.env(self.prefix, self.display, self.base), stdout=stdout, stderr=stderr,
                               check=False).returncode
        text = out.read_bytes().decode("latin-1")
        said = err.read_bytes().decode("latin-1", "replace").strip()
        out.unlink()
        err.unlink()
        if status != 0:
            raise RuntimeError(f"probe.exe {' '.join(map(str, args))} exited {status}: {said[-400:]}")
        return text

    def _x_window(self, name_re, timeout_s):
        """The first X window of the display whose title matches name_re, once there is one."""
        found = waits.wait_until(lambda: find_x_windows(self.display, name_re), timeout_s,
                                 f"an X window titled /{name_re}/ on {self.display}", interval_s=0.1)
        return found[0]

    def window(self, timeout_s, title=None, xid=None) -> LauncherWindow:
        """The launcher window, once its X window shows on the display; with several launchers,
        the one whose title is `title` ("Morvane ADDRESS PORT"), or the one in the X window
        `xid` (found before: while a launch waits its caption says so in place of the target)."""
        if xid is None:
            name_re = LAUNCHER_TITLE_RE if title is None else rf"^{re.escape(title)}( |$)"
            xid = self._x_window(name_re, timeout_s)
            prefix = title or LAUNCHER_TITLE
        else:
            prefix = LAUNCHER_TITLE
        return parse_window(self.run("window", prefix, _PROBE_WAIT_MS, xid), xid)

    def msgbox(self, timeout_s) -> MessageBox:
        xid = self._x_window(MSGBOX_TITLE_RE, timeout_s)
        return parse_msgbox(self.run("msgbox", _PROBE_WAIT_MS, xid), xid)


# ---- real input --------------------------------------------------------------------------------

def _xdotool(display, args, timeout_s=_XDOTOOL_S):
    environment = dict(os.environ, DISPLAY=display)
    result = procs.run(["xdotool", *args], timeout_s=timeout_s, env=environment, capture_output=True,
                       text=True, check=False)
    if result.returncode != 0:
        raise RuntimeError(f"xdotool {' '.join(map(str, args[:2]))} failed: {result.stderr.strip()}")


def pointer(display):
    """Where the pointer is on the screen: (x, y)."""
    environment = dict(os.environ, DISPLAY=display)
    result = procs.run(["xdotool", "getmouselocation", "--shell"], timeout_s=_XDOTOOL_S, env=environment,
                       capture_output=True, text=True, check=False)
    if result.returncode != 0:
        raise RuntimeError(f"xdotool getmouselocation failed: {result.stderr.strip()}")
    values = dict(line.split("=", 1) for line in result.stdout.splitlines() if "=" in line)
    return int(values["X"]), int(values["Y"])


def move(display, point):
    """Moves the pointer to `point` and waits until it is there. A move to where it is already
    returns at once: `mousemove --sync` would wait for a motion that never comes."""
    x, y = map(int, point)
    if pointer(display) == (x, y):
        return
    _xdotool(display, ["mousemove", "--sync", x, y])


def click(display, point=None):
    """A real left click at `point` (or where the pointer is)."""
    if point is not None:
        move(display, point)
    _xdotool(display, ["click", "1"])


def place_window(display, xid, point):
    """Puts the X window `xid` at `point` (x, y) of the screen, as a window manager places a
    window (the tests' displays have none); Wine moves the Win32 window with it."""
    x, y = map(int, point)
    _xdotool(display, ["windowmove", xid, x, y])


def type_text(display, text):
    """Real key presses into whatever has the keyboard focus. A character that the keyboard's map
    lacks is typed through a key that xdotool maps to it for the press: slower, so that the
    program reads each press with its own mapping (at 12 ms one Cyrillic letter of 15 was lost)."""
    delay_ms = 12 if text.isascii() else 100
    _xdotool(display, ["type", "--delay", str(delay_ms), "--", text],
             timeout_s=_TYPE_S + len(text) * delay_ms / 1000 * 2)


def key(display, *keys):
    _xdotool(display, ["key", *keys])


# ---- the launcher ------------------------------------------------------------------------------

def prepare_prefix(prefix, display, base=None):
    """Makes the prefix when there is none; waits (bounded) for a server of the prefix that an
    earlier run left to end by itself: one that belongs to an X display that has gone would
    keep windows off this one. The server is the one that the TMPDIR of `base` (default
    os.environ) reaches."""
    wine.ensure_prefix(prefix, display, base)
    try:
        procs.run(["wineserver", "-w"], timeout_s=_SERVER_GONE_S, env=wine.env(prefix, display, base),
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    except subprocess.TimeoutExpired:  # (that wait is stopped; the server may be another run's)
        wine.say(f"a server of {prefix} had not ended within {_SERVER_GONE_S} s: using it")
    return Path(prefix)


def place_exe(world, exe):
    """Copies the launcher into the world's start directory, beside plink.exe and
    vncviewer.exe."""
    target = Path(world.start_dir) / "morvane.exe"
    shutil.copyfile(exe, target)
    return target


def log_tail(path, lines=3):
    """The last lines of a log (Wine's carriage returns dropped) on one line; "" when unreadable."""
    try:
        return " | ".join(Path(path).read_text(errors="replace").replace("\r", "").splitlines()[-lines:])
    except OSError:
        return ""


@dataclass(frozen=True)
class Ended:
    """How a launcher ended: its exit status (negative: the signal that ended it) and when,
    in ns of the wall clock."""
    status: int
    end_ns: int


class Launcher:
    """ "morvane.exe ARGS" started from the world's start directory under Wine, with the
    world's display and `prefix`; its output (and that of the Unix programs Wine starts, which
    inherit its stderr) to LOG_DIR/TAG.wine.log. Recorded in `record` and in the world the
    moment it starts; stop() ends it with its tree (the world's down does too). Its environment
    is `base` (default os.environ) with the Wine settings: what it starts (plink, the viewer)
    inherits it, and its TMPDIR names the Wine server it reaches."""

    def __init__(self, world, args, log_dir, prefix=None, tag="launcher", record=None,
                 exe_name="morvane.exe", base=None):
        self.world = world
        self.args = [str(word) for word in args]
        self.log = Path(log_dir) / f"{tag}.wine.log"
        self.prefix = Path(prefix or world.wineprefix)
        self.tag = tag
        self.record = record
        self.exe_name = exe_name
        self.base = base
        self.popen = None
        self.ended: Optional[Ended] = None
        self._end_seen = None

    def start(self):
        with open(self.log, "ab") as log:
            self.popen = procs.spawn(
                ["wine", f"./{self.exe_name}", *self.args], record=self.record,
                cwd=str(self.world.start_dir), env=wine.env(self.prefix, self.world.display, self.base),
                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        self.world.add_launcher(self.popen)
        # The end as the kernel marks it, whenever the test asks for it: "not before the sleep"
        # is checked against this. A thread that blocks on the process's pidfd sees it.
        self._end_seen = threading.Thread(target=self._see_end, name=f"end of {self.tag}", daemon=True)
        self._end_seen.start()
        return self

    def _see_end(self):
        end_ns = procs.end_time_ns(self.popen)
        self.ended = Ended(self.popen.returncode, end_ns)

    def wait(self, timeout_s=None) -> Ended:
        """Its end (status and time), or WaitTimeout when it runs on past timeout_s (None: no
        limit)."""
        self._end_seen.join(timeout_s)
        if self.ended is None:
            raise waits.WaitTimeout(f"waited {timeout_s:g} s for the end of morvane.exe "
                                    f"{' '.join(self.args)}; it still runs")
        return self.ended

    def log_tail(self, lines=3):
        return log_tail(self.log, lines)

    def stop(self):
        """Ends it with its tree while it is still the process started; reaped."""
        if self.popen is not None:
            procs.stop_tree(self.popen, grace_s=3)
        if self._end_seen is not None:
            self._end_seen.join()
