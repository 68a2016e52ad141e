#!/usr/bin/env python3
"""Draws the Quorvane logo and writes the bundle icons and the tray image into icons/.

    python3 scripts/generate-icons.py [OUTPUT_DIR]

Standard library only, and deterministic: running it again gives the same bytes, so the
committed files can be checked against it. The logo is a rounded square with a deep teal to
indigo gradient and a white "Q": a ring with a short tail, drawn with signed distances so every
size is anti-aliased on its own grid rather than scaled down from a large one.
"""

import math
import struct
import sys
import zlib
from pathlib import Path

TOP = (18, 148, 160)      # teal
BOTTOM = (58, 52, 160)    # indigo
MARK = (255, 255, 255)


def rounded_square_sdf(x, y, half, radius):
    """Signed distance to a square of half-size `half` centred at 0 with rounded corners."""
    qx = abs(x) - (half - radius)
    qy = abs(y) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    return outside + inside - radius


def segment_sdf(x, y, ax, ay, bx, by):
    """Distance to the segment from (ax, ay) to (bx, by)."""
    px, py = x - ax, y - ay
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, (px * dx + py * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - t * dx, py - t * dy)


def coverage(sdf, pixel):
    """How much of a pixel of width `pixel` lies inside a shape at signed distance `sdf`."""
    return max(0.0, min(1.0, 0.5 - sdf / pixel))


def draw(size):
    """RGBA bytes of the logo at size x size, straight (not premultiplied) alpha."""
    pixel = 2.0 / size  # the logo spans [-1, 1] on both axes
    # Small sizes get a thicker stroke and less margin, so the mark survives at 16-32 px.
    small = size <= 32
    half = 0.97 if small else 0.92
    corner = 0.36 if small else 0.34
    ring_radius = 0.47 if small else 0.46
    stroke = 0.22 if small else 0.17
    tail = (0.20, 0.20, 0.62, 0.62)

    out = bytearray()
    for row in range(size):
        y = -1.0 + (row + 0.5) * pixel
        shade = (row + 0.5) / size
        bg = tuple(round(t + (b - t) * shade) for t, b in zip(TOP, BOTTOM))
        for col in range(size):
            x = -1.0 + (col + 0.5) * pixel
            body = coverage(rounded_square_sdf(x, y, half, corner), pixel)
            if body <= 0.0:
                out += b"\0\0\0\0"
                continue
            ring = abs(math.hypot(x, y) - ring_radius) - stroke / 2
            stem = segment_sdf(x, y, *tail) - stroke / 2
            mark = coverage(min(ring, stem), pixel)
            rgb = [round(b + (m - b) * mark) for b, m in zip(bg, MARK)]
            out += bytes(rgb) + bytes([round(255 * body)])
    return bytes(out)


def png(size, rgba):
    """An 8-bit RGBA PNG (colour type 6) of the given pixels."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    stride = size * 4
    raw = b"".join(b"\0" + rgba[r * stride:(r + 1) * stride] for r in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    """A Windows icon holding PNG-compressed images, as Windows Vista and later read them."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size  # 0 stands for 256 in the directory
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return header + entries + blobs


def icns(images):
    """An Apple icon family of PNG-compressed members: (four-character type, PNG bytes)."""
    body = b"".join(kind + struct.pack(">I", 8 + len(data)) + data for kind, data in images)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parents[1] / "icons"
    out.mkdir(parents=True, exist_ok=True)
    pngs = {size: png(size, draw(size)) for size in (16, 32, 48, 64, 128, 256, 512)}
    files = {
        "32x32.png": pngs[32],
        "128x128.png": pngs[128],
        "128x128@2x.png": pngs[256],
        "icon.ico": ico([(s, pngs[s]) for s in (16, 32, 48, 256)]),
        # icp4/icp5: 16 and 32; ic07/ic08/ic09: 128, 256, 512; ic12/ic13: 32@2x and 128@2x.
        "icon.icns": icns([(b"icp4", pngs[16]), (b"icp5", pngs[32]), (b"ic12", pngs[64]),
                           (b"ic07", pngs[128]), (b"ic13", pngs[256]), (b"ic08", pngs[256]),
                           (b"ic09", pngs[512])]),
    }
    for name, data in files.items():
        (out / name).write_bytes(data)
        print(f"{out / name}: {len(data)} bytes")


if __name__ == "__main__":
    main()
