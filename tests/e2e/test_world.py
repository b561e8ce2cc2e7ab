"""The loopback world checked from start to finish: its own facts, plink.exe and vncviewer.exe
chains through it natively and started from Wine for both viewer families, the ports its
servers bind, the sweep of a world whose owner was killed, and its down."""
import contextlib
import dataclasses
import io
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import psutil
import pytest

from support import accounts, build, fs, leftovers, net, procs, records, screen, viewing, waits, wine, world
from support.launcher import log_tail
from support.checklist import CheckList
from support.world import World
from support.paths import TESTS

E2E = Path(__file__).resolve().parent
TIGER, TIGHT = "UltraVNC, RealVNC", "TightVNC"
# A second down of a world that is gone has nothing to do; this bounds one that hangs.
DOWN_S = 120


def batch(home, user, password):
    """Output of "echo batch-ok" run through plink -batch with that HOME and password."""
    __tracebackhide__ = True  # its arguments, in pytest's report, hold the password
    try:
        result = procs.run(["plink", "-batch", "-2", f"{user}@127.0.0.1", "-pw", password, "echo batch-ok"],
                           timeout_s=30, env=dict(os.environ, HOME=str(home)), capture_output=True, text=True,
                           check=False)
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


def holds(name, check, observed, secrets):
    """One named check of what `name` showed, observed once: the check asserts with a message
    that says what it saw; its failure is the test's, with every secret hidden."""
    with CheckList(name, secrets=secrets) as checks:
        checks.attempt(check.__name__.replace("_", " "), check, observed)


def fails(check, observed):
    """Whether the check fails on `observed` (for the checks of the checks' own faults)."""
    try:
        check(observed)
    except AssertionError:
        return True
    return False


# ---- the world itself ---------------------------------------------------------------------------
def test_up_hands_on_its_facts_as_json(world):
    assert World.load(world.dir) == world
    print(f"ready after: {world.timings_ms}")


def _empty_home(world, tmp_path):
    sessions = tmp_path / "emptyhome" / ".putty" / "sessions"
    sessions.mkdir(parents=True)
    shutil.copy(Path(world.plink_home) / ".putty" / "sessions" / "Default%20Settings", sessions)
    return tmp_path / "emptyhome"


@dataclasses.dataclass(frozen=True)
class WorldSeen:
    """The world and a folder of the check's own, for the checks of its facts."""
    world: World
    tmp: Path


def sshd_listens_on_127_0_0_1_only(seen):
    ok, found = only_on(seen.world.ssh_port, {"127.0.0.1"})
    assert ok, f"on the sshd port {seen.world.ssh_port}: {found}"


def xtigervnc_listens_on_loopback_only(seen):
    ok, found = only_on(seen.world.vnc_port, {"127.0.0.1", "::1"})
    assert ok, f"on the VNC port {seen.world.vnc_port}: {found}"


def password_holds_a_blank(seen):
    assert " " in seen.world.password, f"a password of {len(seen.world.password)} characters, none a blank"


def user_exists(seen):
    assert accounts.exists(seen.world.user), f"no account {seen.world.user}"


def dir_is_roots_alone_0700(seen):
    info = os.stat(seen.world.dir)
    assert (info.st_uid, stat.S_IMODE(info.st_mode)) == (0, 0o700), \
        f"{seen.world.dir}: owner {info.st_uid}, mode {stat.S_IMODE(info.st_mode):o}"


def _batch_said(home, user, password):
    __tracebackhide__ = True
    return " | ".join(batch(home, user, password).strip().splitlines()[-3:])


def plink_batch_logs_in_with_the_prepared_home(seen):
    w = seen.world
    assert logs_in(w.plink_home, w.user, w.password), f"plink -batch said: {_batch_said(w.plink_home, w.user, w.password)}"


def sshd_refuses_a_wrong_password(seen):
    w = seen.world
    assert not logs_in(w.plink_home, w.user, w.password + "x"), "plink -batch logged in with the password and an x"


