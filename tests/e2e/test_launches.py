"""The real morvane.exe under Wine against real peers on 127.0.0.1: an sshd of the world's own
with a throwaway user whose fresh password holds a blank (and on some runs a double quote or a
backslash), PuTTY's Windows plink.exe (built from Debian's source, with its Default Settings and
the cached host key in the prefix's registry), a TigerVNC server showing one colour, and the TigerVNC
viewer ("UltraVNC, RealVNC") or gvncviewer ("TightVNC") as vncviewer.exe. The launcher is
worked with real clicks and key presses; probe.exe only says where its controls are and what
they hold. plink.exe 0.78 reads the password from the launcher's pipe (-pwfile): while each
launch runs, the command line of every process on the machine is read every 10 ms, and the
password must be on none; a plink.bat wrapper around the same plink.exe gets -pw, and there
the same scan must find it.

The launches share one world (module scope) and come in the order of this file; then the world
goes down, the demo runs twice without a display, and last the run must have left nothing.
Each test stands alone too (`-k tightvnc` runs one launch in a world of its own).

MORVANE_EXE picks the program (default build/win/morvane.exe, built when missing);
E2E_SHOTS=DIR keeps the screenshots; E2E_DISPLAY=:N gives the world that X display instead of
an Xvfb; WINEPREFIX picks the Wine prefix (default build/wine-e2e-prefix: programs of other
runs in a shared prefix share its one desktop and can take the focus, and the keys typed here
with it).
"""
import contextlib
import glob
import os
import re
import secrets
import shutil
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Optional

import psutil
import pytest

import support.world
from support import (accounts, budgets, build, fs, launch_timings, launcher, leftovers, loopback, net, procs, records,
                     screen, servers, waits, windows_tunnel, wine)
from support.checklist import CheckFailed, CheckList
from support.paths import BUILD, REPO

ULTRA = "UltraVNC, RealVNC"
TIGHT = "TightVNC"
DEFAULT_SLEEP_MS = 3000
# The bounds below stand on what the launches took (support.launch_timings, the table in
# tests/e2e/README-e2e.md, "The launches' bounds"): the most of the launches beside whole runs
# and other work. Each is at least twice what was measured, and none is below a second.
#
# The sleep of the hard-password rows: shorter than plink takes to log in and listen (0.28 s
# after the press at the least seen), so that these rows also see the launcher wait on past the
# sleep until the tunnel listens.
HARD_SLEEP_MS = 100
# The launcher's wait for the tunnel ends this long after Ok at the latest: then the viewer
# starts whatever the tunnel does.
TUNNEL_BOUND_MS = 30000
# How much later the launcher may end than the later of the end of the sleep (counted from
# the end of the press) and the tunnel first seen listening (or, for a tunnel that never
# listens, the bound): it looks at the listeners every 20 ms, then starts the viewer and ends;
# it ended at most 0.2 s after (plink started at most 0.3 s after the press).
LATE_MS = 2500
# The launcher ends only once the tunnel listens: this wait only decides a launch whose tunnel
# is not there (then the port's other holders are looked at).
LISTEN_AFTER_END_S = 5
# The viewer's window and the desktop's colour in it came at most 1.2 s after the launcher ended.
VIEWER_S = 20
# A relay in front of sshd holds its first bytes back this long: a login that takes longer than
# the sleep of the rows that use it (SLOW_SLEEP_MS).
RELAY_HOLD_S = 4
SLOW_SLEEP_MS = 1000
# A user reads plink's question about a new host key this long after the sleep time has passed,
# and answers it; a "y" that the console missed is typed again when sshd has logged no login
# within ANSWER_LOGIN_S.
ANSWER_AFTER_SLEEP_S = 1.0
ANSWER_LOGIN_S = 5
ANSWERS = 3
# The ports drawn for this many seconds from just before the press are held by another
# program's listeners in the rows that hold them (the press comes well within a second).
HOLD_AHEAD_S = 5
# While a launch waits, these take no input: the user-name, password and sleep-time fields, both
# family choices (one ID) and Ok; Cancel (CANCEL_ID) does.
WAIT_LOCKED_IDS = (300, 400, 1200, 900, 100)
CANCEL_ID = 200
# While Ok waits, the caption is this and the seconds since Ok (the target stays in the fields).
WAITING_CAPTION = "Morvane - waiting for the tunnel, "
# plink.exe is gone this soon after the click on Cancel (the launcher waits up to 2 s for the
# end of the job it ended), and the window is back with its normal caption.
CANCEL_END_S = 10
VNC_SHARE_PERCENT = 60
RUN_SCRIPT = REPO / "scripts" / "run.sh"
# scripts/run.sh installs what is missing and builds before it starts anything.
RUN_SCRIPT_S = 240
# A demo still running then is stopped with this grace (and reaped within 5 s more).
DEMO_STOP_S = 15
# The demos fixture runs scripts/run.sh twice, in the first test that asks for it.
DEMOS_S = 2 * (RUN_SCRIPT_S + DEMO_STOP_S + 5)
TAG_KINDS = ("e2e-world", "win-unprivileged", "demo")
WORLD_DIR_GLOBS = ("/tmp/morvane-demo.*", "/tmp/morvane-e2e-world.*")


def _now_ns():
    return time.time_ns()


def _ms(ns):
    return ns // 1_000_000


# ---- the run: its own directories, a record, what was there before it ---------------------------

@dataclass
class Run:
    work: Path
    tmp: Path
    record: records.Record
    exe: Path
    prefix: Path
    shots: Optional[Path]
    listeners_before: set
    accounts_before: set
    dirs_before: set
    started: list = field(default_factory=list)
    holder: Optional["WorldHolder"] = None

    def keep_shot(self, image, name):
        """Saves the picture in the work directory, and in E2E_SHOTS when that is set."""
        path = self.work / name
        image.save(path)
        if self.shots:
            shutil.copyfile(path, self.shots / name)
        return path


def _wide_listeners():
    return set(net.wide_listeners())


def _tagged_accounts():
    return set(accounts.tagged_accounts(records.user_tag(kind) for kind in TAG_KINDS))


def _world_dirs():
    return {path for pattern in WORLD_DIR_GLOBS for path in glob.glob(pattern)}


def _exe():
    chosen = os.environ.get("MORVANE_EXE")
    if chosen:
        return Path(chosen)
    exe = BUILD / "win" / "morvane.exe"
    if not exe.is_file():
        build.configure_and_build("win", target="morvane")
    return exe


@pytest.fixture(scope="module")
def run():
    if os.geteuid() != 0:
        pytest.fail("the end-to-end tests need root: they make a throwaway user and run their own sshd")
    leftovers.sweep()
    exe = _exe()
    assert exe.is_file(), f"morvane.exe is not there ({exe})"
    listeners_before, accounts_before, dirs_before = _wide_listeners(), _tagged_accounts(), _world_dirs()
    prefix = Path(os.environ.get("WINEPREFIX") or BUILD / "wine-e2e-prefix")
    shots = Path(os.environ["E2E_SHOTS"]) if os.environ.get("E2E_SHOTS") else None
    record = records.Record.begin("e2e-launches")
    patch = pytest.MonkeyPatch()
    state = work = None
    try:
        work = Path(tempfile.mkdtemp(prefix="morvane-e2e."))
        record.add_dir(work)
        if shots:
            shots.mkdir(parents=True, exist_ok=True)
        # Whatever the run, the worlds and the demos make with mktemp lands here, so that what
        # they leave can be told from what runs beside this one have.
        tmp = work / "tmp"
        tmp.mkdir()
        patch.setenv("TMPDIR", str(tmp))
        patch.setenv("WINEPREFIX", str(prefix))
        patch.setattr(tempfile, "tempdir", str(tmp))
        state = Run(work, tmp, record, exe, prefix, shots, listeners_before, accounts_before, dirs_before)
        yield state
    finally:
        if state is not None:
            if state.holder is not None:
                state.holder.down()
            for ident in state.started:
                procs.stop_tree([ident])
            # The prefix's server keeps its socket in the run's TMPDIR, which goes next; one that
            # a launch interrupted while Wine was starting would never end by itself.
            wine.end_server(prefix)
        patch.undo()
        if work is not None:
            fs.remove_dir(work)
        record.end()


# ---- the world the launches share ---------------------------------------------------------------

class WorldHolder:
    """The module's world, taken down once (by the test that checks the going, or at the end)."""

    def __init__(self, run, display):
        self.world = support.world.up(run.work / "world", display=display, work_dir=run.work, plink="windows")
        self.is_up = True
        self.probe = None

    def down(self):
        """Takes the world down once; a later call does nothing."""
        if self.is_up:
            self.is_up = False
            support.world.down(self.world)


@pytest.fixture(scope="module")
def holder(run, request):
    # The session's Xvfb (nothing else draws on it, so a point beside a window shows the bare
    # screen), or the display E2E_DISPLAY names.
    display = os.environ.get("E2E_DISPLAY") or request.getfixturevalue("display")
    state = WorldHolder(run, display)
    run.holder = state
    try:
        world = state.world
        print(f"target {world.target}, "
              f"VNC port {world.vnc_port}, display {world.display}")
        launcher.place_exe(world, run.exe)
        launcher.prepare_prefix(run.prefix, world.display)
        # plink's Default Settings and the host key, through the server the launches use.
        world.trust_in_wine(run.prefix)
        state.probe = launcher.Probe.build(run.work, world.display, run.prefix)
        yield state
    finally:
        state.down()


def _started(world, checks, name):
    """The identity of the first NAME the wrappers recorded (within 5 s), from its PID file:
    one that has already ended (plink refused) is named all the same."""
    pid = checks.attempt(f"{name}.exe was started", world.started.pid_of_within, name, 5)
    return next((ident for ident in world.started.recorded(name) if ident.pid == pid), None)


# ---- one launch ---------------------------------------------------------------------------------

