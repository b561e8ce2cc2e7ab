"""The one start of a server of ours (Xvfb, sshd, Xtigervnc): in the foreground under us, so that
its pid is exact, in a session of its own, written to the crash record the moment it starts,
its output in its log; then waited for, with a bound, until it is ready or has ended. A server
that ended because its address (a port, a display) was taken is started again on the next
candidate; one that ended otherwise is reported with the tail of its log, and one that did not
get ready in time is stopped and reported the same way."""
import contextlib
import dataclasses
import os
import select
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Callable, Iterable, Optional

from . import logs, net, procs, waits

# How many addresses (ports, displays) a server is given to bind before its start gives up.
BIND_TRIES = 8
# How long a server that has closed its -displayfd pipe is given to end.
_ENDING_S = 10


class ServerError(RuntimeError):
    """A server could not be started; the text says what failed and what the server said."""


def _log(text):
    print(f"servers: {text}", file=sys.stderr, flush=True)


class _NotReady(Exception):
    pass


def read_line(fd, timeout_s) -> Optional[str]:
    """The line a server writes to its -displayfd pipe (the display it runs), without its
    newline; None when the pipe closed first (the server ended, or gave up the pipe). Raises
    _NotReady when timeout_s passes first."""
    text = b""
    deadline = time.monotonic() + timeout_s
    while not text.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise _NotReady(f"it wrote no display number within {timeout_s:g} s")
        chunk = os.read(fd, 64)
        if not chunk:
            return None
        text += chunk
    return text.decode("ascii", "replace").strip()


class _Log:
    """Where a server's output goes: `path` (appended to by every start), or an unnamed
    temporary file that nothing outlives."""

    def __init__(self, path):
        self.path = Path(path) if path is not None else None
        self._unnamed = tempfile.TemporaryFile() if path is None else None

    @contextlib.contextmanager
    def for_child(self):
        """The file a child's output goes to, for its spawn."""
        if self.path is None:
            yield self._unnamed
            return
        with open(self.path, "ab") as file:
            yield file

    def size(self):
        if self.path is None:
            return self._unnamed.seek(0, os.SEEK_END)
        try:
            return self.path.stat().st_size
        except FileNotFoundError:
            return 0

    def since(self, offset):
        if self.path is None:
            self._unnamed.seek(offset)
            return self._unnamed.read().decode("utf-8", "replace")
        try:
            with open(self.path, "rb") as file:
                file.seek(offset)
                return file.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def close(self):
        if self._unnamed is not None:
            self._unnamed.close()


def _tail(text):
    return logs.tail(text, 5) or "(it wrote nothing)"


@dataclasses.dataclass
class Server:
    name: str
    process: subprocess.Popen
    # The candidate it was started on (None for a server that chose its own, as Xvfb does).
    address: object
    # What it wrote to its -displayfd pipe (None without one).
    said: Optional[str]
    log: _Log = dataclasses.field(repr=False)

    def stop(self, grace_s=3.0):
        """Stops the server with its tree and reaps it; idempotent."""
        try:
            procs.stop_tree(self.process, grace_s)
        finally:
            self.log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def start(name, argv_for: Callable, candidates: Iterable = (None,), *, log_path=None, record=None,
          ready: Optional[Callable] = None, taken: Iterable[str] = (), tries=BIND_TRIES, ready_s=10.0,
          displayfd=False, **popen_kwargs) -> Server:
    """Starts the server `name` on the first of `candidates` it can bind and returns it ready.

    argv_for(candidate, fd): its command line; fd is the write end of its -displayfd pipe (None
    without `displayfd`). ready(process, candidate, said): truthy once the server serves (polled;
    it may raise ServerError for a wrong answer); None: ready once it has written its -displayfd
    line (a server needs one of the two). `taken`: words of its log that say that the candidate's
    address was taken by someone else. `ready_s` bounds each start, -displayfd line included."""
    if ready is None and not displayfd:
        raise ValueError(f"{name}: nothing tells when it is ready (neither ready nor displayfd)")
    log = _Log(log_path)
    tried = []
    try:
        for candidate in candidates:
            if len(tried) >= tries:
                break
            tried.append(candidate)
            offset = log.size()
            server = _start_once(name, argv_for, candidate, log, offset, record, ready, ready_s,
                                 displayfd, dict(popen_kwargs))
            if server is not None:
                return server
            said = log.since(offset)
            who = f"{name} on {candidate}" if candidate is not None else name
            if not any(word in said for word in taken):
                raise ServerError(f"{who} ended at once: {_tail(said)}")
            _log(f"{candidate} was taken before {name} could bind it; trying another")
        raise ServerError(f"{name} could bind none of {tried}")
    except BaseException:
        log.close()
        raise


