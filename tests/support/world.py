"""The loopback world that a real Morvane launch needs, for the end-to-end tests and the demo:
an sshd of its own, a throwaway user with a fresh password (with a blank in it), a VNC server
showing one solid colour, a HOME for plink that already trusts the sshd, an X display for the
viewers and Wine, and a launcher start directory holding plink.exe and vncviewer.exe.
Everything lives in one root-only directory and listens on 127.0.0.1 only. Each world keeps a
crash record (support.records) of what it made, the moment it makes it: a world whose owner is
gone (killed, say) is removed by the next up() or sweep().

    python3 -m support.world up DIR [--display :N] [--family F] [--work-dir W]
                                    sets up a world in DIR and holds it until SIGINT/SIGTERM
    python3 -m support.world down DIR    stops and removes it (idempotent, safe after a partial up)
    python3 -m support.world sweep       removes what worlds whose owner is gone left behind
"""
import argparse
import contextlib
import dataclasses
import json
import os
import pwd
import re
import secrets
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from . import accounts, desktop, net, passwords, peer_builds, peers, procs, putty_registry, records, screen, waits, windows_tunnel, wine
from .display import Xvfb, answers

KIND = "e2e-world"
USER_TAG = records.user_tag(KIND)
USER_PREFIX = "mvtest"
MARK = ".morvane-e2e-world"
DEFAULT_COLOR = "#2e8b57"
VNC_GEOMETRY = "640x480"
DEFAULT_FAMILY = "UltraVNC, RealVNC"
# How many ports (or displays) a server is given to bind before up() gives up.
BIND_TRIES = 8
_SUBDIRS = ("pids", "run", "ssh", "vnc", "x", "home", "start")
_TOOLS = {"/usr/sbin/sshd": "openssh-server", "ssh-keygen": "openssh-client", "plink": "putty-tools",
          "Xtigervnc": "tigervnc-standalone-server", "Xvfb": "xvfb", "useradd": "passwd",
          "userdel": "passwd", "chpasswd": "passwd"}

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


class WorldError(RuntimeError):
    """The world could not be set up; the text says what failed and what the server said."""


def _log(text):
    print(f"world: {text}", file=sys.stderr, flush=True)


# The children of this process that a down() here must also reap, by world directory: the
# servers, and the launchers a caller added.
_CHILDREN = {}
_LAUNCHERS = {}


