#!/usr/bin/env python3
"""Draws the application's icons and writes them beside this script.

The artwork: the brand word TIV in gold letters on a dark navy square with
curved corners and a thin gold border. Shapes are described as signed
distance fields in a 32-unit design grid and rendered with one coverage
sample per pixel (coverage = 0.5 - distance, clamped), so every size is
drawn from the same geometry with smooth edges.

Outputs (8-bit RGBA PNGs, non-interlaced):
  32x32.png, 128x128.png, 128x128@2x.png (256 x 256) and icon.icns with the
  elements ic11 ic08 il32 l8mk ic13 ic09 ic10 is32 s8mk ic14 ic12 ic07.

Python 3 standard library only. Run: python3 icons/draw_icons.py
"""

import math
import os
import struct
import sys
import zlib

GRID = 32.0            # design grid
INSET = 0.5            # the square starts half a unit inside the image
CORNER_RADIUS = 5.0    # in grid units
BORDER_WIDTH = 0.7     # thin gold border, in grid units (at least one pixel)

NAVY = (12, 22, 40)
BORDER_GOLD = (212, 176, 106)
LETTER_GOLD = (236, 200, 124)

# The letters T, I and V as polygons in grid units (x right, y down).
GLYPHS = [
    # T: bar and stem
    [(5.0, 10.0), (13.0, 10.0), (13.0, 12.6), (5.0, 12.6)],
    [(7.7, 12.0), (10.3, 12.0), (10.3, 22.0), (7.7, 22.0)],
    # I
    [(14.7, 10.0), (17.3, 10.0), (17.3, 22.0), (14.7, 22.0)],
    # V
    [(19.0, 10.0), (21.7, 10.0), (23.0, 18.2), (24.3, 10.0), (27.0, 10.0),
     (24.4, 22.0), (21.6, 22.0)],
]


def rounded_square_sd(px, py, lo, hi, radius):
    """Signed distance from (px, py) to the square [lo, hi]^2 with rounded corners."""
    c = (lo + hi) / 2.0
    half = (hi - lo) / 2.0 - radius
    qx = abs(px - c) - half
    qy = abs(py - c) - half
    ox = max(qx, 0.0)
    oy = max(qy, 0.0)
    return math.hypot(ox, oy) + min(max(qx, qy), 0.0) - radius


def segment_distance(px, py, ax, ay, bx, by):
    dx = bx - ax
    dy = by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = min(1.0, max(0.0, t))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def polygon_sd(px, py, poly):
    """Signed distance to a simple polygon (negative inside)."""
    inside = False
    best = float("inf")
    n = len(poly)
    for i in range(n):
        ax, ay = poly[i]
        bx, by = poly[(i + 1) % n]
        best = min(best, segment_distance(px, py, ax, ay, bx, by))
        if (ay > py) != (by > py):
            x_cross = ax + (py - ay) * (bx - ax) / (by - ay)
            if px < x_cross:
                inside = not inside
    return -best if inside else best


def coverage(sd_pixels):
    return min(1.0, max(0.0, 0.5 - sd_pixels))


def lerp(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def render(size):
    """Returns the icon at size x size as bytes of RGBA rows, top to bottom."""
    scale = size / GRID
    lo = INSET * scale
    hi = size - INSET * scale
    radius = CORNER_RADIUS * scale
    border = max(1.0, BORDER_WIDTH * scale)
    glyphs = [[(x * scale, y * scale) for x, y in poly] for poly in GLYPHS]
    boxes = [(min(p[0] for p in g) - 1, min(p[1] for p in g) - 1,
              max(p[0] for p in g) + 1, max(p[1] for p in g) + 1) for g in glyphs]
    out = bytearray(size * size * 4)
    for j in range(size):
        py = j + 0.5
        for i in range(size):
            px = i + 0.5
            a = coverage(rounded_square_sd(px, py, lo, hi, radius))
            if a <= 0.0:
                continue  # fully transparent: stays 0, 0, 0, 0
            inner = coverage(rounded_square_sd(px, py, lo + border, hi - border, radius - border))
            colour = lerp(BORDER_GOLD, NAVY, inner)
            letter = 0.0
            for g, (x0, y0, x1, y1) in zip(glyphs, boxes):
                if x0 <= px <= x1 and y0 <= py <= y1:
                    letter = max(letter, coverage(polygon_sd(px, py, g)))
            if letter > 0.0:
                colour = lerp(colour, LETTER_GOLD, letter)
            k = (j * size + i) * 4
            out[k:k + 3] = bytes(int(round(c)) for c in colour)
            out[k + 3] = int(round(a * 255))
    return bytes(out)


# ---- PNG ---------------------------------------------------------------

def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def filter_row(kind, row, prev, bpp=4):
    if kind == 0:
        return bytes(row)
    out = bytearray(len(row))
    for x in range(len(row)):
        left = row[x - bpp] if x >= bpp else 0
        up = prev[x]
        if kind == 1:
            out[x] = (row[x] - left) & 0xFF
        elif kind == 2:
            out[x] = (row[x] - up) & 0xFF
        else:  # Paeth
            ul = prev[x - bpp] if x >= bpp else 0
            p = left + up - ul
            pa, pb, pc = abs(p - left), abs(p - up), abs(p - ul)
            pred = left if pa <= pb and pa <= pc else (up if pb <= pc else ul)
            out[x] = (row[x] - pred) & 0xFF
    return bytes(out)


def encode_png(rgba, width, height):
    """8-bit RGBA, non-interlaced; each row's filter chosen by the smallest sum of signed residues."""
    stride = width * 4
    prev = bytes(stride)
    raw = bytearray()
    for y in range(height):
        row = rgba[y * stride:(y + 1) * stride]
        best = None
        for kind in (0, 1, 2, 4):
            f = filter_row(kind, row, prev)
            cost = sum(b if b < 128 else 256 - b for b in f)
            if best is None or cost < best[0]:
                best = (cost, kind, f)
        raw.append(best[1])
        raw += best[2]
        prev = row
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) +
            png_chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + png_chunk(b"IEND", b""))