def _start_once(name, argv_for, candidate, log, offset, record, ready, ready_s, displayfd, popen_kwargs):
    """The server, ready; None when it ended by itself first (it is reaped)."""
    read_end = write_end = None
    if displayfd:
        read_end, write_end = os.pipe()
        popen_kwargs["pass_fds"] = (write_end,)
    popen_kwargs.setdefault("start_new_session", True)
    deadline = time.monotonic() + ready_s
    try:
        argv = argv_for(candidate, write_end)
        with log.for_child() as output:
            process = procs.spawn(argv, record=record, stdin=subprocess.DEVNULL, stdout=output,
                                  stderr=output, **popen_kwargs)
    except BaseException:
        for fd in (read_end, write_end):
            if fd is not None:
                os.close(fd)
        raise
    try:
        said = None
        if displayfd:
            os.close(write_end)
            write_end = None
            said = read_line(read_end, ready_s)
            if said is None:
                process.wait(timeout=_ENDING_S)
                return None
        if ready is not None:
            def ready_or_ended():
                if process.poll() is not None:
                    return "ended"
                return "ready" if ready(process, candidate, said) else None
            try:
                state = waits.wait_until(ready_or_ended, max(deadline - time.monotonic(), 0),
                                         f"{name} (pid {process.pid}) to serve or end")
            except waits.WaitTimeout as error:
                raise _NotReady(str(error)) from None
            if state == "ended":
                return None
        return Server(name, process, candidate, said, log)
    except (_NotReady, subprocess.TimeoutExpired) as error:
        procs.stop_tree(process, grace_s=3)
        raise ServerError(f"{name} (pid {process.pid}) did not get ready within {ready_s:g} s ({error}); "
                          f"it said: {_tail(log.since(offset))}") from None
    except BaseException:
        procs.stop_tree(process, grace_s=3)
        raise
    finally:
        for fd in (read_end, write_end):
            if fd is not None:
                os.close(fd)


def listens_on_its_port(process, port, said):
    """A ready() for a server whose candidates are ports: it serves once it listens on its own."""
    return process.pid in net.listener_pids(port)


# ---- sshd
SSHD_CONFIG = """\
Port {port}
ListenAddress 127.0.0.1
AddressFamily inet
HostKey {host_key}
PidFile none
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
AuthorizedKeysFile none
PermitRootLogin no
PermitEmptyPasswords no
AllowUsers {user}
AllowTcpForwarding yes
PermitOpen any
GatewayPorts no
X11Forwarding no
AllowAgentForwarding no
PermitTTY yes
StrictModes no
UseDNS no
PrintMotd no
PrintLastLog no
MaxStartups 50:30:100
LogLevel DEBUG1
"""


def start_sshd(ssh_dir, user, record=None, ports=None) -> Server:
    """An sshd of its own for `user`, on 127.0.0.1 only, password logins only, with a fresh host
    key, its config and its log (sshd.log) in `ssh_dir`; on the first of `ports` it can bind
    (default: drawn among the free ones of net.ssh_ports())."""
    ssh_dir = Path(ssh_dir)
    host_key = ssh_dir / "host_ed25519_key"
    procs.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", host_key], timeout_s=30,
              record=record, capture_output=True)
    # sshd's privilege separation needs it, even for an sshd of our own.
    os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
    config, log = ssh_dir / "sshd_config", ssh_dir / "sshd.log"

    def argv_for(port, fd):
        config.write_text(SSHD_CONFIG.format(port=port, host_key=host_key, user=user))
        check = procs.run(["/usr/sbin/sshd", "-t", "-f", config], timeout_s=30, record=record, check=False,
                          capture_output=True, text=True)
        if check.returncode != 0:
            raise ServerError(f"sshd rejects its configuration: {check.stderr.strip()}")
        return ["/usr/sbin/sshd", "-D", "-f", config, "-E", log]

    return start("sshd", argv_for, ports if ports is not None else net.free_ssh_ports(), log_path=log,
                 record=record, ready=listens_on_its_port, taken=("Address already in use",))


# ---- Xtigervnc
VNC_GEOMETRY = "640x480"
# What Xtigervnc writes when its display (its lock, its socket) or its port was taken.
_VNC_TAKEN = ("already in use", "already active", "already running")


def start_xtigervnc(log_path, record=None, displays=None, avoid=None) -> Server:
    """An Xtigervnc with no authentication on 127.0.0.1 only, on the first of `displays` (1 to
    99, never `avoid`; default: the free ones of net.free_vnc_displays()) it can bind; its VNC
    port is 5900 + its display. The Server's address is its display number."""
    candidates = displays if displays is not None else net.free_vnc_displays()
    candidates = (number for number in candidates if number != avoid and 1 <= number <= 99)

    def argv_for(number, fd):
        return ["Xtigervnc", f":{number}", "-localhost", "-interface", "127.0.0.1", "-SecurityTypes", "None",
                "-rfbport", str(net.vnc_port(number)), "-geometry", VNC_GEOMETRY, "-depth", "24",
                "-desktop", "morvane-e2e", "-nolisten", "tcp", "-noreset", "-AlwaysShared", "-displayfd", str(fd)]

    def ready(process, number, said):
        if said != str(number):
            raise ServerError(f"Xtigervnc :{number} said it runs display {said!r}")
        return process.pid in net.listener_pids(net.vnc_port(number))

    server = start("Xtigervnc", argv_for, candidates, log_path=log_path, record=record, ready=ready,
                   taken=_VNC_TAKEN, ready_s=25, displayfd=True)
    port = net.vnc_port(server.address)
    if not net.only_loopback(port):
        listening = net.on_port(port)
        server.stop()
        raise ServerError(f"Xtigervnc listens beyond loopback: {listening}")
    return server


def show_color(display, color, geometry=VNC_GEOMETRY):
    """The VNC desktop's root window in one colour, then checked on a picture of it."""
    # Here, not at the top: a start of Xvfb (support.display) needs no X client library.
    from . import desktop, screen
    desktop.fill(display, color)
    width, height = (int(word) for word in geometry.split("x"))

    def color_seen():
        with screen.Screen(display) as vnc_screen:
            return screen.color_at(vnc_screen.grab(), width // 2, height // 2)
    try:
        waits.wait_until(lambda: color_seen() == color, 10, f"the VNC desktop {display} shows {color}")
    except waits.WaitTimeout as error:
        raise ServerError(str(error)) from None