def sshd_refuses_the_password_without_its_blank(seen):
    w = seen.world
    assert not logs_in(w.plink_home, w.user, w.password.replace(" ", "")), \
        "plink -batch logged in with the password without its blanks"


def plink_batch_refuses_without_the_cached_host_key(seen):
    """So the cache is what keeps plink -batch quiet."""
    w = seen.world
    assert not logs_in(_empty_home(w, seen.tmp), w.user, w.password), \
        "plink -batch logged in with a home that has no cached host key"


WORLD_FACTS = {
    "sshd-listens-on-127.0.0.1-only": sshd_listens_on_127_0_0_1_only,
    "xtigervnc-listens-on-loopback-only": xtigervnc_listens_on_loopback_only,
    "password-holds-a-blank": password_holds_a_blank,
    "user-exists": user_exists,
    "dir-is-roots-alone-0700": dir_is_roots_alone_0700,
    "plink-batch-logs-in-with-the-prepared-home": plink_batch_logs_in_with_the_prepared_home,
    "sshd-refuses-a-wrong-password": sshd_refuses_a_wrong_password,
    "sshd-refuses-the-password-without-its-blank": sshd_refuses_the_password_without_its_blank,
    "plink-batch-refuses-without-the-cached-host-key": plink_batch_refuses_without_the_cached_host_key,
}


@pytest.mark.parametrize("check", WORLD_FACTS.values(), ids=WORLD_FACTS.keys())
def test_world_fact(world, check, tmp_path):
    holds("the world", check, WorldSeen(world, tmp_path), secrets=[world.password])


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

    @property
    def noted(self):
        """What the observation noted on its way (a wait that ran out, a log's last lines)."""
        return f"(noted: {'; '.join(self.notes) or 'nothing'})"


def viewer_arg(kind, local_port):
    # gvncviewer reads localhost:N as display N (port 5900+N); the TigerVNC viewer takes N >= 100 as a port
    return str(local_port - 5900) if kind == "gvnc" else str(local_port)


def free_local_port():
    return next(net.free_ports(range(6000, 6900)))


