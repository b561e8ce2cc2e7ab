#!/usr/bin/env python3
"""Rebuild Morvane's artwork: res/morvane.ico and res/bitmap1.bmp.

The picture is a monitor (dark-blue frame, light-blue screen, grey stand)
with a golden key lying in front of it.  It is drawn from simple geometric
shapes with 8x8 supersampling, then written as:

  morvane.ico  nine DIB icon images: 48x48, 32x32 and 16x16, each at
               4 bpp (16-colour palette), 8 bpp (256-colour palette) and
               32 bpp (BGRA with alpha), every one with its 1-bpp AND mask.
  bitmap1.bmp  66x59, 8 bpp, 256-entry colour table, white background.

Only the Python 3 standard library is used and nothing depends on time or
randomness, so running the script twice gives byte-identical files.

Usage: python3 res/make_artwork.py [output-directory]
(the default output directory is the folder holding this script)
"""

import os
import struct
import sys

# --------------------------------------------------------------------------
# Colours.  The window that shows the artwork uses dark blue RGB(35,15,130)
# caption fields and light blue RGB(150,150,255) labels on white.
# --------------------------------------------------------------------------
NAVY = (35, 15, 130)          # monitor frame, same as the caption fields
NAVY_DARK = (20, 8, 78)       # frame edge / shading
NAVY_LIGHT = (70, 52, 170)    # frame highlight
SCREEN_LOW = (150, 150, 255)  # screen, same as the choice labels
SCREEN_HIGH = (212, 216, 255)
GLARE = (236, 238, 255)
STAND = (112, 112, 140)
STAND_DARK = (72, 72, 96)
KEY_EDGE = (118, 72, 0)
KEY_GOLD = (242, 186, 32)
KEY_LIGHT = (255, 228, 128)
KEY_DARK = (190, 135, 18)
WHITE = (255, 255, 255)
BLACK = (0, 0, 0)

# 16-colour palette for the 4-bpp icons: index 0 is black (used under the
# transparent parts of the AND mask), the rest are the picture's own tones
# plus a few in-between shades for the edges.
PALETTE_16 = [
    BLACK,
    NAVY,
    NAVY_DARK,
    NAVY_LIGHT,
    (100, 92, 205),   # between frame and screen
    SCREEN_LOW,
    (182, 184, 255),
    SCREEN_HIGH,
    GLARE,
    WHITE,
    STAND,
    STAND_DARK,
    KEY_EDGE,
    KEY_DARK,
    KEY_GOLD,
    KEY_LIGHT,
]


def blend(a, b, t):
    return tuple(int(x + (y - x) * t + 0.5) for x, y in zip(a, b))


def palette_256():
    """6x6x6 colour cube, the picture's 16 colours and 24 of its shades."""
    levels = (0, 51, 102, 153, 204, 255)
    pal = [(r, g, b) for r in levels for g in levels for b in levels]
    pal += PALETTE_16
    pal += [blend(SCREEN_HIGH, SCREEN_LOW, i / 8) for i in range(1, 8)]
    pal += [blend(KEY_LIGHT, KEY_GOLD, i / 4) for i in range(1, 4)]
    pal += [blend(KEY_GOLD, KEY_DARK, i / 3) for i in range(1, 3)]
    pal += [blend(KEY_DARK, KEY_EDGE, i / 3) for i in range(1, 3)]
    pal += [blend(STAND, STAND_DARK, i / 3) for i in range(1, 3)]
    pal += [blend(KEY_EDGE, NAVY, 0.5), blend(KEY_EDGE, SCREEN_LOW, 0.5),
            blend(KEY_GOLD, NAVY, 0.5), blend(KEY_GOLD, SCREEN_LOW, 0.5),
            blend(KEY_EDGE, WHITE, 0.5), blend(KEY_GOLD, WHITE, 0.5),
            blend(NAVY, WHITE, 0.5), blend(STAND, WHITE, 0.5)]
    assert len(pal) == 256 and pal[0] == BLACK
    return pal


PALETTE_256 = palette_256()


def nearest_index(palette, rgb, cache):
    """Index of the palette colour nearest to rgb (weighted RGB distance)."""
    hit = cache.get(rgb)
    if hit is not None:
        return hit
    r, g, b = rgb
    best, best_d = 0, None
    for i, (pr, pg, pb) in enumerate(palette):
        d = 3 * (r - pr) ** 2 + 4 * (g - pg) ** 2 + 2 * (b - pb) ** 2
        if best_d is None or d < best_d:
            best, best_d = i, d
    cache[rgb] = best
    return best


