"""The loopback world checked from start to finish: its own facts, plink.exe and vncviewer.exe
chains through it natively and started from Wine for both viewer families, the ports its
servers bind, the sweep of a world whose owner was killed, and its down."""
import contextlib
import dataclasses
import io
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import psutil
import pytest

from support import accounts, build, net, procs, records, screen, viewing, waits, wine, world
from support.checklist import CheckList
from support.world import World
from support.paths import TESTS

E2E = Path(__file__).resolve().parent
TIGER, TIGHT = "UltraVNC, RealVNC", "TightVNC"


def batch(home, user, password):
    """Output of "echo batch-ok" run through plink -batch with that HOME and password."""
    __tracebackhide__ = True  # its arguments, in pytest's report, hold the password
    try:
        result = subprocess.run(["plink", "-batch", "-2", f"{user}@127.0.0.1", "-pw", password, "echo batch-ok"],
                                env=dict(os.environ, HOME=str(home)), stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=30)
    except subprocess.TimeoutExpired:
        # (Its text would show the command line, and the password in it.)
        raise AssertionError(f"plink -batch as {user} did not end within 30 s") from None
    return result.stdout + result.stderr


def logs_in(home, user, password):
    __tracebackhide__ = True
    return any(line.startswith("batch-ok") for line in batch(home, user, password).splitlines())


def only_on(port, addresses):
    found = net.on_port(port)
    return bool(found) and all(item.ip in addresses for item in found), found


# ---- the world itself ---------------------------------------------------------------------------
def test_up_hands_on_its_facts_as_json(world):
    assert World.load(world.dir) == world
    print(f"ready after: {world.timings_ms}")


def _empty_home(world, tmp_path):
    sessions = tmp_path / "emptyhome" / ".putty" / "sessions"
    sessions.mkdir(parents=True)
    shutil.copy(Path(world.plink_home) / ".putty" / "sessions" / "Default%20Settings", sessions)
    return tmp_path / "emptyhome"


WORLD_FACTS = {
    "sshd-listens-on-127.0.0.1-only": lambda w, tmp: only_on(w.ssh_port, {"127.0.0.1"})[0],
    "xtigervnc-listens-on-loopback-only": lambda w, tmp: only_on(w.vnc_port, {"127.0.0.1", "::1"})[0],
    "password-holds-a-blank": lambda w, tmp: " " in w.password,
    "user-exists": lambda w, tmp: accounts.exists(w.user),
    "dir-is-roots-alone-0700": lambda w, tmp: (os.stat(w.dir).st_uid, stat.S_IMODE(os.stat(w.dir).st_mode)) == (0, 0o700),
    "plink-batch-logs-in-with-the-prepared-home": lambda w, tmp: logs_in(w.plink_home, w.user, w.password),
    "sshd-refuses-a-wrong-password": lambda w, tmp: not logs_in(w.plink_home, w.user, w.password + "x"),
    "sshd-refuses-the-password-without-its-blank":
        lambda w, tmp: not logs_in(w.plink_home, w.user, w.password.replace(" ", "")),
    # so the cache is what keeps plink -batch quiet
    "plink-batch-refuses-without-the-cached-host-key":
        lambda w, tmp: not logs_in(_empty_home(w, tmp), w.user, w.password),
}


@pytest.mark.parametrize("name", WORLD_FACTS)
def test_world_fact(world, name, tmp_path):
    with CheckList("the world", secrets=[world.password]) as checks:
        checks.check(WORLD_FACTS[name](world, tmp_path), name)


def test_sshd_and_xtigervnc_are_the_listeners(world):
    """The ports were bound by the world's own servers, not by whatever held them."""
    servers = {ident.pid for ident in world.server_identities() if procs.is_running(ident)}
    assert set(net.listener_pids(world.ssh_port)) <= servers and net.listener_pids(world.ssh_port)
    assert set(net.listener_pids(world.vnc_port)) <= servers and net.listener_pids(world.vnc_port)


