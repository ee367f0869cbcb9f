#!/usr/bin/env python3
"""Draws the program icon: a light "V" on black, 25 x 25, 8 bits per pixel
with a palette of greys only and no transparent pixel.

Writes icon.png (palette PNG, the window's icon), icon-N.png for the sizes
the desktop's icon theme lists (16 to 256), icon.svg (the same design, to
any size), icon.ico (the design at every size, 8-bit palette images), and
for the Windows executable the 25 x 25 image as raw resources:
icon-image.bin (icon 30001) and icon-group.bin (icon group 1).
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


def ico(images):
    """An .ico of several images; 256 is written as 0 in its directory."""
    dibs = [dib(rows) for rows in images]
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for rows, image in zip(images, dibs):
        height, width = len(rows), len(rows[0])
        directory += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 8, len(image), offset)
        offset += len(image)
    return directory + b"".join(dibs)


# The two strokes of the "V" in the 25-unit design, for the scalable icon.
def svg():
    stroke, top, point = 3.2, 4.0, 21.5
    left = [(12.5 - 8.5 - stroke / 2, top), (12.5 - 8.5 + stroke / 2, top),
            (12.5 + stroke / 2, point), (12.5 - stroke / 2, point)]
    right = [(25 - x, y) for x, y in left]
    def poly(points):
        return " ".join(f"{x:g},{y:g}" for x, y in points)
    return ('<svg xmlns="http://www.w3.org/2000/svg" width="25" height="25" viewBox="0 0 25 25">\n'
            '  <rect width="25" height="25" fill="#000000"/>\n'
            f'  <polygon points="{poly(left)}" fill="#e6e6e6"/>\n'
            f'  <polygon points="{poly(right)}" fill="#e6e6e6"/>\n'
            '</svg>\n')


SIZES = (16, 24, 32, 48, 64, 128, 256)


def icon_group(rows):
    height, width = len(rows), len(rows[0])
    return struct.pack("<HHH", 0, 1, 1) + struct.pack(
        "<BBBBHHIH", width, height, 0, 0, 1, 8, len(dib(rows)), ICON_ID)


if __name__ == "__main__":
    design = draw(25)
    (HERE / "icon.png").write_bytes(png(design))
    (HERE / "icon-image.bin").write_bytes(dib(design))
    (HERE / "icon-group.bin").write_bytes(icon_group(design))
    (HERE / "icon.svg").write_text(svg())
    drawn = {size: draw(size) for size in SIZES}
    for size, rows in drawn.items():
        (HERE / f"icon-{size}.png").write_bytes(png(rows))
    (HERE / "icon.ico").write_bytes(ico([drawn[16], drawn[24], design, drawn[32], drawn[48], drawn[64], drawn[128], drawn[256]]))
