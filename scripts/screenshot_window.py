#!/usr/bin/python3
"""Takes the pictures of the launcher window for the README: docs/window.png, and with
--waiting docs/window-waiting.png, the window while Ok waits for the tunnel.

    PYTHONPATH=tests /usr/bin/python3 scripts/screenshot_window.py [--waiting] [OUT.png]

Builds nothing: it expects build/win/morvane.exe (scripts/build.sh), or the exe MORVANE_EXE
names. The launcher runs in a Wine virtual desktop, so that Wine draws the title bar, on the
caller's X display or an Xvfb of its own, with a Wine prefix of this script's own. It is started
with 10.0.0.5:2 in a directory of its own, pictured once painted, cropped to the window's outer
rectangle (320, 200)-(640, 485), then ended with its own Cancel button; the run fails when it
does not end so. With --waiting the directory holds a plink.exe that only waits (a program
without a console, compiled here), a user name and a password are typed and Ok clicked; the
picture is taken while the caption says "waiting for the tunnel, 1 s" (the picture stays the
same through that second), then Cancel stops the launch and, once the window is back, ends the
launcher.
"""
import contextlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from support import build, display, leftovers, procs, records, screen, signals, waits, wine
from support.paths import REPO

DESKTOP = "morvane-shot"
DESKTOP_SIZE = "800x600"
# The launcher's frame in the desktop, as (x, y, width, height).
FRAME = (320, 200, 320, 285)
CAPTION_BLUE = (0x23, 0x0F, 0x82)
# Part of the frame in the caption's blue once the launcher has painted its fields.
PAINTED_SHARE = 0.05
# The Cancel button: client (215, 210)-(300, 240), the client area lying 5 pixels inside the
# frame's sides and bottom (310 x 256 of the 320 x 285).
FRAME_SIDE = 5
CLIENT_HEIGHT = 256
CANCEL = (320 + 5 + 257, 200 + 285 - 5 - 256 + 225)
# Ok: client (10, 210)-(100, 240); the user-name field: client (120, 75)-(300, 95).
OK = (320 + 5 + 55, 200 + 285 - 5 - 256 + 225)
USER_FIELD = (320 + 5 + 210, 200 + 285 - 5 - 256 + 85)
TITLE_BAR = (480, 210)
AWAY = (700, 560)
MARLETT = Path("/usr/share/wine/fonts/marlett.ttf")
WINE_STEP_S = 120
DESKTOP_S = 30
PAINT_S = 30
END_S = 5
SETTLED_S = 0.8
SETTLE_LOOK_S = 0.2
TOOL_S = 10
# What the waiting picture shows typed in.
WAITING_USER, WAITING_PASSWORD = "demo", "secret12"
# The picture of the waiting window is taken in the second that the caption counts as 1 s: three
# looks at these times after the click on Ok must agree (the caption shows the whole seconds
# since Ok, which the launcher takes a moment after the click).
WAITING_LOOKS_S = (1.25, 1.5, 1.75)
# The stand-in for plink: no console of its own (it would show in the picture), it only waits.
WAITING_PLINK_C = """#include <windows.h>
int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR line, int show) {
    (void)instance; (void)previous; (void)line; (void)show;
    Sleep(120000);
    return 0;
}
"""


def say(text):
    print(f"screenshot: {text}", file=sys.stderr, flush=True)


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


def xdotool(*args, display_name):
    """A user's focus, move or click; as with a person's hand, a miss shows in the picture."""
    procs.run(["xdotool", *args], timeout_s=TOOL_S, env={**os.environ, "DISPLAY": display_name},
              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)


def settled(grab, what):
    """The picture that `grab()` gives once it has not changed for SETTLED_S (looked at every
    SETTLE_LOOK_S), at most PAINT_S."""
    seen = {"picture": None, "since": 0.0}

    def unchanged():
        picture, now = grab(), time.monotonic()
        if seen["picture"] is None or picture.tobytes() != seen["picture"].tobytes():
            seen.update(picture=picture, since=now)
        return picture if now - seen["since"] >= SETTLED_S else None
    return waits.wait_until(unchanged, PAINT_S, f"{what}, then unchanged for {SETTLED_S:g} s",
                            interval_s=SETTLE_LOOK_S)


def caption_box(box):
    """The top of the frame, above the client area: the title bar with its borders."""
    x, y, width, height = box
    return x, y, width, height - CLIENT_HEIGHT - FRAME_SIDE


def blue_share(image):
    pixels = image.width * image.height
    count = sum(n for n, rgb in image.getcolors(maxcolors=pixels) if rgb[:3] == CAPTION_BLUE)
    return count / pixels


def frame_box(desktop_x, desktop_y):
    x, y, width, height = FRAME
    return desktop_x + x, desktop_y + y, width, height


def waiting_plink(work):
    """plink.exe in `work`: a stand-in that only waits, as a plink asking in its console would."""
    source = work / "waiting_plink.c"
    source.write_text(WAITING_PLINK_C)
    return build.compile_windows_program(source, work / "plink.exe", gui=True)


