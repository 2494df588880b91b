#!/usr/bin/env python3
"""Draws the four listing icons and writes them as GIF89a files.

Each picture is a grid of 20 x 22 characters; every character names a
palette entry. Entry 0 is the transparent colour (RGB 204, 255, 255), named
by a graphic control extension. The files are single-frame and not
interlaced; the image data is LZW-coded as GIF requires.

Run from anywhere: python3 resources/make_icons.py
The .gif files it writes are committed; the build embeds them.
"""

import os
import struct
import sys

WIDTH, HEIGHT = 20, 22
TRANSPARENT = (204, 255, 255)

FOLDER = {
    "palette": [TRANSPARENT, (0, 0, 0), (255, 204, 153), (153, 102, 51),
                (51, 51, 51), (255, 255, 255), (204, 153, 102), (255, 255, 255)],
    "keys": {".": 0, "K": 1, "T": 2, "B": 3, "S": 4, "H": 5, "M": 6},
    "rows": [
        "....................",
        "....................",
        "....................",
        "....................",
        "..KKKKKK............",
        ".KHHHHHHK...........",
        "KHTTTTTTTKKKKKKKKK..",
        "KTTTTTTTTTTTTTTTTTK.",
        "KKKKKKKKKKKKKKKKKKKS",
        "KHHHHHHHHHHHHHHHHMKS",
        "KHTTTTTTTTTTTTTTTMKS",
        "KHBBBBBBBBBBBBBBBMKS",
        "KHTTTTTTTTTTTTTTTMKS",
        "KHTTTTTTTTTTTTTTTMKS",
        "KHBBBBBBBBBBBBBBBMKS",
        "KHTTTTTTTTTTTTTTTMKS",
        "KHTTTTTTTTTTTTTTTMKS",
        "KHBBBBBBBBBBBBBBBMKS",
        "KMMMMMMMMMMMMMMMMMKS",
        "KKKKKKKKKKKKKKKKKKKS",
        ".SSSSSSSSSSSSSSSSSSS",
        "....................",
    ],
}

GENERIC = {
    "palette": [TRANSPARENT, (0, 0, 0), (255, 255, 255), (51, 51, 51),
                (153, 153, 153), (204, 204, 204), (0, 0, 0), (0, 0, 0)],
    "keys": {".": 0, "K": 1, "W": 2, "D": 3, "G": 4, "L": 5},
    "rows": [
        "....................",
        "..DDDDDDDDDDD.......",
        "..DWWWWWWWWWDD......",
        "..DWWWWWWWWWDLD.....",
        "..DWWWWWWWWWDWLD....",
        "..DWWWWWWWWWDWWLD...",
        "..DWWWWWWWWWDDDDDD..",
        "..DWWWWWWWWWWWWWGDK.",
        "..DWWWWWWWWWWWWWGDK.",
        "..DWWWWWWWWWWWWWGDK.",
        "..DWWWWWWWWWWWWWGDK.",
        "..DWWWWWWWWWWWWWGDK.",
        "..DWWWWWWWWWWWWWGDK.",
        "..DWWWWWWWWWWWWWGDK.",
        "..DWWWWWWWWWWWWWGDK.",
        "..DWWWWWWWWWWWWWGDK.",
        "..DWWWWWWWWWWWWWGDK.",
        "..DWWWWWWWWWWWWWGDK.",
        "..DWWWWWWWWWWWWWGDK.",
        "..DGGGGGGGGGGGGGGDK.",
        "..DDDDDDDDDDDDDDDDK.",
        "...KKKKKKKKKKKKKKKK.",
    ],
}

BACK = {
    "palette": [TRANSPARENT, (0, 0, 0), (51, 51, 51), (102, 102, 102),
                (153, 153, 153), (255, 255, 255), (0, 0, 0), (0, 0, 0)],
    "keys": {".": 0, "K": 1, "D": 2, "M": 3, "L": 4},
    "rows": [
        "....................",
        "....................",
        "..............LDDDL.",
        "..............DDDDD.",
        "..............DDDDD.",
        "..............DDDDD.",
        "..............DDDDD.",
        ".............LDDDDL.",
        ".............DDDDDM.",
        "......K.....MDDDDL..",
        ".....KK....MDDDDM...",
        "....KKK..LMDDDDM....",
        "...KKKKDDDDDDDM.....",
        "..KKKKKDDDDDDL......",
        ".KKKKKKDDDDDL.......",
        "..KKKKKDDDMML.......",
        "...KKKKLLL..........",
        "....KKK.............",
        ".....KK.............",
        "......K.............",
        "....................",
        "....................",
    ],
}

