"""The demo behind "scripts/run.sh" without arguments: sets up on 127.0.0.1 an sshd of its own
with a throwaway user, a VNC desktop behind it, and plink.exe / vncviewer.exe beside
morvane.exe (support.world): PuTTY's Windows plink.exe (built from Debian's source the first
time, support.peer_builds), with its Default Settings and the host key in the Wine prefix's
registry, as a Windows user who has connected once has them. Then it starts
"morvane.exe 127.0.0.1:N" under Wine and prints what to type.
 - With a display (DISPLAY set and answering), the launcher appears there for you to use; the
   demo ends when the launcher has ended and the viewer it started is closed, or on Ctrl-C.
 - Without one, it runs in an Xvfb: the demo types and presses Ok itself, saves screenshots of
   the launcher (filled in, and while Ok waits for the tunnel) and the viewer (in build/demo, or
   MORVANE_DEMO_SHOTS) and says where.
Either way everything it started is stopped at the end. Needs root (the user and the sshd); as
another user it asks sudo. MORVANE_VIEWER=tigervnc|gvncviewer fixes the viewer; by default the
viewer follows the family you pick (TigerVNC viewer or gvncviewer). MORVANE_EXE picks the
launcher (default build/win/morvane.exe, built when missing).

    PYTHONPATH=tests /usr/bin/python3 -m support.demo
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from support import accounts, build, desktop, fs, launcher, procs, records, screen, signals, viewing, waits, wine, world
from support.display import answers
from support.paths import REPO, TESTS

FAMILIES = {"tigervnc": "UltraVNC, RealVNC", "gvncviewer": "TightVNC", "": "auto"}
FONT = Path("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")
# The launcher's controls (see probe.exe's picture of the window)
OK, USER_FIELD, PASSWORD_FIELD, FAMILY_BUTTONS, SLEEP_FIELD = 100, 300, 400, 900, 1200
# The sleep the headless demo types: the launcher's default, as a user leaves it (the launcher
# waits on past it until the tunnel listens).
HEADLESS_SLEEP_MS = 3000
# How long the demo waits for a person to end the launcher and close the viewer.
PERSON_S = 12 * 3600
# How long the fields are given to show what was typed, before it is typed again.
TYPED_S = 5
# How long what the demo stopped is given to be gone.
GONE_S = 10
# While Ok waits for the tunnel, the caption says so (in place of the target, which the fields
# show), and these take no input: the user-name, password and sleep-time fields, both family
# choices and Ok.
WAITING_CAPTION = "Morvane - waiting for the tunnel, "
LOCKED_WHILE_WAITING = (USER_FIELD, PASSWORD_FIELD, SLEEP_FIELD, FAMILY_BUTTONS, OK)


def say(text=""):
    print(text, flush=True)


def complain(text):
    print(f"demo: {text}", file=sys.stderr, flush=True)


def as_root(argv):
    """Runs the demo again through sudo, with the settings that matter to it."""
    if shutil.which("sudo") is None:
        complain("it needs root (a throwaway user and an sshd of its own), and there is no sudo")
        return 1
    complain("it needs root (a throwaway user and an sshd of its own); asking sudo")
    settings = [f"{name}={os.environ.get(name, '')}" for name in ("DISPLAY", "MORVANE_VIEWER", "MORVANE_DEMO_SHOTS",
                                                                     "MORVANE_EXE")]
    settings.append("XAUTHORITY=" + os.environ.get("XAUTHORITY", os.path.expanduser("~/.Xauthority")))
    settings.append(f"PYTHONPATH={TESTS}")
    os.execvp("sudo", ["sudo", "env", *settings, sys.executable, "-m", "support.demo", *argv])


def launcher_exe():
    if os.environ.get("MORVANE_EXE"):
        return Path(os.environ["MORVANE_EXE"])
    exe = REPO / "build" / "win" / "morvane.exe"
    if not exe.is_file():
        build.configure_and_build("win", target="morvane")
    return exe


def caption_desktop(made):
    """Something to recognise on the remote desktop: a caption on its colour, when a font is there."""
    if not FONT.is_file():
        return
    from PIL import Image, ImageDraw, ImageFont
    width, height = (int(word) for word in made.vnc_geometry.split("x"))
    picture = Image.new("RGB", (width, height), made.vnc_color)
    draw = ImageDraw.Draw(picture)
    big, small = ImageFont.truetype(str(FONT), 30), ImageFont.truetype(str(FONT), 16)
    draw.text((width // 2, height // 2 - 20), "Morvane demo desktop", font=big, fill="white", anchor="mm")
    draw.text((width // 2, height // 2 + 25),
              f"VNC display :{made.vnc_display} on 127.0.0.1, reached through plink and sshd",
              font=small, fill="white", anchor="mm")
    desktop.show(f":{made.vnc_display}", picture)


def banner(made):
    say()
    say(f"  Morvane demo: sshd on 127.0.0.1:{made.ssh_port}, a VNC desktop behind it (port {made.vnc_port}),")
    say("  both reachable from this machine only. In the launcher window type")
    say()
    say(f"      User Name   {made.user}")
    say(f"      Password    {made.password}        (with its blanks)")
    say()
    say("  pick a viewer family and press Ok (or Enter in the password field). Nothing needs typing in")
    say("  plink's console window: the launcher waits at least the sleep time, then until the tunnel")
    say("  is up (30 s after Ok at most), and starts the viewer.")
    say('  "UltraVNC, RealVNC" starts the TigerVNC viewer, "TightVNC" starts gvncviewer.')
    say()


def for_a_person(made, work, prefix, base):
    """A display to type into: the launcher shows there for a person to work; the demo ends
    when the launcher has ended and the viewer it started is closed. Its Wine has the
    environment `base`."""
    started = launcher.Launcher(made, [made.target], work, prefix=prefix, tag="demo", base=base).start()
    say(f"demo: morvane.exe {made.target} runs on {made.display}; Ctrl-C ends the demo")
    ended = started.wait()
    say(f"demo: the launcher has ended (status {ended.status})")
    viewers = made.started.recorded("vncviewer")
    if viewers and any(map(procs.is_running, viewers)):
        say("demo: the viewer shows the demo desktop; close it (or Ctrl-C) to end the demo")
        waits.wait_until(lambda: not any(map(procs.is_running, viewers)), PERSON_S,
                         "the viewer to be closed", interval_s=0.5)
    return 0


def typed_in(probe, user, stars):
    """Whether the launcher's fields hold the user, a password of that many stars and the sleep."""
    window = probe.window(TYPED_S)
    return (window.field(USER_FIELD) == user and window.field(PASSWORD_FIELD) == stars
            and window.field(SLEEP_FIELD) == str(HEADLESS_SLEEP_MS))