def picture_waiting(view, box, desktop_window, display_name):
    """Ok after a user name and a password are typed, then the picture of the window while the
    launch waits, taken while the caption counts 1 s; then Cancel stops the launch, and the
    window is back with its caption as before Ok."""
    caption_before = view.grab(caption_box(box)).tobytes()
    # Into the user-name field as a user goes there (the keys reach no field before a click).
    xdotool("mousemove", "--window", desktop_window, *USER_FIELD, "click", "1", display_name=display_name)
    xdotool("type", "--delay", "12", WAITING_USER, display_name=display_name)
    xdotool("key", "Tab", display_name=display_name)
    xdotool("type", "--delay", "12", WAITING_PASSWORD, display_name=display_name)
    xdotool("mousemove", "--window", desktop_window, *OK, "click", "1", display_name=display_name)
    clicked = time.monotonic()
    xdotool("mousemove", "--window", desktop_window, *AWAY, display_name=display_name)
    looks = []
    for after_s in WAITING_LOOKS_S:
        time.sleep(max(0.0, clicked + after_s - time.monotonic()))
        looks.append(view.grab(box))
    if len({look.tobytes() for look in looks}) != 1:
        raise RuntimeError(f"the waiting window changed within {WAITING_LOOKS_S[0]:g} to {WAITING_LOOKS_S[-1]:g} s "
                           "after Ok (a busy machine?): no picture")
    if looks[0].crop((0, 0) + caption_box(box)[2:]).tobytes() == caption_before:
        raise RuntimeError("the caption did not change after Ok: no waiting window to picture")
    xdotool("mousemove", "--window", desktop_window, *CANCEL, "click", "1", display_name=display_name)
    xdotool("mousemove", "--window", desktop_window, *AWAY, display_name=display_name)
    waits.wait_until(lambda: view.grab(caption_box(box)).tobytes() == caption_before, PAINT_S,
                     "the caption as before Ok, once Cancel stopped the launch", interval_s=0.2)
    return looks[1]


def take(out, display_name, record, waiting=False):
    exe = Path(os.environ.get("MORVANE_EXE") or REPO / "build" / "win" / "morvane.exe")
    if not exe.is_file():
        raise RuntimeError(f"no {exe}: run scripts/build.sh first")
    prefix = wine.ensure_prefix(wine.cached_prefix("morvane-wine-screenshot"), display_name)
    environment = wine.env(prefix, display_name)
    # A first start of the prefix takes a while; let it finish before the picture is timed.
    procs.run(["wine", "wineboot", "-u"], timeout_s=WINE_STEP_S, record=record, env=environment,
              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    # Wine draws the close box with the Marlett font (package fonts-wine); without it the box
    # shows a plain letter. Debian keeps it in Wine's data folder, which Wine does not search.
    if MARLETT.is_file():
        link = prefix / "drive_c" / "windows" / "Fonts" / MARLETT.name
        with contextlib.suppress(FileNotFoundError):
            link.unlink()
        link.symlink_to(MARLETT)

    work = Path(tempfile.mkdtemp(prefix="morvane-screenshot."))
    if record is not None:
        record.add_dir(work)
    desktop = None
    try:
        if waiting:
            waiting_plink(work)
        desktop = procs.spawn(["wine", "explorer", f"/desktop={DESKTOP},{DESKTOP_SIZE}",
                               windows_path(exe), "10.0.0.5:2"],
                              record=record, cwd=work, env=environment, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with screen.Screen(display_name) as view:
            found = waits.wait_until(
                lambda: view.find_windows(name_re=f"^{DESKTOP} - Wine desktop$"),
                DESKTOP_S, "the Wine desktop's window")
            desktop_window = found[0]
            desktop_x, desktop_y, _, _ = view.geometry(desktop_window)
            box = frame_box(desktop_x, desktop_y)
            waits.wait_until(lambda: blue_share(view.grab(box)) > PAINTED_SHARE, PAINT_S,
                             "the launcher window painted (its caption-blue fields)", interval_s=0.3)
            # Without a window manager nobody gives the desktop the input focus, and the
            # launcher's title bar would be drawn inactive: give it, and click the title bar as
            # a user would.
            xdotool("windowfocus", desktop_window, display_name=display_name)
            xdotool("mousemove", "--window", desktop_window, *TITLE_BAR, "click", "1",
                    display_name=display_name)
            xdotool("mousemove", "--window", desktop_window, *AWAY, display_name=display_name)
            # The picture is taken once the title bar's repaint is over: once it has stayed
            # the same for SETTLED_S (the client area holds a blinking caret, which never does).
            settled(lambda: view.grab(caption_box(box)), "the title bar")
            picture = picture_waiting(view, box, desktop_window, display_name) if waiting else view.grab(box)
            out.parent.mkdir(parents=True, exist_ok=True)
            picture.save(out, format="PNG")
            print(f"wrote {out}", flush=True)
            xdotool("mousemove", "--window", desktop_window, *CANCEL, "click", "1",
                    display_name=display_name)
        try:
            desktop.wait(timeout=END_S)
        except subprocess.TimeoutExpired:
            raise RuntimeError("the launcher did not end by its Cancel button: stopping what was started")
        desktop = None
    finally:
        if desktop is not None:
            procs.stop_tree(desktop, grace_s=3)
        wine.end_server(prefix)
        shutil.rmtree(work, ignore_errors=True)


def main(argv):
    waiting = argv[:1] == ["--waiting"]
    argv = argv[1:] if waiting else argv
    if len(argv) > 1 or argv[:1] == ["--waiting"]:
        print("usage: scripts/screenshot_window.py [--waiting] [OUT.png]", file=sys.stderr)
        return 2
    name = "window-waiting.png" if waiting else "window.png"
    out = Path(argv[0]).absolute() if argv else REPO / "docs" / name
    signals.terminate_as_interrupt()
    record = None
    if os.geteuid() == 0:
        leftovers.sweep()
        record = records.Record.begin("screenshot")
    try:
        with display.display_for(record, width=1024, height=768) as display_name:
            take(out, display_name, record, waiting)
    except KeyboardInterrupt:
        say("interrupted")
        return 130
    except (RuntimeError, OSError, subprocess.SubprocessError, waits.WaitTimeout) as error:
        say(str(error))
        return 1
    finally:
        if record is not None:
            record.end()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