@dataclasses.dataclass
class World:
    dir: str
    ssh_port: int
    sshd_log: str
    user: str
    # Not in its repr: pytest's report of a failure shows the arguments of each frame.
    password: str = dataclasses.field(repr=False)
    password_file: str
    vnc_display: int
    vnc_port: int
    vnc_color: str
    vnc_geometry: str
    target: str
    start_dir: str
    plink_home: str
    run_dir: str
    pids_dir: str
    display: str
    wineprefix: str
    timings_ms: dict
    viewer_family: str = ""
    viewer_bin: str = ""
    record_path: str = ""
    # "linux": the Unix plink behind the exec shim; "windows": PuTTY's Windows plink.exe
    plink_kind: str = "linux"

    # ---- what a world hands on: JSON
    def to_json(self):
        return json.dumps(dataclasses.asdict(self), indent=1, sort_keys=True)

    @classmethod
    def from_json(cls, text):
        values = json.loads(text)
        names = {field.name for field in dataclasses.fields(cls)}
        return cls(**{key: value for key, value in values.items() if key in names})

    @classmethod
    def load(cls, dir):
        return cls.from_json((Path(dir) / "world.json").read_text())

    def save(self):
        path = Path(self.dir) / "world.json"
        temporary = path.with_name("world.json.new")
        temporary.write_text(self.to_json() + "\n")
        os.replace(temporary, path)

    def env(self, base=None):
        """The environment for a program on the world's display."""
        environment = dict(os.environ if base is None else base)
        environment["DISPLAY"] = self.display
        return environment

    # ---- the viewer behind vncviewer.exe
    def set_viewer(self, family):
        """Points start/vncviewer.exe at the family's viewer: "UltraVNC, RealVNC" (TigerVNC
        viewer), "TightVNC" (gvncviewer), or "auto": chosen at each start from the marker the
        launcher has just written in its directory (defaults.cfg there means gvncviewer)."""
        pick = {}
        if family == "auto":
            _, tiger = peers.viewer_for_family(DEFAULT_FAMILY)
            _, gvnc = peers.viewer_for_family("TightVNC")
            for program in (tiger, gvnc):
                if not os.access(program, os.X_OK):
                    raise WorldError(f"viewer {program} is not installed (tigervnc-viewer, gvncviewer)")
            kind, program, shown = "auto", tiger, f"{gvnc} or {tiger}"
            pick = {"PEER_PICK_FILE": "defaults.cfg", "PEER_PICK_PROGRAM": gvnc}
        else:
            kind, program = peers.viewer_for_family(family)
            if not os.access(program, os.X_OK):
                raise WorldError(f"viewer {program} is not installed (tigervnc-viewer, gvncviewer)")
            shown = program
        peers.write_wrapper(Path(self.start_dir) / "vncviewer.exe", "vncviewer", program, {
            "PEER_RECORD_DIR": self.run_dir, "PEER_PID_DIR": self.pids_dir,
            "PEER_LOG_DIR": self.run_dir, "PEER_DISPLAY": self.display, **pick})
        self.viewer_family, self.viewer_bin = kind, shown
        self.save()

    # ---- what the wrappers recorded
    def recorded(self, name):
        """Identities from the wrappers' NAME.*.pid files, the first started first."""
        found = []
        for path in Path(self.pids_dir).glob(f"{glob_escape(name)}.*.pid"):
            ident = procs.read_pid_file(path)
            if ident is not None:
                found.append(ident)
        return sorted(found, key=lambda ident: ident.create_time)

    def pid_of_within(self, name, timeout_s):
        """The pid of the first NAME a wrapper records within timeout_s (WaitTimeout else)."""
        return waits.wait_until(lambda: self.recorded(name), timeout_s,
                                f"{name} recorded in {self.pids_dir}")[0].pid

    def log_of(self, name, pid):
        return Path(self.run_dir) / f"{name}.{pid}.log"

    def args_of(self, name, pid):
        """The argv a wrapper recorded (None while it is not there)."""
        try:
            data = (Path(self.run_dir) / f"{name}.{pid}.argv0").read_bytes()
        except FileNotFoundError:
            return None
        return [word.decode("utf-8", "surrogateescape") for word in data.split(b"\0")[:-1]]

    def info_of(self, name, pid):
        try:
            return (Path(self.run_dir) / f"{name}.{pid}.info").read_text()
        except FileNotFoundError:
            return None

    # ---- launchers a caller starts
    def add_launcher(self, popen):
        """A launcher started by the caller: in the crash record at once, and stopped by
        stop_started() and down()."""
        if self.record_path:
            records.Record(self.record_path, KIND).add_proc(popen.pid)
        write_pid_file(Path(self.pids_dir) / f"launcher.{popen.pid}.pid", popen.pid)
        _LAUNCHERS.setdefault(self.dir, []).append(popen)
        return popen

    def stop_started(self):
        """Stops the launchers, viewers and plinks started in this world (by identity, with
        their children) and forgets them."""
        _stop_wrappers(Path(self.pids_dir))
        procs.stop(self.windows_plinks())
        _reap(self.dir, only_launchers=True)

    # ---- sshd's log
    def _sshd_lines(self):
        try:
            return Path(self.sshd_log).read_text(errors="replace").splitlines()
        except FileNotFoundError:
            return []

    def forwards_logged(self):
        """Forwards to the VNC port that sshd has logged (its session lines end in CR LF)."""
        pattern = re.compile(rf"direct_tcpip: originator .* target 127\.0\.0\.1 port {self.vnc_port}\r?$")
        return sum(1 for line in self._sshd_lines() if pattern.search(line))

    def failed_passwords(self):
        needle = f"Failed password for {self.user} "
        return sum(1 for line in self._sshd_lines() if needle in line)

    def logins_logged(self):
        """Password logins of the world's user that sshd has accepted."""
        needle = f"Accepted password for {self.user} from 127.0.0.1 "
        return sum(1 for line in self._sshd_lines() if needle in line)

    def sessions_logged(self):
        """Sessions of the world's user that sshd has begun (a client's shell or command)."""
        pattern = re.compile(rf"Starting session: .* for {re.escape(self.user)} from 127\.0\.0\.1 ")
        return sum(1 for line in self._sshd_lines() if pattern.search(line))

    # ---- PuTTY's Windows plink.exe
    def windows_plinks(self):
        """Identities of the start directory's plink.exe running under Wine, the first started
        first (support.windows_tunnel)."""
        return [seen.ident for seen in windows_tunnel.windows_plinks(self.start_dir)]

    def trust_in_wine(self, prefix=None, base=None):
        """Writes plink's Default Settings and the cached host key into the registry of `prefix`
        (default the world's) through the Wine server that the environment `base` reaches (its
        TMPDIR: the one the launches use), as a user who connected once has them; in the record
        first, so that down() and a sweep take them out again."""
        prefix = Path(prefix or self.wineprefix)
        base = dict(os.environ if base is None else base)
        # The server that this starts serves the launches too: it must know their display.
        base["DISPLAY"] = self.display
        name = putty_registry.host_key_name(self.ssh_port)
        value = putty_registry.host_key_from_unix_cache(
            (Path(self.plink_home) / ".putty" / "sshhostkeys").read_text(), name)
        if value is None:
            raise WorldError(f"the world's host key {name} is not in {self.plink_home}")
        wine.ensure_prefix(prefix, self.display)
        if self.record_path:
            records.Record(self.record_path, KIND).add_putty_registry(prefix, base.get("TMPDIR", ""),
                                                                       self.ssh_port, name)
        try:
            putty_registry.write(prefix, self.ssh_port, name, value, self.dir, base=base)
        except putty_registry.RegistryError as error:
            raise WorldError(str(error)) from None

    def server_identities(self):
        """Identities of the processes the world's record names (the servers, and what ran
        during up)."""
        return _recorded_procs(self.record_path)