def picture_waiting(probe, display, window, picture_path):
    """The window while Ok waits for the tunnel, pictured into picture_path: once its X window's
    title says that it waits, the picture, then probe.exe's look, whose caption must still say
    so and whose fields, choices and Ok must take no input (one wait lasts from the one look to
    the other, so the picture shows it). Its caption, or None (with a complaint, and no picture
    kept) when it was not seen so within the sleep time."""
    caption_re = rf"^{re.escape(WAITING_CAPTION)}\d+ s$"

    def waiting_shown():
        with screen.Screen(display) as x_screen:
            return window.xid in x_screen.find_windows(name_re=caption_re)
    try:
        waits.wait_until(waiting_shown, HEADLESS_SLEEP_MS / 1000, "the caption of a launch that waits for its tunnel",
                         interval_s=0.05)
        with screen.Screen(display) as x_screen:
            picture = x_screen.grab_window(window.xid)
        looked = probe.window(HEADLESS_SLEEP_MS / 1000, xid=window.xid)
    except (waits.WaitTimeout, RuntimeError) as error:
        complain(f"the window was not seen waiting for the tunnel ({error})")
        return None
    taking = [f"{control.id} {control.text!r}" for control in looked.controls
              if control.id in LOCKED_WHILE_WAITING and control.enabled]
    if not re.match(caption_re, looked.title) or taking:
        complain(f"the window while Ok waits: caption {looked.title!r}, taking input: {taking or 'none'}")
        return None
    picture.save(picture_path)
    return looked.title


def since_ms(start_ns, ns):
    return "never" if ns is None else f"{(ns - start_ns) // 1_000_000} ms"