# Passwords that go the whole way through the window (typed, Ok) to the Windows plink.exe: runs
# of quotes, backslashes before a quote and at the end, and cmd's specials (a Tab cannot be
# typed into the field: it moves the focus).
# Drawn for the run and put inside each hard password, where it changes none of the hard parts
# (the ends, the runs of quotes, the specials): a password is never fixed, and two runs side by
# side never type the same one (each one's scan of command lines would see the other's typing).
RUN_TOKEN = secrets.token_hex(4)
HARD_PASSWORDS = {
    "quotes-and-backslashes": f'a\\"b{RUN_TOKEN} c\\\\',
    "quote-runs": f'""x{RUN_TOKEN}"" y"""',
    "specials-and-trailing-backslashes": f'%PATH% ^&{RUN_TOKEN} |<>\\\\',
}
# Passwords in other scripts, set on the account as UTF-8 (chpasswd) and typed key by key: plink
# 0.78 gets them through the pipe as UTF-8, whatever the ANSI code page holds. Each with a family.
SCRIPT_PASSWORDS = {
    "german": (ULTRA, f"Grüße {RUN_TOKEN} 7"),
    "polish-hungarian": (TIGHT, f"łódź ő {RUN_TOKEN}"),
    "cyrillic": (ULTRA, f"пароль {RUN_TOKEN}"),
    "greek": (TIGHT, f"κλειδί {RUN_TOKEN}"),
    "cjk": (ULTRA, f"密码 {RUN_TOKEN}"),
}


@dataclass(frozen=True)
class Case:
    label: str
    family: str
    press: str             # "button": a click on Ok; "enter": Enter in the password field
    right_password: bool
    sleep_arg: Optional[int] = None
    # A password of its own, set on the world's account for this launch (None: the world's).
    password: Optional[str] = None
    # plink.bat in the start directory, around the same plink.exe moved into a folder of its own:
    # a wrapper gets the password on its command line (-pw).
    wrapper: bool = False
    # plink reaches sshd through a relay on 127.0.0.1 that holds sshd's first bytes back this
    # long (None: sshd itself); the prefix's registry names the relay's port for the launch.
    relay_hold_s: Optional[float] = None
    # The host key of the relay's port is cached in the registry (False: a first connection,
    # plink asks in its console whether to trust it).
    key_cached: bool = True
    # "y" typed in plink's console, as a user answers its question, once the sleep has passed.
    answer_key: bool = False
    # The ports the launch would draw first, held by listeners of another program that record
    # every connection, on this address ("127.0.0.1"; "::1": on [::1] alone); None: not held.
    hold_drawn: Optional[str] = None
    # Cancel clicked this long after Ok, while plink still asks about the host key; the test
    # then presses Ok again (None: no Cancel).
    cancel_after_s: Optional[float] = None
    # "desktop": the viewer shows the desktop through the tunnel; "ended": plink ends before its
    # tunnel is up, and the launcher says so in a message box; "bound": the tunnel never comes,
    # and the viewer starts at the bound, 30 s after Ok.
    outcome: str = "desktop"

    @property
    def sleep_ms(self):
        return DEFAULT_SLEEP_MS if self.sleep_arg is None else self.sleep_arg

    @property
    def other(self):
        return ULTRA if self.family == TIGHT else TIGHT


CASES = [
    Case("ok-button-ultravnc", ULTRA, "button", right_password=True),
    Case("enter-tightvnc", TIGHT, "enter", right_password=True),
    # plink 0.78 ends with status 1 when the password from its pipe is refused.
    Case("wrong-password", ULTRA, "enter", right_password=False, sleep_arg=1500, outcome="ended"),
    *[Case(f"password-{name}", ULTRA, "button", right_password=True, sleep_arg=HARD_SLEEP_MS,
         password=word)
      for name, word in HARD_PASSWORDS.items()],
    *[Case(f"password-script-{name}", family, "button", right_password=True,
           sleep_arg=HARD_SLEEP_MS, password=word)
      for name, (family, word) in SCRIPT_PASSWORDS.items()],
    # The same word with its last character changed is refused: plink 0.78 ends.
    Case("password-script-last-changed", TIGHT, "enter", right_password=False, sleep_arg=1500,
         password=SCRIPT_PASSWORDS["cyrillic"][1], outcome="ended"),
    # cmd cannot hand on a double quote or a percent sign, which the world's password may hold:
    # one of its own, drawn for the run, with a blank and cmd's specials.
    Case("plink-bat-wrapper", ULTRA, "button", right_password=True,
         password=f"wrap {secrets.token_hex(6)} &^!", wrapper=True),
    # A login that takes longer than the sleep time: the viewer waits for the tunnel.
    Case("slow-login", ULTRA, "button", right_password=True, sleep_arg=SLOW_SLEEP_MS,
         relay_hold_s=RELAY_HOLD_S),
    # A first connection: plink asks about the new host key, answered after the sleep time.
    Case("first-connection-answered", TIGHT, "enter", right_password=True, sleep_arg=SLOW_SLEEP_MS,
         relay_hold_s=0, key_cached=False, answer_key=True),
    # The same question that nobody answers: the viewer at the bound, nothing left after plink.
    Case("first-connection-unanswered", ULTRA, "button", right_password=True, sleep_arg=SLOW_SLEEP_MS,
         relay_hold_s=0, key_cached=False, outcome="bound"),
    # Another program listens on the port the launch draws first: never connected to.
    Case("foreign-listener", ULTRA, "button", right_password=True, hold_drawn="127.0.0.1"),
    # The same on [::1] alone: the launcher reads the IPv6 table too. gvncviewer tries [::1]
    # first, so the TightVNC row would reach the other program were its port taken.
    *[Case(f"foreign-listener-ipv6-{slug}", family, "button", right_password=True, hold_drawn="::1")
      for slug, family in (("ultravnc", ULTRA), ("tightvnc", TIGHT))],
    # Cancel while plink asks about the new host key: plink ended, the window back; then Ok
    # again, the key answered, the desktop.
    Case("first-connection-cancelled", ULTRA, "button", right_password=True, sleep_arg=SLOW_SLEEP_MS,
         relay_hold_s=0, key_cached=False, answer_key=True, cancel_after_s=3.0),
]
TUNNEL_ENDED = "Error starting Plink: The tunnel ended before it was up (exit status 1)"
PIPE_NAME = re.compile(r"\\\\\.\\pipe\\morvane-[0-9a-f]{32}")
WRAPPED_DIR = "PuTTY"
# How often a launch whose drawn local port another run held is made again.
LAUNCH_TRIES = 3


class PortTaken(Exception):
    """The launch drew a local port that another run on the machine held at the time."""


@dataclass
class Launch:
    """What one launch did: the press (ns of the wall clock) and what it started."""
    t0_ns: int = 0
    t1_ns: int = 0
    plink: Optional[procs.Identity] = None
    viewer: Optional[procs.Identity] = None
    local_port: Optional[int] = None
    # the second whose draws hold the local port (the launcher's seed)
    seed: Optional[int] = None
    listened: bool = False
    # when each step happened (support.launch_timings)
    timeline: launch_timings.Timeline = field(default_factory=launch_timings.Timeline)


class CommandLineScan:
    """Reads the command line of every process on the machine every 10 ms from start() to
    stop(), and notes each process whose command line holds the password (its pid and name,
    never the password)."""

    def __init__(self, password, interval_s=0.01):
        self.needle = password.encode()
        self.interval_s = interval_s
        self.sweeps = 0
        self.holders = {}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="command-line scan", daemon=True)

    def start(self):
        self._thread.start()
        return self

    def _run(self):
        while not self._stop.is_set():
            for entry in os.scandir("/proc"):
                if not entry.name.isdigit():
                    continue
                try:
                    with open(f"/proc/{entry.name}/cmdline", "rb") as file:
                        line = file.read()
                except OSError:
                    continue
                if self.needle in line.replace(b"\0", b" ") or self.needle in line:
                    name = (line.split(b"\0", 1)[0].decode(errors="replace").rsplit("/", 1)[-1]
                            .rsplit("\\", 1)[-1])
                    self.holders.setdefault(int(entry.name), name)
            self.sweeps += 1
            self._stop.wait(self.interval_s)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=10)
        return self


class SshdWatch:
    """Reads sshd's log every 20 ms from start() to stop() and keeps when it first showed a new
    login of the world's user ("login") and a new session ("session"), as ns of the wall clock."""

    def __init__(self, world, interval_s=0.02):
        self.world = world
        self.interval_s = interval_s
        self.marks = {}
        self._before = {"login": world.logins_logged(), "session": world.sessions_logged()}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="sshd watch", daemon=True)

    def start(self):
        self._thread.start()
        return self

    def _run(self):
        counts = {"login": self.world.logins_logged, "session": self.world.sessions_logged}
        while not self._stop.is_set() and len(self.marks) < len(counts):
            look_ns = time.time_ns()
            for step, count in counts.items():
                if step not in self.marks and count() > self._before[step]:
                    self.marks[step] = look_ns
            self._stop.wait(self.interval_s)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=5)
        return self


def _wrap_plink(world):
    """plink.exe into a folder of its own, and a plink.bat in its place that calls it."""
    start = Path(world.start_dir)
    folder = start / WRAPPED_DIR
    folder.mkdir(exist_ok=True)
    (start / "plink.exe").rename(folder / "plink.exe")
    windows_path = "Z:" + str(folder / "plink.exe").replace("/", "\\")
    # The launcher gives a wrapper the words it gives any tunnel client; the wrapper adds
    # -no-antispoof itself, as its README asks, since its plink runs in a console.
    (start / "plink.bat").write_bytes(f'@"{windows_path}" -no-antispoof %*\r\n'.encode())


def _unwrap_plink(world):
    start = Path(world.start_dir)
    wrapped = start / WRAPPED_DIR / "plink.exe"
    if wrapped.exists():
        wrapped.rename(start / "plink.exe")
    (start / "plink.bat").unlink(missing_ok=True)
    if (start / WRAPPED_DIR).is_dir():
        (start / WRAPPED_DIR).rmdir()


def _prepare(case, world):
    """Nothing left of an earlier launch, the family's viewer, and the marker saying the other
    family, so that the click on the choice has to change it."""
    world.stop_started()
    for leftover in Path(world.run_dir).iterdir():
        if leftover.is_file():
            leftover.unlink()
    if case.wrapper:
        _wrap_plink(world)
    world.set_viewer(case.family)
    marker = Path(world.start_dir) / "defaults.cfg"
    if case.family == TIGHT:
        marker.unlink(missing_ok=True)
    else:
        marker.write_bytes(b"")