def glob_escape(text):
    return re.sub(r"([*?\[])", r"[\1]", text)


def start_ticks(pid):
    """Field 22 of /proc/PID/stat (the fields after the command name, which may hold blanks)."""
    stat = Path(f"/proc/{int(pid)}/stat").read_text()
    return int(stat.rsplit(")", 1)[1].split()[19])


def write_pid_file(path, pid):
    """A "PID STARTTICKS" file as the exec shim writes it."""
    path = Path(path)
    temporary = path.with_name(path.name + ".new")
    temporary.write_text(f"{pid} {start_ticks(pid)}\n")
    os.replace(temporary, path)


# ---- choosing ports and displays: candidates, each then bound by the server itself
def _ports_in_use():
    return {item.port for item in net.listeners()}


def free_ports(low=20000, high=45000, draws=200):
    """Ports that nothing listened on when the listeners were read (once: the server's own bind
    is what tells), in random order."""
    in_use = _ports_in_use()
    for _ in range(draws):
        port = low + secrets.randbelow(high - low + 1)
        if port not in in_use:
            yield port


def display_free(number, in_use=None):
    in_use = _ports_in_use() if in_use is None else in_use
    return (not os.path.lexists(f"/tmp/.X{number}-lock")
            and not os.path.lexists(f"/tmp/.X11-unix/X{number}")
            and 6000 + number not in in_use and 5900 + number not in in_use)


def free_vnc_displays():
    """VNC displays 1 to 9 that look free (so that the target can be "127.0.0.1:N"), then 10 to
    99; the VNC port 5900+N stays below 6000, out of the launcher's local-port range. The
    listeners are read once: Xtigervnc's own bind is what tells."""
    shuffle = secrets.SystemRandom().shuffle
    in_use = _ports_in_use()
    for low, high in ((1, 9), (10, 99)):
        numbers = list(range(low, high + 1))
        shuffle(numbers)
        for number in numbers:
            if display_free(number, in_use):
                yield number