def headless(made, work, prefix, family, base):
    """No display to type into: the demo works the launcher itself in the world's Xvfb and
    takes pictures. Its Wine (the launcher's and probe.exe's) has the environment `base`."""
    shots = Path(os.environ.get("MORVANE_DEMO_SHOTS") or REPO / "build" / "demo")
    shots.mkdir(parents=True, exist_ok=True)
    probe = launcher.Probe.build(work, made.display, prefix, base=base)
    started = launcher.Launcher(made, [made.target], work, prefix=prefix, tag="demo", base=base).start()
    try:
        window = probe.window(30)
    except (waits.WaitTimeout, RuntimeError) as error:
        complain(f"the launcher window did not appear ({error})")
        return 1
    say(f"demo: no display to type into, so it types for you in an Xvfb ({made.display})")
    pick = world.DEFAULT_FAMILY if family == "auto" else family
    stars = "*" * len(made.password)
    # Another program of the same Wine prefix (a test run beside the demo) can take the focus
    # for a moment and with it the keys: look at what the fields hold and type again if need be.
    for attempt in (1, 2, 3):
        launcher.click(made.display, window.center(FAMILY_BUTTONS, pick))
        launcher.click(made.display, window.center(USER_FIELD))
        launcher.key(made.display, "Home", "shift+End", "Delete")
        launcher.type_text(made.display, made.user)
        launcher.key(made.display, "Tab", "Home", "shift+End", "Delete")
        launcher.type_text(made.display, made.password)
        launcher.click(made.display, window.center(SLEEP_FIELD))
        launcher.key(made.display, "Home", "shift+End", "Delete")
        launcher.type_text(made.display, str(HEADLESS_SLEEP_MS))
        try:
            waits.wait_until(lambda: typed_in(probe, made.user, stars), TYPED_S, "the fields to hold what was typed",
                             interval_s=0.3)
            break
        except waits.WaitTimeout:
            complain(f"the fields did not take what was typed (try {attempt}); typing again")
    with screen.Screen(made.display) as x_screen:
        x_screen.grab_window(window.xid).save(shots / "launcher.png")
    logins = made.logins_logged()
    ended, viewer, logged = None, None, None
    launcher.move(made.display, window.center(OK))
    # A second of its own for the press: launchers of one Wine prefix keep their launches apart
    # by the port's claim, but a launcher in another prefix (another run's, on this loopback)
    # sees no claim of this one, and under Wine would take this tunnel for its own.
    launcher.claim_launch_second()
    ok_ns = time.time_ns()
    launcher.click(made.display)
    waiting = picture_waiting(probe, made.display, window, shots / "waiting.png")
    if waiting is None:
        return 1
    say(f"demo: the window while Ok waits for the tunnel: {waiting!r}, its fields taking no input")
    try:
        # No key in plink's console: the launcher ends once the tunnel listens, 30 s after Ok at most.
        ended = started.wait(60)
        logged = made.logins_logged() - logins
        viewer = made.started.pid_of_within("vncviewer", 10)
        viewer_window = viewing.window_of(made.display, viewer, 20)
        viewing.wait_color(made.display, viewer_window, made.vnc_color, 20, 50, keep=shots / "viewer.png")
    except waits.WaitTimeout as error:
        complain(f"the viewer did not show the demo desktop ({error})")
        # When each step came, from Ok: no login by the launcher's end means that the viewer
        # started at the bound with no tunnel.
        complain(f"after Ok: the launcher's end {since_ms(ok_ns, ended and ended.end_ns)} (status "
                 f"{ended and ended.status}), sshd's logins by then {logged}, its sessions now "
                 f"{made.sessions_logged()}; its log: {started.log_tail()}")
        if viewer is not None:
            complain(f"the viewer's log: {launcher.log_tail(made.started.log_of('vncviewer', viewer), 4) or '(none)'}")
        return 1
    # The TigerVNC viewer shows a "Press F8" hint near the top for a few seconds: wait for it to go.
    def hint_gone():
        with screen.Screen(made.display) as x_screen:
            picture = x_screen.grab_window(viewer_window)
        picture.save(shots / "viewer.png")
        return screen.color_close(screen.color_at(picture, 200, 70), made.vnc_color, 4)
    try:
        waits.wait_until(hint_gone, 12, "the viewer's hint to go", interval_s=0.5)
    except waits.WaitTimeout:
        pass  # the picture keeps the hint; the demo has shown what it is for
    compose(shots, made.target)
    for picture in shots.glob("*.png"):
        os.chmod(picture, 0o644)
    say(f"demo: screenshots in {shots}: launcher.png (filled in), waiting.png (while Ok waits for the tunnel), "
        "viewer.png (the demo desktop), demo.png (the first and the last)")
    return 0


