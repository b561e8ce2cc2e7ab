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
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from . import accounts, fs, leftovers, net, passwords, peer_builds, peers, procs, putty_registry, records, servers, waits, windows_tunnel, wine
from .display import answers, display_for

KIND = "e2e-world"
USER_TAG = records.user_tag(KIND)
USER_PREFIX = "mvtest"
MARK = ".morvane-e2e-world"
VNC_COLOR = "#2e8b57"
DEFAULT_FAMILY = "UltraVNC, RealVNC"
_SUBDIRS = ("pids", "run", "ssh", "vnc", "x", "home", "start")
_TOOLS = {"/usr/sbin/sshd": "openssh-server", "ssh-keygen": "openssh-client", "plink": "putty-tools",
          "Xtigervnc": "tigervnc-standalone-server", "Xvfb": "xvfb", "useradd": "passwd",
          "userdel": "passwd", "chpasswd": "passwd"}


class WorldError(RuntimeError):
    """The world could not be set up; the text says what failed and what the server said."""


def _log(text):
    print(f"world: {text}", file=sys.stderr, flush=True)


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
    record_path: str = ""
    # "linux": the Unix plink behind the exec shim; "windows": PuTTY's Windows plink.exe
    plink_kind: str = "linux"

    def __post_init__(self):
        # What this process started for the world (not in its JSON, nor in its repr or its
        # comparison): its servers, stopped and reaped by down(), the last started first; the
        # launchers a caller added, by stop_started() too.
        self._servers = contextlib.ExitStack()
        self._launchers = contextlib.ExitStack()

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
            kind, program = "auto", tiger
            pick = {"PEER_PICK_FILE": "defaults.cfg", "PEER_PICK_PROGRAM": gvnc}
        else:
            kind, program = peers.viewer_for_family(family)
            if not os.access(program, os.X_OK):
                raise WorldError(f"viewer {program} is not installed (tigervnc-viewer, gvncviewer)")
        peers.write_wrapper(Path(self.start_dir) / "vncviewer.exe", "vncviewer", program, {
            "PEER_RECORD_DIR": self.run_dir, "PEER_PID_DIR": self.pids_dir,
            "PEER_LOG_DIR": self.run_dir, "PEER_DISPLAY": self.display, **pick})
        self.viewer_family = kind
        self.save()

    # ---- what the wrappers recorded
    @property
    def started(self) -> peers.Started:
        """The launchers, plinks and viewers started in this world, as their wrappers (and
        add_launcher) recorded them."""
        return peers.Started(self.pids_dir, record_dir=self.run_dir, log_dir=self.run_dir)

    # ---- launchers a caller starts
    def add_launcher(self, popen):
        """A launcher started by the caller: in the crash record at once, and stopped by
        stop_started() and down()."""
        if self.record_path:
            records.Record(self.record_path, KIND).add_proc(popen.pid)
        procs.write_pid_file(Path(self.pids_dir) / f"launcher.{popen.pid}.pid", popen.pid)
        self._launchers.callback(procs.stop_tree, popen, 3)
        return popen

    def stop_started(self):
        """Stops the launchers, viewers and plinks started in this world (by identity, with
        their children) and forgets them."""
        _stop_wrappers(self.started)
        procs.stop_tree(self.windows_plinks())
        self._launchers.close()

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

    def _registry_base(self, base):
        base = dict(os.environ if base is None else base)
        # The server that this starts serves the launches too: it must know their display.
        base["DISPLAY"] = self.display
        return base

    def trust_in_wine(self, prefix=None, base=None, port=None, cached=True):
        """Writes plink's Default Settings and the cached host key into the registry of `prefix`
        (default the world's) through the Wine server that the environment `base` reaches (its
        TMPDIR: the one the launches use), as a user who connected once has them; in the record
        first, so that down() and a sweep take them out again. `port`: the SSH port they name
        (default sshd's; a relay's in front of it, whose host key is sshd's); cached=False: no
        host key for it, as before a first connection (the key plink then stores under that
        name goes with the rest)."""
        prefix = Path(prefix or self.wineprefix)
        base = self._registry_base(base)
        port = self.ssh_port if port is None else int(port)
        name = putty_registry.host_key_name(port)
        value = putty_registry.host_key_from_unix_cache(
            (Path(self.plink_home) / ".putty" / "sshhostkeys").read_text(),
            putty_registry.host_key_name(self.ssh_port))
        if value is None:
            raise WorldError(f"the world's host key {name} is not in {self.plink_home}")
        wine.ensure_prefix(prefix, self.display, base)
        if self.record_path:
            records.Record(self.record_path, KIND).add_putty_registry(prefix, base.get("TMPDIR", ""),
                                                                       port, name)
        try:
            putty_registry.write(prefix, port, name, value if cached else None, self.dir, base=base)
        except putty_registry.RegistryError as error:
            raise WorldError(str(error)) from None

    def untrust_in_wine(self, port, prefix=None, base=None):
        """Takes out what trust_in_wine(prefix, base, port) wrote, and the host key plink stored
        for that port (the Default Settings only while they still name it); True when none of it
        is left."""
        prefix = Path(prefix or self.wineprefix)
        try:
            return putty_registry.remove(prefix, port, putty_registry.host_key_name(port), self.dir,
                                         base=self._registry_base(base))
        except putty_registry.RegistryError as error:
            raise WorldError(str(error)) from None

    def server_identities(self):
        """Identities of the processes the world's record names (the servers, and what ran
        during up)."""
        return _recorded_procs(self.record_path)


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


