#!/usr/bin/python3
"""Takes the picture of the launcher window for the README: docs/window.png.

    PYTHONPATH=tests /usr/bin/python3 scripts/screenshot_window.py [OUT.png]

Builds nothing: it expects build/win/morvane.exe (scripts/build.sh). The launcher runs in a
Wine virtual desktop, so that Wine draws the title bar, on the caller's X display or an Xvfb of
its own, with a Wine prefix of this script's own. It is started with 10.0.0.5:2 in an empty
directory, pictured once painted, cropped to the window's outer rectangle (320, 200)-(640, 485),
then ended with its own Cancel button; the run fails when it does not end so.
"""
import contextlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from support import display, leftovers, procs, records, screen, signals, waits, wine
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


def take(out, display_name, record):
    exe = REPO / "build" / "win" / "morvane.exe"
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
            picture = view.grab(box)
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
    if len(argv) > 1:
        print("usage: scripts/screenshot_window.py [OUT.png]", file=sys.stderr)
        return 2
    out = Path(argv[0]).absolute() if argv else REPO / "docs" / "window.png"
    signals.terminate_as_interrupt()
    record = None
    if os.geteuid() == 0:
        leftovers.sweep()
        record = records.Record.begin("screenshot")
    try:
        with display.display_for(record, width=1024, height=768) as name:
            take(out, name, record)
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