# ---- the state of a world being set up, for a down() from anywhere
def _read_state(dir):
    try:
        return json.loads((Path(dir) / MARK).read_text())
    except (FileNotFoundError, ValueError):
        return None


def _write_state(dir, state):
    path = Path(dir) / MARK
    temporary = path.with_name(MARK + ".new")
    temporary.write_text(json.dumps(state) + "\n")
    os.replace(temporary, path)


def _recorded(record_path):
    """What the world's record names now, or None when there is none (any more)."""
    if not record_path or not os.path.exists(record_path):
        return None
    try:
        return records.read(record_path)
    except (OSError, records.ForeignRecord) as error:
        _log(f"the world's record {record_path} cannot be read: {error}")
        return None


def _recorded_procs(record_path):
    contents = _recorded(record_path)
    return [entry.ident for entry in contents.of(records.Proc)] if contents else []


def need_tools():
    missing = [tool for tool in _TOOLS if shutil.which(tool) is None]
    if missing:
        packages = sorted({_TOOLS[tool] for tool in missing})
        raise WorldError(f"missing tools: {' '.join(missing)} (packages: {' '.join(packages)})")


def _tail(path, lines=5):
    try:
        return " | ".join(Path(path).read_text(errors="replace").splitlines()[-lines:])
    except FileNotFoundError:
        return "(no log)"


def _now_ms():
    return time.monotonic_ns() // 1_000_000


# ---- up
def up(dir=None, display=None, family=DEFAULT_FAMILY, owner=None, work_dir=None, color=None,
       password=None, ssh_ports=None, vnc_displays=None, plink="linux",
       records_dir=records.GIVEN_DIR) -> World:
    """Sets up a world in `dir` (a new private directory when None) and returns its facts. The
    world belongs to `owner` (a pid; default this process): once that is gone, a sweep removes
    it. `ssh_ports` and `vnc_displays` are the candidates the servers are given to bind (by
    default drawn at random among the free ones). `plink`: "linux" puts the Unix plink behind the
    exec shim in the start directory, "windows" PuTTY's Windows plink.exe (support.peer_builds;
    then trust_in_wine() sets up the registry of the launches' prefix). Its record goes to
    `records_dir`. A failed or interrupted up removes what it had set up."""
    if os.geteuid() != 0:
        raise WorldError("needs root (useradd, chpasswd, sshd)")
    need_tools()
    sweep(records_dir)
    made = dir is None or not os.path.lexists(dir)
    if dir is None:
        dir = tempfile.mkdtemp(prefix="morvane-e2e-world.")
    dir = Path(dir)
    # A directory that is new or empty is the world's own: a sweep may remove it whole.
    own = made or not any(dir.iterdir())
    dir.mkdir(parents=True, exist_ok=True)
    dir = dir.resolve()
    if (dir / MARK).exists():
        raise WorldError(f"{dir} already holds a world; call down first")
    # Root's alone: it holds the password, the host key and the recorded PIDs.
    os.chmod(dir, 0o700)
    state = {"made": made, "record": None}
    _write_state(dir, state)
    try:
        record = records.Record.begin(KIND, owner, directory=records_dir)
        state["record"] = str(record.path)
        _write_state(dir, state)
        record.add_pids(dir / "pids")
        if own:
            record.add_dir(dir)
        if work_dir is not None:
            _record_work_dir(record, dir, own, work_dir)
        return _set_up(dir, record, display, family, color, password, ssh_ports, vnc_displays, plink)
    except BaseException:
        _log(f"up did not finish; removing what it set up in {dir}")
        down(dir)
        raise


def _record_work_dir(record, dir, own, work_dir):
    """The caller's directory goes with the world's only when it is a directory of root's alone
    that holds it: a sweep removes it whole."""
    work = os.path.realpath(work_dir) if os.path.isdir(work_dir) else None
    if own and work and work == os.path.realpath(dir.parent) and records.is_roots_own_dir(work):
        record.add_dir(work)
    else:
        _log(f"the work directory {work_dir} is not a directory of root's alone holding a new {dir}: a sweep leaves it")


