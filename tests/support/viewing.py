"""What a person sees of a viewer: its window, the colour it shows, and the screen beside it."""
from . import screen, waits


def window_of(display, pid, timeout_s):
    """The biggest viewable window of process `pid` on `display`, once there is one."""
    def found():
        with screen.Screen(display) as x_screen:
            windows = x_screen.find_windows(pid=pid)
        return windows[0] if windows else None
    return waits.wait_until(found, timeout_s, f"a window of pid {pid} on {display}", interval_s=0.1)


def wait_color(display, window, color, timeout_s, min_percent=60, keep=None):
    """("#rrggbb", percent) once at least min_percent of the window's screen area is `color`
    (to within 8 a channel); WaitTimeout with the last look else. `keep` saves the last picture."""
    last = {}

    def shows():
        with screen.Screen(display) as x_screen:
            picture = x_screen.grab_window(window)
        seen = screen.dominant_color(picture)
        last["picture"], last["seen"] = picture, seen
        return seen if screen.color_close(seen[0], color) and seen[1] >= min_percent else None
    try:
        found = waits.wait_at_most(shows, timeout_s, interval_s=0.2)
        if found is None:
            raise waits.WaitTimeout(f"waited {timeout_s:g} s for window {window:#x} showing {color} on "
                                    f"{min_percent}% or more; its most common colour last seen: "
                                    f"{last.get('seen', 'none, no picture taken')}")
        return found
    finally:
        if keep is not None and "picture" in last:
            last["picture"].save(keep)


def color_beside(display, window):
    """((x, y), "#rrggbb") of the middle of the widest band of the screen beside the window;
    AssertionError when the window covers the screen (a colour check would then prove nothing)."""
    with screen.Screen(display) as x_screen:
        point = x_screen.point_off_window(window)
        if point is None:
            raise AssertionError(f"window {window:#x} covers the whole screen: no point lies beside it")
        return point, screen.color_at(x_screen.grab(), *point)