# ---- chains: plink.exe, then vncviewer.exe through the tunnel ------------------------------------
@dataclasses.dataclass
class Chain:
    """What one chain showed; each check looks at one part of it."""
    label: str
    mode: str
    family: str
    local_port: int
    viewer_arg: str
    world: World
    wine_status: object = None
    wine_ms: int = None
    plink_pid: int = None
    plink_argv: list = None
    plink_info: str = None
    tunnel_ms: int = None
    tunnel_pids: list = None
    tunnel_only_loopback: bool = None
    parent_ended: float = None
    listening_after_3s: bool = None
    after_3s_at_s: float = None
    viewer_pid: int = None
    viewer_argv: list = None
    window: int = None
    color: tuple = None
    color_ms: int = None
    forwards_before: int = 0
    forwards: int = None
    beside: tuple = None
    closed_after_stop: bool = None
    notes: list = dataclasses.field(default_factory=list)

    def __repr__(self):
        # Not its fields: plink's argv and the world hold the password.
        return f"<chain {self.label}>"

    def need(self, field):
        value = getattr(self, field)
        assert value is not None, f"{self.label}: no {field.replace('_', ' ')} ({'; '.join(self.notes)})"
        return value


def viewer_arg(kind, local_port):
    # gvncviewer reads localhost:N as display N (port 5900+N); the TigerVNC viewer takes N >= 100 as a port
    return str(local_port - 5900) if kind == "gvnc" else str(local_port)


def free_local_port():
    return next(net.free_ports(range(6000, 6900)))


def _note_log(chain, path, lines=3):
    with contextlib.suppress(OSError):
        chain.notes.append(f"{path.name}: " + " | ".join(path.read_text(errors="replace").splitlines()[-lines:]))


def _listening_or_gone(port, plink):
    """The tunnel listens ("listens"), or its plink has ended and never will ("gone")."""
    if net.port_listening(port):
        return "listens"
    return None if procs.is_running(plink) else "gone"


def _follow(chain, t0):
    """The chain from plink's start on: every observation, then the stop. A chain started from
    Wine is looked at once its Windows parent has ended (chain.parent_ended): its tunnel must
    listen then and still 3 s later, so that one that ends with its parent fails."""
    w = chain.world
    try:
        chain.plink_pid = w.started.pid_of_within("plink", 10)
    except waits.WaitTimeout as error:
        chain.notes.append(str(error))
        return
    plink = next(ident for ident in w.started.recorded("plink") if ident.pid == chain.plink_pid)
    chain.plink_argv = w.started.args_of("plink", chain.plink_pid)
    chain.plink_info = w.started.info_of("plink", chain.plink_pid)
    try:
        seen = waits.wait_until(lambda: _listening_or_gone(chain.local_port, plink), 20,
                                f"the tunnel on {chain.local_port}, or the end of plink {plink.pid}")
    except waits.WaitTimeout as error:
        seen = None
        chain.notes.append(str(error))
    if seen != "listens":
        chain.notes.append(f"plink {plink.pid} ended without a tunnel" if seen else "no tunnel")
        _note_log(chain, w.started.log_of("plink", chain.plink_pid))
        return
    listened = time.monotonic()
    chain.tunnel_ms = int((listened - t0) * 1000)
    chain.tunnel_pids = net.listener_pids(chain.local_port)
    chain.tunnel_only_loopback = only_on(chain.local_port, {"127.0.0.1", "::1"})[0]
    if chain.parent_ended is not None:
        # plink outlives the Windows program that started it (and with stdin inherited, plink
        # asks for a terminal and sshd ignores end of file on one): the tunnel stays
        time.sleep(max(0.0, max(chain.parent_ended, listened) + 3 - time.monotonic()))
        chain.after_3s_at_s = time.monotonic() - t0
        chain.listening_after_3s = (net.port_listening(chain.local_port)
                                    and net.listener_pids(chain.local_port) == [plink.pid])
        if not chain.listening_after_3s:
            chain.notes.append(f"3 s after standin.exe ended, nothing of plink {plink.pid} listens on "
                               f"{chain.local_port}")
    try:
        chain.viewer_pid = w.started.pid_of_within("vncviewer", 15)
    except waits.WaitTimeout as error:
        chain.notes.append(str(error))
        return
    chain.viewer_argv = w.started.args_of("vncviewer", chain.viewer_pid)
    try:
        chain.window = viewing.window_of(w.display, chain.viewer_pid, 20)
    except waits.WaitTimeout as error:
        chain.notes.append(str(error))
        _note_log(chain, w.started.log_of("vncviewer", chain.viewer_pid))
        return
    try:
        chain.color = viewing.wait_color(w.display, chain.window, w.vnc_color, 20, 60)
        chain.color_ms = int((time.monotonic() - t0) * 1000)
    except waits.WaitTimeout as error:
        chain.notes.append(str(error))
        _note_log(chain, w.started.log_of("vncviewer", chain.viewer_pid))
    chain.forwards = w.forwards_logged() - chain.forwards_before
    # The colour check must be able to fail: the screen beside the window is not that colour.
    chain.beside = viewing.color_beside(w.display, chain.window)


