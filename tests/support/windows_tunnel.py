"""PuTTY's Windows plink.exe under Wine, seen from outside: its words (/proc/PID/cmdline of a
Windows program under Wine holds its command line split into words, its Windows path first),
and its tunnel, whose listening socket belongs to the wineserver of the prefix rather than to
the plink process.

    watch = PlinkWatch(world, prefix).start()   before the press: catches a plink that ends at once
    seen = watch.first_within(5)                (identity, words, cwd) of the first one started
    watch.listened_ns                           when its tunnel was first seen listening (or None)
    watch.missed_ns                             when the last look that saw nothing listen there began
"""
import os
import re
import threading
import time
from typing import NamedTuple, Optional

import psutil

from . import net, procs, waits


class Seen(NamedTuple):
    ident: procs.Identity
    words: list
    cwd: Optional[str]


def wineservers(prefix):
    """Identities of the running wineservers of `prefix` (by the WINEPREFIX they were given)."""
    wanted = os.path.realpath(str(prefix))

    def of_prefix(process):
        given = process.name().startswith("wineserver") and process.environ().get("WINEPREFIX")
        return given and os.path.realpath(given) == wanted
    found = []
    for process in procs.matching(of_prefix):
        try:
            found.append(procs.Identity(process.pid, process.create_time()))
        except psutil.Error:
            continue
    return found


def listeners_of(port, prefix):
    """The listeners on `port` that the wineservers of `prefix` hold, and those that others do."""
    servers = {ident.pid for ident in wineservers(prefix)}
    ours, others = [], []
    for item in net.on_port(port):
        (ours if item.pid in servers else others).append(item)
    return ours, others


class PortHolders(NamedTuple):
    ours: list      # addresses the wineservers of the prefix listen on at the port
    others: list    # "IP:PORT STATE pid PID" of every other TCP socket bound to the port
    # addresses anything at all listens on at the port (whoever the system says holds it)
    listening: list = []


def port_holders(port, prefix):
    """Who holds `port`, in one look: the addresses where the wineservers of `prefix` listen on
    it, and every other TCP socket on the machine bound to it, whatever its state (a listener of
    another run that drew the same port, a connection that drew it as its own, one in TIME_WAIT,
    whose pid is None). Any of the others keeps a listener from binding the port."""
    servers = {ident.pid for ident in wineservers(prefix)}
    ours, others, listening = set(), set(), set()
    for connection in psutil.net_connections(kind="tcp"):
        if not connection.laddr or connection.laddr.port != int(port):
            continue
        if connection.status == psutil.CONN_LISTEN:
            listening.add(connection.laddr.ip)
        if connection.pid in servers:
            if connection.status == psutil.CONN_LISTEN:
                ours.add(connection.laddr.ip)
        else:
            others.add(f"{connection.laddr.ip}:{port} {connection.status} pid {connection.pid}")
    return PortHolders(sorted(ours), sorted(others), sorted(listening))


def tunnel_listens(port, prefix):
    """True when a wineserver of `prefix` listens on 127.0.0.1:PORT."""
    return "127.0.0.1" in port_holders(port, prefix).ours


def _seen(process, start_dir):
    """What `process` (named plink) is, when it is a plink.exe under Wine running in `start_dir`."""
    cwd = process.cwd()
    if not os.path.basename(process.exe()).startswith("wine") or cwd != start_dir:
        return None
    # Wine writes the words over the loader's own argv and pads the rest with NULs.
    words = process.cmdline()
    while words and words[-1] == "":
        words.pop()
    return Seen(procs.Identity(process.pid, process.create_time()), words, cwd)


def settled_cwd(seen):
    """The working directory of the plink `seen` now, while it runs (else as it was seen): while
    Wine starts a program, its Unix working directory passes through the prefix's
    C:\\windows before it settles at the Windows current directory."""
    try:
        if procs.is_running(seen.ident):
            return psutil.Process(seen.ident.pid).cwd()
    except psutil.Error:
        pass
    return seen.cwd


def windows_plinks(start_dir):
    """What runs of the plink.exe of `start_dir` under Wine (found by its name, Wine's loader
    and its working directory, which Wine keeps at the Windows current directory), the first
    started first."""
    start_dir = os.path.realpath(str(start_dir))
    found = []
    for process in procs.matching(lambda process: process.name().lower() in ("plink", "plink.exe")):
        try:
            seen = _seen(process, start_dir)
        except psutil.Error:
            continue
        if seen is not None:
            found.append(seen)
    return sorted(found, key=lambda seen: seen.ident.create_time)