# ---- icns ----------------------------------------------------------------

def icns_rle(channel):
    """The icns run-length scheme: 0x00-0x7F copy n+1 bytes; 0x80-0xFF repeat the next byte n-0x80+3 times."""
    out = bytearray()
    i = 0
    n = len(channel)
    literal = bytearray()

    def flush():
        while literal:
            part = literal[:128]
            out.append(len(part) - 1)
            out.extend(part)
            del literal[:128]

    while i < n:
        run = 1
        while i + run < n and run < 130 and channel[i + run] == channel[i]:
            run += 1
        if run >= 3:
            flush()
            out.append(0x80 + run - 3)
            out.append(channel[i])
            i += run
        else:
            literal.append(channel[i])
            i += 1
    flush()
    return bytes(out)


def icns_rgb_element(rgba):
    planes = [bytes(rgba[c::4]) for c in range(3)]
    return b"".join(icns_rle(p) for p in planes)


def icns_mask(rgba):
    return bytes(rgba[3::4])


def icns_file(elements):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in elements)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


# ---- checks ----------------------------------------------------------------

def check_small_icon(rgba, size=32):
    """The 24 corner pixels are fully transparent; every other edge pixel is partly transparent."""
    alpha = lambda x, y: rgba[(y * size + x) * 4 + 3]
    edge = [(x, y) for y in range(size) for x in range(size)
            if x in (0, size - 1) or y in (0, size - 1)]
    clear = [(x, y) for y in range(size) for x in range(size) if alpha(x, y) == 0]
    assert len(clear) == 24, f"{len(clear)} transparent pixels"
    for x, y in clear:
        cx = min(x, size - 1 - x)
        cy = min(y, size - 1 - y)
        assert cx + cy <= 2, f"transparent pixel {x},{y} is not a corner pixel"
    for x, y in edge:
        if alpha(x, y) != 0:
            assert alpha(x, y) < 255, f"edge pixel {x},{y} is opaque"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    images = {s: render(s) for s in (16, 32, 64, 128, 256, 512, 1024)}
    check_small_icon(images[32])
    png = {s: encode_png(images[s], s, s) for s in (32, 64, 128, 256, 512, 1024)}

    files = {
        "32x32.png": png[32],
        "128x128.png": png[128],
        "128x128@2x.png": png[256],
        "icon.icns": icns_file([
            (b"ic11", png[32]),
            (b"ic08", png[256]),
            (b"il32", icns_rgb_element(images[32])),
            (b"l8mk", icns_mask(images[32])),
            (b"ic13", png[256]),
            (b"ic09", png[512]),
            (b"ic10", png[1024]),
            (b"is32", icns_rgb_element(images[16])),
            (b"s8mk", icns_mask(images[16])),
            (b"ic14", png[512]),
            (b"ic12", png[64]),
            (b"ic07", png[128]),
        ]),
    }
    for name, data in files.items():
        with open(os.path.join(here, name), "wb") as f:
            f.write(data)
        print(f"{name}: {len(data)} bytes", file=sys.stderr)


if __name__ == "__main__":
    main()