@contextlib.contextmanager
def _timed(timings, name):
    """timings[name]: how long the block took, in ms (when it finished)."""
    started_ns = time.monotonic_ns()
    yield
    timings[name] = (time.monotonic_ns() - started_ns) // 1_000_000


# ---- up
def up(dir=None, display=None, family=DEFAULT_FAMILY, work_dir=None, ssh_ports=None, vnc_displays=None,
       plink="linux", records_dir=None) -> World:
    """Sets up a world in `dir` (a new private directory when None) and returns its facts. The
    world belongs to this process: once that is gone, a sweep removes it. `ssh_ports` and
    `vnc_displays` are the candidates the servers are given to bind (by default drawn at random
    among the free ones, support.net). `plink`: "linux" puts the Unix plink behind the exec shim
    in the start directory, "windows" PuTTY's Windows plink.exe (support.peer_builds; then
    trust_in_wine() sets up the registry of the launches' prefix). Its record goes to
    `records_dir`. A failed or interrupted up removes what it had set up."""
    if os.geteuid() != 0:
        raise WorldError("needs root (useradd, chpasswd, sshd)")
    need_tools()
    sweep(records_dir)
    created = dir is None or not os.path.lexists(dir)
    if dir is None:
        dir = tempfile.mkdtemp(prefix="morvane-e2e-world.")
    dir = Path(dir)
    # A directory that is new or empty is the world's own: a sweep may remove it whole.
    all_ours = created or not any(dir.iterdir())
    dir.mkdir(parents=True, exist_ok=True)
    dir = dir.resolve()
    if (dir / MARK).exists():
        raise WorldError(f"{dir} already holds a world; call down first")
    # Root's alone: it holds the password, the host key and the recorded PIDs.
    os.chmod(dir, 0o700)
    state = {"made": created, "record": None}
    _write_state(dir, state)
    servers_started = contextlib.ExitStack()
    try:
        record = records.Record.begin(KIND, directory=records_dir)
        state["record"] = str(record.path)
        _write_state(dir, state)
        record.add_pids(dir / "pids")
        if all_ours:
            record.add_dir(dir)
        if work_dir is not None:
            _record_work_dir(record, dir, all_ours, work_dir)
        made = _set_up(dir, record, servers_started, display, family, ssh_ports, vnc_displays, plink)
    except BaseException:
        _log(f"up did not finish; removing what it set up in {dir}")
        _down_blocking_signals(dir, servers_started)
        raise
    made._servers = servers_started
    return made


def _record_work_dir(record, dir, all_ours, work_dir):
    """The caller's directory goes with the world's only when it is a directory of root's alone
    that holds it: a sweep removes it whole."""
    work = os.path.realpath(work_dir) if os.path.isdir(work_dir) else None
    if all_ours and work and work == os.path.realpath(dir.parent) and fs.is_roots_own_dir(work):
        record.add_dir(work)
    else:
        _log(f"the work directory {work_dir} is not a directory of root's alone holding a new {dir}: a sweep leaves it")


