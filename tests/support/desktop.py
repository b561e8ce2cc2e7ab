"""The VNC desktop's root window: one colour, or a picture, set as its background (the server
keeps it after the connection that set it closes)."""
from Xlib import X, display as xdisplay

from . import xconnections  # noqa: F401  (one table of extensions per connection)


def fill(display, color):
    """The root window of `display` in `color` ("#rrggbb")."""
    connection = xdisplay.Display(display)
    try:
        screen = connection.screen()
        pixel = screen.default_colormap.alloc_color(
            *(int(color[i:i + 2], 16) * 257 for i in (1, 3, 5))).pixel
        screen.root.change_attributes(background_pixel=pixel)
        screen.root.clear_area()
        connection.sync()
    finally:
        connection.close()


def show(display, image):
    """A Pillow picture (RGB, the screen's size) as the root window's background."""
    connection = xdisplay.Display(display)
    try:
        screen = connection.screen()
        width, height = image.size
        pixmap = screen.root.create_pixmap(width, height, screen.root_depth)
        gc = pixmap.create_gc()
        # python-xlib's put_pil_image sends tall pictures in bands at one y: one band a row.
        rows = image.convert("RGB")
        for y in range(height):
            pixmap.put_pil_image(gc, 0, y, rows.crop((0, y, width, y + 1)))
        screen.root.change_attributes(background_pixmap=pixmap)
        screen.root.clear_area()
        gc.free()
        pixmap.free()
        connection.sync()
    finally:
        connection.close()