def _open_and_fill(case, run, holder, checks, password, title=None):
    """The launcher window at its start, filled in as a person does; `title`: its title, when
    several launchers show."""
    world, probe = holder.world, holder.probe
    window = checks.attempt("the launcher window appears", probe.window, 20, title)
    checks.require(window, "the launcher window")
    checks.check(window.xid, f"the launcher window is on the X display ({window.title})")
    checks.check(window.is_checked(case.other), f"'{case.other}' is on at the start, as the marker says")
    checks.equal(window.field(1200), str(case.sleep_ms), f"the sleep field shows {case.sleep_ms}")
    # A person's way: the family first, then into the user-name field, Tab, the password.
    launcher.click(world.display, window.center(900, case.family))
    launcher.click(world.display, window.center(300))
    launcher.type_text(world.display, world.user)
    launcher.key(world.display, "Tab")
    launcher.type_text(world.display, password)
    typed = checks.attempt("the launcher window answers after the typing", probe.window, 5, title)
    checks.require(typed, "the launcher window after the typing")
    checks.equal(typed.field(300), world.user, "the typed user name is in its field")
    checks.equal(typed.field(400), "*" * len(password), f"the password field holds {len(password)} characters")
    checks.check(typed.is_checked(case.family), f"'{case.family}' is on after the click")
    with screen.Screen(world.display) as shown:
        run.keep_shot(shown.grab_window(typed.xid), f"{case.label}-window.png")
    return typed


def _press(case, world, window, facts):
    """Ok, by a click on it or by Enter in the password field, in a second of its own on this
    machine (launcher.claim_launch_second). Launchers of one Wine prefix keep their launches
    apart by the port's claim and the listener tables; but under Wine each prefix's server is a
    machine of its own for the claims, while the stages' prefixes share one loopback, and Wine
    names no listener's owner: a launch of another stage's prefix that drew the same port in the
    same second would take this one's tunnel for its own (and a row that holds the ports drawn
    first predicts them from the clock). A launch that took another prefix's tunnel all the same
    (a run that does not claim its seconds) is made again (PortTaken)."""
    if case.press == "button":
        launcher.move(world.display, window.center(100))
    launcher.claim_launch_second()
    facts.t0_ns = _now_ns()
    if case.press == "button":
        launcher.click(world.display)
    else:
        launcher.key(world.display, "Return")
    facts.t1_ns = _now_ns()
    facts.timeline.mark("press", facts.t0_ns)
    facts.timeline.mark("pressed", facts.t1_ns)


def _check_end(case, started, checks, facts, watch):
    """The launcher's end: status 0, not before the sleep time, and then as soon as the tunnel
    listens (or, for one that never does, at the bound, 30 s after Ok), not before."""
    ended = checks.attempt("the launcher ends after Ok", started.wait, (TUNNEL_BOUND_MS + LATE_MS) / 1000 + 10)
    checks.require(ended, f"the launcher's end (its log: {started.log_tail()})")
    facts.timeline.mark("end", ended.end_ns)
    after_ms = _ms(ended.end_ns - facts.t0_ns)
    checks.equal(ended.status, 0, "the launcher exits 0")
    checks.check(after_ms >= case.sleep_ms, f"it ends after the sleep time, not before: {after_ms} ms "
                 f"after the press began ({case.sleep_ms} ms)")
    sleep_end_ns = facts.t1_ns + case.sleep_ms * 1_000_000
    if case.outcome == "bound":
        checks.check(after_ms >= TUNNEL_BOUND_MS, f"with no tunnel it waits until the bound, {TUNNEL_BOUND_MS} ms "
                     f"after Ok: it ended {after_ms} ms after the press began")
        awaited_ns = max(sleep_end_ns, facts.t1_ns + TUNNEL_BOUND_MS * 1_000_000)
        facts.timeline.mark("awaited", awaited_ns)
        late_ms = _ms(ended.end_ns - awaited_ns)
        checks.check(late_ms <= LATE_MS, f"and not much later: {late_ms} ms after the bound (from the end of "
                     f"the press; {LATE_MS} ms at most)")
        return
    # The watch sees the tunnel within a look or two of the launcher, which has just seen it.
    try:
        waits.wait_until(lambda: watch.listened_ns, LISTEN_AFTER_END_S, "the tunnel seen listening", interval_s=0.02)
    except waits.WaitTimeout:
        pass
    if watch.missed_ns is not None:
        checks.check(ended.end_ns > watch.missed_ns,
                     f"it ends once the tunnel listens, not before: it ended {after_ms} ms after the press, "
                     f"and nothing listened on the port yet {_ms(watch.missed_ns - facts.t0_ns)} ms after it")
    if watch.listened_ns is not None:
        facts.timeline.mark("awaited", max(sleep_end_ns, watch.listened_ns))
        late_ms = _ms(ended.end_ns - max(sleep_end_ns, watch.listened_ns))
        checks.check(late_ms <= LATE_MS, f"and not much later: {late_ms} ms after the later of the sleep's end "
                     f"and the tunnel first seen listening, {_ms(watch.listened_ns - facts.t0_ns)} ms after the "
                     f"press ({LATE_MS} ms at most)")


def _check_tunnel_start(case, world, checks, facts, password, watch):
    """plink.exe's words, from its own command line under Wine, and the port it was given."""
    seen = checks.attempt("plink.exe was started (its process seen under Wine)", watch.first_within, 5)
    checks.require(seen, "plink.exe")
    facts.plink = seen.ident
    if case.wrapper:
        # The wrapper names plink.exe by its path.
        checks.check(seen.words[:1] and seen.words[0].lower().endswith(f"\\{WRAPPED_DIR.lower()}\\plink.exe"),
                     "the wrapped plink.exe's command line begins with its path", seen.words[:1])
    else:
        checks.equal(seen.words[:1], ["plink"], "plink.exe's command line begins with its own name, plink")
    args = seen.words[1:]
    forward = args[args.index("-L") + 1] if "-L" in args[:-1] else ""
    port_text = forward.split(":", 1)[0]
    facts.local_port = int(port_text) if port_text.isdigit() else None
    checks.require(facts.local_port, "a local port in plink's words")
    forward_word = f"{facts.local_port}:127.0.0.1:{world.vnc_port}"
    if case.wrapper:
        checks.check(args == ["-no-antispoof", "-2", f"{world.user}@127.0.0.1", "-pw", password, "-L", forward_word],
                     f"the wrapped plink got the wrapper's -no-antispoof, then the launcher's words: -2 "
                     f"USER@127.0.0.1 -pw PASSWORD -L "
                     f"LOCALPORT:127.0.0.1:{world.vnc_port}", _words_shown(args, password))
    else:
        checks.check(len(args) == 7 and args[:4] == ["-no-antispoof", "-2", f"{world.user}@127.0.0.1", "-pwfile"]
                     and PIPE_NAME.fullmatch(args[4]) is not None and args[5:] == ["-L", forward_word],
                     f"plink 0.78 got the launcher's words: -no-antispoof -2 USER@127.0.0.1 -pwfile "
                     f"\\\\.\\pipe\\morvane-HEX32 -L LOCALPORT:127.0.0.1:{world.vnc_port}",
                     _words_shown(args, password))
    first_s, last_s = launcher.seconds_of_press(facts.t0_ns, facts.t1_ns)
    drawn = {second: launcher.ports_drawn_at(second) for second in range(first_s, last_s + 1)}
    facts.seed = next((second for second, ports in drawn.items() if facts.local_port in ports), None)
    # (a drawn port that another run's tunnel held at the time is drawn again)
    checks.check(facts.seed is not None, f"the local port {facts.local_port} is one drawn from the time of "
                 f"the press (seeds {first_s}..{last_s}: {drawn})")
    checks.check(launcher.PORT_BASE <= facts.local_port <= launcher.PORT_LAST,
                 f"the local port lies in {launcher.PORT_BASE}..{launcher.PORT_LAST}")
    # Wine keeps a Windows program's Unix working directory at its current directory.
    checks.equal(windows_tunnel.settled_cwd(seen), world.start_dir,
                 "plink runs in the launcher's start directory")


def _words_shown(args, password):
    """plink's words for a failure message, with no password in it: the word after -pw shows as
    whether it is the password, else its length and the first place where it differs."""
    shown = list(args)
    for i, word in enumerate(args):
        if i > 0 and args[i - 1] == "-pw":
            if word == password:
                shown[i] = "<the password>"
            else:
                differs = next((k for k, (a, b) in enumerate(zip(word, password)) if a != b),
                               min(len(word), len(password)))
                shown[i] = f"<{len(word)} characters, not the password's {len(password)}: differs at {differs}>"
    return shown


def _check_scan(case, checks, scan, facts):
    """What the scan of every command line saw while the launch ran."""
    checks.check(scan.sweeps >= 20, f"the command lines were read through the launch ({scan.sweeps} sweeps)")
    if case.wrapper:
        # The scan finds a password where there is one: the wrapped plink's -pw (and the
        # interpreter's line that ran the wrapper).
        checks.check(facts.plink is not None and facts.plink.pid in scan.holders,
                     f"the scan finds the password on the wrapped plink.exe's command line (pid "
                     f"{facts.plink.pid if facts.plink else None})", sorted(scan.holders.items()))
    else:
        checks.check(not scan.holders, f"no process's command line held the password in {scan.sweeps} "
                     "sweeps", sorted(scan.holders.items()))


def _check_viewer_start(case, world, checks, facts):
    viewer = _started(world, checks, "vncviewer")
    checks.require(viewer, "vncviewer.exe")
    facts.viewer = viewer
    number = facts.local_port - 5900 if case.family == TIGHT else facts.local_port
    checks.equal(world.started.args_of("vncviewer", viewer.pid), [f"localhost:{number}"],
                 f"the viewer got 'localhost:{number}'")
    marker = Path(world.start_dir) / "defaults.cfg"
    if case.family == TIGHT:
        checks.check(marker.is_file() and marker.stat().st_size == 0,
                     "defaults.cfg is in the start directory, empty")
    else:
        checks.check(not os.path.lexists(marker), "defaults.cfg is gone from the start directory")


def _port_taken_by_another(run, facts, watch):
    """What else held the drawn local port while the launch's own tunnel was not up, from
    plink's start on (the watch's looks) to now: a listener of another run that drew the same
    port in the same second (which may have ended again since), or any other socket bound to
    it (a connection that drew it as its own port, one in TIME_WAIT). Empty when nothing did:
    then the launch itself failed."""
    holders = windows_tunnel.port_holders(facts.local_port, run.prefix)
    return [] if holders.ours else (watch.taken or holders.others)