def _stop(chain):
    chain.world.stop_started()
    try:
        waits.wait_until(lambda: net.port_free(chain.local_port), 10, f"port {chain.local_port} closed")
        chain.closed_after_stop = True
    except waits.WaitTimeout:
        chain.closed_after_stop = False


def native_chain(chain):
    w = chain.world
    t0 = time.monotonic()
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                 cwd=w.start_dir, start_new_session=True)
    w.add_launcher(subprocess.Popen(["./plink.exe", "-2", f"{w.user}@127.0.0.1", "-pw", w.password,
                                     "-L", f"{chain.local_port}:127.0.0.1:{w.vnc_port}"], **quiet))
    with contextlib.suppress(waits.WaitTimeout):
        waits.wait_until(lambda: net.port_listening(chain.local_port), 20, "the tunnel")
    w.add_launcher(subprocess.Popen(["./vncviewer.exe", f"localhost:{chain.viewer_arg}"], **quiet))
    _follow(chain, t0)


def wine_chain(chain, standin, prefix, log_dir, on_parent_end=None):
    """standin.exe under Wine starts plink.exe and vncviewer.exe and ends; the chain is looked
    at once it has ended. `on_parent_end(chain)` runs the moment it has (for the checks'
    own faults)."""
    w = chain.world
    shutil.copy(standin, Path(w.start_dir) / "standin.exe")
    env = wine.env(prefix, w.display)
    env["WORLD_PLINK_STDIN"] = "inherit" if chain.mode == "inherit" else ""
    t0 = time.monotonic()
    # wine's stderr goes to a file: the Unix programs it starts inherit it
    with open(log_dir / f"wine-{chain.label}.log", "wb") as log:
        launcher = w.add_launcher(subprocess.Popen(
            ["wine", "./standin.exe", w.user, w.password, str(chain.local_port), str(w.vnc_port),
             chain.viewer_arg, "1500"], cwd=w.start_dir, env=env, stdin=subprocess.DEVNULL,
            stdout=log, stderr=log, start_new_session=True))
    ended = procs.end_time_ns(launcher, timeout_s=60)
    chain.parent_ended = time.monotonic()
    chain.wine_status = "still running after 60 s" if ended is None else launcher.returncode
    chain.wine_ms = int((chain.parent_ended - t0) * 1000)
    if on_parent_end is not None:
        on_parent_end(chain)
    _follow(chain, t0)


CHAINS = {
    "native-tiger": ("native", TIGER),
    "native-tight": ("native", TIGHT),
    "wine-tiger": ("wine", TIGER),
    "wine-tight": ("wine", TIGHT),
    "wine-tiger-plink-stdin-inherit": ("inherit", TIGER),
}


@pytest.fixture(scope="session")
def standin(tmp_path_factory):
    assert shutil.which(build.MINGW_CC), f"{build.MINGW_CC} is needed (package gcc-mingw-w64-i686)"
    assert shutil.which("wine"), "wine is needed (packages wine wine32:i386)"
    exe = tmp_path_factory.mktemp("standin") / "standin.exe"
    return build.compile_windows_program(E2E / "standin.c", exe, gui=True)