def _note_log(chain, path, lines=3):
    if path.is_file():
        chain.notes.append(f"{path.name}: " + log_tail(path, lines))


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
        # asks for a terminal and sshd ignores end of file on one): the tunnel stays. Watched
        # all along, not looked at once: a tunnel that goes and comes back fails too.
        closed = waits.wait_at_most(lambda: not net.port_listening(chain.local_port),
                                    max(0.0, max(chain.parent_ended, listened) + 3 - time.monotonic()), 0.1)
        chain.after_3s_at_s = time.monotonic() - t0
        chain.listening_after_3s = (not closed and net.port_listening(chain.local_port)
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


def plink_got_the_exact_argv(c):
    w = c.world
    want = ["-2", f"{w.user}@127.0.0.1", "-pw", w.password, "-L", f"{c.local_port}:127.0.0.1:{w.vnc_port}"]
    same = c.plink_argv == want  # (not in the assert: pytest would show both lists, the password in them)
    assert same, f"plink's argv {c.plink_argv!r}, wanted {want!r} {c.noted}"


def tunnel_listens(c):
    assert c.tunnel_ms is not None, f"nothing listened on {c.local_port} {c.noted}"


def tunnel_listener_is_that_plink(c):
    assert c.tunnel_pids == [c.plink_pid], \
        f"the listeners on {c.local_port}: {c.tunnel_pids}, wanted plink {c.plink_pid} alone {c.noted}"


def tunnel_on_loopback_only(c):
    assert c.tunnel_only_loopback, f"the tunnel on loopback only: {c.tunnel_only_loopback} {c.noted}"


def viewer_got_localhost_n(c):
    assert c.viewer_argv == [f"localhost:{c.viewer_arg}"], \
        f"the viewer's argv {c.viewer_argv!r}, wanted ['localhost:{c.viewer_arg}'] {c.noted}"


def viewer_window_appears(c):
    assert c.window is not None, f"no window of the viewer {c.viewer_pid} {c.noted}"


def viewer_shows_the_colour(c):
    assert c.color is not None and c.color[1] >= 60, \
        f"the viewer's window showed {c.color}, wanted {c.world.vnc_color} on 60% or more {c.noted}"


def sshd_forwarded_to_the_vnc_port(c):
    assert c.forwards is not None and c.forwards >= 1, f"sshd logged {c.forwards} forwards {c.noted}"


def point_beside_the_window_is_not_the_colour(c):
    """The colour check must be able to fail: the screen beside the window is not that colour."""
    assert c.beside is not None, f"no point beside the window was looked at {c.noted}"
    point, seen = c.beside
    assert not screen.color_close(seen, c.world.vnc_color), f"{point} beside the window shows {seen}"


def tunnel_closed_after_stop(c):
    assert c.plink_pid is not None, f"no plink was started {c.noted}"
    assert c.closed_after_stop, f"port {c.local_port} still listened 10 s after the stop"


def standin_exits_0(c):
    assert c.wine_status == 0, f"standin.exe under Wine: {c.wine_status} {c.noted}"


def plink_stdin_from_wine_is_dev_null(c):
    assert c.plink_info is not None and " 0 -> /dev/null\n" in c.plink_info + "\n", \
        f"plink's descriptors and directory: {c.plink_info!r} {c.noted}"


def plink_runs_in_the_start_directory(c):
    assert c.plink_info is not None and f"\ncwd={c.world.start_dir}\n" in c.plink_info, \
        f"plink's descriptors and directory: {c.plink_info!r}, wanted cwd={c.world.start_dir} {c.noted}"


def tunnel_still_listens_3s_after_standin_ended(c):
    assert c.listening_after_3s, f"3 s after standin.exe ended the tunnel listened: {c.listening_after_3s} {c.noted}"


def tunnel_still_listens_3s_after_the_start(c):
    assert c.listening_after_3s and c.after_3s_at_s is not None and c.after_3s_at_s >= 3, \
        f"the tunnel listened: {c.listening_after_3s}, {c.after_3s_at_s} s after the start {c.noted}"


CHAIN_CHECKS = {
    "plink-got-the-exact-argv": plink_got_the_exact_argv,
    "tunnel-listens": tunnel_listens,
    "tunnel-listener-is-that-plink": tunnel_listener_is_that_plink,
    "tunnel-on-loopback-only": tunnel_on_loopback_only,
    "viewer-got-localhost-N": viewer_got_localhost_n,
    "viewer-window-appears": viewer_window_appears,
    "viewer-shows-the-colour": viewer_shows_the_colour,
    "sshd-forwarded-to-the-vnc-port": sshd_forwarded_to_the_vnc_port,
    "point-beside-the-window-is-not-the-colour": point_beside_the_window_is_not_the_colour,
    "tunnel-closed-after-stop": tunnel_closed_after_stop,
}
WINE_CHECKS = {
    "standin-exits-0": standin_exits_0,
    "plink-stdin-from-wine-is-dev-null": plink_stdin_from_wine_is_dev_null,
    "plink-runs-in-the-start-directory": plink_runs_in_the_start_directory,
    "tunnel-still-listens-3s-after-standin-ended": tunnel_still_listens_3s_after_standin_ended,
}
INHERIT_CHECKS = {
    "tunnel-still-listens-3s-after-the-start": tunnel_still_listens_3s_after_the_start,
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


def test_a_failed_check_says_what_it_saw_and_never_the_password(capsys):
    """The report of a failed check: what was seen, with the password hidden wherever it was."""
    password = "pa ss " + os.urandom(4).hex()
    w = World.__new__(World)
    w.user, w.password, w.vnc_port = "mvtest1", password, 5901
    c = Chain("made-up", "native", TIGER, 6001, "6001", w, plink_argv=["-2", "mvtest1@127.0.0.1", "-pw", password])
    with pytest.raises(AssertionError) as raised:
        holds("made-up", plink_got_the_exact_argv, c, secrets=[password])
    shown = capsys.readouterr().out + str(raised.value) + repr(raised.value.__cause__)
    assert password not in shown
    assert "plink's argv" in shown and "-L" in shown and "<secret>" in shown, shown


@pytest.mark.parametrize("chain,check", _chain_cases(), indirect=["chain"], scope="module")
def test_chain(chain, check):
    holds(chain.label, check, chain, secrets=[chain.world.password])


def _end_plink_after(delay_s):
    """A fault for the Wine chains: the tunnel ends delay_s after its Windows parent."""
    def end(chain):
        def stop():
            procs.stop_tree(chain.world.started.recorded("plink"))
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
    failed = [name for name, check in {**CHAIN_CHECKS, **WINE_CHECKS}.items() if fails(check, observed)]
    assert "tunnel-still-listens-3s-after-standin-ended" in failed, observed.notes
    if delay_s == 0:
        assert {"tunnel-listens", "viewer-shows-the-colour"} <= set(failed), (failed, observed.notes)


# ---- ports bound, not guessed ---------------------------------------------------------------------

def _display_number(display):
    return int(display.lstrip(":").split(".")[0])


def test_up_binds_other_ports_when_the_first_candidates_are_taken(display):
    with net.held_first(net.free_ssh_ports()) as ssh_port, \
            net.held_first(net.free_vnc_displays(), net.vnc_port) as vnc_number:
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
    ssh_ports, vnc_displays = net.free_ssh_ports(), net.free_vnc_displays()
    # The accounts this up makes, by name: worlds of other runs beside it make theirs meanwhile.
    made = []
    make_user = accounts.make_user

    def recording_make_user(*args, **kwargs):
        made.append(make_user(*args, **kwargs))
        return made[-1]

    monkeypatch.setattr(accounts, "make_user", recording_make_user)
    port_of = (lambda port: port) if server == "sshd" else net.vnc_port
    with net.held_first(ssh_ports if server == "sshd" else vnc_displays, port_of) as held:
        ssh_port = held if server == "sshd" else next(ssh_ports)
        vnc_number = held if server == "xtigervnc" else next(vnc_displays)
        taken = port_of(held)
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
    with net.held_first(numbers, net.vnc_port) as held:
        assert held not in net.free_vnc_displays()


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
class SweepSeen:
    """What a sweep after a kill left, looked at once: each field for one check or more."""
    said: str = ""                       # what the sweep wrote to stderr
    user: str = None                     # the killed world's account
    idents: list = None                  # its processes, running before the sweep
    killed: Path = None                  # the work directory that held it
    work_dir_recorded: bool = None
    other_work_dir_not_recorded: bool = None
    processes_outlived_the_owner: bool = None
    same_cmdline_alive: bool = None
    reused_alive: bool = None
    lived_intact: bool = None
    this_world_intact: bool = None
    lived_gone_after_its_down: bool = None


@pytest.fixture(scope="module")
def swept(display, session_record):
    # The killed world's leftovers are looked at before they are swept: in a records directory
    # of this check's own, which no other run's sweep reaches first.
    with leftovers.private_records(session_record) as private:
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
    seen = SweepSeen()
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
        seen.work_dir_recorded = str(killed.resolve()) in recorded_dirs(old)
        lived_dirs = recorded_dirs(lived)
        seen.other_work_dir_not_recorded = bool(lived_dirs) and not any("unrelated" in d for d in lived_dirs)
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
        seen.processes_outlived_the_owner = bool(idents) and all(map(procs.is_running, idents))
        said = io.StringIO()
        with contextlib.redirect_stderr(said):
            next_world = world.up(new, display=display, records_dir=records_dir)
        world.down(next_world)
        seen.said = said.getvalue()
        seen.user = killed_world.user
        seen.idents = idents
        seen.killed = killed
        seen.same_cmdline_alive = procs.is_running(procs.identity(same_cmdline.pid)) and same_cmdline.poll() is None
        seen.reused_alive = reused.poll() is None
        seen.lived_intact = intact(lived)
        seen.this_world_intact = intact(here)
        other.kill()
        other.wait(timeout=5)
        world.down(lived)
        seen.lived_gone_after_its_down = not accounts.exists(lived_world.user) and not lived.exists()
    finally:
        for process in started:
            procs.stop_tree(process, grace_s=2)
        for made in mine:
            world.down(made)
        for dir in (old, lived, here, new):
            world.down(dir)
        world.sweep(records_dir)
        fs.remove_tree(base)
    print(seen.said)
    return seen


def removal_lines(said):
    """What each "removed what it left:" line of a sweep names, as a list of words per line."""
    marker = "removed what it left: "
    return [line.split(marker, 1)[1].split(", ") for line in said.splitlines() if marker in line]


def up_records_the_work_dir_that_holds_the_world(seen):
    assert seen.work_dir_recorded, f"the killed world's record names no {seen.killed}"


def but_not_one_that_does_not_hold_it(seen):
    assert seen.other_work_dir_not_recorded, "the live world's record names its work directory, which holds no world"


def killed_worlds_processes_outlive_its_owner(seen):
    assert seen.processes_outlived_the_owner, f"of {seen.idents}, some had ended with the owner: nothing to sweep"


def sweep_says_what_it_removed(seen):
    """The killed world's own line: its account among what that line says it removed."""
    lines = removal_lines(seen.said)
    assert any(f"account {seen.user}" in words for words in lines), \
        f"no removal line names account {seen.user}; the sweep said: {seen.said!r}"


def killed_worlds_account_gone(seen):
    assert not accounts.exists(seen.user), f"account {seen.user} is left"


def killed_worlds_processes_ended(seen):
    left = [ident.pid for ident in seen.idents or [] if procs.is_running(ident)]
    assert seen.idents and not left, f"of the killed world's processes {seen.idents}, {left} still run"


def killed_worlds_dir_and_the_work_dir_holding_it_gone(seen):
    assert not os.path.lexists(seen.killed), f"{seen.killed} is left"


def process_with_its_sshds_command_line_runs_on(seen):
    assert seen.same_cmdline_alive, "the sweep ended a process that only showed the sshd's command line"


def process_recorded_with_another_start_time_runs_on(seen):
    assert seen.reused_alive, "the sweep ended a process whose id was recorded with another start time"


def live_world_beside_it_intact(seen):
    assert seen.lived_intact, f"the live world beside it was swept; the sweep said: {seen.said!r}"


def this_checks_world_intact(seen):
    """A world of the sweeping process itself, recorded in the swept directory."""
    assert seen.this_world_intact, f"the sweeping process's own world was swept; the sweep said: {seen.said!r}"


def live_world_gone_once_its_owner_ended_it(seen):
    assert seen.lived_gone_after_its_down, "the live world's account or directory is left after its down"


SWEEP_CHECKS = {
    "up-records-the-work-dir-that-holds-the-world": up_records_the_work_dir_that_holds_the_world,
    "but-not-one-that-does-not-hold-it": but_not_one_that_does_not_hold_it,
    "killed-worlds-processes-outlive-its-owner": killed_worlds_processes_outlive_its_owner,
    "sweep-says-what-it-removed": sweep_says_what_it_removed,
    "killed-worlds-account-gone": killed_worlds_account_gone,
    "killed-worlds-processes-ended": killed_worlds_processes_ended,
    "killed-worlds-dir-and-the-work-dir-holding-it-gone": killed_worlds_dir_and_the_work_dir_holding_it_gone,
    "process-with-its-sshds-command-line-runs-on": process_with_its_sshds_command_line_runs_on,
    "process-recorded-with-another-start-time-runs-on": process_recorded_with_another_start_time_runs_on,
    "live-world-beside-it-intact": live_world_beside_it_intact,
    "this-checks-world-intact": this_checks_world_intact,
    "live-world-gone-once-its-owner-ended-it": live_world_gone_once_its_owner_ended_it,
}


@pytest.mark.parametrize("check", SWEEP_CHECKS.values(), ids=SWEEP_CHECKS.keys())
def test_sweep_after_a_kill(swept, check):
    holds("the sweep after a kill", check, swept, secrets=[])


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
    with leftovers.private_records(session_record) as private:
        with monkeypatch.context() as patched:
            patched.setattr(records, "owner_alive", owner_alive)
            seen = sweep_after_a_kill(display, private)
    failed = {name for name, check in SWEEP_CHECKS.items() if fails(check, seen)}
    assert must_fail <= failed, (failed, seen.said)


@pytest.mark.parametrize("said,removed", [
    ("leftovers: an earlier run (e2e-world, pid 7) is gone; removed what it left: process 8, account mvtest1\n", True),
    ("leftovers: an earlier run (e2e-world, pid 7) is gone; removed what it left: nothing was left\n"
     "world: removed account mvtest1, left by a world whose directory is gone\n", False),
    ("leftovers: an earlier run (e2e-world, pid 7) is gone; removed what it left: account mvtest12\n", False),
], ids=["on-the-removal-line", "elsewhere-only", "another-account"])
def test_says_what_it_removed_looks_at_the_removal_line(said, removed):
    assert fails(sweep_says_what_it_removed, SweepSeen(said=said, user="mvtest1")) is not removed


# ---- down -----------------------------------------------------------------------------------------
@dataclasses.dataclass(frozen=True)
class DownSeen:
    """A world after its down, with what ran in it before, and a second down of it."""
    world: World
    idents: list                          # its processes and their children, before the down
    second: subprocess.CompletedProcess   # `python3 -m support.world down DIR` after the down
    began: float                          # procs.clock_now() as the down began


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
        began = procs.clock_now()
        world.down(w)
        down_ms = int((time.monotonic() - t0) * 1000)
        # a second down, from a process of its own, finds nothing to do
        second = procs.run([sys.executable, "-m", "support.world", "down", w.dir], timeout_s=DOWN_S,
                           env=dict(os.environ, PYTHONPATH=str(TESTS)), capture_output=True, text=True, check=False)
    finally:
        world.down(w)
    print(f"down took {down_ms} ms")
    return DownSeen(w, idents + [c for c in children if c], second, began)


def every_process_and_child_ended(down):
    """The servers, the launcher and its child at least."""
    left = [ident.pid for ident in down.idents if procs.is_running(ident)]
    assert len(down.idents) >= 4 and not left, f"of {[ident.pid for ident in down.idents]}, {left} still run"


def user_gone(down):
    assert not accounts.exists(down.world.user), f"account {down.world.user} is left"


# The world's ports are let go: nothing listens there that was started before the down (a
# server of a stage beside this one may take a freed port at once: seen on the VNC port).
def sshd_port_free(down):
    held = net.held_from_before(down.world.ssh_port, down.began, None)
    assert not held, f"port {down.world.ssh_port}: {held}"


def vnc_port_free(down):
    held = net.held_from_before(down.world.vnc_port, down.began, None)
    assert not held, f"port {down.world.vnc_port}: {held}"


def files_gone(down):
    assert not os.path.lexists(down.world.dir), f"{down.world.dir} is left"


def record_ended(down):
    assert not os.path.lexists(down.world.record_path), f"{down.world.record_path} is left"


def second_down_does_nothing(down):
    said = (down.second.returncode, down.second.stderr)
    assert said == (0, ""), f"the second down: status {said[0]}, said {said[1]!r}"


DOWN_CHECKS = {
    "every-process-and-child-ended": every_process_and_child_ended,
    "user-gone": user_gone,
    "sshd-port-free": sshd_port_free,
    "vnc-port-free": vnc_port_free,
    "files-gone": files_gone,
    "record-ended": record_ended,
    "second-down-does-nothing": second_down_does_nothing,
}


@pytest.mark.parametrize("check", DOWN_CHECKS.values(), ids=DOWN_CHECKS.keys())
def test_down(downed, check):
    holds("the world's down", check, downed, secrets=[downed.world.password])


def test_down_leaves_a_directory_that_holds_no_world(tmp_path):
    (tmp_path / "pids").mkdir()
    (tmp_path / "world.json").write_text("{}")
    world.down(tmp_path)
    assert (tmp_path / "pids").is_dir() and (tmp_path / "world.json").read_text() == "{}"