def forward_port(words):
    """The local port of the first `-L PORT:HOST:PORT` in plink's words (None without one)."""
    if "-L" not in words[:-1]:
        return None
    port = words[words.index("-L") + 1].split(":", 1)[0]
    return int(port) if port.isdigit() else None


class PlinkWatch:
    """Looks for the world's plink.exe every few milliseconds from start() on, and keeps what
    it saw of the first one: a plink that is refused ends within a second, before the launcher
    does. With `prefix`, it then looks for that plink's tunnel (a listener of the prefix's
    wineserver on 127.0.0.1 at the port of its -L) until stopped, and keeps when it first saw it
    (the time the launches' bounds are measured by) and when the last look that saw nothing at
    all listen on 127.0.0.1, 0.0.0.0, ::1 or :: at that port began (`missed_ns`: whatever the
    launcher took for the tunnel came up after that), and, until then, the first other socket
    seen bound to that port (`taken`: another process held the port while the tunnel was not
    up).
    Times are ns of the wall clock, taken when the look that saw it began."""

    def __init__(self, world, prefix=None, interval_s=0.01, listen_interval_s=0.02):
        self.world = world
        self.prefix = prefix
        self.interval_s = interval_s
        self.listen_interval_s = listen_interval_s
        self.seen: Optional[Seen] = None
        self.seen_ns: Optional[int] = None
        self.listened_ns: Optional[int] = None
        # when the last look that did not see the tunnel began: it came up after this
        self.missed_ns: Optional[int] = None
        self.taken: list = []
        self._stop = threading.Event()
        self._thread = None

    def start(self):
        self._thread = threading.Thread(target=self._run, name="plink watch", daemon=True)
        self._thread.start()
        return self

    def _run(self):
        while not self._stop.is_set():
            look_ns = time.time_ns()
            found = windows_plinks(self.world.start_dir)
            if found:
                self.seen, self.seen_ns = found[0], look_ns
                break
            self._stop.wait(self.interval_s)
        port = forward_port(self.seen.words) if self.seen is not None else None
        if self.prefix is None or port is None:
            return
        while not self._stop.is_set():
            look_ns = time.time_ns()
            holders = port_holders(port, self.prefix)
            if "127.0.0.1" in holders.ours:
                self.listened_ns = look_ns
                return
            # The launcher (under Wine, which reports no owners) takes any listener there on
            # loopback or the wildcard, IPv4 or IPv6, for the tunnel: a look that saw none at all
            # shows that nothing had come yet.
            if not {"127.0.0.1", "0.0.0.0", "::1", "::"} & set(holders.listening):
                self.missed_ns = look_ns
            self.taken = self.taken or holders.others
            self._stop.wait(self.listen_interval_s)

    def first_within(self, timeout_s):
        """What it saw of the first plink.exe (WaitTimeout when none showed within timeout_s)."""
        return waits.wait_until(lambda: self.seen, timeout_s,
                                f"a plink.exe under Wine in {self.world.start_dir}", interval_s=0.02)

    def stop(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join(timeout=5)


def console_title(start_dir):
    """The title of the console window that Wine gives plink.exe: its Windows path."""
    return "Z:" + os.path.realpath(str(start_dir)).replace("/", "\\") + "\\plink.exe"


def console_window(world, timeout_s, title_re=None):
    """The X window of plink.exe's console, once it shows (WaitTimeout when none does within
    timeout_s): a plink started by a launcher that has no console of its own (as Explorer starts
    it) gets one of its own, whose standard input is that console. title_re: the console's title,
    when it is not plink.exe's own (a wrapper's interpreter)."""
    from . import screen  # (imports this module's siblings only)
    title = title_re or rf"^{re.escape(console_title(world.start_dir))}$"
    with screen.Screen(world.display) as shown:
        return waits.wait_until(lambda: shown.find_windows(name_re=title), timeout_s,
                                f"plink.exe's console window ({title})", interval_s=0.05)[0]


def type_into_console(world, window, text):
    """What a user does to answer plink in its console: a click on the window, TEXT typed, and
    Return."""
    from . import launcher, screen
    with screen.Screen(world.display) as shown:
        x, y, width, height = shown.geometry(window)
    launcher.click(world.display, (x + width // 2, y + height // 2))
    launcher.type_text(world.display, text)
    launcher.key(world.display, "Return")