def observe_chain(label, world, standin, wineprefix, log_dir, on_parent_end=None):
    mode, family = CHAINS[label]
    world.stop_started()
    world.set_viewer(family)
    local_port = free_local_port()
    observed = Chain(label, mode, family, local_port, viewer_arg(world.viewer_family, local_port), world,
                     forwards_before=world.forwards_logged())
    try:
        if mode == "native":
            native_chain(observed)
        else:
            wine_chain(observed, standin, wineprefix, log_dir, on_parent_end)
    finally:
        _stop(observed)
    print(f"{label}: wine ended after {observed.wine_ms} ms, tunnel after {observed.tunnel_ms} ms, "
          f"colour after {observed.color_ms} ms; {observed.notes}")
    return observed


@pytest.fixture(scope="module")
def chain(request, world, standin, wineprefix, tmp_path_factory):
    return observe_chain(request.param, world, standin, wineprefix, tmp_path_factory.mktemp("wine"))


def _plink_argv(c):
    w = c.world
    got = c.need("plink_argv")
    want = ["-2", f"{w.user}@127.0.0.1", "-pw", w.password, "-L", f"{c.local_port}:127.0.0.1:{w.vnc_port}"]
    same = got == want  # (not in the assert: pytest would show both lists, the password in them)
    assert same, f"plink's argv {got!r}, wanted {want!r}"
    return True


def _beside(c):
    point, seen = c.need("beside")
    assert not screen.color_close(seen, c.world.vnc_color), f"{point} beside the window shows {seen}"
    return True


CHAIN_CHECKS = {
    "plink-got-the-exact-argv": _plink_argv,
    "tunnel-listens": lambda c: c.need("tunnel_ms"),
    "tunnel-listener-is-that-plink": lambda c: c.need("tunnel_pids") == [c.plink_pid],
    "tunnel-on-loopback-only": lambda c: c.need("tunnel_only_loopback"),
    "viewer-got-localhost-N": lambda c: c.need("viewer_argv") == [f"localhost:{c.viewer_arg}"],
    "viewer-window-appears": lambda c: c.need("window"),
    "viewer-shows-the-colour": lambda c: c.need("color")[1] >= 60,
    "sshd-forwarded-to-the-vnc-port": lambda c: c.need("forwards") >= 1,
    "point-beside-the-window-is-not-the-colour": _beside,
    "tunnel-closed-after-stop": lambda c: c.need("plink_pid") and c.closed_after_stop,
}
WINE_CHECKS = {
    "standin-exits-0": lambda c: c.wine_status == 0,
    "plink-stdin-from-wine-is-dev-null": lambda c: " 0 -> /dev/null\n" in c.need("plink_info") + "\n",
    "plink-runs-in-the-start-directory": lambda c: f"\ncwd={c.world.start_dir}\n" in c.need("plink_info"),
    "tunnel-still-listens-3s-after-standin-ended": lambda c: c.need("listening_after_3s"),
}
INHERIT_CHECKS = {
    "tunnel-still-listens-3s-after-the-start": lambda c: c.need("listening_after_3s") and c.need("after_3s_at_s") >= 3,
}


def _chain_cases():
    for label, (mode, _) in CHAINS.items():
        checks = dict(CHAIN_CHECKS)
        if mode != "native":
            checks.update(WINE_CHECKS)
        if mode == "inherit":
            checks.update(INHERIT_CHECKS)
        for name, check in checks.items():
            yield pytest.param(label, check, id=f"{label}-{name}")


@pytest.mark.parametrize("chain,check", _chain_cases(), indirect=["chain"], scope="module")
def test_chain(chain, check):
    with CheckList(chain.label, secrets=[chain.world.password]) as checks:
        checks.check(check(chain), "the chain's check holds", "; ".join(chain.notes))


def _fails(check, chain):
    try:
        return not check(chain)
    except AssertionError:
        return True


