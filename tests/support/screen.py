"""Windows on an X display, read with python-xlib, and pixels of the screen, read with Pillow:
what a person sees, without a tool's text to parse."""
import re

from PIL import ImageGrab
from Xlib import X, display as xdisplay, error as xerror

from . import xconnections  # noqa: F401  (one table of extensions per connection)


class Screen:
    """One connection to an X display; close it (or use `with`) when done."""

    def __init__(self, name):
        self.name = name
        self.connection = xdisplay.Display(name)
        self.root = self.connection.screen().root
        self._net_wm_pid = self.connection.intern_atom("_NET_WM_PID")
        self._net_wm_name = self.connection.intern_atom("_NET_WM_NAME")
        self._utf8 = self.connection.intern_atom("UTF8_STRING")

    def close(self):
        self.connection.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def size(self):
        screen = self.connection.screen()
        return screen.width_in_pixels, screen.height_in_pixels

    def _windows(self, window=None):
        window = window or self.root
        try:
            children = window.query_tree().children
        except xerror.XError:
            return
        for child in children:
            yield child
            yield from self._windows(child)

    def title(self, window):
        try:
            value = window.get_full_property(self._net_wm_name, self._utf8)
            if value and value.value:
                return value.value.decode("utf-8", "replace")
            name = window.get_wm_name()
            return name.decode("latin-1") if isinstance(name, bytes) else name
        except xerror.XError:
            return None

    def pid(self, window):
        try:
            value = window.get_full_property(self._net_wm_pid, X.AnyPropertyType)
        except xerror.XError:
            return None
        return int(value.value[0]) if value and len(value.value) else None

    def geometry(self, window):
        """(x, y, width, height) of `window` (an Xlib window or its id) on the screen."""
        if isinstance(window, int):
            window = self.connection.create_resource_object("window", window)
        size = window.get_geometry()
        place = window.translate_coords(self.root, 0, 0)
        return -place.x, -place.y, size.width, size.height

    def find_windows(self, name_re=None, pid=None):
        """The viewable windows whose title matches `name_re` (re.search) and whose _NET_WM_PID
        is `pid`, biggest first (toolkits map small helper windows too)."""
        found = []
        for window in self._windows():
            try:
                if window.get_attributes().map_state != X.IsViewable:
                    continue
            except xerror.XError:
                continue
            if pid is not None and self.pid(window) != pid:
                continue
            if name_re is not None:
                title = self.title(window)
                if title is None or not re.search(name_re, title):
                    continue
            try:
                x, y, width, height = self.geometry(window)
            except xerror.XError:
                continue
            found.append((width * height, window.id))
        return [wid for _, wid in sorted(found, reverse=True)]

    def grab(self, box=None):
        """A picture of the screen, or of the box (x, y, width, height) on it: what shows
        there, child and overlapping windows included."""
        if box is not None:
            x, y, width, height = box
            if width <= 0 or height <= 0:
                raise ValueError(f"an empty box {box}")
            return ImageGrab.grab(bbox=(x, y, x + width, y + height), xdisplay=self.name).convert("RGB")
        return ImageGrab.grab(xdisplay=self.name).convert("RGB")

    def grab_window(self, window):
        return self.grab(self.geometry(window))

    def point_off_window(self, window):
        """(x, y): the middle of the widest band of the screen beside `window` (right of it,
        below, left or above); None when the window covers the screen."""
        screen_w, screen_h = self.size()
        x, y, width, height = self.geometry(window)
        return point_off_box(screen_w, screen_h, (x, y, width, height))


def point_off_box(screen_w, screen_h, box):
    x, y, width, height = box
    bands = [
        (screen_w - (x + width), ((x + width + screen_w - 1) // 2, screen_h // 2)),
        (screen_h - (y + height), (screen_w // 2, (y + height + screen_h - 1) // 2)),
        (x, ((x - 1) // 2, screen_h // 2)),
        (y, (screen_w // 2, (y - 1) // 2)),
    ]
    best, point = 0, None
    for size, middle in bands:
        if size > best:
            best, point = size, middle
    return point


def hex_color(rgb):
    return "#%02x%02x%02x" % tuple(rgb[:3])


def color_at(image, x, y):
    """ "#rrggbb" of a pixel; a point off the picture is an error, not a made-up colour."""
    if not (0 <= x < image.width and 0 <= y < image.height):
        raise ValueError(f"point {x},{y} is not on the {image.width}x{image.height} picture")
    return hex_color(image.getpixel((x, y)))


def dominant_color(image):
    """("#rrggbb", percent) of the most frequent colour of the picture."""
    pixels = image.width * image.height
    count, rgb = max(image.convert("RGB").getcolors(maxcolors=pixels))
    return hex_color(rgb), 100 * count // pixels


def color_close(first, second, tolerance=8):
    """True when each channel of two "#rrggbb" colours differs by at most `tolerance`."""
    a, b = first.lstrip("#"), second.lstrip("#")
    if not (re.fullmatch(r"[0-9a-fA-F]{6}", a) and re.fullmatch(r"[0-9a-fA-F]{6}", b)):
        return False
    return all(abs(int(a[i:i + 2], 16) - int(b[i:i + 2], 16)) <= tolerance for i in (0, 2, 4))