def _set_up(dir, record, servers_started, display, family, ssh_ports, vnc_displays, plink):
    """The world's servers, user and files; each server goes on `servers_started` as it starts."""
    timings = {}
    with _timed(timings, "up"):
        windows_plink = _windows_plink(plink)
        for name in _SUBDIRS:
            (dir / name).mkdir(mode=0o700, exist_ok=True)
        (dir / "home" / ".putty" / "sessions").mkdir(parents=True, exist_ok=True)
        password = passwords.new_password()

        # -- X display for the viewers and Wine
        with _timed(timings, "xvfb"):
            if display is None:
                display = servers_started.enter_context(
                    display_for(record, own=True, log_path=dir / "x" / "xvfb.log"))
            else:
                waits.wait_until(lambda: answers(display), 5, f"the X display {display} answers")
        (dir / "x" / "display").write_text(display + "\n")

        # -- the throwaway user, without a home: nothing of it outlives the account
        user = accounts.make_user(USER_PREFIX, USER_TAG, record=record, home="/nonexistent")
        accounts.set_password(user, password)
        password_file = dir / "ssh" / "password"
        # plink reads it from here, so that it does not show in its command line
        fd = os.open(password_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as file:
            file.write(password + "\n")

        try:
            # -- sshd of its own, in the foreground under us: its pid is exact
            with _timed(timings, "sshd"):
                sshd = servers_started.enter_context(servers.start_sshd(dir / "ssh", user, record, ssh_ports))
            ssh_port = sshd.address

            # -- the VNC server with one solid colour
            with _timed(timings, "vnc"):
                xvfb_number = int(display.lstrip(":").split(".")[0]) if re.fullmatch(r":\d+(\.\d+)?", display) else None
                vnc = servers_started.enter_context(
                    servers.start_xtigervnc(dir / "vnc" / "xtigervnc.log", record, vnc_displays, avoid=xvfb_number))
            vnc_display = vnc.address
            vnc_port = net.vnc_port(vnc_display)
            servers.show_color(f":{vnc_display}", VNC_COLOR)
        except servers.ServerError as error:
            raise WorldError(str(error)) from None

        # -- HOME for plink: the port in Default Settings, the host key cached
        home = dir / "home"
        (home / ".putty" / "sessions" / "Default%20Settings").write_text(
            f"Protocol=ssh\nPortNumber={ssh_port}\nHostName=\n")
        with _timed(timings, "hostkey"):
            _store_host_key(record, home, ssh_port, user, password_file)

        target = f"127.0.0.1:{vnc_display}" if vnc_display <= 9 else f"127.0.0.1:{vnc_port}"
        world = World(
            dir=str(dir), ssh_port=ssh_port, sshd_log=str(dir / "ssh" / "sshd.log"), user=user,
            password=password, password_file=str(password_file), vnc_display=vnc_display,
            vnc_port=vnc_port, vnc_color=VNC_COLOR, vnc_geometry=servers.VNC_GEOMETRY, target=target,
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
    world.save()
    return world


def _windows_plink(plink):
    """PuTTY's Windows plink.exe for a world with plink="windows" (built once), else None."""
    if plink not in ("linux", "windows"):
        raise WorldError(f"plink must be linux or windows, not {plink!r}")
    if plink == "linux":
        return None
    try:
        return peer_builds.windows_plink()
    except peer_builds.BuildError as error:
        raise WorldError(f"PuTTY's Windows plink.exe could not be built: {error}") from None


def _plink(argv, record, env, input=None):
    """A run of plink for up, in the record as it starts: what it said (its output and errors)."""
    try:
        done = procs.run(argv, timeout_s=30, record=record, input=input, env=env, check=False,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    except subprocess.TimeoutExpired as error:
        said = (error.output or b"").decode("utf-8", "replace").strip()
        raise WorldError(f"plink did not end within {error.timeout:g} s; it said: {said}") from None
    return done.stdout.decode("utf-8", "replace")


def _store_host_key(record, home, port, user, password_file):
    env = dict(os.environ, HOME=str(home))
    said = _plink(["plink", "-ssh", "-P", str(port), "-l", user, "-pwfile", str(password_file),
                   "127.0.0.1", "exit"], record, env, input=b"y\n")
    (home / "hostkey-store.log").write_text(said)
    keys = home / ".putty" / "sshhostkeys"
    stored = keys.read_text() if keys.exists() else ""
    if not re.search(rf"^ssh-ed25519@{port}:127\.0\.0\.1 0x", stored, re.M):
        raise WorldError(f"plink stored no host key: {said.strip()}")
    said = _plink(["plink", "-batch", "-2", f"{user}@127.0.0.1", "-pwfile", str(password_file), "echo batch-ok"],
                  record, env)
    (home / "batch-check.log").write_text(said)
    if not re.search(r"^batch-ok", said, re.M):
        raise WorldError(f"plink -batch with the cached host key does not log in: {said.strip()}")


# ---- down
def _stop_wrappers(started):
    """Launchers a caller recorded first, then the viewers and plinks they started; their PID
    files go."""
    for name in ("launcher", "vncviewer", "plink"):
        started.stop(name, forget=True)


def down(target):
    """Stops the world's launchers, viewers and plinks, then its servers (by identity), removes
    its user and its files and ends its record. Idempotent; works after a partial up, from any
    process (given the World that up() returned, it also reaps the children of this process
    that it started)."""
    children = (target._launchers, target._servers) if isinstance(target, World) else ()
    _down_blocking_signals(target.dir if isinstance(target, World) else target, *children)


def _down_blocking_signals(dir, *children):
    # A second Ctrl-C (or a TERM) waits until the world is gone.
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM, signal.SIGHUP})
    try:
        dir = Path(dir)
        if dir.is_dir():
            _down(dir.resolve(), children)
    finally:
        try:
            # The children of ours that were started for it: stopped and reaped, whatever failed.
            for stack in children:
                stack.close()
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, blocked)