def _end_plink_after(delay_s):
    """A fault for the Wine chains: the tunnel ends delay_s after its Windows parent."""
    def end(chain):
        def stop():
            procs.stop(chain.world.started.recorded("plink"))
        timer = threading.Timer(delay_s, stop)
        timer.start()
        if delay_s == 0:
            timer.join()
        chain.notes.append(f"fault: plink ended {delay_s:g} s after standin.exe")
    return end


TUNNEL_FAULTS = {"tunnel-ends-with-its-parent": 0.0, "tunnel-ends-1s-after-its-parent": 1.0}


@pytest.mark.parametrize("delay_s", TUNNEL_FAULTS.values(), ids=TUNNEL_FAULTS.keys())
def test_the_wine_chain_fails_a_tunnel_that_does_not_outlive_its_parent(world, standin, wineprefix, tmp_path,
                                                                        delay_s):
    observed = observe_chain("wine-tiger", world, standin, wineprefix, tmp_path, _end_plink_after(delay_s))
    assert observed.wine_status == 0, observed.notes
    failed = [name for name, check in {**CHAIN_CHECKS, **WINE_CHECKS}.items() if _fails(check, observed)]
    assert "tunnel-still-listens-3s-after-standin-ended" in failed, observed.notes
    if delay_s == 0:
        assert {"tunnel-listens", "viewer-shows-the-colour"} <= set(failed), (failed, observed.notes)


# ---- ports bound, not guessed ---------------------------------------------------------------------
@contextlib.contextmanager
def held_port(port):
    """Something else listening on 127.0.0.1:PORT for the block."""
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", port))
        holder.listen()
        yield port


def _display_number(display):
    return int(display.lstrip(":").split(".")[0])


def test_up_binds_other_ports_when_the_first_candidates_are_taken(display):
    ssh_port = next(net.free_ssh_ports())
    vnc_number = next(net.free_vnc_displays())
    with held_port(ssh_port), held_port(5900 + vnc_number):
        with world.world(display=display, ssh_ports=[ssh_port, *net.free_ssh_ports()],
                          vnc_displays=[vnc_number, *net.free_vnc_displays()]) as w:
            assert w.ssh_port != ssh_port and w.vnc_display != vnc_number
            servers = {ident.pid for ident in w.server_identities()}
            assert set(net.listener_pids(w.ssh_port)) & servers
            assert set(net.listener_pids(w.vnc_port)) & servers
            # the first candidate was tried and refused, not skipped
            assert "Address already in use" in Path(w.sshd_log).read_text()
            assert "already in use" in (Path(w.dir) / "vnc" / "xtigervnc.log").read_text()
            logged_in = logs_in(w.plink_home, w.user, w.password)  # (the call not in the assert:
            assert logged_in, "plink -batch logs in"               # it would show the password)


@pytest.mark.parametrize("server", ["sshd", "xtigervnc"])
def test_a_taken_port_is_reported_and_nothing_is_left(display, server, tmp_path, monkeypatch):
    ssh_port = next(net.free_ssh_ports())
    vnc_number = next(net.free_vnc_displays())
    taken = ssh_port if server == "sshd" else 5900 + vnc_number
    # The accounts this up makes, by name: worlds of other runs beside it make theirs meanwhile.
    made = []
    make_user = accounts.make_user

    def recording_make_user(*args, **kwargs):
        made.append(make_user(*args, **kwargs))
        return made[-1]

    monkeypatch.setattr(accounts, "make_user", recording_make_user)
    with held_port(taken):
        with pytest.raises(world.WorldError, match="could bind none"):
            world.up(tmp_path / "w", display=display, ssh_ports=[ssh_port], vnc_displays=[vnc_number])
        assert net.listener_pids(taken) == [os.getpid()]
    assert made, "the up made no account, so none could be left"
    assert [name for name in made if accounts.exists(name)] == []
    assert not (tmp_path / "w").exists()


