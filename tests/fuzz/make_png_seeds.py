#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the seed corpus of the PNG reader's fuzz target: small PNGs of
every kind the converter's fast reader takes (8-bit indexed and greyscale,
each row filter, the image data in one IDAT chunk or many, ancillary chunks
around it) and a few it leaves to libpng (fewer bits, interlaced,
transparency, colour).

Usage: make_png_seeds.py <corpus directory>/png_read
"""
import os
import struct
import sys
import zlib


def chunk(name, data=b""):
    return (struct.pack(">I", len(data)) + name + data +
            struct.pack(">I", zlib.crc32(name + data)))


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filtered(rows, filters, bpp=1):
    out = bytearray()
    previous = bytes(len(rows[0]))
    for y, row in enumerate(rows):
        kind = filters[y % len(filters)]
        out.append(kind)
        for x, value in enumerate(row):
            left = row[x - bpp] if x >= bpp else 0
            up = previous[x]
            upleft = previous[x - bpp] if x >= bpp else 0
            predicted = [0, left, up, (left + up) // 2, paeth(left, up, upleft)][kind]
            out.append((value - predicted) & 0xFF)
        previous = row
    return bytes(out)


def adam7(rows):
    """The seven passes' rows of an 8-bit single-sample image."""
    passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
              (0, 1, 1, 2)]
    return [[bytes(row[x0::dx]) for row in rows[y0::dy]] for x0, y0, dx, dy in passes]


def png(width, height, colour_type, rows, *, depth=8, plte=None, filters=(0,), idat_split=0,
        before=(), between=(), after=(), interlace=0, level=6, trns=None):
    if interlace:
        raw = b"".join(filtered(p, filters) for p in adam7(rows) if p and p[0])
    elif depth == 8:
        raw = filtered(rows, filters, bpp={0: 1, 2: 3, 3: 1, 6: 4}[colour_type])
    else:
        raw = b"".join(b"\0" + r for r in rows)
    packed = zlib.compress(raw, level)
    out = b"\x89PNG\r\n\x1a\n"
    out += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0,
                                      interlace))
    for name, data in before:
        out += chunk(name, data)
    if plte is not None:
        out += chunk(b"PLTE", bytes(c for entry in plte for c in entry))
    if trns is not None:
        out += chunk(b"tRNS", trns)
    for name, data in between:
        out += chunk(name, data)
    if idat_split:
        pieces = [packed[i:i + idat_split] for i in range(0, len(packed), idat_split)]
        out += b"".join(chunk(b"IDAT", p) for p in pieces) + chunk(b"IDAT")
    else:
        out += chunk(b"IDAT", packed)
    for name, data in after:
        out += chunk(name, data)
    return out + chunk(b"IEND")


def pattern(width, height, modulo):
    return [bytes((x * 7 + y * 13 + (x * y) % 5) % modulo for x in range(width))
            for y in range(height)]


def seeds():
    text = (b"tEXt", b"Comment\0seed")
    gamma = (b"gAMA", struct.pack(">I", 45455))
    palette16 = [(i * 16, 255 - i * 16, i * 5) for i in range(16)]
    palette256 = [(i, (i * 3) & 0xFF, 255 - i) for i in range(256)]
    yield "indexed-1x1", png(1, 1, 3, [b"\0"], plte=[(1, 2, 3)])
    yield "indexed-16", png(9, 5, 3, pattern(9, 5, 16), plte=palette16)
    yield "indexed-256", png(17, 6, 3, pattern(17, 6, 256), plte=palette256, level=9)
    yield "indexed-beyond-plte", png(8, 4, 3, pattern(8, 4, 40), plte=palette16)
    for kind in range(5):
        yield f"indexed-filter{kind}", png(12, 5, 3, pattern(12, 5, 16), plte=palette16,
                                           filters=(kind,))
        yield f"grey-filter{kind}", png(10, 4, 0, pattern(10, 4, 256), filters=(kind,))
    yield "indexed-mixed-filters", png(70, 6, 3, pattern(70, 6, 256), plte=palette256,
                                       filters=(0, 1, 2, 3, 4, 2))
    yield "indexed-stored", png(6, 3, 3, pattern(6, 3, 16), plte=palette16, level=0)
    yield "indexed-split-idat", png(13, 7, 3, pattern(13, 7, 16), plte=palette16, idat_split=5)
    yield "grey-split-idat", png(8, 8, 0, pattern(8, 8, 256), idat_split=1)
    yield "indexed-ancillary", png(7, 3, 3, pattern(7, 3, 16), plte=palette16, before=[gamma],
                                   between=[text], after=[text])
    yield "grey-ancillary", png(5, 5, 0, pattern(5, 5, 256), before=[text], after=[gamma])
    # Kinds left to libpng.
    yield "indexed-4bit", png(4, 2, 3, [b"\x12\x34", b"\x56\x78"], depth=4, plte=palette16)
    yield "indexed-trns", png(4, 2, 3, pattern(4, 2, 16), plte=palette16, trns=b"\0\x80")
    yield "grey-interlaced", png(9, 9, 0, pattern(9, 9, 256), interlace=1)
    yield "rgb", png(3, 2, 2, [bytes(range(9)), bytes(range(9, 18))])


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, data in seeds():
        with open(os.path.join(out, name + ".png"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