def _set_up(dir, record, display, family, color, password, ssh_ports, vnc_displays, plink):
    started_ms = _now_ms()
    if plink not in ("linux", "windows"):
        raise WorldError(f"plink must be linux or windows, not {plink!r}")
    windows_plink = None
    if plink == "windows":
        try:
            windows_plink = peer_builds.windows_plink()
        except peer_builds.BuildError as error:
            raise WorldError(f"PuTTY's Windows plink.exe could not be built: {error}") from None
    for name in _SUBDIRS:
        (dir / name).mkdir(mode=0o700, exist_ok=True)
    (dir / "home" / ".putty" / "sessions").mkdir(parents=True, exist_ok=True)
    color = (color or os.environ.get("WORLD_COLOR") or DEFAULT_COLOR).lower()
    password = password or os.environ.get("WORLD_PASSWORD") or passwords.new_password()
    timings = {}

    # -- X display for the viewers and Wine
    t0 = _now_ms()
    if display is None:
        xvfb = Xvfb(width=1280, height=1024, record=record, log_path=dir / "x" / "xvfb.log")
        _CHILDREN.setdefault(str(dir), []).append(xvfb)
        xvfb.__enter__()
        display = xvfb.name
        timings["xvfb"] = _now_ms() - t0
    else:
        waits.wait_until(lambda: answers(display), 5, f"the X display {display} answers")
        timings["xvfb"] = 0
    (dir / "x" / "display").write_text(display + "\n")

    # -- the throwaway user, without a home: nothing of it outlives the account
    user = accounts.make_user(USER_PREFIX, USER_TAG, record=record, home="/nonexistent")
    accounts.set_password(user, password)
    password_file = dir / "ssh" / "password"
    # plink reads it from here, so that it does not show in its command line
    fd = os.open(password_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as file:
        file.write(password + "\n")

    # -- sshd of its own, in the foreground under us: its pid is exact
    t0 = _now_ms()
    ssh_port = _start_sshd(dir, record, user, ssh_ports)
    timings["sshd"] = _now_ms() - t0

    # -- the VNC server with one solid colour
    t0 = _now_ms()
    xvfb_number = int(display.lstrip(":").split(".")[0]) if re.fullmatch(r":\d+(\.\d+)?", display) else None
    vnc_display = _start_vnc(dir, record, vnc_displays, xvfb_number)
    vnc_port = 5900 + vnc_display
    timings["vnc"] = _now_ms() - t0
    _show_color(f":{vnc_display}", color)

    # -- HOME for plink: the port in Default Settings, the host key cached
    home = dir / "home"
    (home / ".putty" / "sessions" / "Default%20Settings").write_text(
        f"Protocol=ssh\nPortNumber={ssh_port}\nHostName=\n")
    t0 = _now_ms()
    _store_host_key(dir, record, home, ssh_port, user, password_file)
    timings["hostkey"] = _now_ms() - t0

    target = f"127.0.0.1:{vnc_display}" if vnc_display <= 9 else f"127.0.0.1:{vnc_port}"
    world = World(
        dir=str(dir), ssh_port=ssh_port, sshd_log=str(dir / "ssh" / "sshd.log"), user=user,
        password=password, password_file=str(password_file), vnc_display=vnc_display,
        vnc_port=vnc_port, vnc_color=color, vnc_geometry=VNC_GEOMETRY, target=target,
        start_dir=str(dir / "start"), plink_home=str(home), run_dir=str(dir / "run"),
        pids_dir=str(dir / "pids"), display=display, wineprefix=str(wine.default_prefix()),
        timings_ms=timings, record_path=str(record.path), plink_kind=plink)
    if windows_plink is not None:
        shutil.copyfile(windows_plink, dir / "start" / "plink.exe")
        os.chmod(dir / "start" / "plink.exe", 0o755)
    else:
        # plink.exe: a standard input that never reaches end of file, as a Windows console gives;
        # WORLD_PLINK_STDIN=inherit in the launcher's environment keeps the one it was given.
        peers.write_wrapper(dir / "start" / "plink.exe", "plink", "/usr/bin/plink", {
            "PEER_RECORD_DIR": world.run_dir, "PEER_PID_DIR": world.pids_dir,
            "PEER_LOG_DIR": world.run_dir, "PEER_HOME": world.plink_home,
            "PEER_STDIN": peers.from_env("WORLD_PLINK_STDIN", "fifo")})
    world.set_viewer(family)
    timings["up"] = _now_ms() - started_ms
    world.save()
    return world


def _wait_bound(process, port, timeout_s, what):
    """True once `process` listens on `port`; False when it ended first."""
    def bound_or_ended():
        if process.poll() is not None:
            return "ended"
        return "bound" if process.pid in net.listener_pids(port) else None
    return waits.wait_until(bound_or_ended, timeout_s, what) == "bound"


def _start_sshd(dir, record, user, candidates):
    ssh = dir / "ssh"
    host_key = ssh / "host_ed25519_key"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", str(host_key)],
                   check=True, stdin=subprocess.DEVNULL, capture_output=True)
    if not os.path.isdir("/run/sshd"):
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
    config, log = ssh / "sshd_config", ssh / "sshd.log"
    tried = []
    for port in candidates if candidates is not None else free_ports():
        if len(tried) >= BIND_TRIES:
            break
        tried.append(port)
        config.write_text(SSHD_CONFIG.format(port=port, host_key=host_key, user=user))
        check = subprocess.run(["/usr/sbin/sshd", "-t", "-f", str(config)], capture_output=True, text=True)
        if check.returncode != 0:
            raise WorldError(f"sshd rejects its configuration: {check.stderr.strip()}")
        offset = log.stat().st_size if log.exists() else 0
        sshd = procs.spawn(["/usr/sbin/sshd", "-D", "-f", config, "-E", log], record=record,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, start_new_session=True)
        _CHILDREN.setdefault(str(dir), []).append(sshd)
        if _wait_bound(sshd, port, 10, f"sshd (pid {sshd.pid}) listens on 127.0.0.1:{port} or ends"):
            return port
        said = log.read_text(errors="replace")[offset:] if log.exists() else ""
        if "Address already in use" not in said:
            raise WorldError(f"sshd ended (status {sshd.returncode}): {said.strip()[-400:]}")
        _log(f"port {port} was taken before sshd could bind it; trying another")
    raise WorldError(f"sshd could bind none of the ports {tried}")


