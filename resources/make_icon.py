#!/usr/bin/env python3
"""Draws the program icon: a light "V" on black, 25 x 25, 8 bits per pixel
with a palette of greys only and no transparent pixel.

Writes icon.png (palette PNG, for the window and the desktop), icon-48.png and
icon-64.png (larger renderings of the same design for the desktop), icon.ico
(one 8-bit palette image), and for the Windows executable the same image as
raw resources: icon-image.bin (icon 30001) and icon-group.bin (icon group 1).
"""
import struct
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
PALETTE = [(g, g, g) for g in range(256)]


def draw(size):
    """Grey levels 0..255, row by row: a "V" of two strokes, anti-aliased by
    4 x 4 supersampling, in light grey on black."""
    def inside(x, y):
        # Coordinates in units of the 25-pixel design.
        u, v = x * 25.0 / size, y * 25.0 / size
        if v < 4.0 or v > 21.5:
            return False
        t = (v - 4.0) / 17.5                  # 0 at the top, 1 at the point
        half = 8.5 * (1.0 - t)                # half the gap between strokes
        stroke = 3.2
        left = 12.5 - half - stroke / 2
        right = 12.5 + half + stroke / 2
        return left <= u <= left + stroke or right - stroke <= u <= right
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            hits = sum(inside(x + (i + 0.5) / 4, y + (j + 0.5) / 4) for i in range(4) for j in range(4))
            row.append(round(hits * 230 / 16))  # light grey, not pure white
        rows.append(row)
    return rows


def png(rows):
    height, width = len(rows), len(rows[0])
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + bytes(row) for row in rows)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 3, 0, 0, 0))
            + chunk(b"PLTE", b"".join(bytes(c) for c in PALETTE))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


ICON_ID = 30001


def dib(rows):
    """The image as an icon resource holds it: header, palette, pixels, mask."""
    height, width = len(rows), len(rows[0])
    stride = (width + 3) & ~3                 # pixel rows padded to 4 bytes
    mask_stride = ((width + 31) // 32) * 4    # 1-bit AND mask rows
    header = struct.pack("<IiiHHIIiiII", 40, width, height * 2, 1, 8, 0,
                         stride * height + mask_stride * height, 0, 0, 256, 0)
    palette = b"".join(bytes((b, g, r, 0)) for (r, g, b) in PALETTE)
    pixels = b"".join(bytes(row) + b"\x00" * (stride - width) for row in reversed(rows))
    mask = b"\x00" * (mask_stride * height)   # every pixel opaque
    return header + palette + pixels + mask


def ico(rows):
    height, width = len(rows), len(rows[0])
    image = dib(rows)
    directory = struct.pack("<HHH", 0, 1, 1) + struct.pack(
        "<BBBBHHII", width, height, 0, 0, 1, 8, len(image), 6 + 16)
    return directory + image


def icon_group(rows):
    height, width = len(rows), len(rows[0])
    return struct.pack("<HHH", 0, 1, 1) + struct.pack(
        "<BBBBHHIH", width, height, 0, 0, 1, 8, len(dib(rows)), ICON_ID)


if __name__ == "__main__":
    design = draw(25)
    (HERE / "icon.png").write_bytes(png(design))
    (HERE / "icon.ico").write_bytes(ico(design))
    (HERE / "icon-image.bin").write_bytes(dib(design))
    (HERE / "icon-group.bin").write_bytes(icon_group(design))
    for size in (48, 64):
        (HERE / f"icon-{size}.png").write_bytes(png(draw(size)))