# --------------------------------------------------------------------------
# Shapes.  Each shape has inside(x, y) and a paint: an RGB tuple or a
# function (x, y) -> RGB.  Coordinates are in layout units.
# --------------------------------------------------------------------------
class RoundRect:
    def __init__(self, x0, y0, x1, y1, r, paint):
        self.x0, self.y0, self.x1, self.y1, self.r = x0, y0, x1, y1, r
        self.paint = paint

    def inside(self, x, y):
        if x < self.x0 or x >= self.x1 or y < self.y0 or y >= self.y1:
            return False
        r = self.r
        if r <= 0:
            return True
        cx = min(max(x, self.x0 + r), self.x1 - r)
        cy = min(max(y, self.y0 + r), self.y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


class Ring:
    """Disc (r_in == 0) or annulus around (cx, cy)."""

    def __init__(self, cx, cy, r_in, r_out, paint):
        self.cx, self.cy = cx, cy
        self.r2_in, self.r2_out = r_in * r_in, r_out * r_out
        self.paint = paint

    def inside(self, x, y):
        d2 = (x - self.cx) ** 2 + (y - self.cy) ** 2
        return self.r2_in <= d2 <= self.r2_out


class Polygon:
    def __init__(self, points, paint):
        self.points = points
        self.paint = paint

    def inside(self, x, y):
        pts = self.points
        inside = False
        j = len(pts) - 1
        for i in range(len(pts)):
            xi, yi = pts[i]
            xj, yj = pts[j]
            if (yi > y) != (yj > y):
                xc = xi + (y - yi) * (xj - xi) / (yj - yi)
                if x < xc:
                    inside = not inside
            j = i
        return inside


class Clipped:
    """A shape limited to the inside of another one."""

    def __init__(self, shape, clip):
        self.shape, self.clip = shape, clip
        self.paint = shape.paint

    def inside(self, x, y):
        return self.clip.inside(x, y) and self.shape.inside(x, y)


def vertical_gradient(y_top, y_bottom, top, bottom):
    def paint(_x, y):
        t = (y - y_top) / (y_bottom - y_top)
        t = min(max(t, 0.0), 1.0)
        return tuple(a + (b - a) * t for a, b in zip(top, bottom))
    return paint


# --------------------------------------------------------------------------
# The scene.  A layout gives the geometry in its own units; the same shapes
# serve every size, with a separate, pixel-aligned layout for 16x16 so that
# the small icon stays crisp.
# --------------------------------------------------------------------------
LAYOUT_48 = {  # 48 units square, 1 unit = 1 pixel of the 48x48 icon
    "supersample": 8,
    "body": (1, 2, 47, 36, 3.0),
    "bevel": 1.0,
    "screen": (5, 6, 43, 31, 1.0),
    "glare": True,
    "neck": (20, 36, 28, 40),
    "base": (12, 40, 36, 44, 2.0),
    # ring: centre x, centre y, hole edge, hole, fill, outer edge (radii)
    "ring": (13.0, 33.0, 2.0, 3.5, 7.5, 9.5),
    "shaft": (19, 31, 44, 35),
    "teeth": [(33, 35, 36, 40), (41, 35, 44, 42)],
    "edge": 2.0,
    "shine": True,
}

LAYOUT_32 = {  # 32 units square, 1 unit = 1 pixel
    "supersample": 8,
    "body": (0, 1, 32, 24, 2.0),
    "bevel": 1.0,
    "screen": (3, 4, 29, 20, 0.0),
    "glare": True,
    "neck": (13, 24, 19, 27),
    "base": (8, 27, 24, 30, 1.0),
    "ring": (8.5, 22.0, 1.3, 2.4, 5.0, 6.3),
    "shaft": (13, 20, 30, 23),
    "teeth": [(21, 23, 23, 26), (26, 23, 29, 28)],
    "edge": 1.0,
    "shine": False,
}

LAYOUT_16 = {  # 16 units square, drawn without anti-aliasing
    "supersample": 1,
    "body": (0, 0, 16, 12, 0.0),
    "bevel": 0.0,
    "screen": (1, 1, 15, 8, 0.0),
    "glare": False,
    "neck": (6, 12, 10, 13),
    "base": (4, 13, 12, 15, 0.0),
    "ring": (3.5, 11.5, 0.5, 0.5, 2.5, 3.5),
    "shaft": (5, 11, 15, 12),
    "teeth": [(9, 12, 10, 14), (13, 12, 15, 15)],
    "edge": 1.0,
    "shine": False,
}


def build_scene(lay):
    shapes = []
    bx0, by0, bx1, by1, br = lay["body"]
    body = RoundRect(bx0, by0, bx1, by1, br, NAVY)

    # Stand behind the monitor body.
    nx0, ny0, nx1, ny1 = lay["neck"]
    shapes.append(RoundRect(nx0, ny0 - 1, nx1, ny1, 0, STAND_DARK))
    gx0, gy0, gx1, gy1, gr = lay["base"]
    shapes.append(RoundRect(gx0, gy0, gx1, gy1, gr,
                            vertical_gradient(gy0, gy1, STAND, STAND_DARK)))

    # Monitor body with a thin darker rim and a lighter top edge.
    bevel = lay["bevel"]
    if bevel > 0:
        shapes.append(RoundRect(bx0, by0, bx1, by1, br, NAVY_DARK))
        shapes.append(Clipped(RoundRect(bx0 + bevel, by0 + bevel,
                                        bx1 - bevel, by1 - bevel,
                                        max(br - bevel, 0), NAVY),
                              body))
        shapes.append(Clipped(RoundRect(bx0 + bevel, by0 + bevel,
                                        bx1 - bevel, by0 + 2 * bevel,
                                        0, NAVY_LIGHT),
                              RoundRect(bx0 + bevel, by0 + bevel,
                                        bx1 - bevel, by1 - bevel,
                                        max(br - bevel, 0), NAVY)))
    else:
        shapes.append(body)

    # Screen: light blue, paler towards the top, with a diagonal glare.
    sx0, sy0, sx1, sy1, sr = lay["screen"]
    screen = RoundRect(sx0, sy0, sx1, sy1, sr,
                       vertical_gradient(sy0, sy1, SCREEN_HIGH, SCREEN_LOW))
    shapes.append(screen)
    if lay["glare"]:
        w, h = sx1 - sx0, sy1 - sy0
        # Two slanted stripes, a wide one and a thin one.
        for left, width in ((0.30, 0.09), (0.44, 0.04)):
            shapes.append(Clipped(Polygon([
                (sx0 + left * w, sy0),
                (sx0 + (left + width) * w, sy0),
                (sx0 + (left + width - 0.25) * w, sy1),
                (sx0 + (left - 0.25) * w, sy1)], GLARE), screen))

    # Key: dark outline first, golden fill on top.
    cx, cy, r_hole_edge, r_hole, r_fill, r_edge = lay["ring"]
    hx0, hy0, hx1, hy1 = lay["shaft"]
    e = lay["edge"]
    shapes.append(Ring(cx, cy, r_hole_edge, r_edge, KEY_EDGE))
    shapes.append(RoundRect(hx0, hy0 - e, hx1 + e, hy1 + e, 0, KEY_EDGE))
    for tx0, ty0, tx1, ty1 in lay["teeth"]:
        shapes.append(RoundRect(tx0 - e, ty0, tx1 + e, ty1 + e, 0, KEY_EDGE))

    gold = vertical_gradient(cy - r_fill, cy + r_fill, KEY_LIGHT, KEY_DARK)
    shapes.append(Ring(cx, cy, r_hole, r_fill, gold))
    shapes.append(RoundRect(hx0, hy0, hx1, hy1, 0,
                            vertical_gradient(hy0, hy1, KEY_LIGHT, KEY_GOLD)))
    for tx0, ty0, tx1, ty1 in lay["teeth"]:
        shapes.append(RoundRect(tx0, ty0, tx1, ty1, 0, KEY_GOLD))
    if lay["shine"]:
        # Small highlight on the ring, upper left.
        shapes.append(Clipped(Ring(cx - 0.35 * r_fill, cy - 0.35 * r_fill,
                                   0, 0.22 * r_fill, KEY_LIGHT),
                              Ring(cx, cy, r_hole, r_fill, KEY_GOLD)))
    return shapes


def render(shapes, supersample, width, height, scale, dx=0.0, dy=0.0):
    """Rasterise to a list of rows of (r, g, b, a) floats (0..255, 0..1).

    Pixel (px, py) covers layout units ((px - dx) / scale, ...).  All shapes
    are opaque; each of the supersample x supersample samples of a pixel
    takes the colour of the top-most shape hit.
    """
    n = supersample
    offsets = [(i + 0.5) / n for i in range(n)]
    rows = []
    for py in range(height):
        row = []
        for px in range(width):
            acc_r = acc_g = acc_b = 0.0
            hits = 0
            for oy in offsets:
                y = (py + oy - dy) / scale
                for ox in offsets:
                    x = (px + ox - dx) / scale
                    for shape in reversed(shapes):
                        if shape.inside(x, y):
                            p = shape.paint
                            c = p(x, y) if callable(p) else p
                            acc_r += c[0]
                            acc_g += c[1]
                            acc_b += c[2]
                            hits += 1
                            break
            if hits:
                row.append((acc_r / hits, acc_g / hits, acc_b / hits,
                            hits / (n * n)))
            else:
                row.append((0.0, 0.0, 0.0, 0.0))
        rows.append(row)
    return rows


def to_byte(v):
    return max(0, min(255, int(v + 0.5)))


# --------------------------------------------------------------------------
# File writers.
# --------------------------------------------------------------------------
def row_bytes(width, bpp):
    return ((width * bpp + 31) // 32) * 4


def pack_indexed(indices, width, bpp):
    """Pack one row of palette indices (or mask bits) at 1, 4 or 8 bpp."""
    out = bytearray(row_bytes(width, bpp))
    per_byte = 8 // bpp
    for x, v in enumerate(indices):
        shift = 8 - bpp * (x % per_byte + 1)
        out[x // per_byte] |= v << shift
    return bytes(out)


def palette_bytes(palette):
    return b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in palette)


def info_header(width, height, bpp, image_size, colours_used):
    return struct.pack("<IiiHHIIiiII", 40, width, height, 1, bpp, 0,
                       image_size, 0, 0, colours_used, 0)


OPAQUE_ALPHA = 0.5  # coverage at which a pixel counts as opaque in the mask


def icon_image(pixels, size, bpp):
    """One DIB icon image (header, palette, XOR bitmap, AND mask)."""
    mask_rows = []
    xor_rows = []
    palette = {4: PALETTE_16, 8: PALETTE_256}.get(bpp)
    cache = {}
    for row in reversed(pixels):  # bottom-up
        mask = []
        xor = bytearray()
        indices = []
        for r, g, b, a in row:
            opaque = a >= OPAQUE_ALPHA
            mask.append(0 if opaque else 1)
            if bpp == 32:
                if a > 0:
                    xor += bytes((to_byte(b), to_byte(g), to_byte(r),
                                  to_byte(a * 255)))
                else:
                    xor += b"\0\0\0\0"
            else:
                rgb = (to_byte(r), to_byte(g), to_byte(b))
                indices.append(nearest_index(palette, rgb, cache)
                               if opaque else 0)
        if bpp == 32:
            xor_rows.append(bytes(xor))
        else:
            xor_rows.append(pack_indexed(indices, size, bpp))
        mask_rows.append(pack_indexed(mask, size, 1))
    xor_data = b"".join(xor_rows)
    mask_data = b"".join(mask_rows)
    pal = palette_bytes(palette) if palette else b""
    header = info_header(size, size * 2, bpp, len(xor_data) + len(mask_data),
                         len(palette) if bpp == 4 else 0)
    return header + pal + xor_data + mask_data


def write_ico(path, images):
    """images: list of (size, bpp, data), in directory order."""
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for size, bpp, data in images:
        colours = 16 if bpp == 4 else 0
        out += struct.pack("<BBBBHHII", size % 256, size % 256, colours, 0,
                           1, bpp, len(data), offset)
        offset += len(data)
    for _size, _bpp, data in images:
        out += data
    with open(path, "wb") as f:
        f.write(out)


def write_bmp8(path, pixels, background):
    height = len(pixels)
    width = len(pixels[0])
    cache = {}
    rows = []
    for row in reversed(pixels):  # bottom-up
        indices = []
        for r, g, b, a in row:
            rgb = tuple(to_byte(c * a + bg * (1.0 - a))
                        for c, bg in zip((r, g, b), background))
            indices.append(nearest_index(PALETTE_256, rgb, cache))
        rows.append(pack_indexed(indices, width, 8))
    data = b"".join(rows)
    pal = palette_bytes(PALETTE_256)
    offset = 14 + 40 + len(pal)
    file_header = struct.pack("<2sIHHI", b"BM", offset + len(data), 0, 0,
                              offset)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 0, len(data),
                       2835, 2835, 256, 0)
    with open(path, "wb") as f:
        f.write(file_header + info + pal + data)


def main(argv):
    out_dir = argv[1] if len(argv) > 1 else os.path.dirname(
        os.path.abspath(__file__))

    images = []
    for size, layout in ((48, LAYOUT_48), (32, LAYOUT_32), (16, LAYOUT_16)):
        pixels = render(build_scene(layout), layout["supersample"],
                        size, size, 1.0)
        for bpp in (4, 8, 32):
            images.append((size, bpp, icon_image(pixels, size, bpp)))
    write_ico(os.path.join(out_dir, "morvane.ico"), images)

    # The bitmap: the large layout at 1.2x, centred on white.
    bw, bh, scale = 66, 59, 1.2
    pixels = render(build_scene(LAYOUT_48), LAYOUT_48["supersample"],
                    bw, bh, scale,
                    (bw - 48 * scale) / 2, (bh - 48 * scale) / 2)
    write_bmp8(os.path.join(out_dir, "bitmap1.bmp"), pixels, WHITE)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