def _read_line(fd, timeout_s, process, what):
    text = b""
    deadline = time.monotonic() + timeout_s
    while not text.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise WorldError(f"{what} said nothing within {timeout_s} s")
        chunk = os.read(fd, 64)
        if not chunk:
            return None  # it ended
        text += chunk
    return text.decode("ascii", "replace").strip()


def _start_vnc(dir, record, candidates, xvfb_number):
    log_path = dir / "vnc" / "xtigervnc.log"
    tried = []
    for number in candidates if candidates is not None else free_vnc_displays():
        if number == xvfb_number or not 1 <= number <= 99:
            continue
        if len(tried) >= BIND_TRIES:
            break
        tried.append(number)
        port = 5900 + number
        offset = log_path.stat().st_size if log_path.exists() else 0
        read_end, write_end = os.pipe()
        try:
            with open(log_path, "ab") as log:
                vnc = procs.spawn(
                    ["Xtigervnc", f":{number}", "-localhost", "-interface", "127.0.0.1",
                     "-SecurityTypes", "None", "-rfbport", str(port), "-geometry", VNC_GEOMETRY,
                     "-depth", "24", "-desktop", "morvane-e2e", "-nolisten", "tcp", "-noreset",
                     "-AlwaysShared", "-displayfd", str(write_end)],
                    record=record, pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=log,
                    stderr=log, start_new_session=True)
        finally:
            os.close(write_end)
        _CHILDREN.setdefault(str(dir), []).append(vnc)
        try:
            said_number = _read_line(read_end, 15, vnc, f"Xtigervnc :{number}")
        finally:
            os.close(read_end)
        if said_number == str(number) and _wait_bound(
                vnc, port, 10, f"Xtigervnc (pid {vnc.pid}) listens on port {port} or ends"):
            if not net.only_loopback(port):
                raise WorldError(f"Xtigervnc listens beyond loopback: {net.on_port(port)}")
            return number
        if said_number is not None and said_number != str(number):
            raise WorldError(f"Xtigervnc :{number} said it runs display {said_number!r}")
        vnc.wait(timeout=10)
        said = log_path.read_text(errors="replace")[offset:]
        # The display (its lock, its socket) or the port was taken after it looked free.
        if not any(text in said for text in ("already in use", "already active", "already running")):
            raise WorldError(f"Xtigervnc :{number} ended (status {vnc.returncode}): {_tail(log_path)}")
        _log(f"display :{number} or port {port} was taken before Xtigervnc could bind it; trying another")
    raise WorldError(f"Xtigervnc could bind none of the displays {tried}")


