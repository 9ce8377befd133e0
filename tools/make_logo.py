#!/usr/bin/env python3
"""Draws the Tessel logo: a hexagon tiled by six triangles in shades of teal,
on a transparent background. Writes the 96 x 96 RGBA PNG the splash screen
turns and the 64 x 64 32-bit icon of the executable.

    tools/make_logo.py assets/logo.png assets/app.ico

Uses only the standard library, so its output is reproducible anywhere.
"""

import math
import struct
import sys
import zlib

SHADES = [(0x2f, 0xc4, 0xb2), (0x1f, 0x8a, 0x7f), (0x5f, 0xe0, 0xcf),
          (0x17, 0x6b, 0x63), (0x3f, 0xa9, 0x9c), (0x9f, 0xf0, 0xe4)]
SUPERSAMPLE = 4


def inside_triangle(px, py, a, b, c):
    def side(p, q, r):
        return (p[0] - r[0]) * (q[1] - r[1]) - (q[0] - r[0]) * (p[1] - r[1])
    d1, d2, d3 = side((px, py), a, b), side((px, py), b, c), side((px, py), c, a)
    negative = d1 < 0 or d2 < 0 or d3 < 0
    positive = d1 > 0 or d2 > 0 or d3 > 0
    return not (negative and positive)


def render(size):
    """RGBA rows of the logo at size x size pixels."""
    centre = size / 2
    radius = size * 0.46
    corners = [(centre + radius * math.cos(math.radians(60 * k - 90)),
                centre + radius * math.sin(math.radians(60 * k - 90))) for k in range(6)]
    triangles = [((centre, centre), corners[k], corners[(k + 1) % 6]) for k in range(6)]
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            totals = [0, 0, 0]
            covered = 0
            for sy in range(SUPERSAMPLE):
                for sx in range(SUPERSAMPLE):
                    px = x + (sx + 0.5) / SUPERSAMPLE
                    py = y + (sy + 0.5) / SUPERSAMPLE
                    for shade, tri in zip(SHADES, triangles):
                        if inside_triangle(px, py, *tri):
                            for k in range(3):
                                totals[k] += shade[k]
                            covered += 1
                            break
            samples = SUPERSAMPLE * SUPERSAMPLE
            if covered:
                row += bytes(round(t / covered) for t in totals)
            else:
                row += b"\0\0\0"
            row.append(round(255 * covered / samples))
        rows.append(bytes(row))
    return rows


def png(rows, size):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA, not interlaced
    raw = b"".join(b"\0" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(rows, size):
    # One 32-bit BMP image: bottom-up BGRA rows, then the 1-bit AND mask
    # (all zero: the alpha channel decides).
    pixels = b"".join(bytes(b for i in range(0, len(row), 4)
                            for b in (row[i + 2], row[i + 1], row[i], row[i + 3]))
                      for row in reversed(rows))
    mask_row = ((size + 31) // 32) * 4
    mask = b"\0" * (mask_row * size)
    info = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    image = info + pixels + mask
    directory = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), 22)
    return directory + image


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], "wb") as f:
        f.write(png(render(96), 96))
    with open(sys.argv[2], "wb") as f:
        f.write(ico(render(64), 64))


if __name__ == "__main__":
    main()
