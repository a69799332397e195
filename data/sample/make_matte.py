#!/usr/bin/env python3
"""Paints the matte over the spoon in coffee.png: an ellipse over its bowl and a tapering
stroke along its handle, anti-aliased, written as an 8-bit single-channel PNG.

    python3 data/sample/make_matte.py data/sample/coffee_spoon_matte.png
"""
import math
import struct
import sys
import zlib

WIDTH, HEIGHT = 600, 400  # coffee.png
# Pixel coordinates, x right and y down from the top-left corner.
BOWL = (366.0, 283.0, 47.0, 48.0, math.radians(-8.0))  # centre, half-axes, rotation
HANDLE = [(413.0, 64.0, 13.0), (404.0, 150.0, 10.0), (392.0, 215.0, 10.0), (378.0, 248.0, 12.0)]  # x, y, half-width
SAMPLES = 4  # per axis, for anti-aliased edges


def in_bowl(x, y):
    cx, cy, ax, ay, rot = BOWL
    dx, dy = x - cx, y - cy
    u = dx * math.cos(rot) + dy * math.sin(rot)
    v = -dx * math.sin(rot) + dy * math.cos(rot)
    return (u / ax) ** 2 + (v / ay) ** 2 <= 1.0


def in_handle(x, y):
    for (x0, y0, r0), (x1, y1, r1) in zip(HANDLE, HANDLE[1:]):
        sx, sy = x1 - x0, y1 - y0
        t = max(0.0, min(1.0, ((x - x0) * sx + (y - y0) * sy) / (sx * sx + sy * sy)))
        px, py = x0 + t * sx, y0 + t * sy
        if math.hypot(x - px, y - py) <= r0 + t * (r1 - r0):
            return True
    return False


def coverage(x, y):
    hits = 0
    for j in range(SAMPLES):
        for i in range(SAMPLES):
            sx, sy = x + (i + 0.5) / SAMPLES, y + (j + 0.5) / SAMPLES
            hits += in_bowl(sx, sy) or in_handle(sx, sy)
    return round(255 * hits / (SAMPLES * SAMPLES))


def png(rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(r) for r in rows)
    header = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 0, 0, 0, 0)  # 8-bit greyscale
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    rows = [[coverage(x, y) for x in range(WIDTH)] for y in range(HEIGHT)]
    with open(sys.argv[1], "wb") as f:
        f.write(png(rows))


if __name__ == "__main__":
    main()
