#!/usr/bin/python3
"""Draws the application icon into icons/ as PNG files.

The icon: a dark zinc disc on a transparent ground, a rose circle at its
centre, crossed by two pale-rose diagonal bars. Each pixel is the average of
4 x 4 samples, so edges are smooth at every size. At 16 x 16 pixels (the
window icon) the rose circle is a rose square and the bars are four pale-rose
dots at its corners, drawn pixel by pixel so they stay sharp. Everything that
shows the icon reads these files. Run it again after changing the drawing and
commit the files it writes:

    /usr/bin/python3 tools/icons/make_icons.py
"""
import math
import os
import struct
import zlib

ZINC = (0x18, 0x18, 0x1B)
ROSE = (0xE1, 0x1D, 0x48)
PALE_ROSE = (0xFE, 0xCD, 0xD3)

# (file name, size in pixels), in the order the application lists them.
ICONS = [("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)]
SMALL_ICON = ("16x16.png", 16)

SAMPLES = 4


def colour_at(x, y, size):
    """The colour of one sample point, or None outside the disc."""
    c = size / 2.0
    dx, dy = x - c, y - c
    radius = size / 2.0
    dist = math.hypot(dx, dy)
    if dist > radius:
        return None
    circle = radius * 0.36
    half_bar = size * 0.02
    bar_reach = circle * 1.2
    # Distance to each diagonal through the centre, and how far along it.
    for along, across in (((dx + dy), (dx - dy)), ((dx - dy), (dx + dy))):
        if abs(across) / math.sqrt(2) <= half_bar and abs(along) / math.sqrt(2) <= bar_reach:
            return PALE_ROSE
    if dist <= circle:
        return ROSE
    return ZINC


def draw(size):
    rows = []
    for py in range(size):
        row = bytearray([0])  # PNG filter type: none
        for px in range(size):
            r = g = b = a = 0.0
            for i in range(SAMPLES):
                for j in range(SAMPLES):
                    col = colour_at(px + (i + 0.5) / SAMPLES, py + (j + 0.5) / SAMPLES, size)
                    if col is None:
                        continue
                    r += col[0]
                    g += col[1]
                    b += col[2]
                    a += 1
            n = SAMPLES * SAMPLES
            if a:
                row += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / n)))
            else:
                row += bytes((0, 0, 0, 0))
        rows.append(bytes(row))
    return b"".join(rows)


def draw_small(size):
    """The 16 x 16 drawing: the disc's rim from 4 x 4 samples, the square and
    the dots whole pixels."""
    rows = []
    c = size / 2.0
    for py in range(size):
        row = bytearray([0])  # PNG filter type: none
        for px in range(size):
            square = 6 <= px <= 9 and 6 <= py <= 9
            dot = px in (5, 10) and py in (5, 10)
            col = ROSE if square else PALE_ROSE if dot else ZINC
            if square or dot:
                alpha = 255
            else:
                inside = sum(
                    1
                    for i in range(SAMPLES)
                    for j in range(SAMPLES)
                    if math.hypot(px + (i + 0.5) / SAMPLES - c, py + (j + 0.5) / SAMPLES - c) <= c
                )
                alpha = int(inside * 255 / (SAMPLES * SAMPLES) + 0.5)
            row += bytes((col[0], col[1], col[2], alpha))
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, pixels):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b"")


def main():
    out_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "icons")
    os.makedirs(out_dir, exist_ok=True)
    for name, size in ICONS:
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(png(size, draw(size)))
    name, size = SMALL_ICON
    with open(os.path.join(out_dir, name), "wb") as f:
        f.write(png(size, draw_small(size)))


if __name__ == "__main__":
    main()