def compose(shots, target):
    """Side by side: the launcher as filled in, and the viewer it led to."""
    from PIL import Image, ImageDraw, ImageFont
    background, border, band = "#202020", 12, 30
    launcher_shot, viewer_shot = Image.open(shots / "launcher.png"), Image.open(shots / "viewer.png")
    font = ImageFont.truetype(str(FONT), 15) if FONT.is_file() else None
    left_w, height = max(360, launcher_shot.width), max(480, viewer_shot.height, launcher_shot.height)
    top = band if font else 0
    picture = Image.new("RGB", (border * 2 + left_w + viewer_shot.width, border * 2 + top + height), background)
    picture.paste(launcher_shot, (border + (left_w - launcher_shot.width) // 2,
                                  border + top + (height - launcher_shot.height) // 2))
    picture.paste(viewer_shot, (border + left_w, border + top + (height - viewer_shot.height) // 2))
    if font:
        draw = ImageDraw.Draw(picture)
        draw.text((border + left_w // 2, border + 6), f"morvane.exe {target}, before Ok", font=font,
                  fill="#e0e0e0", anchor="mt")
        draw.text((border + left_w + viewer_shot.width // 2, border + 6),
                  "the viewer it started, through plink and sshd",
                  font=font, fill="#e0e0e0", anchor="mt")
    picture.save(shots / "demo.png")


def wine_tmp_of(work):
    """The TMPDIR of the demo's own Wine server, in its directory."""
    return Path(work) / "wine-tmp"


def wine_base(work):
    """The environment of the demo's Wine programs (the launcher, and plink and the viewer that
    it starts, probe.exe, the registry's writer): this process's, with the TMPDIR of the demo's
    own Wine server. This process's own environment stays as it was."""
    return dict(os.environ, TMPDIR=str(wine_tmp_of(work)))


def _started_by(made, wine_tmp):
    """The identities of what the demo has started: what its world's record names, and the
    programs of its own Wine server (by its TMPDIR)."""
    found = procs.with_environment("TMPDIR", str(wine_tmp))
    if made is not None:
        try:
            found += [entry.ident for entry in records.read(made.record_path).of(records.Proc)]
        except (OSError, records.ForeignRecord):
            pass
    return found


def stop_everything(made, work, prefix):
    """Stops everything the demo started and looks that it is gone: a list of what is left
    (empty when nothing is)."""
    if work is None:
        return []
    wine_tmp = wine_tmp_of(work)
    started = _started_by(made, wine_tmp)
    world.down(made if made is not None else work / "world")
    if prefix is not None and wine_tmp.is_dir():
        # Its Wine may have run: its server, under that TMPDIR.
        wine.end_server(prefix, wait_s=10, base=wine_base(work))
        # A server that a Ctrl-C to the group ended first leaves its system programs
        # (services.exe, rpcss.exe, ...) behind: they are the demo's by its TMPDIR.
        procs.stop_tree(procs.with_environment("TMPDIR", str(wine_tmp)), grace_s=3)
    fs.remove_tree(work)
    left = [f"process {ident.pid}" for ident in procs.wait_ended(started, GONE_S)]
    left += [f"process {ident.pid} (of its Wine)" for ident in procs.with_environment("TMPDIR", str(wine_tmp))
             if f"process {ident.pid}" not in left]
    if made is not None and accounts.exists(made.user):
        left.append(f"account {made.user}")
    if made is not None and os.path.lexists(made.record_path):
        left.append(f"record {made.record_path}")
    if os.path.lexists(work):
        left.append(f"directory {work}")
    return left


def main(argv):
    if os.geteuid() != 0:
        return as_root(argv)
    signals.terminate_as_interrupt()
    viewer = os.environ.get("MORVANE_VIEWER", "")
    if viewer not in FAMILIES:
        complain("MORVANE_VIEWER must be tigervnc or gvncviewer")
        return 2
    family = FAMILIES[viewer]
    interactive = answers(os.environ.get("DISPLAY"))
    work = made = prefix = None
    status = 1
    try:
        exe = launcher_exe()
        work = Path(tempfile.mkdtemp(prefix="morvane-demo."))
        say("demo: setting up sshd, a throwaway user and a VNC desktop on 127.0.0.1")
        made = world.up(work / "world", display=os.environ["DISPLAY"] if interactive else None,
                         family=family, work_dir=work, plink="windows")
        shutil.copyfile(exe, Path(made.start_dir) / "morvane.exe")
        caption_desktop(made)
        banner(made)
        prefix = wine.default_prefix()
        # Wine's server keeps its socket in TMPDIR: one of the demo's own is a server that
        # serves the demo's programs only, which the demo can end with them. Its programs are
        # given that TMPDIR in their environment (wine_base).
        wine_tmp = wine_tmp_of(work)
        wine_tmp.mkdir(mode=0o700)
        base = wine_base(work)
        # Before Wine starts: a sweep after a SIGKILL ends the demo's own server (its socket is
        # under that TMPDIR) and with it the system programs Wine starts detached.
        records.Record(made.record_path, world.KIND).add_wine_prefix(prefix, wine_tmp)
        launcher.prepare_prefix(prefix, made.display, base)
        made.trust_in_wine(prefix, base=base)
        if interactive:
            status = for_a_person(made, work, prefix, base)
        else:
            status = headless(made, work, prefix, family, base)
    except KeyboardInterrupt:
        status = 130
    except world.WorldError as error:
        complain(str(error))
    except subprocess.TimeoutExpired as error:
        # A tool that hangs (the X server no longer answers, say) ends the demo, saying which.
        complain(f"{' '.join(map(str, error.cmd[:3]))} did not finish within {error.timeout:g} s; "
                 "the demo stops")
    finally:
        say("demo: stopping everything it started")
        left = stop_everything(made, work, prefix)
    return farewell(status, left)


def farewell(status, left):
    """The demo's last word: that it stopped everything it started, once all of it is gone;
    else what is left, and a status that says it failed."""
    if left:
        complain(f"left behind: {', '.join(left)}")
        return status or 1
    say("demo: stopped everything it started")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