@pytest.mark.parametrize("case", ["default", "port-form", "never-the-xvfb-display"])
def test_vnc_display_and_target(display, case):
    """Display 1 to 9 gives the target "127.0.0.1:N", 10 to 99 "127.0.0.1:5900+N"; the VNC
    port stays below 6000, and the Xvfb's display is never taken (it is handed first)."""
    free = list(net.free_vnc_displays())
    candidates = {"default": None, "port-form": [n for n in free if n >= 10],
                  "never-the-xvfb-display": [_display_number(display), *free]}[case]
    with world.world(display=display, vnc_displays=candidates) as w:
        assert w.vnc_display != _display_number(display)
        assert 1 <= w.vnc_display <= 99 and w.vnc_port == 5900 + w.vnc_display < 6000
        if w.vnc_display <= 9:
            assert w.target == f"127.0.0.1:{w.vnc_display}"
        else:
            assert w.target == f"127.0.0.1:{w.vnc_port}"
        if case == "port-form":
            assert w.vnc_display >= 10


def test_vnc_displays_1_to_9_come_first_and_only_free_ones(display):
    numbers = list(net.free_vnc_displays())
    small = [n for n in numbers if n <= 9]
    assert numbers[:len(small)] == small and all(10 <= n <= 99 for n in numbers[len(small):])
    assert _display_number(display) not in numbers
    with held_port(5900 + numbers[0]):
        assert numbers[0] not in net.free_vnc_displays()


# ---- a world whose owner was killed is removed by the next up; nothing else is -------------------
def world_owned_by_a_process(dir, work_dir, display, records_dir):
    """A process of its own sets up a world in DIR and holds it, recording in records_dir."""
    return subprocess.Popen([sys.executable, "-m", "support.world", "up", str(dir), "--work-dir", str(work_dir),
                             "--display", display],
                            env=records.env_for(records_dir, dict(os.environ, PYTHONPATH=str(TESTS))),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, start_new_session=True)


def decoy(cmdline):
    """A process of ours that merely shows that command line."""
    return subprocess.Popen(["bash", "-c", 'exec -a "$0" sleep 600', cmdline], stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)


def recorded_dirs(dir):
    state = world._read_state(dir)
    return [entry.path for entry in records.read(state["record"]).of(records.Dir)]


def world_procs(dir):
    """Identities of what a world's record and its PID files name, still running."""
    w = World.load(dir)
    found = w.server_identities() + w.started.recorded()
    return [ident for ident in found if ident is not None and procs.is_running(ident)]


def intact(dir):
    if not (Path(dir) / "world.json").is_file():
        return False
    w = World.load(dir)
    idents = world_procs(dir)
    return accounts.exists(w.user) and len(idents) >= 2 and all(map(procs.is_running, idents))


@dataclasses.dataclass
class Sweep:
    base: Path
    facts: dict = dataclasses.field(default_factory=dict)


@pytest.fixture(scope="module")
def swept(display, session_record):
    # The killed world's leftovers are looked at before they are swept: in a records directory
    # of this check's own, which no other run's sweep reaches first.
    with records.private_records(session_record) as private:
        return sweep_after_a_kill(display, private)


