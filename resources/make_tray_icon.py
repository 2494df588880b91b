#!/usr/bin/env python3
"""Draws the tray icon, larkspire_tray.png: two plugs joined by a cable,
16 x 16 pixels, black outline, grey and silver fill, transparent ground.

Run it from anywhere; it writes the PNG beside itself. Only the standard
library is used.
"""
import os
import struct
import zlib

# K black, G grey, S silver, W light silver, "." transparent.
PICTURE = [
    "................",
    "..KKK...........",
    "KKKWSK..........",
    "..KWGK..........",
    "..KWGKK.........",
    "..KWGK.K........",
    "KKKSGK.K........",
    "..KKK..K........",
    "........K..KKK..",
    "........K.KWSKKK",
    "........K.KWGK..",
    ".........KKWGK..",
    "..........KWGK..",
    "..........KSGKKK",
    "...........KKK..",
    "................",
]

COLOURS = {
    ".": (0, 0, 0, 0),
    "K": (0, 0, 0, 255),
    "G": (128, 128, 128, 255),
    "S": (192, 192, 192, 255),
    "W": (224, 224, 224, 255),
}


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(picture):
    height, width = len(picture), len(picture[0])
    rows = b"".join(b"\0" + b"".join(bytes(COLOURS[c]) for c in row) for row in picture)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    assert all(len(row) == 16 for row in PICTURE) and len(PICTURE) == 16
    target = os.path.join(os.path.dirname(os.path.abspath(__file__)), "larkspire_tray.png")
    with open(target, "wb") as out:
        out.write(png(PICTURE))