def _down(dir, children):
    state = _read_state(dir)
    if state is None:
        if (dir / MARK).exists() or (dir / f"{MARK}.new").exists():
            _log(f"{dir} holds an unreadable world mark; nothing done")
        return
    record_path = state.get("record")
    _stop_wrappers(peers.Started(dir / "pids"))
    try:
        procs.stop_tree(World.load(dir).windows_plinks())
    except (OSError, ValueError, TypeError):
        pass
    # The servers and whatever else the record names, the last started first.
    procs.stop_tree(list(reversed(_recorded_procs(record_path))))
    for stack in children:
        stack.close()
    recorded = _recorded(record_path)
    for entry in recorded.of(records.PuttyRegistry) if recorded else []:
        putty_registry.remove_recorded(entry)
    gone = True
    for user in recorded.users() if recorded else []:
        if user.startswith(USER_PREFIX):
            gone = accounts.remove_user(user, USER_TAG) and gone
    if state.get("made"):
        fs.remove_tree(dir)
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
def sweep(records_dir=None):
    """Removes what worlds (and other runs of ours) whose owner is gone left behind (their
    records in `records_dir`), and the tagged accounts that no record names whose world
    directory no longer exists (leftovers.sweep_unrecorded_accounts, which the sweep runs)."""
    leftovers.sweep(records_dir)


# ---- the command line
def _up_until_signal(args):
    """`up`: sets up a world and holds it until SIGINT, SIGTERM or SIGHUP, then takes it down."""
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
    up_parser = commands.add_parser("up", help="set up a world in DIR and hold it until SIGINT/SIGTERM")
    up_parser.add_argument("dir")
    up_parser.add_argument("--display")
    up_parser.add_argument("--family", default=os.environ.get("WORLD_VIEWER_FAMILY", DEFAULT_FAMILY))
    up_parser.add_argument("--work-dir")
    commands.add_parser("down", help="stop and remove the world in DIR").add_argument("dir")
    commands.add_parser("sweep", help="remove what worlds whose owner is gone left behind")
    args = parser.parse_args(argv)
    if os.geteuid() != 0:
        _log("needs root")
        return 1
    if args.command == "up":
        return _up_until_signal(args)
    if args.command == "down":
        down(args.dir)
        return 0
    sweep()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