def _show_color(display, color):
    """The VNC desktop's root window in one colour, then checked on a picture of it."""
    desktop.fill(display, color)
    width, height = (int(word) for word in VNC_GEOMETRY.split("x"))

    def shown():
        with screen.Screen(display) as vnc_screen:
            return screen.color_at(vnc_screen.grab(), width // 2, height // 2)
    try:
        waits.wait_until(lambda: shown() == color, 10, f"the VNC desktop {display} shows {color}")
    except waits.WaitTimeout as error:
        raise WorldError(str(error)) from None


def _run_recorded(argv, record, timeout_s, input=None, env=None):
    """A short run, written to the record the moment it starts; (status, output)."""
    child = procs.spawn(argv, record=record, stdin=subprocess.PIPE if input is not None else subprocess.DEVNULL,
                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    try:
        out, _ = child.communicate(input, timeout=timeout_s)
    except subprocess.TimeoutExpired:
        procs.stop_popen(child, grace_s=1)
        out = b"(no answer within the time)"
    except BaseException:
        procs.stop_popen(child, grace_s=1)
        raise
    return child.returncode, out.decode("utf-8", "replace")


def _store_host_key(dir, record, home, port, user, password_file):
    env = dict(os.environ, HOME=str(home))
    _, said = _run_recorded(["plink", "-ssh", "-P", str(port), "-l", user, "-pwfile", str(password_file),
                             "127.0.0.1", "exit"], record, 30, input=b"y\n", env=env)
    (home / "hostkey-store.log").write_text(said)
    keys = home / ".putty" / "sshhostkeys"
    stored = keys.read_text() if keys.exists() else ""
    if not re.search(rf"^ssh-ed25519@{port}:127\.0\.0\.1 0x", stored, re.M):
        raise WorldError(f"plink stored no host key: {said.strip()}")
    _, said = _run_recorded(["plink", "-batch", "-2", f"{user}@127.0.0.1", "-pwfile", str(password_file),
                             "echo batch-ok"], record, 30, env=env)
    (home / "batch-check.log").write_text(said)
    if not re.search(r"^batch-ok", said, re.M):
        raise WorldError(f"plink -batch with the cached host key does not log in: {said.strip()}")


# ---- down
def _stop_wrappers(pids_dir):
    """Launchers a caller recorded first, then the viewers and plinks they started."""
    for name in ("launcher", "vncviewer", "plink"):
        files = sorted(Path(pids_dir).glob(f"{name}.*.pid"))
        idents = [ident for ident in map(procs.read_pid_file, files) if ident is not None]
        procs.stop(idents)
        for path in files:
            path.unlink(missing_ok=True)


def _reap(dir, only_launchers=False):
    """Waits for the children of this process that belonged to the world (they were stopped by
    identity): no zombies of ours are left behind."""
    children = _LAUNCHERS.pop(str(dir), [])
    if not only_launchers:
        children += _CHILDREN.pop(str(dir), [])
    for child in children:
        if isinstance(child, Xvfb):
            child.close()
        elif child.poll() is None:
            procs.stop_popen(child, grace_s=3)


def down(target):
    """Stops the world's launchers, viewers and plinks, then its servers (by identity), removes
    its user and its files and ends its record. Idempotent; works after a partial up, from any
    process."""
    dir = Path(target.dir if isinstance(target, World) else target)
    if not dir.is_dir():
        return
    dir = dir.resolve()
    state = _read_state(dir)
    if state is None:
        if (dir / MARK).exists() or (dir / f"{MARK}.new").exists():
            _log(f"{dir} holds an unreadable world mark; nothing done")
        return
    # A second Ctrl-C (or a TERM) waits until the world is gone.
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM, signal.SIGHUP})
    try:
        _down(dir, state)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)


