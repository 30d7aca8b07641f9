#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Draws samples/sample.png: a 320 x 240 indexed 8-bit PNG of 96 colours
with flat areas (sky bands, sun, hills, a house) and fine detail (a dithered
field, a checkerboard, single-pixel lines, a hatched roof, speckled grass),
so that a CUT file of it has long runs as well as literal stretches.

Run it from anywhere; it writes the PNG beside itself. Needs only Python 3.
"""
import os
import struct
import zlib

WIDTH, HEIGHT = 320, 240


def palette():
    colours = []
    for i in range(32):  # sky: deep blue to pale
        colours.append((20 + i * 5, 60 + i * 5, 150 + i * 3))
    for i in range(32):  # greens of hills and grass
        colours.append((20 + i * 3, 90 + i * 4, 30 + i * 2))
    for i in range(16):  # greys for the house and the checkerboard
        colours.append((i * 17, i * 17, i * 17))
    colours += [(255, 220, 60), (255, 180, 40), (200, 40, 30), (140, 30, 20),
                (120, 80, 40), (90, 60, 30), (250, 250, 250), (10, 10, 10),
                (230, 120, 200), (80, 160, 230), (255, 255, 160), (60, 40, 100),
                (180, 180, 60), (30, 120, 120), (200, 100, 50), (100, 100, 200)]
    return colours


SKY, GREEN, GREY, SUN, SUN_EDGE, RED, DARK_RED, BROWN, DARK_BROWN, WHITE, BLACK = (
    0, 32, 64, 80, 81, 82, 83, 84, 85, 86, 87)


def draw():
    seed = 12345

    def rand():
        nonlocal seed
        seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
        return seed >> 16

    img = [[0] * WIDTH for _ in range(HEIGHT)]
    for y in range(HEIGHT):
        for x in range(WIDTH):
            # Sky in flat bands of 5 rows.
            img[y][x] = SKY + min(31, y // 5)
    # Sun: a flat disc with a one-pixel rim.
    for y in range(10, 70):
        for x in range(230, 300):
            d = (x - 265) ** 2 + (y - 40) ** 2
            if d < 26 ** 2:
                img[y][x] = SUN
            elif d < 28 ** 2:
                img[y][x] = SUN_EDGE
    # Two hills, flat greens with a hard edge.
    for x in range(WIDTH):
        top1 = 150 - int(40 * (1 - ((x - 90) / 130) ** 2)) if abs(x - 90) < 130 else 150
        top2 = 165 - int(30 * (1 - ((x - 250) / 110) ** 2)) if abs(x - 250) < 110 else 165
        for y in range(min(top1, top2), HEIGHT):
            img[y][x] = GREEN + (8 if y >= top2 and top2 <= top1 else 4)
    # Speckled grass: fine random detail along the bottom.
    for y in range(200, HEIGHT):
        for x in range(WIDTH):
            img[y][x] = GREEN + 12 + rand() % 20
    # A dithered gradient field: ordered dither between two greys.
    bayer = [[0, 8, 2, 10], [12, 4, 14, 6], [3, 11, 1, 9], [15, 7, 13, 5]]
    for y in range(170, 200):
        for x in range(10, 110):
            level = (x - 10) * 16 // 100
            img[y][x] = GREY + (12 if bayer[y % 4][x % 4] < level else 3)
    # A house: flat walls, a door, windows, a hatched roof.
    for y in range(130, 185):
        for x in range(150, 215):
            img[y][x] = GREY + 13
    for y in range(150, 185):
        for x in range(175, 190):
            img[y][x] = BROWN
    for wx in (156, 196):
        for y in range(140, 152):
            for x in range(wx, wx + 13):
                img[y][x] = BLACK if x in (wx, wx + 12, wx + 6) or y in (140, 151, 146) else WHITE
    for y in range(100, 130):
        half = (y - 100) * 40 // 30
        for x in range(182 - half, 183 + half):
            if 0 <= x < WIDTH:
                img[y][x] = DARK_RED if (x + y) % 3 == 0 else RED
    # A checkerboard of single pixels and one of 4-pixel squares.
    for y in range(20, 60):
        for x in range(20, 60):
            img[y][x] = WHITE if (x + y) % 2 else BLACK
        for x in range(70, 150):
            img[y][x] = GREY + (15 if (x // 4 + y // 4) % 2 else 5)
    # Single-pixel lines in many colours.
    for i in range(16):
        y = 75 + i * 2
        for x in range(20, 150):
            img[y][x] = 80 + i
    return img


def write_png(path, rows, colours):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + bytes(row) for row in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 3, 0, 0, 0)))
        f.write(chunk(b"PLTE", b"".join(bytes(c) for c in colours)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))


if __name__ == "__main__":
    write_png(os.path.join(os.path.dirname(os.path.abspath(__file__)), "sample.png"), draw(), palette())
