#!/usr/bin/env python3
"""Draws the Corvane mark and writes every picture and icon file in this folder.

The mark is two interlinked oval rings tilted towards the upper right, blue on a dark square with
curved corners. Each size is its own drawing (stroke and gap widths are chosen per size so that
the small pictures stay legible), and pixels are never blended: each one is blue, dark or fully
transparent, decided by the majority of its sub-samples.

Usage: icons/render.py   (writes into the folder of this script; standard library only)
"""
import math
import os
import struct
import zlib

BLUE = (0x58, 0xA6, 0xFF, 0xFF)
DARK = (0x0D, 0x11, 0x17, 0xFF)
CLEAR = (0, 0, 0, 0)

# Geometry in units of the square's side, origin at its centre, y pointing up.
CORNER_RADIUS = 0.2
TILT = math.radians(35)
# Ring semi-axes, and the distance of each ring's centre from the middle along the tilt.
REGULAR = (0.28, 0.16, 0.14)
# At 16 pixels the rings are rounder and closer so that both holes stay open.
SMALL = (0.31, 0.2, 0.12)

# Per size: stroke width and the gap cut into the lower ring where the other crosses it, both in
# pixels; sub-samples per axis; ring geometry.
STYLES = {
    16: (1.1, 0.0, 4, SMALL),
    32: (2.8, 1.0, 4, REGULAR),
    48: (3.8, 1.4, 4, REGULAR),
    128: (8.5, 3.0, 3, REGULAR),
    256: (16.0, 5.5, 2, REGULAR),
    512: (31.0, 10.0, 2, REGULAR),
}


def inside_rounded_square(x, y):
    half = 0.5
    qx = max(abs(x) - (half - CORNER_RADIUS), 0.0)
    qy = max(abs(y) - (half - CORNER_RADIUS), 0.0)
    return abs(x) <= half and abs(y) <= half and qx * qx + qy * qy <= CORNER_RADIUS**2


def ring_coords(x, y, centre_sign, offset):
    # Coordinates along (u) and across (v) the tilted axis, relative to one ring's centre.
    u = x * math.cos(TILT) + y * math.sin(TILT) - centre_sign * offset
    v = -x * math.sin(TILT) + y * math.cos(TILT)
    return u, v


def on_ring(u, v, half_width, major, minor):
    outer = (u / (major + half_width)) ** 2 + (v / (minor + half_width)) ** 2
    if outer > 1.0:
        return False
    a, b = major - half_width, minor - half_width
    if a <= 0 or b <= 0:
        return True
    return (u / a) ** 2 + (v / b) ** 2 >= 1.0


def is_blue(x, y, stroke, gap, geometry):
    major, minor, offset = geometry
    ua, va = ring_coords(x, y, -1, offset)
    ub, vb = ring_coords(x, y, +1, offset)
    in_a = on_ring(ua, va, stroke / 2, major, minor)
    in_b = on_ring(ub, vb, stroke / 2, major, minor)
    if not (in_a or in_b):
        return False
    near_a = on_ring(ua, va, stroke / 2 + gap, major, minor)
    near_b = on_ring(ub, vb, stroke / 2 + gap, major, minor)
    # The rings cross twice: above the axis ring A passes over ring B, below it under, which is
    # what makes them read as linked.
    a_on_top = va > 0
    return (in_a and (a_on_top or not near_b)) or (in_b and (not a_on_top or not near_a))


def draw(size):
    stroke_px, gap_px, samples, geometry = STYLES[size]
    stroke, gap = stroke_px / size, gap_px / size
    pixels = []
    for row in range(size):
        for col in range(size):
            square = blue = 0
            for sy in range(samples):
                for sx in range(samples):
                    x = (col + (sx + 0.5) / samples) / size - 0.5
                    y = 0.5 - (row + (sy + 0.5) / samples) / size
                    if inside_rounded_square(x, y):
                        square += 1
                        if is_blue(x, y, stroke, gap, geometry):
                            blue += 1
            total = samples * samples
            if square * 2 < total:
                pixels.append(CLEAR)
            elif blue * 2 >= total:
                pixels.append(BLUE)
            else:
                pixels.append(DARK)
    return pixels


def png(size, pixels):
    raw = bytearray()
    for row in range(size):
        raw.append(0)
        for pixel in pixels[row * size : (row + 1) * size]:
            raw.extend(pixel)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
        + chunk(b"IEND", b"")
    )


def ico(images):
    entries, blobs = b"", b""
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(blobs))
        blobs += data
    return struct.pack("<HHH", 0, 1, len(images)) + entries + blobs


def icns(images):
    kinds = {16: b"icp4", 32: b"icp5", 128: b"ic07", 256: b"ic08", 512: b"ic09"}
    body = b"".join(kinds[size] + struct.pack(">I", len(data) + 8) + data for size, data in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main():
    folder = os.path.dirname(os.path.abspath(__file__))
    pngs = {size: png(size, draw(size)) for size in STYLES}

    def write(name, data):
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)

    write("tray-icon.png", pngs[32])
    write("32x32.png", pngs[32])
    write("128x128.png", pngs[128])
    write("128x128@2x.png", pngs[256])
    write("icon.ico", ico([(s, pngs[s]) for s in (16, 32, 48, 128, 256)]))
    write("icon.icns", icns([(s, pngs[s]) for s in (16, 32, 128, 256, 512)]))


if __name__ == "__main__":
    main()
