# SPDX-License-Identifier: MIT
"""Input files for the browser tests, made from scratch: PNG files written by
tests/cutconv/pngtool.py, CUT + PAL files written from them by the native
converter, and CUT files damaged or laid out by hand. What each file should
show is written to manifest.json beside them, where the native converter
cannot say it (the checker's first fault, the palette file chosen).

    python3 fixtures.py OUT_DIR PATH/TO/cutconv
"""
import json
import os
import random
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "cutconv"))
import pngtool  # noqa: E402
from cutconv_test import cut_palette, jasc_palette, riff_palette  # noqa: E402
from pngtool import GREY, GREY_ALPHA, INDEXED, RGB, RGBA  # noqa: E402

CUTCONV = None


def cutconv(*args):
    subprocess.run([CUTCONV, "-q", *args], check=True)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def colours(count, seed=0):
    return [((i * 97 + seed) % 256, (i * 57 + 13 + seed) % 256, (255 - i * 31) % 256) for i in range(count)]


def pattern(width, height, levels):
    """Runs, literals and single-pixel detail, values below levels."""
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            if y % 4 == 0:
                row.append((x // 7) % levels)
            elif y % 4 == 1:
                row.append((x * 5 + y) % levels)
            else:
                row.append((x // 2 + y) % levels if x < width // 2 else y % levels)
        rows.append(row)
    return rows


def indexed_png(path, width, height, levels=200, seed=0):
    pngtool.write_png(path, width, height, INDEXED, 8, pattern(width, height, levels),
                      palette=colours(levels, seed))


def encode(png, cut):
    os.makedirs(os.path.dirname(cut), exist_ok=True)
    cutconv("encode", png, "-o", cut)


def records(data):
    """(offset of the length word, length) of each row record."""
    out, at = [], 6
    while at + 2 <= len(data):
        length = data[at] | data[at + 1] << 8
        out.append((at, length))
        at += 2 + length
    return out


def header(width, height, reserved=0):
    return bytes([width & 255, width >> 8, height & 255, height >> 8, reserved & 255, reserved >> 8])


def record(packed):
    return bytes([len(packed) & 255, len(packed) >> 8]) + bytes(packed)


def make_pairs(out, work):
    """The folder of CUT + PAL pairs: palette names in other letter cases, a
    palette missing, malformed or cut short, damaged files, short rows."""
    pairs = os.path.join(out, "pairs")
    expect = {}
    png = os.path.join(work, "pattern.png")
    indexed_png(png, 64, 24)

    def encoded(name, seed=0):
        source = os.path.join(work, f"seed{seed}.png")
        if not os.path.exists(source):
            indexed_png(source, 64, 24, seed=seed)
        encode(source, os.path.join(pairs, name))

    encoded("exact/LOGO.CUT")
    expect["exact/LOGO.CUT"] = {"palette": "found"}

    encoded("lower/logo.cut", seed=1)
    os.rename(os.path.join(pairs, "lower/logo.PAL"), os.path.join(pairs, "lower/logo.pal"))
    expect["lower/logo.cut"] = {"palette": "found", "foundAs": "lower/logo.pal"}

    encoded("upper/Mixed.Cut", seed=2)
    os.rename(os.path.join(pairs, "upper/Mixed.PAL"), os.path.join(pairs, "upper/MIXED.PAL"))
    expect["upper/Mixed.Cut"] = {"palette": "found", "foundAs": "upper/MIXED.PAL"}

    # Two case variants: the kernel takes the lowest name in byte order,
    # here the malformed one.
    encoded("twice/img.cut", seed=3)
    good = read(os.path.join(pairs, "twice/img.PAL"))
    os.remove(os.path.join(pairs, "twice/img.PAL"))
    write(os.path.join(pairs, "twice/img.pal"), good)
    write(os.path.join(pairs, "twice/IMG.pal"), b"JASC-PAL\r\n0100\r\n256\r\n" + b"0 0 0\r\n" * 8)
    expect["twice/img.cut"] = {"palette": "malformed", "foundAs": "twice/IMG.pal"}

    encoded("missing/nopal.cut", seed=4)
    os.remove(os.path.join(pairs, "missing/nopal.PAL"))
    expect["missing/nopal.cut"] = {"palette": "missing"}

    # 1000 bytes hold the entries of the first block and part of the second.
    encoded("short/short.cut", seed=5)
    palette = os.path.join(pairs, "short/short.PAL")
    write(palette, read(palette)[:1000])
    expect["short/short.cut"] = {"palette": "found"}

    # Palettes of six bits a channel, as the VGA's DAC takes them: the header
    # states 63, and the converter scales what keeps to it.
    six_bits = [(r * 63 // 255, g * 63 // 255, b * 63 // 255) for r, g, b in colours(200, 7)]
    encoded("vga/vga.cut", seed=7)
    write(os.path.join(pairs, "vga/vga.PAL"), cut_palette(six_bits, limit=63))
    expect["vga/vga.cut"] = {"palette": "found"}
    encoded("vga/over.cut", seed=8)
    write(os.path.join(pairs, "vga/over.PAL"), cut_palette(six_bits[:7] + [(64, 0, 0)] + six_bits[8:], limit=63))
    expect["vga/over.cut"] = {"palette": "found"}

    # Palettes of other programs under the same name, and a file that is no
    # palette at all.
    encoded("others/jasc.cut", seed=9)
    write(os.path.join(pairs, "others/jasc.PAL"), jasc_palette(colours(16, 9)))
    expect["others/jasc.cut"] = {"palette": "malformed"}
    encoded("others/riff.cut", seed=10)
    write(os.path.join(pairs, "others/riff.PAL"), riff_palette(colours(16, 10)))
    expect["others/riff.cut"] = {"palette": "malformed"}
    encoded("others/junk.cut", seed=11)
    write(os.path.join(pairs, "others/junk.PAL"), b"not a palette")
    expect["others/junk.cut"] = {"palette": "malformed"}

    encoded("dots/v1.2/a.b.cut", seed=6)
    expect["dots/v1.2/a.b.cut"] = {"palette": "found"}

    # Damaged copies of a good file; the good one lies outside the folder.
    original_cut = os.path.join(work, "damaged/ORIGINAL.CUT")
    encode(png, original_cut)
    original = read(original_cut)
    rows = records(original)

    at, length = rows[5]
    broken = original[:at] + record([0xC1, 0x07, 0x00]) + original[at + 2 + length:]
    write(os.path.join(pairs, "damaged/broken.cut"), broken)
    shutil.copy(os.path.join(work, "damaged/ORIGINAL.PAL"), os.path.join(pairs, "damaged/broken.PAL"))
    expect["damaged/broken.cut"] = {
        "palette": "found", "rows": 5, "original": original_cut,
        "verdict": f"row 5 at byte {at + 2}: a run reaches past the width 64",
    }

    # Three rows that do not unpack; the load stops at the first.
    three = bytearray()
    for row, (at, length) in enumerate(rows):
        end = at + 2 + length
        three += record([0x83, 0x07, 0x05]) if row in (2, 9, 15) else original[at:end]
    three = original[:6] + bytes(three)
    write(os.path.join(pairs, "damaged/three.cut"), three)
    shutil.copy(os.path.join(work, "damaged/ORIGINAL.PAL"), os.path.join(pairs, "damaged/three.PAL"))
    expect["damaged/three.cut"] = {
        "palette": "found", "rows": 2, "original": original_cut,
        # The fault is the closing byte, the third of the packed row.
        "verdict": f"row 2 at byte {records(three)[2][0] + 2 + 2}: the row's last byte is neither 00 nor 80 (3 bad rows)",
    }

    at, length = rows[7]
    cut_short = original[:at + 2 + length // 2]
    write(os.path.join(pairs, "damaged/cut-short.cut"), cut_short)
    shutil.copy(os.path.join(work, "damaged/ORIGINAL.PAL"), os.path.join(pairs, "damaged/cut-short.PAL"))
    expect["damaged/cut-short.cut"] = {
        "palette": "found", "rows": 7, "original": original_cut,
        "verdict": f"row 7 at byte {len(cut_short)}: the file ends inside the row's record",
    }

    write(os.path.join(pairs, "damaged/reserved.cut"), original[:4] + b"\x01\x00" + original[6:])
    expect["damaged/reserved.cut"] = {
        "palette": "missing", "rows": 0,
        "verdict": "the header's reserved word is not 0",
    }

    write(os.path.join(pairs, "damaged/tiny.cut"), b"\x40\x00\x18")
    expect["damaged/tiny.cut"] = {
        "palette": "missing", "rows": 0,
        "verdict": "the file is shorter than its 6-byte header",
    }

    # A header of the largest size and no rows: the load fails at row 0,
    # and the page keeps no pixels of it, nor says it is too large.
    write(os.path.join(pairs, "damaged/huge.cut"), header(65535, 65535))
    expect["damaged/huge.cut"] = {
        "palette": "missing", "rows": 0,
        "verdict": "row 0 at byte 6: the file ends before the row's record length",
    }

    # Rows shorter than the width show the end of the row before; one row
    # ends 00 00, and two bytes follow the image.
    short_rows = (
        header(8, 4)
        + record([0x05, 1, 2, 3, 4, 5, 0x00])
        + record([0x88, 7, 0x00, 0x00])
        + record([0x83, 9, 0x00])
        + record([0x82, 4, 0x80, 0x33, 0x02, 10, 11, 0x00])
        + b"\xde\xad"
    )
    write(os.path.join(pairs, "rows/carry.cut"), short_rows)
    shutil.copy(os.path.join(work, "damaged/ORIGINAL.PAL"), os.path.join(pairs, "rows/carry.PAL"))
    expect["rows/carry.cut"] = {
        "palette": "found",
        "indices": [1, 2, 3, 4, 5, 0, 0, 0] + [7] * 8 + [9, 9, 9, 7, 7, 7, 7, 7] + [4, 4, 10, 11, 7, 7, 7, 7],
    }
    return expect


def grey_rows(width, height, depth):
    top = (1 << depth) - 1
    return [[(x * 3 + y * 5) % (top + 1) for x in range(width)] for y in range(height)]


def rgb_rows(width, height, count, alpha=None, scale=1):
    rows = []
    palette = colours(count, seed=40)
    for y in range(height):
        row = []
        for x in range(width):
            r, g, b = palette[((x // 3) * 7 + y * 11) % count]
            row += [r * scale, g * scale, b * scale]
            if alpha is not None:
                row.append(alpha(x, y) * scale)
        rows.append(row)
    return rows


def make_pngs(out):
    """PNG files to convert: every kind the converter takes, and ones it refuses."""
    d = os.path.join(out, "png")
    os.makedirs(d, exist_ok=True)
    w = pngtool.write_png
    w(f"{d}/indexed8.png", 40, 30, INDEXED, 8, pattern(40, 30, 200), palette=colours(200))
    w(f"{d}/indexed2.png", 37, 9, INDEXED, 2, pattern(37, 9, 4), palette=colours(4, 9))
    w(f"{d}/indexed1.png", 13, 5, INDEXED, 1, pattern(13, 5, 2), palette=colours(2, 3))
    w(f"{d}/indexed-trns-unused.png", 20, 6, INDEXED, 8, pattern(20, 6, 10),
      palette=colours(12), trns=[255] * 10 + [0, 0])
    w(f"{d}/grey8.png", 50, 20, GREY, 8, grey_rows(50, 20, 8))
    w(f"{d}/grey4.png", 33, 7, GREY, 4, grey_rows(33, 7, 4))
    w(f"{d}/grey1.png", 17, 5, GREY, 1, grey_rows(17, 5, 1))
    w(f"{d}/grey16.png", 16, 4, GREY, 16, [[v * 257 for v in r] for r in grey_rows(16, 4, 8)])
    # A transparent level no pixel has: the colours are numbered by first use.
    w(f"{d}/grey8-trns-unused.png", 21, 6, GREY, 8, [[(x * 9 + y) % 200 for x in range(21)] for y in range(6)],
      trns=[0, 250])
    w(f"{d}/greyalpha.png", 12, 12, GREY_ALPHA, 8,
      [[v for x in range(12) for v in ((x * 20 + y) % 256, 255)] for y in range(12)])
    w(f"{d}/rgb8.png", 30, 20, RGB, 8, rgb_rows(30, 20, 150))
    w(f"{d}/rgba8.png", 20, 10, RGBA, 8, rgb_rows(20, 10, 60, alpha=lambda x, y: 255))
    w(f"{d}/rgb16.png", 10, 10, RGB, 16, rgb_rows(10, 10, 30, scale=257))
    refused = {}
    distinct = [(i % 256, i // 256, 7) for i in range(272)]
    w(f"{d}/colours257.png", 17, 16, RGB, 8, [[v for x in range(17) for v in distinct[y * 17 + x]] for y in range(16)])
    refused["colours257.png"] = True
    w(f"{d}/alpha.png", 8, 8, RGBA, 8, rgb_rows(8, 8, 5, alpha=lambda x, y: 128 if (x, y) == (3, 6) else 255))
    refused["alpha.png"] = True
    inexact = rgb_rows(6, 6, 5, scale=257)
    inexact[2][7] = 1000
    w(f"{d}/rgb16-inexact.png", 6, 6, RGB, 16, inexact)
    refused["rgb16-inexact.png"] = True
    rows = pattern(20, 6, 10)
    w(f"{d}/indexed-trns-used.png", 20, 6, INDEXED, 8, rows, palette=colours(10), trns=[255] * 3 + [0])
    refused["indexed-trns-used.png"] = True
    write(f"{d}/notpng.png", b"this is not a PNG file\n")
    refused["notpng.png"] = True
    return refused


def texture(size, seed):
    """Runs of 2 to 10 taking turns with literals of about 13: a photo-like row."""
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        out += bytes([rng.randrange(256)]) * rng.randrange(2, 11)
        out += rng.randbytes(rng.randrange(5, 21))
    return bytes(out[:size])


def make_big(out, work):
    """A 4096 x 4096 indexed PNG and its CUT + PAL."""
    side = 4096
    tex = texture(1 << 20, 7)
    rows = []
    for y in range(side):
        start = (y * 4099) % (len(tex) - side)
        rows.append(tex[start:start + side])
    png = os.path.join(out, "big/big.png")
    os.makedirs(os.path.dirname(png), exist_ok=True)
    pngtool.write_png(png, side, side, INDEXED, 8, rows, palette=colours(256, 5))
    encode(png, os.path.join(out, "big/BIG.CUT"))


def make_many(out, work, count=600):
    """A folder of a thousand files: 600 CUT files, 400 palette files (some
    in lower case), 200 images without a palette."""
    many = os.path.join(out, "many")
    src = os.path.join(work, "many")
    for i in range(count):
        folder = f"set{i // 100}"
        os.makedirs(os.path.join(src, folder), exist_ok=True)
        pngtool.write_png(os.path.join(src, folder, f"IMG{i:04d}.png"), 24, 16, INDEXED, 8,
                          pattern(24, 16, 16 + i % 200), palette=colours(16 + i % 200, i))
    cutconv("convert", src, "--to", "cut", "-o", many)
    expect = {}
    for i in range(count):
        folder = f"set{i // 100}"
        pal = os.path.join(many, folder, f"IMG{i:04d}.PAL")
        path = f"many/{folder}/IMG{i:04d}.CUT"
        if i % 3 == 0:
            os.remove(pal)
            expect[path] = "missing"
        elif i % 5 == 1:
            os.rename(pal, os.path.join(many, folder, f"img{i:04d}.pal"))
            expect[path] = "found"
        else:
            expect[path] = "found"
    return expect


def main():
    global CUTCONV
    out, CUTCONV = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    shutil.rmtree(out, ignore_errors=True)
    work = os.path.join(out, "work")
    os.makedirs(work)
    manifest = {"pairs": make_pairs(out, work), "refused": make_pngs(out)}
    make_big(out, work)
    manifest["many"] = make_many(out, work)
    encode(os.path.join(HERE, "..", "..", "samples", "sample.png"), os.path.join(out, "sample", "SAMPLE.CUT"))
    with open(os.path.join(out, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1)


if __name__ == "__main__":
    main()