def _down(dir, state):
    record_path = state.get("record")
    _stop_wrappers(dir / "pids")
    try:
        procs.stop(World.load(dir).windows_plinks())
    except (OSError, ValueError, TypeError):
        pass
    # The servers and whatever else the record names, the last started first.
    procs.stop(list(reversed(_recorded_procs(record_path))))
    _reap(dir)
    recorded = _recorded(record_path)
    for entry in recorded.of(records.PuttyRegistry) if recorded else []:
        records.remove_putty_registry(entry)
    gone = True
    for user in recorded.users() if recorded else []:
        if user.startswith(USER_PREFIX):
            gone = records.remove_user(user, USER_TAG) and gone
    if state.get("made"):
        subprocess.run(["rm", "-rf", "--one-file-system", "--", str(dir)], check=False)
    else:
        for name in (*_SUBDIRS, "world.json", "world.json.new"):
            path = dir / name
            if path.is_dir() and not path.is_symlink():
                shutil.rmtree(path, ignore_errors=True)
            else:
                path.unlink(missing_ok=True)
        (dir / MARK).unlink(missing_ok=True)
    # Everything is gone, so nothing is left for a sweep: drop the record (an account that would
    # not go keeps it, for the next sweep), in whichever records directory it lies.
    if gone and record_path:
        records.Record(record_path, KIND).end()


@contextlib.contextmanager
def world(**kwargs):
    """up(**kwargs) for the block, down() after it however it ends."""
    made = up(**kwargs)
    try:
        yield made
    finally:
        down(made)


# ---- sweep
def sweep(records_dir=records.GIVEN_DIR):
    """Removes what worlds (and other runs of ours) whose owner is gone left behind (their
    records in `records_dir`), and tagged accounts of earlier versions whose world directory
    no longer exists."""
    records.sweep(records_dir)
    for entry in pwd.getpwall():
        if entry.pw_gecos != USER_TAG or not entry.pw_name.startswith(USER_PREFIX):
            continue
        if entry.pw_dir != "/nonexistent" and not os.path.exists(os.path.dirname(entry.pw_dir)):
            if records.remove_user(entry.pw_name, USER_TAG):
                _log(f"removed account {entry.pw_name}, left by a world whose directory is gone")


# ---- the command line
def _hold(args):
    from . import signals
    signals.terminate_as_interrupt()
    made = None
    try:
        made = up(args.dir, display=args.display, family=args.family, work_dir=args.work_dir)
        print(Path(made.dir) / "world.json", flush=True)
        while True:
            signal.pause()
    except KeyboardInterrupt:
        return 130
    except WorldError as error:
        _log(str(error))
        return 1
    finally:
        if made is not None:
            down(made)


def main(argv):
    parser = argparse.ArgumentParser(prog="python3 -m support.world", description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    hold = commands.add_parser("up", help="set up a world in DIR and hold it until SIGINT/SIGTERM")
    hold.add_argument("dir")
    hold.add_argument("--display")
    hold.add_argument("--family", default=os.environ.get("WORLD_VIEWER_FAMILY", DEFAULT_FAMILY))
    hold.add_argument("--work-dir")
    commands.add_parser("down", help="stop and remove the world in DIR").add_argument("dir")
    commands.add_parser("sweep", help="remove what worlds whose owner is gone left behind")
    args = parser.parse_args(argv)
    if os.geteuid() != 0:
        _log("needs root")
        return 1
    if args.command == "up":
        return _hold(args)
    if args.command == "down":
        down(args.dir)
        return 0
    sweep()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