def _taken_before_end(facts, watch, held_ports=()):
    """What else held the drawn local port when the launcher ended before its own tunnel
    listened (under Wine the launcher takes another process's listener, an IPv6 one too, for its
    tunnel); empty when it did not, or when nothing else held it (then the launch itself
    failed), or when only the test's own listeners did."""
    end_ns = facts.timeline.marks.get("end")
    if end_ns is None or watch.listened_ns is None or end_ns >= watch.listened_ns or facts.local_port in held_ports:
        return []
    return watch.taken


def _check_connected(case, run, world, checks, facts, opens_before, logins_before, watch, held_ports=()):
    taken = _taken_before_end(facts, watch, held_ports)
    if taken:
        raise PortTaken(f"the launcher ended before its tunnel listened on {facts.local_port}, which another process "
                        f"held: {taken}")
    checks.check(procs.is_running(facts.plink) and procs.is_running(facts.viewer),
                 "plink and the viewer outlive the launcher")
    facts.listened = bool(checks.attempt(
        f"the tunnel listens on 127.0.0.1:{facts.local_port}, held by the Wine server of the launch's prefix",
        waits.wait_until, lambda: windows_tunnel.tunnel_listens(facts.local_port, run.prefix),
        LISTEN_AFTER_END_S,
        f"a listener of the wineserver of {run.prefix} on 127.0.0.1:{facts.local_port}"))
    # (the listeners that the test itself holds on drawn ports are not another run's)
    taken = [] if facts.listened or facts.local_port in held_ports else _port_taken_by_another(run, facts, watch)
    if taken:
        raise PortTaken(f"the drawn local port {facts.local_port} was held by another process: {taken}")
    logins = world.logins_logged() - logins_before
    checks.check(logins >= 1, f"sshd logged the password login of {world.user} ({logins} logged)")
    with screen.Screen(world.display) as shown:
        found = checks.attempt("the viewer's window appears", waits.wait_until,
                               lambda: shown.find_windows(pid=facts.viewer.pid), VIEWER_S,
                               f"a window of the viewer (pid {facts.viewer.pid})")
        if found:
            facts.timeline.mark("window")
            _check_viewer_colour(case, run, world, checks, shown, found[0], facts)
    opens = world.forwards_logged() - opens_before
    checks.check(opens >= 1, f"sshd forwarded the viewer's connection to 127.0.0.1:{world.vnc_port} "
                 f"({opens} logged)")
    new_wide = _wide_listeners() - run.listeners_before
    checks.check(not new_wide, "with the world up, nothing new listens beyond loopback", sorted(new_wide))
    # The tunnel is that plink.exe's: it ends when that process ends, before anything else is stopped.
    stopped_at = procs.clock_now()
    procs.stop_tree([facts.plink])
    if facts.listened:
        # (a launch beside this one may draw the freed port: its Wine server is another prefix's)
        checks.attempt(f"once plink.exe (pid {facts.plink.pid}) has ended, nothing listens on "
                       f"{facts.local_port}", waits.wait_until,
                       lambda: not net.held_from_before(facts.local_port, stopped_at, run.prefix), 10,
                       f"port {facts.local_port} free")
    else:
        checks.check(False, f"the tunnel closes when plink.exe ends (it never listened on {facts.local_port}, "
                     "so its closing shows nothing)")
    world.stop_started()
    checks.check(not procs.is_running(facts.plink) and not procs.is_running(facts.viewer),
                 "plink and the viewer have ended")


def _check_viewer_colour(case, run, world, checks, shown, wid, facts):
    last = {}

    def shows_colour():
        picture = shown.grab_window(wid)
        colour, percent = screen.dominant_color(picture)
        last.update(picture=picture, colour=colour, percent=percent)
        return screen.color_close(colour, world.vnc_color) and percent >= VNC_SHARE_PERCENT

    seen = checks.attempt(f"the viewer shows the VNC desktop's colour {world.vnc_color} on "
                          f"{VNC_SHARE_PERCENT}% of its window or more", waits.wait_until, shows_colour, VIEWER_S,
                          f"{world.vnc_color} on the viewer's window")
    if seen:
        facts.timeline.mark("colour")
    if last:
        run.keep_shot(last["picture"], f"{case.label}-viewer.png")
        print(f"         the viewer showed {last['colour']} on {last['percent']}% of its window, "
              f"{_ms(_now_ns() - facts.t0_ns)} ms after Ok"
              + ("" if seen else "; log: " + launcher.log_tail(world.started.log_of("vncviewer", facts.viewer.pid))))
    whole = shown.grab()
    run.keep_shot(whole, f"{case.label}-screen.png")
    point = shown.point_off_window(wid)
    if checks.check(point is not None, "a point of the screen lies outside the viewer's window"):
        beside = screen.color_at(whole, *point)
        checks.check(not screen.color_close(beside, world.vnc_color),
                     f"a point of the screen outside the viewer's window is not that colour (the look "
                     f"can fail): {beside} at {point}")


def _check_ended(case, run, holder, checks, facts, started, opens_before, fails_before, logins_before, watch):
    """plink ended before its tunnel was up (a refused password): as soon as it ended, not after
    the sleep time, the launcher says so in a message box, starts no viewer, records no family,
    and its window stays for another try once the box is dismissed."""
    world = holder.world
    checks.attempt("plink ended by itself", waits.wait_until, lambda: not procs.is_running(facts.plink), 5,
                   f"the end of plink.exe (pid {facts.plink.pid})", interval_s=0.02)
    plink_gone_ms = _ms(_now_ns() - facts.t0_ns)
    checks.check(world.failed_passwords() > fails_before, "sshd refused the password")
    checks.attempt("a message box shows", waits.wait_until,
                   lambda: launcher.find_x_windows(world.display, launcher.MSGBOX_TITLE_RE) or started.ended,
                   case.sleep_ms / 1000 + 20, "the launcher's message box", interval_s=0.05)
    shown_ms = _ms(_now_ns() - facts.t0_ns)
    # Under Wine, which reports no owners, a listener that another run put on the drawn port
    # meanwhile is taken for the tunnel: the launcher then starts the viewer and ends.
    taken = _port_taken_by_another(run, facts, watch) if started.ended is not None else []
    if taken:
        raise PortTaken(f"the drawn local port {facts.local_port} was held by another process: {taken}")
    box = checks.attempt("probe.exe reads the message box", holder.probe.msgbox, 10)
    checks.require(box, f"the message box (the launcher's log: {started.log_tail()})")
    checks.equal(box.caption, "Error", "the message box is captioned 'Error'")
    checks.check(TUNNEL_ENDED in box.texts, f"it says '{TUNNEL_ENDED}'", box.texts)
    # The wait looks at plink's end as it happens: the box follows within a poll and a paint.
    checks.check(shown_ms - plink_gone_ms < 1000, f"it shows once plink has ended, not after the sleep time: "
                 f"{shown_ms} ms after the press began, plink seen gone at {plink_gone_ms} ms "
                 f"(sleep time {case.sleep_ms} ms)")
    with screen.Screen(world.display) as shown:
        run.keep_shot(shown.grab_window(box.xid), f"{case.label}-box.png")
    checks.check(started.ended is None, "the launcher still runs while the box shows")
    checks.equal(world.started.recorded("vncviewer"), [], "no viewer was started")
    marker = Path(world.start_dir) / "defaults.cfg"
    checks.equal(marker.exists(), case.other == TIGHT, f"the viewer family was not recorded (the marker still says "
                 f"'{case.other}')")
    checks.equal(world.logins_logged(), logins_before, "sshd accepted no login")
    ours, _ = windows_tunnel.listeners_of(facts.local_port, run.prefix)
    checks.check(not ours, f"the launch's Wine server holds nothing on the local port {facts.local_port}", ours)
    checks.equal(world.forwards_logged(), opens_before, "sshd forwarded nothing")
    checks.require(box.buttons, "a button to click on the message box")
    launcher.click(world.display, box.buttons[0].center())
    again = checks.attempt("the launcher window is there again once the box is dismissed", holder.probe.window, 10)
    if again:
        checks.equal(again.field(300), world.user, "it still holds the user name, for another try")
    checks.check(started.ended is None, "the launcher still runs, for another try")


def _check_never_up(case, run, world, checks, facts, opens_before, logins_before):
    """A tunnel that never came (plink still asks its question): the viewer started at the bound
    met nothing of ours, and once plink is stopped nothing of the launch is left."""
    checks.check(procs.is_running(facts.plink), "plink still runs (it waits for an answer in its console)")
    ours, _ = windows_tunnel.listeners_of(facts.local_port, run.prefix)
    checks.check(not ours, f"no tunnel listens on the local port {facts.local_port}", ours)
    checks.equal(world.logins_logged(), logins_before, "sshd accepted no login")
    checks.equal(world.forwards_logged(), opens_before, "sshd forwarded nothing")
    procs.stop_tree([facts.plink])
    checks.check(not procs.is_running(facts.plink), "plink, stopped, has ended")
    checks.equal(world.windows_plinks(), [], "no plink.exe of the start directory is left")
    ours, _ = windows_tunnel.listeners_of(facts.local_port, run.prefix)
    checks.check(not ours, f"the launch's Wine server holds nothing on the local port {facts.local_port}", ours)
    world.stop_started()
    checks.check(not procs.is_running(facts.viewer), "the viewer, stopped, has ended")


def _check_held_back(case, checks, facts, sshd):
    """A login that came late (the relay's hold, or the host key answered after the sleep) came
    after the sleep time: the launcher had to wait past it."""
    login_ns = sshd.marks.get("login")
    checks.require(login_ns, "sshd's login seen")
    login_ms = _ms(login_ns - facts.t0_ns)
    checks.check(login_ms >= case.sleep_ms, f"sshd logged the login after the sleep time: {login_ms} ms after the "
                 f"press ({case.sleep_ms} ms)")


def _answer_host_key(case, world, checks, facts, started, console, sshd):
    """As a user who reads plink's question about the new host key once the sleep time has passed:
    "y" and Return in its console, typed again when sshd logs no login within ANSWER_LOGIN_S."""
    answer_ns = facts.t1_ns + int((case.sleep_ms / 1000 + ANSWER_AFTER_SLEEP_S) * 1e9)
    time.sleep(max(0.0, (answer_ns - _now_ns()) / 1e9))
    checks.check("login" not in sshd.marks, "the sleep time has passed with no login: plink asks about the new "
                 "host key")
    checks.check(started.ended is None, "the sleep time has passed and the launcher still waits for the tunnel")

    def answer():
        for typed in range(1, ANSWERS + 1):
            facts.timeline.mark("answer")
            windows_tunnel.type_into_console(world, console, "y")
            try:
                return waits.wait_until(lambda: "login" in sshd.marks, ANSWER_LOGIN_S,
                                        f"sshd logs the login of {world.user} after the answer")
            except waits.WaitTimeout:
                if typed == ANSWERS:
                    raise
                print(f"         plink's console: no login {ANSWER_LOGIN_S} s after 'y' ({typed}); again", flush=True)
    checks.attempt("plink's question about the new host key is answered 'y' in its console, and it logs in",
                   answer)


