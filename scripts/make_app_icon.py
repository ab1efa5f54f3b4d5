#!/usr/bin/env python3
"""Draws the program's Windows icon (a green disc with an upward arrow, the
tray artwork's shape) and writes it as src/shell/windows/app_icon.ico."""
import math
import struct
import zlib
from pathlib import Path

SIZE = 64
GREEN = (0x9A, 0xD9, 0x1E)
DARK = (0x1B, 0x1C, 0x1F)
# The arrow's strokes in the 64-unit square, and their half width.
STROKES = [((18, 36), (32, 20)), ((32, 20), (46, 36)), ((32, 20), (32, 46))]
HALF_WIDTH = 3.0


def distance_to_segment(p, a, b):
    ax, ay = a
    bx, by = b
    px, py = p
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def pixel(x, y):
    centre = (x + 0.5, y + 0.5)
    disc = 30.0 - math.hypot(centre[0] - 32, centre[1] - 32)
    if disc <= -0.5:
        return (0, 0, 0, 0)
    alpha = int(255 * min(1.0, disc + 0.5))
    stroke = min(distance_to_segment(centre, a, b) for a, b in STROKES) - HALF_WIDTH
    mix = max(0.0, min(1.0, 0.5 - stroke))
    rgb = tuple(int(g * (1 - mix) + d * mix) for g, d in zip(GREEN, DARK))
    return rgb + (alpha,)


def png_bytes():
    rows = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(SIZE)) for y in range(SIZE))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def main():
    png = png_bytes()
    # One PNG image in an ICO container.
    ico = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(png), 6 + 16) + png
    target = Path(__file__).resolve().parent.parent / "src/shell/windows/app_icon.ico"
    target.write_bytes(ico)


if __name__ == "__main__":
    main()