def sweep_after_a_kill(display, records_dir):
    """Two worlds owned by processes of their own and one of this process, all recorded in
    records_dir, which the next up sweeps; one owner is killed."""
    base = Path(tempfile.mkdtemp(prefix="morvane-e2e-sweep."))
    killed, unrelated = base / "killed", base / "unrelated"
    killed.mkdir(mode=0o700)
    unrelated.mkdir(mode=0o700)
    old, lived, here, new = killed / "w", base / "lived", base / "here", base / "next"
    started, mine = [], []
    facts = {}
    try:
        # The world of this check: its owner is the very process that sweeps.
        mine.append(world.up(here, display=display, records_dir=records_dir))
        owner = world_owned_by_a_process(old, killed, display, records_dir)
        other = world_owned_by_a_process(lived, unrelated, display, records_dir)
        started += [owner, other]
        for dir, process in ((old, owner), (lived, other)):
            waits.wait_until(lambda: (dir / "world.json").exists() or process.poll() is not None, 30,
                             f"a world in {dir}")
            assert (dir / "world.json").exists(), f"the world in {dir} did not come up (status {process.poll()})"
        killed_world, lived_world = World.load(old), World.load(lived)
        facts["work-dir-recorded"] = str(killed.resolve()) in recorded_dirs(old)
        lived_dirs = recorded_dirs(lived)
        facts["other-work-dir-not-recorded"] = bool(lived_dirs) and not any("unrelated" in d for d in lived_dirs)
        idents = world_procs(old)
        # Beside them: a process with the killed world's sshd's very command line, and one whose
        # id the killed world has recorded with another start time (as if the id had been reused;
        # 2 ticks is the least that tells two start times apart).
        same_cmdline = decoy(f"/usr/sbin/sshd -D -f {old}/ssh/sshd_config -E {old}/ssh/sshd.log")
        reused = decoy(f"Xtigervnc :{killed_world.vnc_display} -localhost")
        started += [same_cmdline, reused]
        (old / "pids" / f"plink.{reused.pid}.pid").write_text(f"{reused.pid} {procs.start_ticks(reused.pid) + 2}\n")
        owner.kill()
        owner.wait(timeout=5)
        facts["killed-worlds-processes-outlive-its-owner"] = bool(idents) and all(map(procs.is_running, idents))
        said = io.StringIO()
        with contextlib.redirect_stderr(said):
            next_world = world.up(new, display=display, records_dir=records_dir)
        world.down(next_world)
        facts["said"] = said.getvalue()
        facts["user"] = killed_world.user
        facts["idents"] = idents
        facts["killed"] = killed
        facts["same-cmdline-alive"] = procs.is_running(procs.identity(same_cmdline.pid)) and same_cmdline.poll() is None
        facts["reused-alive"] = reused.poll() is None
        facts["lived-intact"] = intact(lived)
        facts["this-world-intact"] = intact(here)
        other.kill()
        other.wait(timeout=5)
        world.down(lived)
        facts["lived-gone-after-its-down"] = not accounts.exists(lived_world.user) and not lived.exists()
    finally:
        for process in started:
            procs.stop_popen(process, grace_s=2)
        for made in mine:
            world.down(made)
        for dir in (old, lived, here, new):
            world.down(dir)
        world.sweep(records_dir)
        subprocess.run(["rm", "-rf", "--one-file-system", "--", str(base)], check=False)
    print(facts.get("said"))
    return facts


def removal_lines(said):
    """What each "removed what it left:" line of a sweep names, as a list of words per line."""
    marker = "removed what it left: "
    return [line.split(marker, 1)[1].split(", ") for line in said.splitlines() if marker in line]


SWEEP_CHECKS = {
    "up-records-the-work-dir-that-holds-the-world": lambda f: f["work-dir-recorded"],
    "but-not-one-that-does-not-hold-it": lambda f: f["other-work-dir-not-recorded"],
    "killed-worlds-processes-outlive-its-owner": lambda f: f["killed-worlds-processes-outlive-its-owner"],
    # the killed world's own line: its account among what that line says it removed
    "sweep-says-what-it-removed": lambda f: any(f"account {f['user']}" in words for words in removal_lines(f["said"])),
    "killed-worlds-account-gone": lambda f: not accounts.exists(f["user"]),
    "killed-worlds-processes-ended": lambda f: f["idents"] and not any(map(procs.is_running, f["idents"])),
    "killed-worlds-dir-and-the-work-dir-holding-it-gone": lambda f: not os.path.lexists(f["killed"]),
    "process-with-its-sshds-command-line-runs-on": lambda f: f["same-cmdline-alive"],
    "process-recorded-with-another-start-time-runs-on": lambda f: f["reused-alive"],
    "live-world-beside-it-intact": lambda f: f["lived-intact"],
    # a world of the sweeping process itself, recorded in the swept directory
    "this-checks-world-intact": lambda f: f["this-world-intact"],
    "live-world-gone-once-its-owner-ended-it": lambda f: f["lived-gone-after-its-down"],
}


@pytest.mark.parametrize("check", SWEEP_CHECKS.values(), ids=SWEEP_CHECKS.keys())
def test_sweep_after_a_kill(swept, check):
    assert check(swept), swept.get("said")


def _alive_unless_the_sweeper(head):
    return head is not None and head.owner.pid != os.getpid() and procs.is_running(head.owner)