def _taking_input(window, taking=True):
    """The controls of WAIT_LOCKED_IDS that take input (taking=False: that take none), as
    "ID 'TEXT'"."""
    return [f"{c.id} {c.text!r}" for c in window.controls if c.id in WAIT_LOCKED_IDS and bool(c.enabled) == taking]


def _check_waiting(case, run, holder, checks, window, facts):
    """The window while the launch waits: it answers, its caption counts the whole seconds
    since Ok, its fields, choices and Ok take no input, and Cancel does."""
    look_ns = _now_ns()
    waiting = checks.attempt("the launcher window answers while the launch waits", holder.probe.window, 10,
                             xid=window.xid)
    seen_ns = _now_ns()
    if not waiting:
        return None
    shown = re.fullmatch(rf"{re.escape(WAITING_CAPTION)}(\d+) s", waiting.title)
    if checks.check(shown, f"its caption says '{WAITING_CAPTION}N s'", waiting.title):
        # (the launcher takes its time of Ok up to a moment after the press ended)
        least, most = max(0, (look_ns - facts.t1_ns) // 1_000_000_000 - 1), (seen_ns - facts.t0_ns) // 1_000_000_000
        checks.check(least <= int(shown.group(1)) <= most, f"N is the whole seconds since Ok ({least} to {most} "
                     f"while it was read)", waiting.title)
    checks.equal(_taking_input(waiting), [], "the user-name, password and sleep-time fields, both viewer choices "
                 "and Ok take no input")
    checks.check(waiting.control(CANCEL_ID).enabled, "Cancel takes input", waiting.control(CANCEL_ID))
    with screen.Screen(holder.world.display) as shown_screen:
        run.keep_shot(shown_screen.grab_window(waiting.xid), f"{case.label}-waiting.png")
    return waiting


class _NotBack:
    """A launcher window whose caption is not the one waited for: falsy, shown by its caption."""

    def __init__(self, caption):
        self.caption = caption

    def __bool__(self):
        return False

    def __repr__(self):
        return f"the caption {self.caption!r}"


def _launcher_back(holder, title, xid):
    """The launcher window in the X window `xid` once its caption is `title` again (before: a
    _NotBack)."""
    window = holder.probe.window(5, xid=xid)
    return window if window.title == title else _NotBack(window.title)


def _cancel_and_check(case, run, holder, checks, facts, started, window, password, logins_before):
    """Cancel clicked case.cancel_after_s after Ok, while plink asks about the new host key in
    its console: plink.exe is ended (by its pid), its console goes, and the window is back as
    before Ok (its caption, its fields, what they hold), with nothing recorded or started.
    Returns the window as it is back."""
    world = holder.world
    time.sleep(max(0.0, (facts.t1_ns + int(case.cancel_after_s * 1e9) - _now_ns()) / 1e9))
    checks.check(procs.is_running(facts.plink), f"plink.exe (pid {facts.plink.pid}) still runs "
                 f"{case.cancel_after_s:g} s after Ok")
    checks.equal(world.logins_logged(), logins_before, "no login yet: plink asks about the new host key")
    checks.check(started.ended is None, "the launcher waits for the tunnel")
    waiting = _check_waiting(case, run, holder, checks, window, facts)
    cancel_ns = _now_ns()
    launcher.click(world.display, (waiting or window).center(CANCEL_ID))
    gone = checks.attempt(f"plink.exe (pid {facts.plink.pid}) has ended once Cancel was clicked", waits.wait_until,
                          lambda: not procs.is_running(facts.plink), CANCEL_END_S,
                          f"the end of plink.exe (pid {facts.plink.pid})", interval_s=0.02)
    if gone:
        print(f"         plink.exe gone {_ms(_now_ns() - cancel_ns)} ms after the click on Cancel", flush=True)
    checks.equal(world.windows_plinks(), [], "no plink.exe of the start directory runs")
    title = rf"^{re.escape(windows_tunnel.console_title(world.start_dir))}$"
    with screen.Screen(world.display) as shown:
        checks.attempt("plink's console window has gone", waits.wait_until,
                       lambda: not shown.find_windows(name_re=title), CANCEL_END_S, "no console of plink.exe")
    back = checks.attempt(f"the launcher window is back with its caption '{window.title}'", waits.wait_until,
                          lambda: _launcher_back(holder, window.title, window.xid), CANCEL_END_S,
                          f"the caption '{window.title}'", interval_s=0.2)
    if checks.require(back, "the launcher window after Cancel"):
        checks.equal(_taking_input(back, taking=False), [], "the fields, both viewer choices and Ok take input again")
        checks.equal(back.field(300), world.user, "the user name is still in its field")
        checks.equal(back.field(400), "*" * len(password), f"the password field still holds {len(password)} "
                     "characters")
        checks.check(back.is_checked(case.family), f"'{case.family}' is still on")
        with screen.Screen(world.display) as shown:
            run.keep_shot(shown.grab_window(back.xid), f"{case.label}-back.png")
    checks.check(started.ended is None, "the launcher still runs, for another try")
    checks.equal(world.started.recorded("vncviewer"), [], "no viewer was started")
    marker = Path(world.start_dir) / "defaults.cfg"
    checks.equal(marker.exists(), case.other == TIGHT, f"the viewer family was not recorded (the marker still says "
                 f"'{case.other}')")
    ours, _ = windows_tunnel.listeners_of(facts.local_port, run.prefix)
    checks.check(not ours, f"the launch's Wine server holds nothing on the local port {facts.local_port}", ours)
    checks.equal(world.logins_logged(), logins_before, "sshd accepted no login")
    return back or window


def _check_held_draw(checks, facts, held):
    """The ports that the launch would draw first were another program's: it drew again."""
    checks.check(held.ports, f"another program's listeners on {held.address} held ports that the press could "
                 f"draw first ({held.ports}; held by others already: {held.not_bound})")
    first = launcher.port_drawn_at(facts.seed) if facts.seed is not None else None
    checks.check(first in held.ports + held.not_bound and facts.local_port not in held.ports,
                 f"the port drawn first for the press ({first}) was held on {held.address}, and the launch took "
                 f"a later draw of the same second ({facts.local_port})")


def _check_held_untouched(checks, held):
    checks.equal(held.connections, [], f"nothing connected to the other program's listeners on {held.address}")


def _server_for(case, run, world, stack):
    """The SSH server that the launch's plink reaches: sshd itself, or a relay in front of it
    whose port the prefix's registry names for the launch (with sshd's host key cached for it
    only when the case has one); the world's own settings again when the block ends."""
    if case.relay_hold_s is None:
        return None
    relay = stack.enter_context(loopback.Relay(world.ssh_port, case.relay_hold_s))
    # (the last runs first: the relay's settings and the key plink stored go, then the world's)
    stack.callback(world.trust_in_wine, run.prefix)
    stack.callback(world.untrust_in_wine, relay.port, run.prefix)
    world.trust_in_wine(run.prefix, port=relay.port, cached=case.key_cached)
    return relay


def _held_drawn_ports(stack, address):
    """Another program's listeners on `address` at the ports drawn first for the seconds from
    just before now to HOLD_AHEAD_S after it, for the block."""
    now_s = int(time.time())
    ports = [launcher.port_drawn_at(second) for second in range(now_s - 1, now_s + HOLD_AHEAD_S + 1)]
    return stack.enter_context(loopback.RecordingListeners(ports, address))


def _report_timeline(case, facts, attempt):
    """One line of when each step happened, and with E2E_TIMINGS=FILE a JSON line in FILE."""
    extra = {"sleep": case.sleep_ms, "attempt": attempt}
    print(f"         {facts.timeline.line(case.label, **extra)}", flush=True)
    if os.environ.get("E2E_TIMINGS"):
        facts.timeline.save(os.environ["E2E_TIMINGS"], case.label, **extra)


def _launch_once(case, run, holder, password, attempt):
    world = holder.world
    opens_before, fails_before = world.forwards_logged(), world.failed_passwords()
    logins_before = world.logins_logged()
    facts = Launch()
    _prepare(case, world)
    args = [world.target] + ([case.sleep_arg] if case.sleep_arg is not None else [])
    with contextlib.ExitStack() as around:
        _server_for(case, run, world, around)
        started = launcher.Launcher(world, args, run.work, prefix=run.prefix, tag=f"{case.label}-{attempt}",
                                    record=run.record).start()
        watch = scan = sshd = None
        try:
            with CheckList(case.label, secrets=[world.password, password]) as checks:
                window = _open_and_fill(case, run, holder, checks, password)
                held = _held_drawn_ports(around, case.hold_drawn) if case.hold_drawn else None
                watch = windows_tunnel.PlinkWatch(world, run.prefix).start()
                scan = CommandLineScan(password).start()
                sshd = SshdWatch(world).start()
                _press(case, world, window, facts)
                if case.cancel_after_s is not None:
                    if checks.attempt("plink.exe runs in a console window of its own, where it asks",
                                      windows_tunnel.console_window, world, 10):
                        facts.timeline.mark("console")
                    _check_tunnel_start(case, world, checks, facts, password, watch)
                    _note_plink(run, world, facts)
                    window = _cancel_and_check(case, run, holder, checks, facts, started, window, password,
                                               logins_before)
                    # Ok again, in the same window: a launch of its own, watched anew.
                    watch.stop()
                    if watch.seen_ns is not None:
                        facts.timeline.mark("plink", watch.seen_ns)
                    _report_timeline(replace(case, label=f"{case.label}-before-cancel"), facts, attempt)
                    facts = Launch()
                    watch = windows_tunnel.PlinkWatch(world, run.prefix).start()
                    _press(case, world, window, facts)
                if case.outcome != "ended":
                    # No key is pressed in it: plink runs in a console of its own (a wrapper's
                    # plink in that of the interpreter that runs the wrapper), as when the
                    # launcher is started from Explorer, and -no-antispoof keeps it from stopping.
                    console = checks.attempt(
                        "plink.exe runs in a console window of its own (the launcher has none)",
                        windows_tunnel.console_window, world, 10, r"(?i)^.*\\(cmd|plink)\.exe$" if case.wrapper else None)
                    if console:
                        facts.timeline.mark("console")
                    if case.answer_key and checks.require(console, "plink's console, to answer in"):
                        _answer_host_key(case, world, checks, facts, started, console, sshd)
                if case.outcome == "ended":
                    _check_tunnel_start(case, world, checks, facts, password, watch)
                    _note_plink(run, world, facts)
                    _check_ended(case, run, holder, checks, facts, started, opens_before, fails_before, logins_before,
                                 watch)
                else:
                    _check_end(case, started, checks, facts, watch)
                    _check_tunnel_start(case, world, checks, facts, password, watch)
                    _note_plink(run, world, facts)
                    _check_viewer_start(case, world, checks, facts)
                    run.started.append(facts.viewer)
                    if case.outcome == "bound":
                        _check_never_up(case, run, world, checks, facts, opens_before, logins_before)
                    else:
                        if case.relay_hold_s or case.answer_key:
                            _check_held_back(case, checks, facts, sshd)
                        if held is not None:
                            _check_held_draw(checks, facts, held)
                        try:
                            _check_connected(case, run, world, checks, facts, opens_before, logins_before, watch,
                                             held.ports if held is not None else ())
                        finally:
                            if held is not None:
                                _check_held_untouched(checks, held)
                _check_scan(case, checks, scan.stop(), facts)
        except CheckFailed as failed:
            # A port that another run held is told apart from a launch that failed.
            if isinstance(failed.__cause__, PortTaken):
                raise failed.__cause__ from None
            raise
        finally:
            if watch is not None:
                watch.stop()
                for step, ns in (("plink", watch.seen_ns), ("listens", watch.listened_ns)):
                    if ns is not None:
                        facts.timeline.mark(step, ns)
            if sshd is not None:
                facts.timeline.update(sshd.stop().marks)
            _report_timeline(case, facts, attempt)
            if scan is not None:
                scan.stop()
            started.stop()
            world.stop_started()
            if case.wrapper:
                _unwrap_plink(world)


def _note_plink(run, world, facts):
    """The launch's plink, stopped at the run's end and, after a crash, by the world's sweep."""
    run.started.append(facts.plink)
    records.Record(world.record_path, support.world.KIND).add_proc_identity(facts.plink)


@pytest.mark.parametrize("case", CASES, ids=[case.label for case in CASES])
def test_launch(case, run, holder):
    world = holder.world
    if case.password is not None:
        accounts.set_password(world.user, case.password)
    password = case.password or world.password
    # A wrong one is the right one with its last character changed.
    password = password if case.right_password else password[:-1] + ("x" if password[-1] != "x" else "y")
    t_case_ns = _now_ns()
    try:
        for attempt in range(1, LAUNCH_TRIES + 1):
            try:
                _launch_once(case, run, holder, password, attempt)
                break
            except PortTaken as taken:
                print(f"         {case.label}: {taken}; not a failure of the launch, launching again "
                      f"({attempt} of {LAUNCH_TRIES})")
        else:
            pytest.fail(f"{case.label}: in {LAUNCH_TRIES} launches the drawn local port was held by another "
                        "process each time")
    finally:
        if case.password is not None:
            accounts.set_password(world.user, world.password)
        print(f"         {case.label} took {_ms(_now_ns() - t_case_ns)} ms")


# ---- two launches pressed in one second ----------------------------------------------------------

# The two launches: each launcher in a start folder of its own (the world's, and one beside it
# with a VNC desktop of its own behind the same sshd), one family each.
ONE_SECOND_CASES = (Case("one-second-first", ULTRA, "button", right_password=True),
                    Case("one-second-second", TIGHT, "button", right_password=True))
# The second desktop's colour, far from the world's: a viewer that went through the other
# launch's tunnel shows the other colour.
SECOND_COLOR = "#8b2e6d"
# Both presses begin this early in a second at the latest, so that both launchers take their
# time of Ok in it (two clicks take about 0.1 s).
ONE_SECOND_LATEST_S = 0.3
# Where the second launcher's window is put, beside the first (which stays at its place).
SECOND_WINDOW_AT = (700, 222)


class NotTogether(Exception):
    """The two launches were not what the test needs: drawn in two seconds, or the tunnel of the
    earlier draw listened before the other launcher started its plink (then its listener, not its
    claim, may have parted them)."""


class _Named:
    """The checks of a CheckList, each named for one of the launches it looks at."""

    def __init__(self, checks, name):
        self.checks, self.name = checks, name

    def check(self, ok, what, seen=None):
        return self.checks.check(ok, f"{self.name}: {what}", seen)

    def equal(self, got, want, what):
        return self.checks.equal(got, want, f"{self.name}: {what}")

    def attempt(self, what, function, *args, **kwargs):
        return self.checks.attempt(f"{self.name}: {what}", function, *args, **kwargs)

    def require(self, value, what):
        return self.checks.require(value, f"{self.name}: {what}")


def _title_of(world):
    """The launcher window's title for the world's target: "Morvane 127.0.0.1 VNCPORT"."""
    return f"{launcher.LAUNCHER_TITLE}127.0.0.1 {world.vnc_port}"


def _second_folder(run, world, stack):
    """A start folder beside the world's, for a second launcher: plink.exe, vncviewer.exe and
    morvane.exe, and a VNC desktop of its own in SECOND_COLOR behind the same sshd, as a World
    whose start, run and pids folders and VNC desktop are its own (its target that desktop). What
    it starts is stopped when the block ends, and after a crash by a sweep (the world's record
    names its pids folder and its VNC server)."""
    folder = run.work / "second"
    for name in ("start", "run", "pids", "vnc"):
        (folder / name).mkdir(mode=0o700, parents=True, exist_ok=True)
    record = records.Record(world.record_path, support.world.KIND)
    record.add_pids(folder / "pids")
    xvfb = re.fullmatch(r":(\d+)(\.\d+)?", world.display)
    vnc = stack.enter_context(servers.start_xtigervnc(folder / "vnc" / "xtigervnc.log", record,
                                                      avoid=int(xvfb.group(1)) if xvfb else None))
    servers.show_color(f":{vnc.address}", SECOND_COLOR)
    vnc_port = net.vnc_port(vnc.address)
    second = replace(world, dir=str(folder), start_dir=str(folder / "start"), run_dir=str(folder / "run"),
                     pids_dir=str(folder / "pids"), vnc_display=vnc.address, vnc_port=vnc_port,
                     vnc_color=SECOND_COLOR,
                     target=f"127.0.0.1:{vnc.address}" if vnc.address <= 9 else f"127.0.0.1:{vnc_port}")
    plink = Path(second.start_dir) / "plink.exe"
    shutil.copyfile(Path(world.start_dir) / "plink.exe", plink)
    os.chmod(plink, 0o755)
    launcher.place_exe(second, run.exe)
    stack.callback(second.stop_started)
    return second


def _put_beside(holder, checks, first, title):
    """The second launcher's window put beside the first one, as a window manager would: the
    two show side by side, each clicked where it is."""
    shown = holder.probe.window(20, title)
    launcher.place_window(holder.world.display, shown.xid, SECOND_WINDOW_AT)

    def beside():
        window = holder.probe.window(5, title)
        return window if window.x >= first.x + first.w else None
    checks.attempt("the second launcher window is put beside the first", waits.wait_until, beside, 10,
                   f"the window '{title}' to the right of x {first.x + first.w}", interval_s=0.2)


def _viewer_peer_ports(viewer):
    """The ports that the viewer's TCP connections reach (on loopback)."""
    try:
        connections = psutil.Process(viewer.pid).connections(kind="tcp")
    except psutil.Error:
        return []
    return sorted({c.raddr.port for c in connections if c.raddr and c.status == psutil.CONN_ESTABLISHED})


def _colour_shown(display, viewer, colour):
    """Whether a window of the viewer shows `colour` on VNC_SHARE_PERCENT of it or more, and what it
    shows: (bool, colour, percent)."""
    with screen.Screen(display) as shown:
        found = shown.find_windows(pid=viewer.pid)
        if not found:
            return False, None, 0
        seen, percent = screen.dominant_color(shown.grab_window(found[0]))
    return screen.color_close(seen, colour) and percent >= VNC_SHARE_PERCENT, seen, percent


def _check_apart(checks, facts, watches):
    """The two local ports: drawn in one second, different. Raises NotTogether when the
    launches are not two of one second whose ports only the claim could part."""
    seeds = [launch.seed for launch in facts]
    if None in seeds or seeds[0] != seeds[1]:
        raise NotTogether(f"the launchers drew their ports in the seconds {seeds}, not in one")
    draws = launcher.ports_drawn_at(seeds[0])
    order = [draws.index(launch.local_port) for launch in facts]
    # The launch that took the earlier draw, and the other, which drew after it: before it
    # started its plink, which the watch saw start.
    earlier = 0 if order[0] <= order[1] else 1
    listened, other_started = watches[earlier].listened_ns, watches[1 - earlier].seen_ns
    if listened is not None and other_started is not None and listened <= other_started:
        raise NotTogether(f"the tunnel of the earlier draw listened {_ms(other_started - listened)} ms before the "
                          "other launcher's plink was seen")
    checks.check(facts[0].local_port != facts[1].local_port,
                 f"the two launches, drawn in one second ({seeds[0]}: {draws}), took different local ports: "
                 f"{[launch.local_port for launch in facts]} (draws {order})")


def _overlap(box, other):
    x, y, width, height = box
    ox, oy, owidth, oheight = other
    return x < ox + owidth and ox < x + width and y < oy + oheight and oy < y + height


def _viewers_apart(display, checks, facts):
    """The viewers' windows, the second put beside the first (or below it) as a window manager
    would, so that both show at once."""
    windows = []
    with screen.Screen(display) as shown:
        for launch, named in zip(facts, checks):
            found = named.attempt("the viewer's window appears", waits.wait_until,
                                  lambda pid=launch.viewer.pid: shown.find_windows(pid=pid), VIEWER_S,
                                  f"a window of the viewer (pid {launch.viewer.pid})")
            named.require(found, "the viewer's window")
            windows.append(found[0])
        x, y, width, height = shown.geometry(windows[0])
        screen_w, _ = shown.size()
        spot = (x + width + 8, y) if x + 2 * width + 8 <= screen_w else (x, y + height + 8)
        launcher.place_window(display, windows[1], spot)
        checks[1].attempt("its window is put beside the first viewer's", waits.wait_until,
                          lambda: not _overlap(shown.geometry(windows[0]), shown.geometry(windows[1])), 10,
                          f"the two viewers' windows apart (the second at {spot})", interval_s=0.1)


def _check_both_shown(run, worlds, checks, facts, watches):
    """Each viewer shows its own desktop, both at once, through its own launch's tunnel."""
    for launch, watch in zip(facts, watches):
        taken = _taken_before_end(launch, watch)
        if taken:
            raise PortTaken(f"a launcher ended before its tunnel listened on {launch.local_port}, which another "
                            f"process held: {taken}")
    for world, launch, named in zip(worlds, facts, checks):
        named.check(procs.is_running(launch.plink) and procs.is_running(launch.viewer),
                    "plink and the viewer outlive the launcher")
        launch.listened = bool(named.attempt(
            f"the tunnel listens on 127.0.0.1:{launch.local_port}, held by the Wine server of the launch's prefix",
            waits.wait_until, lambda port=launch.local_port: windows_tunnel.tunnel_listens(port, run.prefix),
            LISTEN_AFTER_END_S, f"a listener of the wineserver of {run.prefix} on 127.0.0.1:{launch.local_port}"))
    for launch, watch in zip(facts, watches):
        taken = [] if launch.listened else _port_taken_by_another(run, launch, watch)
        if taken:
            raise PortTaken(f"the drawn local port {launch.local_port} was held by another process: {taken}")
    _viewers_apart(worlds[0].display, checks, facts)
    for world, launch, named in zip(worlds, facts, checks):
        def shows(world=world, launch=launch):
            return _colour_shown(world.display, launch.viewer, world.vnc_color)[0]
        named.attempt(f"the viewer shows its own desktop's colour {world.vnc_color}", waits.wait_until, shows,
                      VIEWER_S, f"{world.vnc_color} in a window of the viewer (pid {launch.viewer.pid})")
    for world, launch, named in zip(worlds, facts, checks):
        both, colour, percent = _colour_shown(world.display, launch.viewer, world.vnc_color)
        named.check(both, f"with both viewers up, it still shows {world.vnc_color}", f"{colour} on {percent}%")
        named.equal(_viewer_peer_ports(launch.viewer), [launch.local_port],
                    f"the viewer is connected to its own launch's tunnel, 127.0.0.1:{launch.local_port}, and no other")
    with screen.Screen(worlds[0].display) as shown:
        run.keep_shot(shown.grab(), "one-second-screen.png")


def _check_tunnels_own(run, worlds, checks, facts, opens_before):
    """sshd forwarded each viewer to its own desktop; each tunnel is its own plink's: it goes
    when that plink ends, and the other one stays."""
    for world, launch, named, before in zip(worlds, facts, checks, opens_before):
        opens = world.forwards_logged() - before
        named.check(opens >= 1, f"sshd forwarded a connection to 127.0.0.1:{world.vnc_port} ({opens} logged)")
    for ended, launch in enumerate(facts):
        stopped_at = procs.clock_now()
        procs.stop_tree([launch.plink])
        checks[ended].attempt(f"once its plink.exe (pid {launch.plink.pid}) has ended, nothing listens on "
                              f"{launch.local_port}", waits.wait_until,
                              lambda port=launch.local_port: not net.held_from_before(port, stopped_at, run.prefix),
                              10, f"port {launch.local_port} free")
        for other in facts[ended + 1:]:
            checks[ended].check(windows_tunnel.tunnel_listens(other.local_port, run.prefix),
                                f"the other launch's tunnel still listens on {other.local_port}")


def _report_pair(facts, watches, attempt):
    """The timeline line of each of the two launches, and when the second press began after the first."""
    for case, launch, watch in zip(ONE_SECOND_CASES, facts, watches):
        for step, ns in (("plink", watch.seen_ns), ("listens", watch.listened_ns)):
            if ns is not None:
                launch.timeline.mark(step, ns)
        _report_timeline(case, launch, attempt)
    print(f"         the second press began {_ms(facts[1].t0_ns - facts[0].t0_ns)} ms after the first", flush=True)


def _two_launches_once(run, holder, attempt):
    world = holder.world
    with contextlib.ExitStack() as around:
        second = _second_folder(run, world, around)
        worlds = (world, second)
        around.callback(world.stop_started)
        for case, each in zip(ONE_SECOND_CASES, worlds):
            _prepare(case, each)
        opens_before = [each.forwards_logged() for each in worlds]
        logins_before = world.logins_logged()
        facts = [Launch(), Launch()]
        launchers, watches, windows = [], [], []
        with CheckList("two-launches-in-one-second", secrets=[world.password]) as checks:
            named = [_Named(checks, case.label) for case in ONE_SECOND_CASES]
            for case, each, check in zip(ONE_SECOND_CASES, worlds, named):
                launchers.append(launcher.Launcher(each, [each.target], run.work, prefix=run.prefix,
                                                   tag=f"{case.label}-{attempt}", record=run.record).start())
                around.callback(launchers[-1].stop)
                if windows:
                    _put_beside(holder, check, windows[0], _title_of(each))
                windows.append(_open_and_fill(case, run, holder, check, world.password, _title_of(each)))
            for each in worlds:
                watches.append(windows_tunnel.PlinkWatch(each, run.prefix).start())
                around.callback(watches[-1].stop)
            launcher.move(world.display, windows[0].center(100))
            # Kept here: the checks below predict that both ports are draws of one second, and a
            # launch of another run (another prefix, whose claims these launchers cannot see)
            # pressed in it would draw them too.
            launcher.claim_launch_second(latest_s=ONE_SECOND_LATEST_S)
            for window, launch in zip(windows, facts):
                if launch is facts[1]:
                    launcher.move(world.display, window.center(100))
                launch.t0_ns = _now_ns()
                launcher.click(world.display)
                launch.t1_ns = _now_ns()
                launch.timeline.mark("press", launch.t0_ns)
                launch.timeline.mark("pressed", launch.t1_ns)
            around.callback(_report_pair, facts, watches, attempt)
            for each, check in zip(worlds, named):
                check.attempt("plink.exe runs in a console window of its own", windows_tunnel.console_window, each, 10)
            for case, each, check, launch, watch, started in zip(ONE_SECOND_CASES, worlds, named, facts, watches,
                                                                 launchers):
                _check_end(case, started, check, launch, watch)
                _check_tunnel_start(case, each, check, launch, world.password, watch)
                _note_plink(run, world, launch)
            _check_apart(checks, facts, watches)
            logins = world.logins_logged() - logins_before
            checks.check(logins >= 2, f"sshd logged a password login of {world.user} for each launch ({logins} logged)")
            for case, each, check, launch in zip(ONE_SECOND_CASES, worlds, named, facts):
                _check_viewer_start(case, each, check, launch)
                run.started.append(launch.viewer)
            _check_both_shown(run, worlds, named, facts, watches)
            _check_tunnels_own(run, worlds, named, facts, opens_before)


def test_two_launches_in_one_second(run, holder):
    """Two launchers, each in a start folder of its own, and Ok in both within one second: they
    draw the same ports, the first one's claim sends the second to the next draw, and each viewer
    shows its own desktop through its own plink's tunnel."""
    t_case_ns = _now_ns()
    try:
        for attempt in range(1, LAUNCH_TRIES + 1):
            try:
                _two_launches_once(run, holder, attempt)
                break
            except (PortTaken, NotTogether) as missed:
                print(f"         two launches in one second: {missed}; not a failure of the launches, launching "
                      f"again ({attempt} of {LAUNCH_TRIES})", flush=True)
        else:
            pytest.fail(f"in {LAUNCH_TRIES} tries the two launches were never two of one second on ports of their own")
    finally:
        holder.world.stop_started()
        print(f"         two launches in one second took {_ms(_now_ns() - t_case_ns)} ms")


# ---- scripts/run.sh with a bogus target ---------------------------------------------------------

def _start_run_script(run, args, env, log):
    with open(log, "ab") as out:
        return procs.spawn([str(RUN_SCRIPT), *args], record=run.record, env=env,
                           stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)


def test_bogus_target(run, holder):
    """scripts/run.sh 10.0.0.256 shows the launcher's message, dismissed by a click."""
    world = holder.world
    world.stop_started()
    log = run.work / "bogus-target.log"
    env = dict(os.environ, DISPLAY=world.display)
    child = _start_run_script(run, ["10.0.0.256"], env, log)
    world.add_launcher(child)
    try:
        with CheckList("bogus-target") as checks:
            box = checks.attempt("scripts/run.sh 10.0.0.256 shows a message box", holder.probe.msgbox,
                                 RUN_SCRIPT_S - 60)
            checks.require(box, f"the message box (scripts/run.sh said: {launcher.log_tail(log, 5)})")
            checks.equal(box.caption, "Error", "the message box is captioned 'Error'")
            checks.check("Invalid IP address 10.0.0.256" in box.texts, "it says 'Invalid IP address 10.0.0.256'",
                         box.texts)
            checks.equal([button.text for button in box.buttons], ["OK"], "it has one button, OK")
            checks.equal(launcher.find_x_windows(world.display, launcher.LAUNCHER_TITLE_RE), [],
                         "no launcher window was made")
            with screen.Screen(world.display) as shown:
                run.keep_shot(shown.grab_window(box.xid), "bogus-target-box.png")
            checks.require(box.buttons, "a button to click")
            launcher.click(world.display, box.buttons[0].center())
            status = procs.end_status(child, 20)
            checks.check(status == 0, "scripts/run.sh ends once the message is dismissed, with status 0",
                         f"status {status}" if status is not None else "still running after 20 s")
    finally:
        if child.poll() is None:
            procs.stop_tree(child, grace_s=10)
        world.stop_started()


# ---- the world goes ---------------------------------------------------------------------------

def test_world_down(run, holder):
    world = holder.world
    # What the wrappers and the caller recorded, and what the world's record names (its servers).
    recorded = world.started.recorded() + world.server_identities()
    record = Path(world.record_path) if world.record_path else None
    with CheckList("world down") as checks:
        checks.check(record is not None and record.is_file(), "the world keeps a record of what it made", record)
        down_began = procs.clock_now()
        checks.attempt("the world goes down without an error", holder.down)
        idents = recorded + run.started
        checks.check(idents and not any(map(procs.is_running, idents)),
                     "every process of the run has ended", [ident.pid for ident in idents])
        checks.check(accounts.exists(world.user) is False, f"the throwaway user {world.user} is gone")
        # Runs beside this one may take a port once it is free: their servers are started anew.
        held = {port: net.held_from_before(port, down_began, run.prefix) for port in (world.ssh_port, world.vnc_port)}
        checks.check(not any(held.values()), f"the sshd port {world.ssh_port} and the VNC port {world.vnc_port} "
                     "are free again (or taken by a process started since)", held)
        left = sorted(os.listdir(world.dir)) if os.path.isdir(world.dir) else []
        checks.check(not left, "the world's directory is empty or gone", left)
        checks.check(record is not None and not record.exists(), f"the world's record ({record}) is gone")


# ---- the demo, twice --------------------------------------------------------------------------

@dataclass(frozen=True)
class DemoRun:
    status: Optional[int]
    output: str
    shots: Path

    def shown(self, pattern):
        found = re.search(pattern, self.output, re.M)
        return found.group(1) if found else None

    @property
    def user(self):
        return self.shown(r"^      User Name   (mvtest[0-9a-f]*)$")

    @property
    def password(self):
        return self.shown(r"^      Password    (.*)        \(with its blanks\)$")


@pytest.fixture(scope="module")
def demos(run):
    """scripts/run.sh without arguments and without a display (the demo, headless), twice."""
    done = {}
    for number in (1, 2):
        shots = run.work / f"demo-{number}"
        log = run.work / f"demo-{number}.log"
        env = {key: value for key, value in os.environ.items() if key != "DISPLAY"}
        env["MORVANE_DEMO_SHOTS"] = str(shots)
        started_ns = _now_ns()
        child = _start_run_script(run, [], env, log)
        try:
            status = procs.end_status(child, RUN_SCRIPT_S)
        finally:
            if child.poll() is None:
                procs.stop_tree(child, grace_s=DEMO_STOP_S)
        print(f"         demo {number} took {_ms(_now_ns() - started_ns)} ms")
        done[number] = DemoRun(status, log.read_text(errors="replace"), shots)
    return done


@budgets.with_setup(DEMOS_S)
@pytest.mark.parametrize("number", [1, 2], ids=["headless-demo-1", "headless-demo-2"])
def test_headless_demo(number, demos):
    demo = demos[number]
    with CheckList(f"demo-{number}") as checks:
        checks.equal(demo.status, 0, "scripts/run.sh (the demo, headless) exits 0"
                     + ("" if demo.status == 0 else f"; its output: {demo.output[-600:]}"))
        picture = demo.shots / "demo.png"
        checks.check(picture.is_file() and picture.stat().st_size > 0, "it saved its screenshots")
        waiting = demo.shots / "waiting.png"
        checks.check(waiting.is_file() and waiting.stat().st_size > 0,
                     "it saved the picture of the window while Ok waits for the tunnel")
        checks.check(re.search(r"^demo: the window while Ok waits for the tunnel: 'Morvane - waiting "
                               r"for the tunnel, \d+ s', its fields taking no input$", demo.output, re.M),
                     "it saw the window wait for the tunnel: its caption said so, its fields took no input")
        checks.check(re.search(r"^demo: stopped everything it started$", demo.output, re.M),
                     "it stopped everything it started")
        checks.check(demo.user and not accounts.exists(demo.user),
                     f"the throwaway user it showed ({demo.user}) is gone")


def test_demo_passwords(demos):
    shown = [demos[number].password for number in (1, 2)]
    with CheckList("demo passwords") as checks:
        checks.check(all(password and " " in password for password in shown),
                     "the two demos showed a password each, with a blank in it", shown)
        checks.check(shown[0] != shown[1], "the two demos' passwords differ", shown)


# ---- nothing left behind ------------------------------------------------------------------------

def _named_by_live_runs(work, directory=None):
    """(accounts, real paths) that the crash records of runs beside this one that are still
    going name, with what the records directories of their own hold. A record is this run's
    when this process owns it or it names a directory inside the run's own (the demos' worlds,
    made in its TMPDIR). `directory`: the records directory to read, by default the one this
    process was given, read when it is called."""
    return records.named_by_others(directory or records.given_dir(), owner_pid=os.getpid(), inside=work)


def _left_dirs(world_dirs, dirs_before, live_dirs):
    """The world and demo directories under /tmp that are new and that no live run beside this
    one names (by their real paths); one that went since the look was not left."""
    return sorted(path for path in world_dirs - dirs_before
                  if os.path.realpath(path) not in live_dirs and os.path.lexists(path))


def _left_accounts(new_accounts, live_users, live_dirs, account_of=accounts.account):
    """The new tagged accounts that no live run beside this one names, by name or by a
    directory that holds the account's home (a check beside it makes accounts whose homes lie
    in its own directory and have gone on purpose); whether the home is still there does not
    excuse it. One that went since the look was not left."""
    def inside_live_dir(home):
        real = os.path.realpath(home)
        return any(real.startswith(directory + os.sep) for directory in live_dirs)
    left = []
    for name in sorted(set(new_accounts) - set(live_users)):
        entry = account_of(name)
        if entry is not None and not inside_live_dir(entry.pw_dir):
            left.append(name)
    return left


def test_leaves_nothing(run):
    if run.holder is not None:
        run.holder.down()
    with CheckList("nothing left") as checks:
        new_wide = _wide_listeners() - run.listeners_before
        checks.check(not new_wide, "nothing listens beyond loopback that did not before the run", sorted(new_wide))
        # What runs beside this one made does not count: what their records name, and the
        # accounts of earlier versions, which keep a home in their world's directory. The
        # records are read after the look: a run records a directory just after it makes it.
        tagged, world_dirs = _tagged_accounts(), _world_dirs()
        others_users, others_dirs = _named_by_live_runs(run.work)
        left = _left_accounts(tagged - run.accounts_before, others_users, others_dirs)
        checks.check(not left, "no account of ours is left", left)
        # Wine's server keeps its socket in TMPDIR (Debian's Wine, in a wine-XXXXXX directory that
        # it never removes): ending the server of this run's prefix removes that directory too,
        # so nothing at all may be left, Wine's directories included.
        wine.end_server(run.prefix)
        files = sorted(os.listdir(run.tmp))
        checks.check(not files, "no file or directory of the run or the demos is left in its TMPDIR", files)
        dirs = _left_dirs(world_dirs, run.dirs_before, others_dirs)
        checks.check(not dirs, "nor one under /tmp that only they would make", dirs)


class _Owner:
    """A process to own a record: still running, or ended once the record names it."""

    def __init__(self, alive):
        self.child = subprocess.Popen(["sleep", "600"])
        self.alive = alive

    def begin(self, kind, directory):
        record = records.Record.begin(kind, owner=self.child.pid, directory=directory)
        if not self.alive:
            self.end()
        return record

    def end(self):
        procs.stop_tree(self.child, grace_s=1)


def _record_a_demo_dir(whose, demo_dir, owners, directory):
    """A demo's record in `directory` naming demo_dir, owned as `whose` says; in the records
    directory of a run's own that another record names, for "held" and "held-by-gone"."""
    if whose not in ("held", "held-by-gone"):
        owners.append(_Owner(alive=whose == "live"))
        owners[-1].begin("demo", directory).add_dir(demo_dir)
        return
    owners.append(_Owner(alive=whose == "held"))
    holder = owners[-1].begin("e2e-session", directory)
    inner = Path(tempfile.mkdtemp(prefix="morvane-records."))
    holder.add_records(inner)
    owners.append(_Owner(alive=False))
    owners[-1].begin("demo", inner).add_dir(demo_dir)


class _Entry:
    def __init__(self, home):
        self.pw_dir = str(home)


def test_leaves_nothing_excuses_only_accounts_that_live_runs_name_or_hold(tmp_path):
    """An account is left when no live run names it nor holds its home's directory, whether its
    home is still there or not; one that went since the look is not."""
    live_dir, gone_dir = tmp_path / "live", tmp_path / "gone"
    live_dir.mkdir()
    (tmp_path / "kept" / "home").mkdir(parents=True)
    homes = {"named": "/nonexistent", "in-a-live-dir": live_dir / "x" / "home",
             "in-a-gone-dir": gone_dir / "home", "nowhere": "/nonexistent",
             "keeps-its-home": tmp_path / "kept" / "home", "went": None}
    entries = {name: (_Entry(home) if home is not None else None) for name, home in homes.items()}
    left = _left_accounts(homes, {"named"}, {os.path.realpath(live_dir)}, entries.get)
    assert left == ["in-a-gone-dir", "keeps-its-home", "nowhere"]


# whose record names a demo directory under /tmp, and whether test_leaves_nothing excuses it
LEFT_DEMO_CASES = {
    "gone-demo-left-it": ("gone", False),
    "live-demo-beside-it": ("live", True),
    "killed-by-a-live-run-beside-it": ("held", True),
    "gone-run-holding-a-killed-one": ("held-by-gone", False),
}


@pytest.mark.parametrize("case", LEFT_DEMO_CASES.values(), ids=LEFT_DEMO_CASES.keys())
def test_leaves_nothing_excuses_only_what_live_runs_name(case):
    """A demo that left its /tmp/morvane-demo.* with its record still in place fails
    test_leaves_nothing; the directory of a demo still going beside it does not."""
    if os.geteuid() != 0:
        pytest.fail("the records directory is root's")
    whose, excused = case
    outer = records.Record.begin("e2e-launches")
    demo_dir = Path(tempfile.mkdtemp(prefix="morvane-demo.", dir="/tmp"))
    try:
        # What this makes is swept with the private records directory when the block ends.
        with leftovers.private_records(outer) as private:
            owners = []
            try:
                _record_a_demo_dir(whose, demo_dir, owners, private)
                # the run is elsewhere: the demo's directory is not inside its own
                _, live_dirs = _named_by_live_runs(Path("/nonexistent/morvane-e2e-run"), private)
                left = _left_dirs({str(demo_dir)}, set(), live_dirs)
            finally:
                for owner in owners:
                    owner.end()
        assert left == ([] if excused else [str(demo_dir)]), (left, live_dirs)
    finally:
        fs.remove_dir(demo_dir)
        outer.end()