BLANK = {
    "palette": [TRANSPARENT, (0, 0, 0), (255, 255, 255), (128, 128, 128)],
    "keys": {".": 0},
    "rows": ["." * WIDTH] * HEIGHT,
}

ICONS = {"folder.gif": FOLDER, "generic.gif": GENERIC, "back.gif": BACK, "blank.gif": BLANK}


def pixels_of(icon):
    rows = icon["rows"]
    if len(rows) != HEIGHT:
        raise ValueError("picture has %d rows" % len(rows))
    out = []
    for number, row in enumerate(rows):
        if len(row) != WIDTH:
            raise ValueError("row %d has %d columns" % (number, len(row)))
        out.extend(icon["keys"][c] for c in row)
    return out


class BitWriter:
    """Packs variable-width codes least significant bit first."""

    def __init__(self):
        self.bytes = bytearray()
        self.accumulator = 0
        self.count = 0

    def write(self, code, width):
        self.accumulator |= code << self.count
        self.count += width
        while self.count >= 8:
            self.bytes.append(self.accumulator & 0xFF)
            self.accumulator >>= 8
            self.count -= 8

    def finish(self):
        if self.count:
            self.bytes.append(self.accumulator & 0xFF)
        return bytes(self.bytes)


def lzw_encode(indices, min_code_size):
    clear = 1 << min_code_size
    end = clear + 1
    out = BitWriter()

    def reset():
        table = {(i,): i for i in range(clear)}
        return table, end + 1, min_code_size + 1

    table, next_code, width = reset()
    out.write(clear, width)
    current = ()
    for index in indices:
        candidate = current + (index,)
        if candidate in table:
            current = candidate
            continue
        out.write(table[current], width)
        if next_code < 4096:
            table[candidate] = next_code
            next_code += 1
            # The decoder widens one code later than the table grows.
            if next_code > (1 << width) and width < 12:
                width += 1
        else:
            out.write(clear, width)
            table, next_code, width = reset()
        current = (index,)
    if current:
        out.write(table[current], width)
    out.write(end, width)
    return out.finish()


def sub_blocks(data):
    out = bytearray()
    for start in range(0, len(data), 255):
        chunk = data[start:start + 255]
        out.append(len(chunk))
        out.extend(chunk)
    out.append(0)
    return bytes(out)


def gif_bytes(icon):
    palette = icon["palette"]
    size_bits = {2: 1, 4: 2, 8: 3, 16: 4, 32: 5, 64: 6, 128: 7, 256: 8}[len(palette)]
    transparent = palette.index(TRANSPARENT)
    packed = 0x80 | ((size_bits - 1) << 4) | (size_bits - 1)
    out = bytearray(b"GIF89a")
    out += struct.pack("<HHBBB", WIDTH, HEIGHT, packed, transparent, 0)
    for rgb in palette:
        out += bytes(rgb)
    # Graphic control extension: no disposal, no delay, transparency on.
    out += bytes([0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, transparent, 0x00])
    # Image descriptor: whole screen, no local palette, not interlaced.
    out += b"\x2C" + struct.pack("<HHHHB", 0, 0, WIDTH, HEIGHT, 0)
    min_code_size = max(2, size_bits)
    out.append(min_code_size)
    out += sub_blocks(lzw_encode(pixels_of(icon), min_code_size))
    out.append(0x3B)
    return bytes(out)


def main():
    folder = os.path.dirname(os.path.abspath(__file__))
    if len(sys.argv) > 1:
        folder = sys.argv[1]
    for name, icon in ICONS.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(gif_bytes(icon))


if __name__ == "__main__":
    main()