# Faults of the sweep, and the checks each must fail.
SWEEP_FAULTS = {
    "sweep-takes-every-run-for-gone": (lambda head: False, {"live-world-beside-it-intact", "this-checks-world-intact"}),
    "sweep-takes-its-own-process-for-gone": (_alive_unless_the_sweeper, {"this-checks-world-intact"}),
}


@pytest.mark.parametrize("fault", SWEEP_FAULTS.values(), ids=SWEEP_FAULTS.keys())
def test_the_sweep_checks_fail_a_sweep_that_ends_a_live_world(display, session_record, monkeypatch, fault):
    owner_alive, must_fail = fault
    with records.private_records(session_record) as private:
        with monkeypatch.context() as patched:
            patched.setattr(records, "owner_alive", owner_alive)
            facts = sweep_after_a_kill(display, private)
    failed = {name for name, check in SWEEP_CHECKS.items() if not check(facts)}
    assert must_fail <= failed, (failed, facts.get("said"))


@pytest.mark.parametrize("said,removed", [
    ("leftovers: an earlier run (e2e-world, pid 7) is gone; removed what it left: process 8, account mvtest1\n", True),
    ("leftovers: an earlier run (e2e-world, pid 7) is gone; removed what it left: nothing was left\n"
     "world: removed account mvtest1, left by a world whose directory is gone\n", False),
    ("leftovers: an earlier run (e2e-world, pid 7) is gone; removed what it left: account mvtest12\n", False),
], ids=["on-the-removal-line", "elsewhere-only", "another-account"])
def test_says_what_it_removed_looks_at_the_removal_line(said, removed):
    check = SWEEP_CHECKS["sweep-says-what-it-removed"]
    assert check({"said": said, "user": "mvtest1"}) == removed


# ---- down -----------------------------------------------------------------------------------------
@pytest.fixture(scope="module")
def downed(display):
    w = world.up(display=display)
    try:
        # a launcher with a child of its own, as a real one has
        w.add_launcher(subprocess.Popen(["bash", "-c", "sleep 600 & wait"], start_new_session=True))
        waits.wait_until(lambda: psutil.Process(w.started.recorded("launcher")[0].pid).children(), 5, "the launcher's child")
        idents = world_procs(w.dir)
        children = [procs.identity(child.pid) for ident in idents
                    for child in psutil.Process(ident.pid).children(recursive=True)]
        t0 = time.monotonic()
        world.down(w)
        down_ms = int((time.monotonic() - t0) * 1000)
        # a second down, from a process of its own, finds nothing to do
        second = subprocess.run([sys.executable, "-m", "support.world", "down", w.dir],
                                env=dict(os.environ, PYTHONPATH=str(TESTS)), capture_output=True, text=True)
    finally:
        world.down(w)
    print(f"down took {down_ms} ms")
    return {"world": w, "idents": idents + [c for c in children if c], "second": second}


DOWN_CHECKS = {
    "every-process-and-child-ended": lambda d: len(d["idents"]) >= 4 and not any(map(procs.is_running, d["idents"])),
    "user-gone": lambda d: not accounts.exists(d["world"].user),
    "sshd-port-free": lambda d: net.port_free(d["world"].ssh_port),
    "vnc-port-free": lambda d: net.port_free(d["world"].vnc_port),
    "files-gone": lambda d: not os.path.lexists(d["world"].dir),
    "record-ended": lambda d: not os.path.lexists(d["world"].record_path),
    "second-down-does-nothing": lambda d: (d["second"].returncode, d["second"].stderr) == (0, ""),
}


@pytest.mark.parametrize("check", DOWN_CHECKS.values(), ids=DOWN_CHECKS.keys())
def test_down(downed, check):
    assert check(downed)


def test_down_leaves_a_directory_that_holds_no_world(tmp_path):
    (tmp_path / "pids").mkdir()
    (tmp_path / "world.json").write_text("{}")
    world.down(tmp_path)
    assert (tmp_path / "pids").is_dir() and (tmp_path / "world.json").read_text() == "{}"
