#!/usr/bin/env python3
"""Draws the program's icon: two plugs joined by a cable, in black outline
with grey and silver fill on a transparent ground.

One drawing, made of rectangles, polygons and one stroked line on a grid of
16 x 16 units, gives every file:

  icons/larkspire_<N>.png  for N in 16 22 24 32 48 128 256: the tray icon's
                           renderings (16 to 48) and the icon theme's
                           (16, 32, 48, 128, 256)
  icons/larkspire.svg      the same drawing as scalable vector graphics

The rectangles sit on whole units, so at 16 px every stripe, prong and
outline is one sharp pixel wide (only the cut corners and the cable's bends
are shaded); every size is sampled from the same shapes, 4 x 4 samples a
pixel. Run it from anywhere; it writes beside
itself. Only the standard library is used. The files it writes are
committed; the build embeds and installs them.
"""
import math
import os
import struct
import zlib

GRID = 16
SIZES = (16, 22, 24, 32, 48, 128, 256)
SAMPLES = 4

BLACK = (0, 0, 0)
GREY = (128, 128, 128)
SILVER = (192, 192, 192)
LIGHT = (224, 224, 224)


def rect(x0, y0, x1, y1, colour):
    return ("poly", [(x0, y0), (x1, y0), (x1, y1), (x0, y1)], colour)


def plug(left, top, prongs_left):
    """One plug: a body of 4 x 7 units with its two far corners cut, two
    prongs of 2 units on the side given, a light and a grey stripe inside."""
    right, bottom = left + 4, top + 7
    if prongs_left:
        body = [(left, top), (right - 1, top), (right, top + 1), (right, bottom - 1),
                (right - 1, bottom), (left, bottom)]
        px0 = left - 2
    else:
        body = [(left + 1, top), (right, top), (right, bottom), (left + 1, bottom),
                (left, bottom - 1), (left, top + 1)]
        px0 = right
    return [
        ("poly", body, BLACK),
        rect(px0, top + 1, px0 + 2, top + 2, BLACK),
        rect(px0, bottom - 2, px0 + 2, bottom - 1, BLACK),
        rect(left + 1, top + 1, left + 2, bottom - 1, LIGHT),
        rect(left + 2, top + 1, left + 3, bottom - 1, GREY),
        rect(left + 2, top + 1, left + 3, top + 2, SILVER),
        rect(left + 1, bottom - 2, left + 2, bottom - 1, SILVER),
    ]


# Painted in order; a later shape covers an earlier one.
CABLE = ("line", [(6, 4.5), (6.5, 4.5), (7.5, 5.5), (7.5, 7.5), (8.5, 8.5),
                  (8.5, 10.5), (9.5, 11.5), (10.5, 11.5)], 1.0, BLACK)
DRAWING = [CABLE] + plug(2, 1, True) + plug(10, 8, False)


def polygons(shape):
    """The convex polygons a shape is made of."""
    if shape[0] == "poly":
        return [(shape[1], shape[2])]
    _, points, width, colour = shape
    half = width / 2
    pieces = []
    for (ax, ay), (bx, by) in zip(points, points[1:]):
        length = math.hypot(bx - ax, by - ay)
        nx, ny = -(by - ay) / length * half, (bx - ax) / length * half
        pieces.append(([(ax + nx, ay + ny), (bx + nx, by + ny), (bx - nx, by - ny),
                        (ax - nx, ay - ny)], colour))
    # Round joins where the line bends.
    for cx, cy in points[1:-1]:
        disc = [(cx + half * math.cos(a * math.pi / 8), cy + half * math.sin(a * math.pi / 8))
                for a in range(16)]
        pieces.append((disc, colour))
    return pieces


def inside(polygon, x, y):
    sign = 0
    for (ax, ay), (bx, by) in zip(polygon, polygon[1:] + polygon[:1]):
        cross = (bx - ax) * (y - ay) - (by - ay) * (x - ax)
        if cross != 0:
            if sign == 0:
                sign = 1 if cross > 0 else -1
            elif (cross > 0) != (sign > 0):
                return False
    return True


def render(size):
    """RGBA rows of the drawing at size x size pixels."""
    pieces = [p for shape in DRAWING for p in polygons(shape)]
    boxes = [(min(x for x, _ in poly), min(y for _, y in poly),
              max(x for x, _ in poly), max(y for _, y in poly)) for poly, _ in pieces]
    scale = GRID / size
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            red = green = blue = covered = 0
            for sy in range(SAMPLES):
                y = (py + (sy + 0.5) / SAMPLES) * scale
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) * scale
                    for (poly, colour), (x0, y0, x1, y1) in zip(reversed(pieces), reversed(boxes)):
                        if x0 <= x <= x1 and y0 <= y <= y1 and inside(poly, x, y):
                            red += colour[0]
                            green += colour[1]
                            blue += colour[2]
                            covered += 1
                            break
            if covered:
                row.append((round(red / covered), round(green / covered), round(blue / covered),
                            round(255 * covered / SAMPLES ** 2)))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(rows):
    height, width = len(rows), len(rows[0])
    raw = b"".join(b"\0" + b"".join(bytes(pixel) for pixel in row) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def number(value):
    return ("%.3f" % value).rstrip("0").rstrip(".")


def svg():
    def fill(colour):
        return "#%02x%02x%02x" % colour

    lines = ['<?xml version="1.0" encoding="UTF-8"?>',
             '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d">'
             % (GRID * 16, GRID * 16, GRID, GRID),
             "  <title>larkspire</title>"]
    for shape in DRAWING:
        if shape[0] == "poly":
            points = " ".join("%s,%s" % (number(x), number(y)) for x, y in shape[1])
            lines.append('  <polygon points="%s" fill="%s"/>' % (points, fill(shape[2])))
        else:
            _, points, width, colour = shape
            points = " ".join("%s,%s" % (number(x), number(y)) for x, y in points)
            lines.append('  <polyline points="%s" fill="none" stroke="%s" stroke-width="%s" '
                         'stroke-linejoin="round" stroke-linecap="butt"/>'
                         % (points, fill(colour), number(width)))
    lines.append("</svg>")
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "icons")
    os.makedirs(folder, exist_ok=True)
    for size in SIZES:
        with open(os.path.join(folder, "larkspire_%d.png" % size), "wb") as out:
            out.write(png(render(size)))
    with open(os.path.join(folder, "larkspire.svg"), "w") as out:
        out.write(svg())
