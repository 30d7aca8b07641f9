# SPDX-License-Identifier: MIT
"""End-to-end tests of cutconv: the built program on files made here.

    python3 cutconv_test.py PATH/TO/cutconv [TestGroup ...]
"""
import ctypes
import errno
import fcntl
import itertools
import json
import os
import pty
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pngtool  # noqa: E402
from kernel_palette import default_palette_entry  # noqa: E402
from pngtool import GREY, GREY_ALPHA, INDEXED, RGB, RGBA  # noqa: E402

CUTCONV = None
# The library the tests preload to make faults and races (tests/cutconv/fault_shim.cpp).
SHIM = os.environ.get("CUTCONV_TEST_SHIM")


def run(*args, cwd=None, env=None, timeout=60, **kwargs):
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    return subprocess.run([CUTCONV, *args], cwd=cwd, env=env, timeout=timeout, **kwargs)


def shim_env(**settings):
    """The environment that preloads the test shim with settings switched on."""
    if not SHIM:
        raise unittest.SkipTest("CUTCONV_TEST_SHIM is not set")
    env = dict(os.environ, LD_PRELOAD=SHIM, **settings)
    # The shim loads before a sanitizer's runtime, which must allow it.
    env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    return env


def sanitized():
    """Whether cutconv is built with the sanitizers."""
    with open(CUTCONV, "rb") as f:
        return b"__asan_init" in f.read()


def permissions_bind():
    """preexec_fn: lets the permission bits bind a process run as root too, by
    dropping the capabilities that override them before the exec."""
    if os.geteuid() == 0:
        libc = ctypes.CDLL(None, use_errno=True)
        for capability in (1, 2):  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
            libc.prctl(24, capability, 0, 0, 0)  # PR_CAPBSET_DROP


def limited(kind, value):
    """preexec_fn: a resource limit (and SIGXFSZ ignored, so that a write past
    RLIMIT_FSIZE fails with EFBIG instead of killing)."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(kind, (value, value))
    return apply


# Runs cutconv in a folder and writes its exit status and peak to a
# descriptor. A process counts the peak of whatever it was copied from, so
# cutconv is started from this small interpreter rather than from the test's
# own, larger one.
MEASURE = """import os, sys
report = int(sys.argv[1])
os.chdir(sys.argv[2])
pid = os.posix_spawn(sys.argv[3], sys.argv[3:], os.environ)
_, status, usage = os.wait4(pid, 0)
os.write(report, b"%d %d" % (os.waitstatus_to_exitcode(status), usage.ru_maxrss))
"""


def run_measured(args, cwd, env=None):
    """(exit status, stdout, stderr, peak resident kilobytes) of one run."""
    read_end, write_end = os.pipe()
    try:
        result = subprocess.run([sys.executable, "-S", "-c", MEASURE, str(write_end), cwd, CUTCONV,
                                 *args], env=env, capture_output=True, timeout=120,
                                pass_fds=(write_end,))
        os.close(write_end)
        write_end = None
        status, peak = os.read(read_end, 100).split()
    finally:
        os.close(read_end)
        if write_end is not None:
            os.close(write_end)
    return int(status), result.stdout, result.stderr, int(peak)


def temporaries(root):
    """Every converter temporary below root."""
    return [os.path.join(d, n) for d, subdirs, names in os.walk(root)
            for n in subdirs + names if n.startswith(".cutconv-")]


def pattern(width, height, levels):
    """Runs, literals and single-pixel detail, values below levels."""
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            if y % 4 == 0:
                row.append((x // 7) % levels)  # runs
            elif y % 4 == 1:
                row.append((x * 5 + y) % levels)  # no two alike in a row
            else:
                row.append((x // 2 + y) % levels if x < width // 2 else y % levels)
        rows.append(row)
    return rows


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


def cut_records(data):
    """Offsets and lengths of a CUT file's row records."""
    records, at = [], 6
    while at + 2 <= len(data):
        length = data[at] | data[at + 1] << 8
        records.append((at, length))
        at += 2 + length
    return records


def flip_last_idat_byte(png):
    """The PNG with the last byte of its image data changed (its CRC then wrong)."""
    at = png.rindex(b"IEND") - 4 - 4 - 1  # past IDAT's data: its CRC, then IEND's length
    return png[:at] + bytes((png[at] ^ 0x55,)) + png[at + 1 :]


def with_row_filter(png, kind):
    """The PNG with its first row's filter type set to kind (CRC made right again)."""
    start = png.index(b"IDAT") - 4
    (length,) = struct.unpack(">I", png[start : start + 4])
    raw = bytearray(zlib.decompress(bytes(png[start + 8 : start + 8 + length])))
    raw[0] = kind
    body = b"IDAT" + zlib.compress(bytes(raw))
    chunk = struct.pack(">I", len(body) - 4) + body + struct.pack(">I", zlib.crc32(body))
    return bytes(png[:start]) + chunk + bytes(png[start + 12 + length :])


def colours(count):
    return [((i * 97) % 256, (i * 57 + 13) % 256, (255 - i * 31) % 256) for i in range(count)]


def make_cut(width, rows, ending=b"\0"):
    """A CUT file of run groups only; every row closed by ending."""
    out = bytearray(width.to_bytes(2, "little") + len(rows).to_bytes(2, "little") + b"\0\0")
    for row in rows:
        packed, i = bytearray(), 0
        while i < len(row):
            j = i
            while j < len(row) and row[j] == row[i] and j - i < 126:
                j += 1
            packed += bytes([0x80 + j - i, row[i]])
            i = j
        packed += ending
        out += len(packed).to_bytes(2, "little") + packed
    return bytes(out)


def palette_offset(index):
    """Where a palette file holds entry index: 512-byte blocks no entry crosses."""
    for first, start in ((248, 1536), (163, 1024), (78, 512), (0, 40)):
        if index >= first:
            return start + 6 * (index - first)


def cut_palette(table, limit=255):
    """A 2048-byte CUT palette file of the colours in table, the rest black."""
    data = bytearray(2048)
    data[0:8] = b"AH\xe3\x00\x00\x00\x0a\x00"
    for word in range(4):
        data[12 + 2 * word] = limit
    for i, (r, g, b) in enumerate(table):
        at = palette_offset(i)
        data[at : at + 6] = bytes([r, 0, g, 0, b, 0])
    return bytes(data)


def jasc_palette(table):
    lines = ["JASC-PAL", "0100", str(len(table))] + [f"{r} {g} {b}" for r, g, b in table]
    return ("\r\n".join(lines) + "\r\n").encode()


def riff_palette(table):
    body = b"\x00\x03" + len(table).to_bytes(2, "little") + b"".join(bytes([r, g, b, 0]) for r, g, b in table)
    chunk = b"data" + len(body).to_bytes(4, "little") + body
    return b"RIFF" + (4 + len(chunk)).to_bytes(4, "little") + b"PAL " + chunk


def other_readers():
    """ImageMagick's and GraphicsMagick's commands that write an image's RGB bytes."""
    readers = {}
    for name in ("convert-im6.q16", "magick"):
        if shutil.which(name):
            readers["ImageMagick"] = [shutil.which(name)]
            break
    if shutil.which("gm"):
        readers["GraphicsMagick"] = [shutil.which("gm"), "convert"]
    return readers


OTHER_READERS = other_readers()


def find_ignoring_case(directory, name):
    """The entry of directory whose name equals name but for letter case, as the kernel finds it."""
    if os.path.exists(os.path.join(directory, name)):
        return os.path.join(directory, name)
    matches = sorted(n for n in os.listdir(directory) if n.lower() == name.lower())
    return os.path.join(directory, matches[0]) if matches else None


def cut_files(directory):
    """Every CUT file below directory, with what identifies its contents."""
    found = {}
    for root, _, names in os.walk(directory):
        for name in names:
            if name.lower().endswith(".cut") and not name.startswith(".cutconv-"):
                path = os.path.join(root, name)
                info = os.stat(path)
                found[path] = (info.st_ino, info.st_size, info.st_mtime_ns)
    return found


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="cutconv-test-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def files(self, *sub):
        return sorted(os.listdir(self.path(*sub)))

    def converter(self, *args, env=None, stdin=None, **kwargs):
        """Runs cutconv; every CUT file it writes is read back by the other readers."""
        before = cut_files(self.dir)
        result = run(*args, cwd=self.dir, env=env, input=stdin, **kwargs)
        if "--toolkit-bytes" not in args:
            for path, identity in sorted(cut_files(self.dir).items()):
                if before.get(path) != identity:
                    self.assert_other_readers_agree(path)
        return result

    def ok(self, *args, env=None, stdin=None, **kwargs):
        result = self.converter(*args, env=env, stdin=stdin, **kwargs)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        return result

    def fails(self, code, *args, env=None, stdin=None, **kwargs):
        result = self.converter(*args, env=env, stdin=stdin, **kwargs)
        self.assertEqual(result.returncode, code,
                         ((result.stdout or b"") + (result.stderr or b"")).decode(errors="replace"))
        return result

    def wait_for(self, path, failure):
        """Waits until path exists; fails with failure after 20 s."""
        deadline = time.monotonic() + 20
        while not os.path.exists(path):
            self.assertLess(time.monotonic(), deadline, failure)
            time.sleep(0.01)

    def assert_no_temporaries(self):
        self.assertEqual(temporaries(self.dir), [])

    def read(self, *names):
        with open(self.path(*names), "rb") as f:
            return f.read()

    def assert_other_readers_agree(self, cut):
        """ImageMagick and GraphicsMagick read the CUT file at cut, with its palette file,
        to the colour this converter gives every pixel."""
        if len(OTHER_READERS) < 2:
            if os.environ.get("CUT_REQUIRE_OTHER_READERS"):
                self.fail(f"ImageMagick or GraphicsMagick is missing: {sorted(OTHER_READERS)}")
            return
        scratch = tempfile.mkdtemp(prefix="cutconv-readers-")
        try:
            shutil.copyfile(cut, os.path.join(scratch, "IMAGE.CUT"))
            base = os.path.basename(cut).rsplit(".", 1)[0]
            palette = find_ignoring_case(os.path.dirname(cut), base + ".PAL")
            self.assertIsNotNone(palette, f"{cut} has no palette file")
            shutil.copyfile(palette, os.path.join(scratch, "IMAGE.PAL"))
            ours = subprocess.run([CUTCONV, "-q", "decode", "IMAGE.CUT", "-o", "ours.png"],
                                  cwd=scratch, capture_output=True)
            self.assertEqual(ours.returncode, 0, ours.stderr.decode())
            image = pngtool.read_png(os.path.join(scratch, "ours.png"))
            expected = bytes(c for y in range(image.height) for x in range(image.width)
                             for c in image.colour(x, y))
            for name, command in OTHER_READERS.items():
                theirs = subprocess.run([*command, "cut:IMAGE.CUT", "-depth", "8", "rgb:-"],
                                        cwd=scratch, capture_output=True)
                self.assertEqual(theirs.returncode, 0, f"{name} on {cut}: {theirs.stderr.decode()}")
                if theirs.stdout != expected:
                    pixel = next(i for i in range(min(len(expected), len(theirs.stdout)) + 1)
                                 if expected[i : i + 1] != theirs.stdout[i : i + 1]) // 3
                    self.fail(f"{name} reads {cut} differently ({image.width} x {image.height}), "
                              f"first at pixel ({pixel % image.width}, {pixel // image.width})")
        finally:
            shutil.rmtree(scratch)

    def write_indexed(self, name, width, height, depth=8, count=None):
        count = count or min(256, 1 << depth)
        pixels = pattern(width, height, count)
        pngtool.write_png(self.path(name), width, height, INDEXED, depth, pixels,
                          palette=colours(count))
        return pixels, colours(count)

    def assert_decoded(self, png, width, height, colour_at, indices=None):
        image = pngtool.read_png(self.path(png))
        self.assertEqual((image.width, image.height), (width, height))
        self.assertEqual((image.colour_type, image.depth), (INDEXED, 8))
        self.assertEqual(len(image.palette), 256)
        for y in range(height):
            for x in range(width):
                self.assertEqual(image.colour(x, y), colour_at(x, y), f"pixel ({x}, {y})")
        if indices is not None:
            self.assertEqual(image.rows, indices)
        return image


class RoundTrip(Case):
    """PNG -> CUT -> PNG keeps every colour, and the indices of indexed images."""

    def test_indexed_every_depth(self):
        for depth, width, height in ((1, 33, 7), (2, 50, 9), (4, 97, 13), (8, 300, 40), (8, 1, 1)):
            with self.subTest(depth=depth, width=width):
                name = f"d{depth}w{width}"
                pixels, palette = self.write_indexed(name + ".png", width, height, depth)
                self.ok("encode", name + ".png", "--force")
                self.assertEqual(os.path.getsize(self.path(name + ".PAL")), 2048)
                self.ok("decode", name + ".CUT", "-o", name + ".out.png")
                image = self.assert_decoded(name + ".out.png", width, height,
                                            lambda x, y: palette[pixels[y][x]], pixels)
                self.assertEqual(image.palette[: len(palette)], palette)
                self.assertEqual(set(image.palette[len(palette):]), {(0, 0, 0)} if len(palette) < 256 else set())

    def test_greyscale_and_colour(self):
        width, height = 61, 17
        grey = pattern(width, height, 256)
        few = pattern(width, height, 200)
        table = colours(200)
        cases = {
            "grey8": (GREY, 8, grey, lambda x, y: (grey[y][x],) * 3),
            "grey2": (GREY, 2, pattern(width, height, 4),
                      lambda x, y: ((pattern(width, height, 4)[y][x] * 85),) * 3),
            "rgb8": (RGB, 8, [[c for v in row for c in table[v]] for row in few],
                     lambda x, y: table[few[y][x]]),
            "rgba8": (RGBA, 8, [[c for v in row for c in (*table[v], 255)] for row in few],
                      lambda x, y: table[few[y][x]]),
            "greyalpha8": (GREY_ALPHA, 8, [[c for v in row for c in (v, 255)] for row in grey],
                           lambda x, y: (grey[y][x],) * 3),
            "rgb16": (RGB, 16, [[c * 257 for v in row for c in table[v]] for row in few],
                      lambda x, y: table[few[y][x]]),
        }
        for name, (colour_type, depth, rows, expected) in cases.items():
            with self.subTest(name):
                pngtool.write_png(self.path(name + ".png"), width, height, colour_type, depth, rows)
                self.ok("encode", name + ".png", "-o", name + ".CUT")
                self.ok("decode", name + ".CUT", "-o", name + ".out.png")
                self.assert_decoded(name + ".out.png", width, height, expected)

    def test_interlaced_images(self):
        width, height = 13, 11  # every Adam7 pass, some of them partly empty
        few = pattern(width, height, 200)
        table = colours(200)
        cases = {
            "indexed": (INDEXED, [row[:] for row in few], table, lambda x, y: table[few[y][x]]),
            "rgb": (RGB, [[c for v in row for c in table[v]] for row in few], None,
                    lambda x, y: table[few[y][x]]),
            "rgba16": (RGBA, [[c * 257 for v in row for c in (*table[v], 255)] for row in few], None,
                       lambda x, y: table[few[y][x]]),
        }
        for name, (colour_type, rows, palette, expected) in cases.items():
            with self.subTest(name):
                depth = 16 if name.endswith("16") else 8
                pngtool.write_png(self.path(name + ".png"), width, height, colour_type, depth, rows,
                                  palette=palette, interlace=True)
                self.ok("encode", name + ".png", "--force")
                self.ok("decode", name + ".CUT", "-o", name + ".out.png")
                self.assert_decoded(name + ".out.png", width, height, expected)

    def test_default_output_names(self):
        # A leading dot names a hidden file, not an extension; a dot in a
        # folder's name is no extension either.
        os.makedirs(self.path("dir.d"))
        cases = ((".hidden", ".hidden.CUT", ".hidden.png"), (".a.png", ".a.CUT", ".a.png"),
                 ("dir.d/plain", "dir.d/plain.CUT", "dir.d/plain.png"))
        for source, cut, png in cases:
            with self.subTest(source):
                self.write_indexed(source, 4, 2)
                self.ok("encode", source)
                self.assertTrue(os.path.exists(self.path(cut)))
                self.ok("decode", cut, "--force")
                self.assertEqual(pngtool.read_png(self.path(png)).width, 4)

    def test_every_row_filter_and_split_image_data(self):
        """8-bit indexed and greyscale PNGs whose rows use each of the five filters, their
        image data in several IDAT chunks, encode to the right indices."""
        width, height = 37, 11
        pixels = pattern(width, height, 200)
        filters = [y % 5 for y in range(height)]
        for colour_type, palette in ((INDEXED, colours(200)), (GREY, None)):
            with self.subTest(colour_type=colour_type):
                name = f"filters{colour_type}"
                pngtool.write_png(self.path(name + ".png"), width, height, colour_type, 8, pixels,
                                  palette=palette, filters=filters, idat_parts=3)
                self.ok("encode", name + ".png", "--force")
                self.ok("decode", name + ".CUT", "-o", name + ".out.png")
                self.assertEqual(pngtool.read_png(self.path(name + ".out.png")).rows, pixels)

    def test_png_level_and_row_filter(self):
        """Every level gives the same image, level 0 stored and level 12 packed; the filter
        is the one that packs the image best: rows that climb along x are predicted from
        the left (Sub or Paeth), rows one above the one above from above (Up or Paeth)."""
        width, height = 64, 40
        kinds = {
            "climb": ([[(x + 3 * y) % 256 for x in range(width)] for y in range(height)], {1, 4}),
            "columns": ([[((x * x * 37 + x * 11) % 251 + y) % 256 for x in range(width)]
                         for y in range(height)], {2, 4}),
        }
        for kind, (pixels, good_filters) in kinds.items():
            pngtool.write_png(self.path(kind + ".png"), width, height, INDEXED, 8, pixels,
                              palette=colours(256))
            self.ok("encode", kind + ".png")
            for level in ("0", "1", "6", "12"):
                with self.subTest(kind=kind, level=level):
                    out = f"{kind}.{level}.png"
                    self.ok("decode", kind + ".CUT", "-o", out, "--level", level)
                    self.assertEqual(pngtool.read_png(self.path(out)).rows, pixels)
                    if level != "0":  # stored: every filter is as small
                        self.assertLessEqual(set(pngtool.row_filters(self.path(out))),
                                             good_filters)
            stored = os.path.getsize(self.path(kind + ".0.png"))
            self.assertGreater(stored, width * height)
            self.assertLess(os.path.getsize(self.path(kind + ".12.png")), stored - width * height // 2)
        self.fails(2, "decode", "climb.CUT", "--level", "13")
        self.fails(2, "decode", "climb.CUT", "--level", "x")

    def test_large_image_streams_in_bounded_memory(self):
        """An image above the writer's buffer budget (64 MiB) streams: the PNG holds every
        row, and the converter's peak memory stays far below the image's size."""
        width, height = 8200, 8200
        records = bytearray()
        for y in range(height):
            record = bytearray()
            for x in range(0, width, 125):
                record += bytes((0x80 | min(125, width - x), y & 255))
            record += b"\0"
            records += bytes((len(record) & 255, len(record) >> 8)) + record
        write_bytes(self.path("big.cut"), bytes((width & 255, width >> 8, height & 255,
                                                 height >> 8, 0, 0)) + records)
        child = subprocess.Popen([CUTCONV, "decode", "big.cut", "-o", "big.png", "-q"], cwd=self.dir)
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
        self.assertEqual(child.returncode, 0)
        self.assertLess(usage.ru_maxrss, 40 * 1024, f"peak {usage.ru_maxrss} KiB")
        self.assertEqual(pngtool.constant_rows(self.path("big.png")),
                         [y & 255 for y in range(height)])

    def test_raw_and_standard_output(self):
        pixels, _ = self.write_indexed("a.png", 70, 5)
        self.ok("encode", "a.png")
        self.ok("decode", "a.CUT", "-o", "a.raw")
        with open(self.path("a.raw"), "rb") as f:
            self.assertEqual(f.read(), bytes(v for row in pixels for v in row))
        raw = self.ok("decode", "a.CUT", "-o", "-", "--raw").stdout
        self.assertEqual(raw, bytes(v for row in pixels for v in row))
        png = self.ok("decode", "a.CUT", "-o", "-").stdout
        self.ok("decode", "a.CUT", "-o", "file.png")
        with open(self.path("file.png"), "rb") as f:
            self.assertEqual(png, f.read())
        self.assertEqual(self.files(), ["a.CUT", "a.PAL", "a.png", "a.raw", "file.png"])

    def test_info_of_an_encoded_file(self):
        self.write_indexed("pic.png", 30, 20)
        self.ok("encode", "pic.png", "-o", "PIC.CUT")
        out = self.ok("info", "PIC.CUT").stdout.decode()
        self.assertIn("30 x 20", out)
        self.assertIn("PIC.PAL (found)", out)
        self.assertIn("accepts it", out)


class Palette(Case):
    """Missing, differently cased and malformed palette files."""

    def setUp(self):
        super().setUp()
        self.pixels, self.palette = self.write_indexed("img.png", 40, 6)
        self.ok("encode", "img.png", "-o", "img.cut")  # palette: img.PAL

    def test_missing_palette_gives_the_default_palette_and_a_warning(self):
        os.remove(self.path("img.PAL"))
        result = self.ok("decode", "img.cut", "-o", "out.png")
        self.assertIn(b"cutconv: img.cut: warning: no palette file img.PAL", result.stderr)
        self.assertIn(b"default palette", result.stderr)
        self.assert_decoded("out.png", 40, 6, lambda x, y: default_palette_entry(self.pixels[y][x]),
                            self.pixels)
        self.assertIn("missing", self.ok("info", "img.cut").stdout.decode())

    def test_lower_case_palette_is_found(self):
        os.rename(self.path("img.PAL"), self.path("img.pal"))
        result = self.ok("decode", "img.cut", "-o", "out.png")
        self.assertEqual(result.stderr, b"")
        self.assert_decoded("out.png", 40, 6, lambda x, y: self.palette[self.pixels[y][x]])
        self.assertIn("found as img.pal", self.ok("info", "img.cut").stdout.decode())

    def test_malformed_palette_gives_grey_and_a_warning(self):
        with open(self.path("img.PAL"), "r+b") as f:
            f.write(b"XY")
        result = self.ok("decode", "img.cut", "-o", "out.png")
        self.assertIn(b"malformed", result.stderr)
        self.assert_decoded("out.png", 40, 6, lambda x, y: (self.pixels[y][x],) * 3)

    def test_the_converter_names_the_file_the_filter_reads(self):
        # Two case variants of the palette name, one good and one broken: the
        # filter reads the lowest name in byte order ("IMG.pal" before
        # "img.pal"), and the converter must name that one, whatever order the
        # directory lists them in.
        good = self.path("img.PAL")
        with open(good, "rb") as f:
            good_bytes = f.read()
        broken = b"XY" + good_bytes[2:]
        for good_name, broken_name, expect_colours in (("img.pal", "IMG.pal", False),
                                                       ("IMG.pal", "img.pal", True)):
            with self.subTest(good=good_name, broken=broken_name):
                for name in os.listdir(self.dir):
                    if name.lower() == "img.pal":
                        os.remove(self.path(name))
                write_bytes(self.path(good_name), good_bytes)
                write_bytes(self.path(broken_name), broken)
                read = "IMG.pal"
                info = self.ok("info", "img.cut").stdout.decode()
                self.assertIn(f"found as {read}", info)
                self.assertEqual("malformed" in info, not expect_colours, info)
                result = self.ok("decode", "img.cut", "-o", "out.png", "--force")
                if expect_colours:
                    self.assertEqual(result.stderr, b"")
                    self.assert_decoded("out.png", 40, 6,
                                        lambda x, y: self.palette[self.pixels[y][x]])
                else:
                    self.assertIn(f"the palette file {read} is malformed".encode(), result.stderr)
                    self.assert_decoded("out.png", 40, 6, lambda x, y: (self.pixels[y][x],) * 3)

    def test_double_byte_names_follow_the_filters_code_page(self):
        # In GBK the byte 0x5C after the start byte 0x81 is the second half of
        # a character, not a backslash: "d.\x81\x5Cname" has no directory, so
        # its palette is "d.PAL". A reading that takes 0x5C for a separator
        # would look for "d.\x81\x5Cname.PAL" instead.
        locales = subprocess.run(["locale", "-a"], capture_output=True).stdout.decode().lower()
        if "zh_cn.gbk" not in locales.split():
            if os.environ.get("CUT_REQUIRE_GBK"):
                self.fail("the zh_CN.GBK locale is missing")
            self.skipTest("no zh_CN.GBK locale")
        image = b"d.\x81\x5cname"
        os.rename(self.path("img.cut"), os.path.join(os.fsencode(self.dir), image))
        os.rename(self.path("img.PAL"), self.path("d.PAL"))
        # The locale for character types, whichever variable names it, over
        # any UTF-8 one the others name.
        for variables in ({"LC_ALL": "zh_CN.GBK"},
                          {"LC_ALL": "zh_CN.GBK", "LC_CTYPE": "C.UTF-8", "LANG": "C.UTF-8"},
                          {"LC_ALL": "", "LC_CTYPE": "zh_CN.GBK", "LANG": "C.utf8"},
                          {"LANG": "zh_CN.GBK"}):
            with self.subTest(**variables):
                env = {k: v for k, v in os.environ.items() if not k.startswith("LC_")}
                env.update({"LANG": "C.UTF-8", **variables})
                info = self.ok("info", image, env=env).stdout
                self.assertIn(b"palette:  d.PAL (found)", info)
                result = self.ok("decode", image, "-o", "out.png", "--force", env=env)
                self.assertEqual(result.stderr, b"")
                self.assert_decoded("out.png", 40, 6, lambda x, y: self.palette[self.pixels[y][x]])

    def test_quiet_hides_the_warning(self):
        os.remove(self.path("img.PAL"))
        self.assertEqual(self.ok("-q", "decode", "img.cut", "-o", "out.png").stderr, b"")


class PaletteSource(Case):
    """Palette files cut short, of other formats, with a 6-bit maximum, given on the
    command line, or missing, and the palettes used when there is none."""

    def setUp(self):
        super().setUp()
        self.width, self.height = 24, 4
        self.rows = [[(x + 3 * y) % 200 for x in range(self.width)] for y in range(self.height)]
        write_bytes(self.path("img.cut"), make_cut(self.width, self.rows))
        self.table = colours(256)

    def decoded(self, *options, name="out.png"):
        result = self.ok("decode", "img.cut", "-o", name, "--force", *options)
        image = pngtool.read_png(self.path(name))
        self.assertEqual(image.rows, self.rows)
        return image.palette, result.stderr.decode()

    def test_a_palette_cut_short_is_named_with_what_it_holds(self):
        full = cut_palette(self.table)
        for size, held in ((40, 0), (41, 0), (46, 1), (1000, 159), (1583, 255), (1584, 256)):
            with self.subTest(size=size):
                write_bytes(self.path("img.PAL"), full[:size])
                palette, warnings = self.decoded()
                self.assertEqual(palette[:held], self.table[:held])
                self.assertEqual(set(palette[held + 1 :]), {(0, 0, 0)} if held < 255 else set())
                check = run("check", "img.cut", cwd=self.dir)
                if held == 256:
                    self.assertEqual(warnings, "")
                    self.assertEqual(check.returncode, 0, check.stdout)
                    continue
                self.assertIn(f"warning: img.PAL holds {held} of 256 colours ({size} bytes of 1584); "
                              "the rest are black", warnings)
                self.assertEqual(check.returncode, 1)
                self.assertEqual(check.stdout.decode(),
                                 f"img.cut: palette img.PAL: {size} bytes of 1584: holds {held} of 256 colours\n")
                info = run("info", "img.cut", cwd=self.dir)
                self.assertIn(f"holds {held} of 256 colours; the rest are black", info.stdout.decode())

    def test_six_bit_palettes_are_scaled_once_unless_kept_raw(self):
        six = [(r % 64, g % 64, b % 64) for r, g, b in self.table]
        write_bytes(self.path("img.PAL"), cut_palette(six, limit=63))
        palette, warnings = self.decoded()
        self.assertEqual(palette, [tuple((c * 255 + 31) // 63 for c in entry) for entry in six])
        self.assertEqual(warnings.count("\n"), 1, warnings)
        self.assertIn("img.PAL states a maximum of 63 per channel; colours scaled to 0..255", warnings)
        palette, warnings = self.decoded("--raw-palette")
        self.assertEqual(palette, six)
        self.assertIn("kept as they stand", warnings)
        self.assertIn("maximum 63: decode scales the colours", self.ok("info", "img.cut").stdout.decode())
        # A colour above the stated maximum: the header is not to be trusted.
        write_bytes(self.path("img.PAL"), cut_palette(six[:5] + [(64, 0, 0)] + six[6:], limit=63))
        palette, warnings = self.decoded()
        self.assertEqual(palette[:6], six[:5] + [(64, 0, 0)])
        self.assertIn("some colours exceed it; kept as they stand", warnings)

    def test_other_palette_formats_are_named_and_usable_through_the_palette_option(self):
        table = self.table[:200]
        for kind, data in (("JASC", jasc_palette(table)), ("RIFF", riff_palette(table))):
            with self.subTest(kind):
                for name in os.listdir(self.dir):
                    if name.lower().endswith(".pal"):
                        os.remove(self.path(name))
                write_bytes(self.path("img.pal"), data)
                palette, warnings = self.decoded()
                self.assertIn(f"warning: img.pal is a {kind} palette, not a CUT palette "
                              "(--palette img.pal uses its colours); a greyscale palette was used",
                              warnings)
                self.assertEqual(palette, [(i, i, i) for i in range(256)])
                self.assertIn(f"a {kind} palette, not a CUT palette",
                              run("info", "img.cut", cwd=self.dir).stdout.decode())
                check = run("check", "img.cut", cwd=self.dir)
                self.assertEqual((check.returncode, check.stdout.decode()),
                                 (1, f"img.cut: palette img.pal: a {kind} palette, not a CUT palette\n"))
                palette, warnings = self.decoded("--palette", "img.pal")
                self.assertEqual(warnings, "")
                self.assertEqual(palette, table + [(0, 0, 0)] * 56)
                self.ok("check", "img.cut", "--palette", "img.pal")

    def test_a_shared_palette_file_colours_every_image(self):
        write_bytes(self.path("DISC.PAL"), cut_palette(self.table))
        write_bytes(self.path("img.PAL"), cut_palette([(1, 2, 3)] * 256))
        palette, warnings = self.decoded("--palette", "DISC.PAL")
        self.assertEqual((palette, warnings), (self.table, ""))
        os.makedirs(self.path("in"))
        for name in ("a.cut", "b.cut"):
            shutil.copy(self.path("img.cut"), self.path("in", name))
        self.ok("convert", "in", "--to", "png", "--palette", "DISC.PAL")
        for name in ("a.png", "b.png"):
            self.assertEqual(pngtool.read_png(self.path("in", name)).palette, self.table)
        self.assertIn("palette:  --palette DISC.PAL (found)",
                      self.ok("info", "img.cut", "--palette", "DISC.PAL").stdout.decode())
        for bad, reason in (("none.PAL", "cannot be read: No such file"),
                            ("img.cut", "not a palette file (CUT, JASC or RIFF)")):
            with self.subTest(bad):
                result = self.fails(1, "decode", "img.cut", "-o", "x.png", "--palette", bad)
                self.assertIn(f"cutconv: {bad}: {reason}", result.stderr.decode())
                self.assertFalse(os.path.exists(self.path("x.png")))

    def test_no_palette_file_takes_the_palette_asked_for(self):
        default = [default_palette_entry(i) for i in range(256)]
        cases = (
            ((), default, "no palette file img.PAL; the kernel's default palette was used"),
            (("--no-palette", "default"), default, "the kernel's default palette was used"),
            (("--no-palette", "grey"), [(i, i, i) for i in range(256)], "a greyscale palette was used"),
            (("--no-palette", "mono"), [(0, 0, 0)] + [(255, 255, 255)] * 255,
             "a black and white palette was used"),
        )
        for options, expected, warning in cases:
            with self.subTest(options):
                palette, warnings = self.decoded(*options)
                self.assertEqual(palette, expected)
                self.assertIn(warning, warnings)
        # A malformed palette file: grey unless asked otherwise.
        write_bytes(self.path("img.PAL"), b"XY" + cut_palette(self.table)[2:])
        palette, warnings = self.decoded("--no-palette", "mono")
        self.assertEqual(palette[:2], [(0, 0, 0), (255, 255, 255)])
        self.assertIn("the palette file img.PAL is malformed; a black and white palette was used", warnings)
        self.fails(2, "decode", "img.cut", "--no-palette", "sepia")

    def test_a_palette_that_is_no_readable_file_is_named_as_such(self):
        os.mkdir(self.path("img.PAL"))
        palette, warnings = self.decoded()
        self.assertEqual(palette, [default_palette_entry(i) for i in range(256)])
        self.assertIn("the palette file img.PAL is a directory; the kernel's default palette was used",
                      warnings)
        self.assertIn("img.cut: palette img.PAL: is a directory",
                      run("check", "img.cut", cwd=self.dir).stdout.decode())
        os.rmdir(self.path("img.PAL"))
        if os.geteuid() == 0:
            return  # root reads any file: no unreadable palette to be had
        write_bytes(self.path("img.PAL"), cut_palette(self.table))
        os.chmod(self.path("img.PAL"), 0)
        palette, warnings = self.decoded()
        self.assertIn("img.PAL cannot be read: Permission denied", warnings)

    def test_palettes_are_named_by_the_loaded_filter(self):
        write_bytes(self.path("img.PAL"), cut_palette(self.table))
        refusing = os.environ["CUTCONV_TEST_FILTER_REFUSING"]
        no_path = os.environ["CUTCONV_TEST_FILTER_NO_PATH"]
        cases = (
            ((), "img.PAL (found)", "img.cut: OK:"),
            # The filter's own fltPalettePath names no palette file for any image.
            (("--filter", refusing), "- (path too long for the filter",
             "img.cut: palette: the palette path would be too long for the filter"),
            # A filter without fltPalettePath: the format core's rule.
            (("--filter", no_path), "img.PAL (found)", "img.cut: OK:"),
        )
        for options, info, check in cases:
            with self.subTest(options):
                result = run(*options, "info", "img.cut", cwd=self.dir)
                self.assertIn(f"  palette:  {info}", result.stdout.decode())
                result = run(*options, "check", "img.cut", cwd=self.dir)
                self.assertTrue(result.stdout.decode().startswith(check), result.stdout)


class RowEnding(Case):
    """The converter closes rows by the single byte that other readers need, keeps the
    pixels, and writes the filter's own bytes when asked."""

    def records(self, name):
        with open(self.path(name), "rb") as f:
            data = f.read()
        return data[:6], [data[at + 2 : at + 2 + length] for at, length in cut_records(data)]

    def test_rows_after_a_final_run_end_with_the_single_byte(self):
        width, height = 300, 24
        rows = [[(x // 40 + y) % 5 if y % 2 else (x * 7 + y) % 256 for x in range(width)]
                for y in range(height)]
        pngtool.write_png(self.path("a.png"), width, height, INDEXED, 8, rows, palette=colours(256))
        self.ok("encode", "a.png", "-o", "single.CUT")
        self.ok("encode", "a.png", "-o", "toolkit.CUT", "--toolkit-bytes")
        header, single = self.records("single.CUT")
        toolkit_header, toolkit = self.records("toolkit.CUT")
        self.assertEqual(header, toolkit_header)
        doubled = 0
        for y, (ours, theirs) in enumerate(zip(single, toolkit, strict=True)):
            if theirs.endswith(b"\0\0") and len(theirs) >= 3 and theirs[-4] & 0x80:
                doubled += 1
                self.assertEqual(ours, theirs[:-1], f"row {y}")
            else:
                self.assertEqual(ours, theirs, f"row {y}")
        self.assertEqual(doubled, height // 2)  # the rows of runs end in a run
        report = json.loads(self.ok("check", "--json", "single.CUT").stdout)
        self.assertEqual((report["rows"]["single_byte_endings"], report["rows"]["double_zero_endings"]),
                         (height, 0))
        report = json.loads(self.ok("check", "--json", "toolkit.CUT").stdout)
        self.assertEqual(report["rows"]["double_zero_endings"], doubled)
        for name in ("single", "toolkit"):
            self.ok("decode", name + ".CUT", "-o", name + ".png")
            self.assertIsNone(pngtool.compare_indexed(self.path("a.png"), self.path(name + ".png")))

    def test_other_readers_read_what_the_converter_writes(self):
        if not OTHER_READERS and not os.environ.get("CUT_REQUIRE_OTHER_READERS"):
            self.skipTest("ImageMagick and GraphicsMagick are missing")
        # Widths and rows that end in a run, a run of one, a literal, one pixel.
        for width, height in ((1, 1), (2, 3), (127, 5), (253, 4), (40, 9)):
            with self.subTest(width=width):
                name = f"w{width}"
                rows = [[(x // (y + 1)) % 3 if y % 3 else x % 256 for x in range(width)]
                        for y in range(height)]
                pngtool.write_png(self.path(name + ".png"), width, height, INDEXED, 8, rows,
                                  palette=colours(256))
                self.ok("encode", name + ".png")  # read back by both in ok()
        self.assertTrue(OTHER_READERS)


class Check(Case):
    """check reads every record and row of a CUT file and its palette, and names the
    first fault with its place."""

    def setUp(self):
        super().setUp()
        self.rows = [[x // 3 % 4 for x in range(10)] for _ in range(4)]
        self.good = make_cut(10, self.rows)
        write_bytes(self.path("good.CUT"), self.good)
        for name in ("good", "bad", "cut", "runs", "zero"):
            write_bytes(self.path(name + ".PAL"), cut_palette(colours(256)))

    def test_faults_and_their_places(self):
        records = cut_records(self.good)
        second_at, _ = records[1]
        wide = bytearray(self.good)
        wide[second_at + 2] = 0x8B  # a run of 11 in a row of 10
        cases = {
            "bad": (bytes(wide), f"row 1 at byte {second_at + 2}: a run reaches past the width 10"),
            "cut": (self.good[:-3], f"row 3 at byte {len(self.good) - 3}: the file ends inside the row's record"),
            "zero": (b"\0\0\4\0\0\0", "the header's width is 0"),
        }
        for name, (data, fault) in cases.items():
            write_bytes(self.path(name + ".CUT"), data)
        result = self.fails(1, "check", "good.CUT", "bad.CUT", "cut.CUT", "zero.CUT", "none.CUT")
        lines = result.stdout.decode().splitlines()
        self.assertEqual(len(lines), 5, lines)
        self.assertTrue(lines[0].startswith("good.CUT: OK: 10 x 4, rows closed by the single byte 4, by 00 00 0;"),
                        lines[0])
        for line, name in zip(lines[1:4], ("bad", "cut", "zero")):
            self.assertEqual(line, f"{name}.CUT: {cases[name][1]}")
        self.assertTrue(lines[4].startswith("none.CUT: cannot open"), lines[4])
        quiet = self.fails(1, "check", "-q", "good.CUT", "bad.CUT").stdout.decode()
        self.assertEqual(quiet, f"bad.CUT: {cases['bad'][1]}\n")
        self.ok("check", "good.CUT")
        info = self.fails(1, "info", "bad.CUT")
        self.assertIn("accepts it (its test reads the record lengths only)", info.stdout.decode())
        self.assertIn(f"rows:     {cases['bad'][1]}; decode stops there", info.stdout.decode())

    def test_verbose_lists_every_bad_row(self):
        data = bytearray(self.good)
        for row in (0, 2):
            at, length = cut_records(self.good)[row]
            data[at + 2 + length - 1] = 0x01  # the closing byte
        write_bytes(self.path("runs.CUT"), bytes(data))
        lines = self.fails(1, "check", "-v", "runs.CUT").stdout.decode().splitlines()
        self.assertEqual(len(lines), 3, lines)
        self.assertRegex(lines[0], r"^runs\.CUT: row 0 at byte \d+: the row's last byte is neither 00 nor 80$")
        self.assertRegex(lines[1], r"^runs\.CUT: row 2 at byte \d+: ")
        self.assertTrue(lines[2].startswith(lines[0][: lines[0].index(": the")]), lines)
        self.assertTrue(lines[2].endswith("(2 bad rows)"), lines)

    def test_palette_faults(self):
        for name in ("missing", "short"):
            write_bytes(self.path(name + ".CUT"), self.good)
        write_bytes(self.path("short.pal"), cut_palette(colours(256))[:1000])
        result = self.fails(1, "check", "missing.CUT", "short.CUT")
        self.assertEqual(result.stdout.decode().splitlines(),
                         ["missing.CUT: palette missing.PAL: missing",
                          "short.CUT: palette short.pal: 1000 bytes of 1584: holds 159 of 256 colours"])

    def test_json_for_check_and_info(self):
        write_bytes(self.path("bad.CUT"), self.good[:-1])
        lines = self.fails(1, "check", "--json", "good.CUT", "bad.CUT").stdout.decode().splitlines()
        good, bad = (json.loads(line) for line in lines)
        self.assertEqual((good["file"], good["ok"], good["fault"], good["width"], good["height"]),
                         ("good.CUT", True, None, 10, 4))
        self.assertEqual(good["rows"]["single_byte_endings"], 4)
        self.assertEqual((good["palette"]["path"], good["palette"]["colours"],
                          good["palette"]["format"]), ("good.PAL", 256, "CUT"))
        self.assertFalse(bad["ok"])
        self.assertEqual((bad["rows"]["fault_row"], bad["rows"]["good_rows_before_fault"]), (3, 3))
        self.assertIn("the file ends inside the row's record", bad["fault"])
        info = json.loads(self.ok("info", "--json", "good.CUT").stdout)
        self.assertEqual((info["filter"]["accepted"], info["width"], info["image_bytes"]), (True, 10, 48))
        self.assertEqual(info["rows"]["row_faults"], 0)
        info = json.loads(self.fails(1, "info", "--json", "bad.CUT").stdout)
        self.assertTrue(info["filter"]["accepted"])
        self.assertEqual(info["rows"]["fault_row"], 3)


class Salvage(Case):
    """--salvage keeps the rows a damaged file delivers, fills the rest and still exits 1."""

    def setUp(self):
        super().setUp()
        self.rows = [[(x + y) % 6 for x in range(12)] for y in range(10)]
        good = make_cut(12, self.rows)
        at, _ = cut_records(good)[6]
        self.damaged = good[:at] + b"\x03\x00\x8f\x01\x00" + good[at + 2 + cut_records(good)[6][1]:]
        write_bytes(self.path("d.CUT"), self.damaged)
        write_bytes(self.path("d.PAL"), cut_palette(colours(256)))

    def test_rows_before_the_bad_row_are_kept(self):
        for options, fill in (((), 0), (("--fill", "9"), 9)):
            with self.subTest(options):
                result = self.fails(1, "decode", "d.CUT", "-o", "out.png", "--force", "--salvage", *options)
                self.assertRegex(result.stderr.decode(), r"cutconv: d\.CUT: damaged at row 6 \(row 6 at "
                                 r"byte \d+: a run reaches past the width 12\)")
                self.assertIn(f"recovered 6 of 10 rows, the rest filled with index {fill}",
                              result.stderr.decode())
                image = pngtool.read_png(self.path("out.png"))
                self.assertEqual(image.rows, self.rows[:6] + [[fill] * 12] * 4)
                self.assertEqual(image.palette, colours(256))
        raw = self.fails(1, "decode", "d.CUT", "-o", "-", "--raw", "--salvage").stdout
        self.assertEqual(raw, bytes(v for row in self.rows[:6] + [[0] * 12] * 4 for v in row))

    def test_without_salvage_or_header_nothing_is_written(self):
        self.fails(1, "decode", "d.CUT", "-o", "out.png")
        write_bytes(self.path("h.CUT"), b"\0\0\1\0\0\0")
        self.fails(1, "decode", "h.CUT", "-o", "h.png", "--salvage")
        self.assertEqual([f for f in self.files() if f.endswith(".png")], [])
        self.fails(2, "decode", "d.CUT", "--fill", "3")
        self.fails(2, "decode", "d.CUT", "--salvage", "--fill", "256")

    def test_convert_salvages_and_counts_the_file_as_failed(self):
        os.makedirs(self.path("in"))
        shutil.copy(self.path("d.CUT"), self.path("in", "d.CUT"))
        write_bytes(self.path("in", "g.CUT"), make_cut(12, self.rows))
        result = self.fails(1, "convert", "in", "--to", "png", "-o", "out", "--salvage",
                            "--no-palette", "grey")
        self.assertIn("converted 1 of 2 files, 1 failed", result.stdout.decode())
        self.assertEqual(self.files("out"), ["d.png", "g.png"])
        self.assertEqual(pngtool.read_png(self.path("out", "d.png")).rows[5], self.rows[5])


class Failure(Case):
    """Bad input fails with a clear message, exit 1 and no output file."""

    def test_truncated_cut(self):
        self.write_indexed("a.png", 50, 30)
        self.ok("encode", "a.png")
        with open(self.path("a.CUT"), "rb") as f:
            data = f.read()
        last_at, _ = cut_records(data)[-1]
        cases = (
            # The records stop halfway.
            ("half", data[: len(data) // 2], r"row \d+: a row record is empty, cut short"),
            # Only the last row's packed bytes are gone.
            ("last", data[: last_at + 2], r"row 29: a row record is empty, cut short"),
        )
        for name, cut, reason in cases:
            with self.subTest(name):
                write_bytes(self.path(name + ".CUT"), cut)
                result = self.fails(1, "decode", name + ".CUT", "-o", "out.png")
                self.assertRegex(result.stderr.decode(), rf"^cutconv: {name}\.CUT: {reason}")
                self.assertNotIn("out.png", self.files())
                self.assertFalse([f for f in self.files() if f.startswith(".cutconv-")])

    def test_bad_pngs(self):
        width = 257
        many = [[c for x in range(width) for c in (x % 256, x // 256, 7)]]
        translucent = [[c for x in range(4) for c in (x, x, x, 255 if x < 3 else 128)]]
        cases = {
            "colours257": (lambda p: pngtool.write_png(p, width, 1, RGB, 8, many), "more than 256 colours"),
            "alpha": (lambda p: pngtool.write_png(p, 4, 1, RGBA, 8, translucent), "not fully opaque"),
            "trns": (lambda p: pngtool.write_png(p, 3, 1, INDEXED, 8, [[0, 1, 2]],
                                                 palette=colours(3), trns=[255, 0]), "not fully opaque"),
            "deep": (lambda p: pngtool.write_png(p, 2, 1, GREY, 16, [[0, 1000]]), "16-bit"),
            "text": (lambda p: write_bytes(p, b"hello"), "not a PNG file"),
            "cut": (lambda p: write_bytes(p, pngtool.encode_png(9, 9, GREY, 8, [[0] * 9] * 9)[:60]),
                    "cannot decode"),
            "crc": (lambda p: write_bytes(p, flip_last_idat_byte(
                pngtool.encode_png(9, 9, GREY, 8, [[x * y for x in range(9)] for y in range(9)]))),
                    "cannot decode"),
            "filter": (lambda p: pngtool.write_png(p, 9, 2, GREY, 8, [[1] * 9] * 2, filters=[1, 1]),
                       None),
        }
        for name, (make, reason) in cases.items():
            with self.subTest(name):
                make(self.path(name + ".png"))
                if reason is None:  # made good, then given a filter type that does not exist
                    with open(self.path(name + ".png"), "rb") as f:
                        data = f.read()
                    write_bytes(self.path(name + ".png"), with_row_filter(data, 7))
                    reason = "filter"
                result = self.fails(1, "encode", name + ".png")
                self.assertRegex(result.stderr.decode(), rf"^cutconv: {name}\.png: .*{reason}")
                self.assertFalse(any(f.startswith(name + ".") and not f.endswith(".png")
                                     for f in self.files()), self.files())
        self.assertFalse([f for f in self.files() if f.startswith(".cutconv-")])

    def test_damaged_colour_pngs(self):
        rows = [[c for x in range(40) for c in colours(40)[x]]] * 30
        good = pngtool.encode_png(40, 30, RGB, 8, rows)
        idat = good.index(b"IDAT") - 4
        damaged = bytearray(good)
        damaged[idat + 20] ^= 0xFF  # inside the compressed rows: a CRC and a data error
        cases = {
            "truncated": (good[: idat + 30], "cannot decode"),
            "no-idat": (good[:idat] + good[-12:], "not a readable PNG"),
            "damaged": (bytes(damaged), "cannot decode|not a readable PNG"),
            "interlaced-cut": (pngtool.encode_png(40, 30, RGB, 8, rows, interlace=True)[:idat + 40],
                               "cannot decode"),
        }
        for name, (data, reason) in cases.items():
            with self.subTest(name):
                write_bytes(self.path(name + ".png"), data)
                result = self.fails(1, "encode", name + ".png")
                self.assertRegex(result.stderr.decode(), rf"^cutconv: {name}\.png: ({reason})")
                self.assertFalse(os.path.exists(self.path(name + ".CUT")))
        self.assert_no_temporaries()

    def test_indices_beyond_the_png_palette_are_warned_about(self):
        pngtool.write_png(self.path("short.png"), 4, 2, INDEXED, 8, [[0, 1, 2, 3], [3, 3, 0, 1]],
                          palette=colours(2))
        result = self.ok("encode", "short.png")
        self.assertIn(b"cutconv: short.png: warning: 4 pixels (the first at (2, 0)) use indices "
                      b"beyond the 2 colours", result.stderr)

    def test_control_characters_in_names_stay_on_one_line(self):
        self.write_indexed("a.png", 5, 5)
        self.ok("encode", "a.png", "-o", "new\nline.CUT")
        os.remove(self.path("new\nline.PAL"))
        result = self.ok("decode", "new\nline.CUT", "-o", "tab\there.png", "-v")
        lines = result.stderr.decode().splitlines()
        self.assertEqual(len(lines), 2, lines)
        self.assertTrue(lines[0].startswith(r"cutconv: new\nline.CUT: warning: no palette file new\nline.PAL"))
        self.assertEqual(lines[1], r"cutconv: wrote tab\there.png (5 x 5)")
        info = self.ok("info", "new\nline.CUT").stdout.decode().splitlines()
        self.assertEqual(info[0], r"new\nline.CUT")

    def test_refused_cut(self):
        for name, data in (("empty.CUT", b""), ("zero.CUT", b"\0\0\1\0\0\0"),
                           ("reserved.CUT", b"\1\0\1\0\1\0\2\0\x81\5")):
            with self.subTest(name):
                write_bytes(self.path(name), data)
                result = self.fails(1, "info", name)
                self.assertIn("refuses it: not a valid CUT file (status -9)", result.stdout.decode())
                result = self.fails(1, "decode", name)
                self.assertIn(f"cutconv: {name}: refused by the filter", result.stderr.decode())
                self.assertFalse(os.path.exists(self.path(name[:-4] + ".png")))

    def test_existing_outputs_need_force(self):
        self.write_indexed("a.png", 10, 10)
        self.ok("encode", "a.png")
        for path in ("a.CUT", "a.PAL"):
            os.utime(self.path(path), (0, 0))
        result = self.fails(1, "encode", "a.png")
        self.assertIn(b"exists (use --force", result.stderr)
        self.assertEqual(os.path.getmtime(self.path("a.CUT")), 0)
        self.ok("encode", "a.png", "--force")
        self.assertNotEqual(os.path.getmtime(self.path("a.CUT")), 0)
        self.assertNotEqual(os.path.getmtime(self.path("a.PAL")), 0)
        with open(self.path("out.png"), "w") as f:
            f.write("keep")
        self.fails(1, "decode", "a.CUT", "-o", "out.png")
        with open(self.path("out.png")) as f:
            self.assertEqual(f.read(), "keep")
        self.ok("decode", "a.CUT", "-o", "out.png", "--force")
        self.assertEqual(pngtool.read_png(self.path("out.png")).width, 10)

    def test_missing_input(self):
        write_bytes(self.path("file"), b"")
        cases = (
            (["decode", "nothing.CUT"], b"cutconv: nothing.CUT: cannot open: No such file"),
            (["info", "nothing.CUT"], b"cutconv: nothing.CUT: cannot open: No such file"),
            (["encode", "nothing.png"], b"cutconv: nothing.png: cannot open: No such file"),
            (["convert", "nothing", "--to", "png"], b"cutconv: nothing: cannot be read: No such file"),
        )
        for args, message in cases:
            with self.subTest(args):
                result = self.fails(1, *args)
                self.assertIn(message, result.stderr)
        # An output folder that cannot be made: a file is in the way.
        self.write_indexed("a.png", 3, 3)
        self.ok("encode", "a.png")
        result = self.fails(1, "convert", "a.CUT", "--to", "png", "-o", "file/sub")
        self.assertIn(b"cutconv: file/sub: cannot create the directory", result.stderr)


class Batch(Case):
    """convert goes on past bad files and exits 1 when any failed."""

    def test_folder_with_one_bad_file(self):
        os.makedirs(self.path("in", "sub"))
        for name in ("one.png", "two.PNG", os.path.join("sub", "three.png")):
            self.write_indexed(os.path.join("in", name), 20, 8)
        many = [[c for x in range(300) for c in (x % 256, x // 256, 1)]]
        pngtool.write_png(self.path("in", "sub", "bad.png"), 300, 1, RGB, 8, many)
        write_bytes(self.path("in", "zero.png"), b"")
        result = self.fails(1, "convert", "in", "--to", "cut", "-j", "3")
        errors = result.stderr.decode().splitlines()
        self.assertEqual(len(errors), 2, errors)
        self.assertIn("bad.png: more than 256 colours", "".join(errors))
        # The summary names the failed inputs in their order, whatever the workers' order.
        self.assertTrue(result.stdout.decode().endswith(
            "converted 3 of 5 files, 2 failed\nfailed: in/sub/bad.png\nfailed: in/zero.png\n"),
            result.stdout)
        os.remove(self.path("in", "zero.png"))
        self.assertNotIn("\r", result.stderr.decode())  # no progress bar off a terminal
        self.assertEqual(self.files("in", "sub"), ["bad.png", "three.CUT", "three.PAL", "three.png"])

        result = self.ok("convert", "in", "--to", "png", "-o", "out", "-j", "2")
        self.assertEqual(self.files("out"), ["one.png", "sub", "two.png"])
        self.assertEqual(self.files("out", "sub"), ["three.png"])
        self.assertIsNone(pngtool.compare(self.path("in", "sub", "three.png"),
                                          self.path("out", "sub", "three.png")))
        self.fails(1, "convert", "in", "--to", "png", "-o", "out")  # outputs exist now
        self.ok("-q", "convert", "in", "--to", "png", "-o", "out", "--force")

    def test_many_files_many_workers(self):
        os.makedirs(self.path("in"))
        for i in range(24):
            self.write_indexed(os.path.join("in", f"f{i:02}.png"), 40 + i, 10 + i)
        self.ok("convert", "in", "--to", "cut", "-j", "8")
        self.ok("convert", "in", "--to", "png", "-o", "out", "-j", "8")
        for i in range(24):
            name = f"f{i:02}.png"
            self.assertIsNone(pngtool.compare(self.path("in", name), self.path("out", name)))

    def test_files_from_a_list_and_dry_run(self):
        os.makedirs(self.path("disc", "sub"))
        names = [os.path.join("disc", "a.png"), os.path.join("disc", "sub", "b c.png"),
                 os.path.join("disc", "sub", "new\nline.png")]
        for name in names:
            self.write_indexed(name, 9, 3)
        write_bytes(self.path("list.txt"), "\n".join(names[:2]).encode() + b"\n\n")
        dry = self.ok("convert", "--files-from", "list.txt", "--to", "cut", "-o", "out", "--dry-run")
        self.assertEqual(dry.stdout.decode().splitlines(), [
            "would write out/disc/a.CUT and out/disc/a.PAL (from disc/a.png)",
            "would write out/disc/sub/b c.CUT and out/disc/sub/b c.PAL (from disc/sub/b c.png)",
            "files that would be converted: 2"])
        self.assertFalse(os.path.exists(self.path("out")))
        self.ok("convert", "--files-from", "list.txt", "--to", "cut", "-o", "out")
        self.assertEqual(self.files("out", "disc", "sub"), ["b c.CUT", "b c.PAL"])
        # NUL-separated on standard input, as find -print0 writes it.
        listing = b"\0".join(os.fsencode(n) for n in names) + b"\0"
        self.ok("convert", "--files-from", "-", "-0", "--to", "cut", "-o", "nul", stdin=listing)
        self.assertEqual(self.files("nul", "disc", "sub"), ["b c.CUT", "b c.PAL", "new\nline.CUT",
                                                            "new\nline.PAL"])
        # A listed path that leaves the folder is placed by its name.
        write_bytes(self.path("up.txt"), os.path.join("..", os.path.basename(self.dir), names[0]).encode())
        self.ok("convert", "--files-from", "up.txt", "--to", "cut", "-o", "up")
        self.assertEqual(self.files("up"), ["a.CUT", "a.PAL"])
        self.fails(1, "convert", "--files-from", "none.txt", "--to", "cut")
        self.fails(2, "convert", "disc", "-0", "--to", "cut")

    def test_unreadable_entries_are_failures(self):
        os.makedirs(self.path("in", "locked"))
        os.makedirs(self.path("in", "open"))
        self.write_indexed("in/open/a.png", 4, 4)
        self.write_indexed("in/locked/b.png", 4, 4)
        os.chmod(self.path("in", "locked"), 0)
        self.addCleanup(os.chmod, self.path("in", "locked"), 0o755)
        os.symlink("nowhere.png", self.path("in", "dangling.png"))
        result = self.fails(1, "convert", "in", "--to", "cut", preexec_fn=permissions_bind)
        errors = sorted(result.stderr.decode().splitlines())
        self.assertEqual(len(errors), 2, errors)
        self.assertTrue(errors[0].startswith("cutconv: in/dangling.png: cannot be read"), errors)
        self.assertTrue(errors[1].startswith("cutconv: in/locked: cannot read the folder"), errors)
        self.assertIn(b"converted 1 of 1 files; 2 entries could not be read", result.stdout)
        self.assertIn("a.CUT", self.files("in", "open"))

    def test_one_workspace_per_output_folder(self):
        # The same name in two folders, into a new -o folder and beside the inputs.
        for folder in ("a", "b"):
            os.makedirs(self.path("in", folder))
            for name in ("x", "y", "z"):
                self.write_indexed(os.path.join("in", folder, name + ".png"), 4, 3)
        self.ok("convert", "in", "--to", "cut", "-o", "cut")
        log = self.path("log")
        for args, made in ((["cut", "-o", "out"], ("out/a/x.png", "out/b/x.png")),
                           (["cut"], ("cut/a/x.png", "cut/b/x.png"))):
            with self.subTest(args):
                if os.path.exists(log):
                    os.remove(log)
                result = self.ok("convert", *args, "--to", "png", "-j", "1",
                                 env=shim_env(CUTCONV_SHIM_LOG=log))
                self.assertIn(b"converted 6 of 6 files", result.stdout)
                with open(log) as f:
                    workspaces = [line for line in f if line.startswith("mkdir .cutconv-")]
                self.assertEqual(len(workspaces), 2, workspaces)
                for name in made:
                    self.assertEqual(pngtool.read_png(self.path(name)).width, 4)
                self.assert_no_temporaries()

    def test_jobs_run_at_once(self):
        os.makedirs(self.path("in"))
        for i in range(6):
            self.write_indexed(os.path.join("in", f"{i}.png"), 5, 5)
        # Each save waits until three wait together: only three at a time pass.
        env = shim_env(CUTCONV_SHIM_SAVE_BARRIER="3")
        result = self.ok("convert", "in", "--to", "cut", "-j", "3", env=env)
        self.assertIn(b"converted 6 of 6 files", result.stdout)

    def test_progress_bar_on_a_terminal(self):
        os.makedirs(self.path("in"))
        for i in range(60):
            self.write_indexed(os.path.join("in", f"long-name-of-file-{i:02}.png"), 2, 1)
        for options, shown in (([], True), (["-q"], False)):
            with self.subTest(options):
                master, slave = pty.openpty()
                fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 40, 0, 0))
                started = time.monotonic()
                result = run(*options, "convert", "in", "--to", "cut", "-j", "2", "--force",
                             "--no-sync", cwd=self.dir, stderr=slave)
                elapsed = time.monotonic() - started
                os.close(slave)
                drawn = b""
                while True:
                    try:
                        chunk = os.read(master, 4096)
                    except OSError:  # EIO: the terminal's other side is closed
                        break
                    if not chunk:
                        break
                    drawn += chunk
                os.close(master)
                self.assertEqual(result.returncode, 0)
                if not shown:
                    self.assertEqual(drawn, b"")
                    continue
                frames = drawn.split(b"\r\x1b[K")
                self.assertEqual(frames[0], b"")
                self.assertEqual(frames[-1], b"", "the bar is cleared at the end")
                for frame in frames:
                    self.assertLessEqual(len(frame), 39, frame)
                self.assertTrue(frames[-2].startswith(b"[" + b"#" * 30 + b"] 60/60"), frames)
                # About ten redraws a second at most, whatever the number of files.
                self.assertLessEqual(len(frames), 10 * elapsed + 6, frames)


    def test_each_file_of_a_batch_is_read_with_its_own_palette(self):
        # One thread reads them all, with and without palette files in turn.
        os.makedirs(self.path("in"))
        for name, count in (("a", 256), ("b", 200), ("c", 4), ("d", 16)):
            self.write_indexed(os.path.join("in", name + ".png"), 6, 3, count=count)
        self.ok("convert", "in", "--to", "cut", "-o", "cut", "--no-sync")
        for name in ("b", "d"):
            os.remove(self.path("cut", name + ".PAL"))
        result = self.ok("convert", "cut", "--to", "png", "-o", "out", "-j", "1")
        self.assertEqual(result.stderr.count(b"warning: no palette file"), 2, result.stderr)
        for name, count in (("a", 256), ("b", None), ("c", 4), ("d", None)):
            palette = pngtool.read_png(self.path("out", name + ".png")).palette
            expected = ([default_palette_entry(i) for i in range(256)] if count is None
                        else colours(count) + [(0, 0, 0)] * (256 - count))
            self.assertEqual(palette, expected, name)


class Hostile(Case):
    """Files that change while they are read, shared folders, FIFOs, headers
    that lie about their size, and outputs that collide."""

    def test_the_filter_reads_the_file_the_converter_read(self):
        # Just before the filter opens the input, another image of the same
        # height but 3 pixels wide takes its place: renamed over it, or
        # written into it. The converter must never copy its own width out
        # of the filter's narrower line.
        wide = [[x % 256 for x in range(300)]] * 4
        pngtool.write_png(self.path("wide.png"), 300, 4, GREY, 8, wide)
        pngtool.write_png(self.path("narrow.png"), 3, 4, GREY, 8, [[1, 2, 3]] * 4)
        for name in ("wide", "narrow"):
            self.ok("encode", name + ".png", "-q")
        # Raw indices on standard output are loaded through the input's
        # descriptor rather than a workspace: the same file either way.
        for (verb, decodes), raw in itertools.product((("rename", True), ("rewrite", False)),
                                                      (False, True)):
            with self.subTest(verb, raw=raw):
                shutil.copy(self.path("wide.CUT"), self.path("w.CUT"))
                shutil.copy(self.path("wide.PAL"), self.path("w.PAL"))
                shutil.copy(self.path("narrow.CUT"), self.path("n.CUT"))
                env = shim_env(CUTCONV_SHIM_BEFORE_FILTER_OPEN=f"{verb}:n.CUT:w.CUT")
                output = ["-o", "-", "--raw"] if raw else ["-o", verb + ".png"]
                result = run("decode", "w.CUT", *output, cwd=self.dir, env=env)
                if decodes:  # the file that was opened, whole
                    self.assertEqual(result.returncode, 0, result.stderr)
                    if raw:
                        self.assertEqual(result.stdout, bytes(v for row in wide for v in row))
                    else:
                        self.assert_decoded(verb + ".png", 300, 4, lambda x, y: (wide[y][x],) * 3)
                else:
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn(b"cutconv: w.CUT: the file changed while it was read", result.stderr)
                    self.assertEqual(result.stdout, b"")
                    self.assertFalse(os.path.exists(self.path(verb + ".png")))
        self.assert_no_temporaries()

    def test_no_name_in_the_output_folder_is_followed(self):
        # Just before the filter opens its first file, an attacker who can
        # write the output folder replaces every temporary file there with a
        # link to a victim; temporaries must be folders of the user's own
        # that nobody else can enter.
        self.write_indexed("a.png", 8, 8)
        write_bytes(self.path("victim"), b"precious")
        report = self.path("report")
        env = shim_env(CUTCONV_SHIM_BEFORE_FILTER_OPEN=f"attack:{self.dir}:{self.path('victim')}:{report}")
        self.ok("encode", "a.png", env=env)
        self.assertEqual(self.read("victim"), b"precious")
        with open(report) as f:
            seen = f.read().split()
        self.assertEqual(seen, ["directory", "700"])
        self.assertEqual(os.path.getsize(self.path("a.PAL")), 2048)
        self.assert_no_temporaries()

    def test_fifos_and_devices_are_refused_not_waited_on(self):
        self.write_indexed("a.png", 5, 5)
        self.ok("encode", "a.png")
        os.mkfifo(self.path("f.CUT"))
        os.mkfifo(self.path("g.png"))
        os.remove(self.path("a.PAL"))
        os.mkfifo(self.path("a.PAL"))
        os.makedirs(self.path("tree"))
        os.mkfifo(self.path("tree", "t.cut"))
        cases = (
            (["decode", "f.CUT"], 1, b"cutconv: f.CUT: is not a regular file"),
            (["decode", "/dev/zero", "-o", "z.png"], 1, b"cutconv: /dev/zero: is not a regular file"),
            (["info", "f.CUT"], 1, b"cutconv: f.CUT: is not a regular file"),
            (["encode", "g.png"], 1, b"cutconv: g.png: is not a regular file"),
            (["convert", "tree", "--to", "png"], 1, b"cutconv: tree/t.cut: is not a regular file"),
            # A palette that is no file is no palette.
            (["decode", "a.CUT", "-o", "a.out.png"], 0, b"a.PAL is not a regular file"),
            (["info", "a.CUT"], 0, b""),
        )
        for args, code, message in cases:
            with self.subTest(args):
                result = self.fails(code, *args, timeout=20)
                self.assertIn(message, result.stderr)

    def test_colliding_outputs_are_refused_before_any_work(self):
        os.makedirs(self.path("in"))
        os.makedirs(self.path("d1"))
        os.makedirs(self.path("d2"))
        for name in ("in/a.png", "in/a.PNG", "in/ok.png", "d1/p.png", "d2/p.png"):
            self.write_indexed(name, 4, 4)
        self.ok("encode", "in/ok.png", "-o", "in/x.cut", "-q")
        shutil.copy(self.path("in/x.cut"), self.path("in/x.CUT"))
        cases = (
            (["in", "--to", "cut"], "in/a.png", "in/a.PNG", "in/a.CUT", ["ok.CUT", "ok.PAL"]),
            (["in", "--to", "png", "-o", "out"], "in/x.cut", "in/x.CUT", "out/x.png", []),
            (["d1/p.png", "d2/p.png", "--to", "cut", "-o", "out"], "d2/p.png", "d1/p.png",
             "out/p.CUT", []),
        )
        for args, second, first, output, made in cases:
            for force in ([], ["--force"]):
                with self.subTest(args=args, force=force):
                    shutil.rmtree(self.path("out"), ignore_errors=True)
                    result = self.fails(1, "convert", *args, *force, "-j", "4")
                    self.assertIn(f"cutconv: {second}: would write {output}, as {first} does".encode(),
                                  result.stderr)
                    self.assertFalse(os.path.exists(self.path(output)))
                    for name in made:
                        self.assertTrue(os.path.exists(self.path("in", name)), name)
                    for name in made:
                        os.remove(self.path("in", name))

    def test_outputs_that_cannot_be_made_are_refused_before_any_work(self):
        self.write_indexed("a.png", 4, 4)
        write_bytes(self.path("b.PAL"), b"keep")
        long_dir = "d" * 200
        os.makedirs(self.path(long_dir))
        long_cut = os.path.join(long_dir, "e" * 60 + ".CUT")  # its palette path: 265 bytes
        # Refused by the name's extension (2), or as an output that cannot be made (1).
        cases = (
            (["encode", "a.png", "-o", "b.PAL", "--force"], 2, "not .pal: name the output .CUT"),
            (["encode", "a.png", "-o", "b.pal", "--force"], 2, "not .pal: name the output .CUT"),
            (["encode", "a.png", "-o", "A.PNG", "--force"], 2, "not a PNG: name the output .CUT"),
            (["encode", "a.png", "-o", long_cut], 1, "the path is too long for the filter's palette"),
            (["convert", "a.png", "--to", "cut", "-o", long_dir + "/" + "e" * 60], 1,
             "the path is too long for the filter's palette"),
        )
        for args, code, message in cases:
            with self.subTest(args):
                result = self.fails(code, *args)
                self.assertIn(message.encode(), result.stderr)
                self.assertEqual(self.files(long_dir), [])
        self.assertEqual(self.read("b.PAL"), b"keep")
        self.assertEqual(sorted(self.files()), ["a.png", "b.PAL", long_dir])

    def test_memory_follows_the_data(self):
        def lying_png(width, height, padding):
            """A header of width x height grey, one row of data, then padding."""
            out = b"\x89PNG\r\n\x1a\n" + pngtool.chunk(b"IHDR", struct.pack(">IIBBBBB", width, height,
                                                                              8, GREY, 0, 0, 0))
            out += pngtool.chunk(b"zzZz", bytes(padding)) if padding else b""
            return out + pngtool.chunk(b"IDAT", zlib.compress(bytes(width + 1))) + pngtool.chunk(b"IEND", b"")

        write_bytes(self.path("huge.png"), lying_png(65017, 65535, 0)[:65])
        write_bytes(self.path("lying.png"), lying_png(16000, 16000, 0)[:65])
        # 16384 x 16384: within the ceiling, and 300 KB of file could hold
        # its rows; only one row is there.
        write_bytes(self.path("big.png"), lying_png(16384, 16384, 300_000))
        self.write_indexed("small.png", 100, 100)
        cases = (
            ("huge.png", [], 1, "65017 x 65535 is more than the 268435456 pixels allowed"),
            ("lying.png", [], 1, "the file's 65 bytes cannot hold a 16000 x 16000 image"),
            ("big.png", [], 1, "cannot decode"),
            ("small.png", ["--max-pixels", "9999"], 1, "100 x 100 is more than the 9999 pixels"),
            ("small.png", ["--max-pixels", "10000"], 0, ""),
            ("small.png", ["--max-memory", "9K"], 1, "needs 10000 bytes, more than the 9216 bytes allowed"),
        )
        for name, options, code, message in cases:
            with self.subTest(name=name, options=options):
                status, _, stderr, peak = run_measured(["encode", name, "--force", *options], self.dir)
                self.assertEqual(status, code, stderr)
                self.assertIn(message.encode(), stderr)
                self.assertLess(peak, 64 * 1024, "kilobytes at the peak")

    def test_jobs_share_one_memory_budget(self):
        # Four images of 16 MB, four at a time, with room for one: they all
        # convert, one after another, and the peak stays near one image.
        os.makedirs(self.path("in"))
        side = 4096
        data = zlib.compress(b"".join(b"\0" + bytes([y % 256]) * side for y in range(side)))
        header = pngtool.chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, GREY, 0, 0, 0))
        for i in range(4):
            write_bytes(self.path("in", f"{i}.png"), b"\x89PNG\r\n\x1a\n" + header +
                        pngtool.chunk(b"IDAT", data) + pngtool.chunk(b"IEND", b""))
        self.write_indexed("tiny.png", 2, 2)
        # Freed memory goes back at once under a sanitizer too.
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0")
        status, _, stderr, baseline = run_measured(["encode", "tiny.png"], self.dir, env)
        self.assertEqual(status, 0, stderr)
        status, out, stderr, peak = run_measured(
            ["convert", "in", "--to", "cut", "-j", "4", "--max-memory", "20M"], self.dir, env)
        self.assertEqual(status, 0, stderr)
        self.assertIn(b"converted 4 of 4 files", out)
        self.assertLess(peak - baseline, 48 * 1024, "kilobytes above a run of a tiny image")


class DataLoss(Case):
    """Nothing a user had is removed, replaced or split: only proven workspaces
    are cleaned, no device, FIFO, link or folder is replaced, no command writes
    over its own input, a pair is replaced whole or not at all, a half pair is
    finished, and bytes are durable before their names."""

    def make_pair(self, name="S", width=8):
        self.write_indexed(name + ".png", width, 6)
        self.ok("encode", name + ".png", "--force")

    def test_non_regular_outputs_are_never_replaced(self):
        self.make_pair()
        os.makedirs(self.path("victim"))
        write_bytes(self.path("victim", "v"), b"victim")
        makers = {
            "fifo": lambda p: os.mkfifo(p),
            "link": lambda p: os.symlink(self.path("victim", "v"), p),
            "folder": lambda p: (os.makedirs(p), write_bytes(os.path.join(p, "f"), b"kept")),
        }
        if os.geteuid() == 0:
            makers["device"] = lambda p: os.mknod(p, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        commands = (("decode", "S.CUT", "-o", "{}.png"), ("encode", "S.png", "-o", "{}.CUT"),
                    ("thumbnail", "-s", "4", "S.CUT", "{}.png"))
        for kind, make in makers.items():
            for command in commands:
                with self.subTest(kind=kind, command=command[0]):
                    name = f"{kind}-{command[0]}"
                    target = self.path(command[-1].format(name))
                    make(target)
                    before = os.lstat(target)
                    args = [a.format(name) for a in command]
                    result = self.fails(1, *args, "--force")
                    self.assertIn(b"not a regular file: never replaced", result.stderr)
                    after = os.lstat(target)
                    self.assertEqual((before.st_ino, before.st_mode), (after.st_ino, after.st_mode))
        self.assertEqual(self.read("victim", "v"), b"victim")
        self.assert_no_temporaries()

    def test_no_command_writes_over_its_input(self):
        self.make_pair()
        os.link(self.path("S.CUT"), self.path("same.png"))
        os.link(self.path("S.png"), self.path("x.PAL"))
        originals = {n: self.read(n) for n in ("S.CUT", "S.PAL", "S.png")}
        shutil.copyfile(self.path("S.CUT"), self.path("noext"))
        shutil.copyfile(self.path("S.PAL"), self.path("NOEXT.PAL"))
        originals.update({n: self.read(n) for n in ("noext", "NOEXT.PAL")})
        # Refused by the output's name (2) or as the input itself (1), in any case.
        for args, code in ((["thumbnail", "-s", "8", "S.CUT", "S.CUT"], 2),
                           (["thumbnail", "-s", "8", "S.CUT", "s.pal"], 2),
                           (["thumbnail", "-s", "8", "noext", "NoExt"], 1),
                           (["thumbnail", "-s", "8", "noext", "noext.PAL"], 2),
                           (["decode", "noext", "-o", "NOEXT"], 1),
                           (["thumbnail", "-s", "8", "S.CUT", "same.png"], 1),
                           (["decode", "S.CUT", "-o", "same.png"], 1),
                           (["encode", "S.png", "-o", "x.CUT"], 1)):
            with self.subTest(args):
                result = self.fails(code, *args, "--force")
                if code == 1:
                    self.assertIn(b"would replace", result.stderr)
        for name, data in originals.items():
            self.assertEqual(self.read(name), data, name)

    def test_a_pair_is_replaced_whole_or_not_at_all(self):
        self.write_indexed("new.png", 5, 5)
        cases = (
            ("the image is a folder", {}, True),
            ("its rename is refused", {"CUTCONV_SHIM_FAIL_RENAME": "Y.CUT:1"}, False),
            ("without the exchange rename", {"CUTCONV_SHIM_FAIL_RENAME": "Y.CUT:1",
                                             "CUTCONV_SHIM_NO_RENAMEAT2": "1"}, False),
        )
        for what, settings, folder in cases:
            with self.subTest(what):
                shutil.rmtree(self.path("Y.CUT"), ignore_errors=True)
                self.make_pair("Y", width=9)
                old_palette = self.read("Y.PAL")
                if folder:
                    os.remove(self.path("Y.CUT"))
                    os.makedirs(self.path("Y.CUT", "inside"))
                write_bytes(self.path("Y.PAL"), old_palette[:-1] + b"\x01")  # not the new palette
                old_palette = self.read("Y.PAL")
                old_image = None if folder else self.read("Y.CUT")
                env = shim_env(**settings) if settings else None
                result = self.fails(1, "encode", "new.png", "-o", "Y.CUT", "--force", env=env)
                self.assertIn(b"cutconv: Y.CUT: ", result.stderr)
                self.assertEqual(self.read("Y.PAL"), old_palette, "the palette was replaced alone")
                if not folder:
                    self.assertEqual(self.read("Y.CUT"), old_image)
                self.assert_no_temporaries()

    def test_a_sticky_folder_shared_by_two_users(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to act as two users")
        nobody = 65534
        os.chmod(self.dir, 0o755)
        os.makedirs(self.path("shared"))
        os.chmod(self.path("shared"), 0o1777)
        self.write_indexed("new.png", 5, 5)
        os.chmod(self.path("new.png"), 0o644)
        # The palette is the user's, the image another user's (root's here):
        # the palette, moved first, must not be replaced alone.
        for name, owner in (("Y.PAL", nobody), ("Y.CUT", 0)):
            write_bytes(self.path("shared", name), b"old " + name.encode())
            os.chown(self.path("shared", name), owner, owner)

        def as_nobody():
            os.setgid(nobody)
            os.setuid(nobody)

        result = self.fails(1, "encode", "new.png", "-o", "shared/Y.CUT", "--force",
                            preexec_fn=as_nobody)
        self.assertIn(b"shared/Y.CUT: belongs to another user", result.stderr)
        self.assertEqual(self.read("shared", "Y.CUT"), b"old Y.CUT")
        self.assertEqual(self.read("shared", "Y.PAL"), b"old Y.PAL")
        self.assert_no_temporaries()

    def test_skip_existing_finishes_a_half_pair_it_can_prove(self):
        os.makedirs(self.path("in"))
        for name in ("a", "b", "c"):
            self.write_indexed(os.path.join("in", name + ".png"), 6, 4)
        self.ok("convert", "in", "--to", "cut")
        # What a kill between a pair's two renames leaves: the palette alone.
        os.remove(self.path("in", "a.CUT"))
        os.remove(self.path("in", "b.CUT"))
        palette = bytearray(self.read("in", "b.PAL"))
        palette[100] ^= 1
        write_bytes(self.path("in", "b.PAL"), bytes(palette))  # someone else's palette
        result = self.fails(1, "convert", "in", "--to", "cut", "--skip-existing")
        self.assertIn(b"converted 1 of 3 files, 1 failed, 1 skipped (outputs exist)", result.stdout)
        self.assertIn(b"in/b.PAL: exists without in/b.CUT and holds other colours", result.stderr)
        self.assertTrue(os.path.exists(self.path("in", "a.CUT")))
        self.assertFalse(os.path.exists(self.path("in", "b.CUT")))
        self.assertEqual(self.read("in", "b.PAL"), bytes(palette))
        self.assert_no_temporaries()

    def test_bytes_are_durable_before_their_names(self):
        self.write_indexed("a.png", 4, 4)
        log = self.path("log")
        for args in (["encode", "a.png"], ["decode", "a.CUT", "-o", "b.png"],
                     ["thumbnail", "-s", "2", "a.CUT", "t.png"]):
            with self.subTest(args):
                if os.path.exists(log):
                    os.remove(log)
                self.ok(*args, env=shim_env(CUTCONV_SHIM_LOG=log))
                with open(log) as f:
                    calls = [line.split()[0] + " " + line.split()[1] for line in f]
                renames = [i for i, c in enumerate(calls) if c.startswith("rename")]
                files = [i for i, c in enumerate(calls) if c == "fsync file"]
                folders = [i for i, c in enumerate(calls) if c == "fsync folder"]
                self.assertEqual(len(files), len(renames), calls)
                self.assertLess(max(files), min(renames), calls)
                self.assertGreater(max(folders), max(renames), calls)


    def make_group_fixture(self):
        """in/x/a..c.png and in/y/d..e.png made into CUT files; d's is cut short."""
        for folder, names in (("x", "abc"), ("y", "de")):
            os.makedirs(self.path("in", folder))
            for name in names:
                self.write_indexed(os.path.join("in", folder, name + ".png"), 8, 2)
        self.ok("convert", "in", "--to", "cut", "--no-sync")
        for name in self.files("in", "x") + self.files("in", "y"):
            if name.endswith(".png"):
                os.remove(self.path("in", name[0] < "d" and "x" or "y", name))
        write_bytes(self.path("in", "y", "d.CUT"), self.read("in", "y", "d.CUT")[:9])

    def test_a_batch_makes_its_outputs_durable_in_groups(self):
        self.make_group_fixture()
        log = self.path("log")
        # The PNGs of the four good files, then CUT files of those.
        for source, args, code in (("in", ["--to", "png", "-o", "out", "-j", "1"], 1),
                                   ("out", ["--to", "cut", "-o", "cut", "-j", "3"], 0)):
            with self.subTest(args):
                if os.path.exists(log):
                    os.remove(log)
                self.fails(code, "convert", source, *args, env=shim_env(CUTCONV_SHIM_LOG=log))
                with open(log) as f:
                    calls = [" ".join(line.split()[:2]) for line in f if not line.startswith("mkdir")]
                renames = [i for i, c in enumerate(calls) if c.startswith("rename")]
                self.assertEqual(len(renames), 4 if args[1] == "png" else 8, calls)
                # Each renamed file's bytes were made durable before its name.
                for count, at in enumerate(renames, 1):
                    self.assertGreaterEqual(calls[:at].count("fsync file"), count, calls)
                # Each output folder's entries after the last rename, not one fsync a file.
                folders = [i for i, c in enumerate(calls) if c == "fsync folder"]
                self.assertGreater(max(folders), max(renames), calls)
                self.assertLess(len(folders), len(renames), calls)
                self.assert_no_temporaries()

    def make_many(self, count):
        """in/0000.CUT.. of 4 x 1, made without fsyncs."""
        os.makedirs(self.path("in"))
        for i in range(count):
            self.write_indexed(os.path.join("in", f"{i:04}.png"), 4, 1)
        self.ok("convert", "in", "--to", "cut", "--no-sync", "-j", "4")
        for name in self.files("in"):
            if name.endswith(".png"):
                os.remove(self.path("in", name))

    def test_a_batch_of_several_groups_moves_on_to_new_workspaces(self):
        # More than a group: its files are synced in one workspace while the
        # jobs after it make theirs in another; every workspace goes at the end.
        self.make_many(300)
        log = self.path("log")
        result = self.ok("convert", "in", "--to", "png", "-o", "out", "-j", "1",
                         env=shim_env(CUTCONV_SHIM_LOG=log))
        self.assertIn(b"converted 300 of 300 files", result.stdout)
        with open(log) as f:
            calls = [" ".join(line.split()[:2]) for line in f]
        # A new workspace at most once a group (each has its folder's fsync), not one a job.
        workspaces = sum(c.startswith("mkdir .cutconv-") for c in calls)
        self.assertGreater(workspaces, 1)
        self.assertLessEqual(workspaces, calls.count("fsync folder") + 1)
        renames = [i for i, c in enumerate(calls) if c.startswith("rename")]
        self.assertEqual(len(renames), 300)
        for count, at in enumerate(renames, 1):
            self.assertGreaterEqual(calls[:at].count("fsync file"), count)
        self.assertGreater(max(i for i, c in enumerate(calls) if c == "fsync folder"), max(renames))
        self.assertEqual(sorted(self.files("out")), [f"{i:04}.png" for i in range(300)])
        for i in (0, 150, 299):
            self.assertEqual(pngtool.read_png(self.path("out", f"{i:04}.png")).width, 4)
        self.assert_no_temporaries()

    def test_a_failure_inside_a_group_fails_its_files_alone(self):
        self.make_group_fixture()
        inputs = ["in/x/a.CUT", "in/x/b.CUT", "in/x/c.CUT", "in/y/d.CUT", "in/y/e.CUT"]
        eio, enospc = os.strerror(errno.EIO), os.strerror(errno.ENOSPC)
        # (what fails, shim settings, -j, the inputs that fail, their messages)
        cases = [
            ("nothing else", {}, "3", "d", []),
            ("a rename", {"CUTCONV_SHIM_FAIL_RENAME": f"b.png:{errno.ENOSPC}"}, "1", "bd",
             [f"out/x/b.png: cannot move the output into place: {enospc}"]),
            # Job 2 is b's: its bytes cannot be made durable.
            ("a file's fsync", {"CUTCONV_SHIM_FAIL_FSYNC": "2-o.png"}, "1", "bd",
             [f"out/x/b.png: cannot make the output durable: {eio}"]),
            ("a folder's fsync", {"CUTCONV_SHIM_FAIL_FSYNC": "out/y"}, "1", "de",
             [f"out/y/e.png: cannot make the folder's new entries durable: {eio}"]),
        ]
        for what, settings, jobs, failing, messages in cases:
            with self.subTest(what):
                shutil.rmtree(self.path("out"), ignore_errors=True)
                result = self.fails(1, "convert", "in", "--to", "png", "-o", "out", "-v", "-j", jobs,
                                    env=shim_env(**settings))
                failed = [i for i in inputs if i[5] in failing]
                written = [i for i in inputs if i not in failed]
                self.assertIn(f"converted 3 of 5 files, 2 failed\n".encode() if len(failed) == 2
                              else b"converted 4 of 5 files, 1 failed\n", result.stdout)
                self.assertTrue(result.stdout.decode().endswith(
                    "".join(f"failed: {i}\n" for i in failed)), result.stdout)
                lines = result.stderr.decode().splitlines()
                for message in messages:
                    self.assertIn(f"cutconv: {message}", lines)
                # Reported written: exactly the files that were, each line in input order.
                wrote = [line.split()[2] for line in lines if line.startswith("cutconv: wrote ")]
                self.assertEqual(wrote, [i.replace("in/", "out/").replace(".CUT", ".png")
                                         for i in written], lines)
                named = [next(n for n in "abcde" if f"/{n}." in line) for line in lines]
                self.assertEqual(named, sorted(named), lines)
                for name in written:
                    pngtool.read_png(self.path(name.replace("in/", "out/").replace(".CUT", ".png")))
                self.assert_no_temporaries()


class Limits(Case):
    """Resource limits never abort a run: threads that cannot start, few
    descriptors, a small address space; the memory budget and its units; a
    salvage that would fill an image that is not there; a reader that goes
    away."""

    def make_batch(self, count, width=5, height=5):
        os.makedirs(self.path("in"))
        for i in range(count):
            self.write_indexed(os.path.join("in", f"{i:02}.png"), width, height)

    def test_no_abort_when_threads_descriptors_or_memory_run_short(self):
        self.make_batch(40)
        cases = [("threads", {"env": shim_env(CUTCONV_SHIM_THREADS="2")}, "-j8", b"no more threads"),
                 ("descriptors", {"preexec_fn": limited(resource.RLIMIT_NOFILE, 32)}, "-j15",
                  b"descriptor or memory limit")]
        if not sanitized():  # a sanitizer's runtime maps terabytes
            cases.append(("address space", {"preexec_fn": limited(resource.RLIMIT_AS, 400_000_000)},
                          "-j15", b""))
        for what, how, jobs, warning in cases:
            with self.subTest(what):
                shutil.rmtree(self.path("out"), ignore_errors=True)
                result = self.converter("convert", "in", "--to", "cut", "-o", "out", jobs, **how)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(b"converted 40 of 40 files", result.stdout)
                self.assertIn(warning, result.stderr)
                self.assert_no_temporaries()

    def test_memory_budget_units_and_container_limit(self):
        self.write_indexed("w.png", 2000, 1)
        self.write_indexed("sq.png", 50, 50)
        self.write_indexed("tall.png", 40, 50)
        limit_file = self.path("memory.max")
        cases = (
            (["w.png", "--max-memory", "1K"], {}, 1, b"more than the 1024 bytes allowed"),
            (["w.png", "--max-memory", "1M"], {}, 0, b""),
            (["w.png", "--max-memory", "1g"], {}, 0, b""),
            (["w.png", "--max-memory", "1T"], {}, 2, b"with K, M or G at most, not '1T'"),
            (["sq.png", "--max-pixels", "2k"], {}, 1, b""),
            (["tall.png", "--max-pixels", "2k"], {}, 0, b""),
            # Half the container's limit is the default budget.
            (["w.png"], {"CUTCONV_MEMORY_MAX_FILE": limit_file, "limit": b"2048\n"}, 1,
             b"more than the 1024 bytes allowed"),
            (["w.png"], {"CUTCONV_MEMORY_MAX_FILE": limit_file, "limit": b"max\n"}, 0, b""),
        )
        for args, settings, code, message in cases:
            with self.subTest(args=args, limit=settings.get("limit")):
                settings = dict(settings)
                if "limit" in settings:
                    write_bytes(limit_file, settings.pop("limit"))
                env = dict(os.environ, **settings)
                result = self.fails(code, "encode", *args, "-o", "x.CUT", "--force", env=env)
                self.assertIn(message, result.stderr)

    def test_a_job_may_take_exactly_the_whole_budget(self):
        self.write_indexed("i.png", 30, 20)
        pngtool.write_png(self.path("c.png"), 30, 20, RGB, 8,
                          [[c for x in range(30) for c in ((x % 8) * 32, (y % 4) * 60, 0)] for y in range(20)])
        for name in ("i.png", "c.png"):
            with self.subTest(name):
                result = self.fails(1, "encode", name, "-o", "x.CUT", "--force", "--max-memory", "1")
                need = int(result.stderr.split(b" needs ")[1].split(b" bytes")[0])
                self.ok("encode", name, "-o", "x.CUT", "--force", "--max-memory", str(need))
                self.fails(1, "encode", name, "-o", "x.CUT", "--force", "--max-memory", str(need - 1))
                result = self.ok("convert", name, "--to", "cut", "-o", "out", "-j", "4", "--force",
                                 "--max-memory", str(need))
                self.assertIn(b"converted 1 of 1 files", result.stdout)

    def test_images_beyond_the_save_limit_say_so(self):
        for width, height in ((70000, 1), (1, 70000)):
            with self.subTest(width=width, height=height):
                pngtool.write_png(self.path("big.png"), width, height, GREY, 8,
                                  [[0] * width for _ in range(height)])
                result = self.fails(1, "encode", "big.png", "--force")
                self.assertIn(f"{width} x {height} is larger than a CUT file holds (65017 x 65535)"
                              .encode(), result.stderr)
                self.assertFalse(os.path.exists(self.path("big.CUT")))

    def test_salvage_never_fills_an_image_that_is_not_there(self):
        one_bad_row = make_cut(4, [[1, 1, 1, 1]])[:-1] + b"\x55"  # its closing byte is wrong
        short = make_cut(4, [[1, 1, 2, 2]] * 3)
        short = short[:2] + (100).to_bytes(2, "little") + short[4:]  # claims 100 rows, holds 3
        cases = (
            ("nothing at all", b"\xff\xff\xff\xff\x00\x00", None, b"no row to recover"),
            ("one row, bad", one_bad_row, None, b"no row to recover"),
            ("fewer rows than claimed", short, 3, b"the image was cut to 3"),
        )
        for what, data, height, message in cases:
            with self.subTest(what):
                write_bytes(self.path("d.CUT"), data)
                write_bytes(self.path("d.PAL"), cut_palette(colours(4)))
                if os.path.exists(self.path("d.png")):
                    os.remove(self.path("d.png"))
                result = self.fails(1, "decode", "d.CUT", "--salvage")
                self.assertIn(message, result.stderr)
                if height is None:
                    self.assertFalse(os.path.exists(self.path("d.png")))
                else:
                    image = pngtool.read_png(self.path("d.png"))
                    self.assertEqual((image.width, image.height), (4, height))
                self.assert_no_temporaries()

    def test_a_reader_that_goes_away_ends_the_run_quietly(self):
        noise = os.urandom(500 * 500)  # a PNG larger than a pipe holds
        pngtool.write_png(self.path("a.png"), 500, 500, GREY, 8,
                          [list(noise[y * 500 : (y + 1) * 500]) for y in range(500)])
        self.ok("encode", "a.png")
        for i in range(150):
            os.link(self.path("a.CUT"), self.path(f"c{i:03}.CUT"))
            os.link(self.path("a.PAL"), self.path(f"c{i:03}.PAL"))
        names = sorted(n for n in self.files() if n.startswith("c"))
        for args in (["info", "--json", *names], ["check", *names], ["decode", "a.CUT", "-o", "-"],
                     ["decode", "a.CUT", "-o", "-", "--raw"]):
            with self.subTest(args[0]):
                process = subprocess.Popen([CUTCONV, *args], cwd=self.dir, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE)
                process.stdout.read(10)
                process.stdout.close()
                err = process.stderr.read()
                process.stderr.close()
                process.wait(timeout=30)
                self.assertEqual((process.returncode, err), (141, b""))
                self.assert_no_temporaries()


class Interrupt(Case):
    """Interrupted and killed runs leave no partial output; a rerun finishes
    the job; what a killed run left is recognised."""

    def start_held(self, args, save):
        """Starts cutconv and waits until its save number `save` has written
        its image and stopped for good before its palette file."""
        marker = self.path("held")
        env = shim_env(CUTCONV_SHIM_HOLD_SAVE=f"{marker}:{save}")
        process = subprocess.Popen([CUTCONV, *args], cwd=self.dir, env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        self.addCleanup(lambda: process.poll() is None and (process.kill(), process.communicate()))
        deadline = time.monotonic() + 30
        while not os.path.exists(marker):
            if process.poll() is not None:
                self.fail(f"ended with {process.returncode}: {process.communicate()}")
            self.assertLess(time.monotonic(), deadline, "the save was never reached")
            time.sleep(0.01)
        os.remove(marker)
        return process

    def test_a_raw_decode_to_standard_output_ends_on_each_signal(self):
        # More rows than a pipe and the output buffer hold: the decode waits
        # on its reader, who reads a little and sends the signal.
        with open(self.path("big.CUT"), "wb") as f:
            f.write(make_cut(1024, [[y & 255] * 1024 for y in range(600)]))
        message = b"cutconv: interrupted; no partial output is left\n"
        for number, code, err in ((signal.SIGINT, 130, message), (signal.SIGTERM, 143, message),
                                  (signal.SIGHUP, 129, message), (signal.SIGPIPE, 141, b"")):
            with self.subTest(signal=number):
                process = subprocess.Popen([CUTCONV, "decode", "big.CUT", "-o", "-", "--raw"],
                                           cwd=self.dir, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE)
                self.addCleanup(lambda: process.poll() is None and process.kill())
                self.assertEqual(process.stdout.read(10), bytes(10))
                process.send_signal(number)
                out, error = process.communicate(timeout=20)
                self.assertEqual((process.returncode, error), (code, err))
                self.assertLess(len(out), 1024 * 600 - 10)
        self.assertEqual(self.files(), ["big.CUT"])

    def test_signals_remove_temporaries_and_a_rerun_finishes(self):
        os.makedirs(self.path("in"))
        for i in range(4):
            self.write_indexed(os.path.join("in", f"{i}.png"), 30, 10)
        for number, code in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
            with self.subTest(signal=number):
                for name in self.files("in"):
                    if not name.endswith(".png"):
                        os.remove(self.path("in", name))
                # Two files done, the third between its image and its palette;
                # the first two are put in place when their group's time is up.
                process = self.start_held(["convert", "in", "--to", "cut", "-j", "1", "-v"], 3)
                self.assertNotEqual(temporaries(self.dir), [])
                self.wait_for(self.path("in", "1.CUT"), "the first files were never placed")
                process.send_signal(number)
                _, err = process.communicate(timeout=20)
                self.assertEqual(process.returncode, code, err)
                self.assert_no_temporaries()
                self.assertEqual([f for f in self.files("in") if not f.endswith(".png")],
                                 ["0.CUT", "0.PAL", "1.CUT", "1.PAL"])
                # What is reported written is there.
                for line in err.splitlines():
                    if line.startswith(b"cutconv: wrote "):
                        self.assertIn(line.split()[2].decode(), ["in/0.CUT", "in/1.CUT"], err)
        result = self.ok("convert", "in", "--to", "cut", "--skip-existing")
        self.assertIn(b"converted 2 of 4 files, 2 skipped (outputs exist)", result.stdout)
        self.assertEqual(len(self.files("in")), 12)
        result = self.ok("convert", "in", "--to", "cut", "--skip-existing")
        self.assertIn(b"converted 0 of 4 files, 4 skipped", result.stdout)

    def test_an_interrupt_reports_no_failures(self):
        os.makedirs(self.path("in"))
        for i in range(4):
            self.write_indexed(os.path.join("in", f"{i}.png"), 30, 10)
        marker = self.path("waiting")
        # Four saves wait for a fifth that never comes and fail after 0.5 s,
        # while the interrupt's removal of the workspace takes a second.
        env = shim_env(CUTCONV_SHIM_SAVE_BARRIER=f"5:500:{marker}", CUTCONV_SHIM_SLOW_RMDIR="1000")
        process = subprocess.Popen([CUTCONV, "convert", "in", "--to", "cut", "-j", "4"], cwd=self.dir,
                                   env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.wait_for(marker, "no save was reached")
        process.send_signal(signal.SIGTERM)
        out, err = process.communicate(timeout=20)
        self.assertEqual((process.returncode, err),
                         (143, b"cutconv: interrupted; no partial output is left\n"))
        self.assert_no_temporaries()

    def test_an_interrupt_loses_only_an_uncommitted_group(self):
        os.makedirs(self.path("in"))
        for name in "abc":
            self.write_indexed(os.path.join("in", name + ".png"), 8, 2)
        self.ok("convert", "in", "--to", "cut", "--no-sync")
        marker = self.path("syncing")
        env = shim_env(CUTCONV_SHIM_SLOW_FSYNC=f"2000:{marker}")
        process = subprocess.Popen([CUTCONV, "convert", "in", "--to", "png", "-o", "out", "-v"],
                                   cwd=self.dir, env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        self.wait_for(marker, "no fsync was reached")
        process.send_signal(signal.SIGTERM)
        out, err = process.communicate(timeout=20)
        # Nothing of the group is in place, nothing reported written.
        self.assertEqual((process.returncode, out, err),
                         (143, b"", b"cutconv: interrupted; no partial output is left\n"))
        self.assertEqual(self.files("out"), [])
        self.assert_no_temporaries()

    def test_an_interrupt_removes_the_workspace_a_group_left(self):
        # A group large enough to move the next jobs to a new workspace is
        # interrupted while its files are synced: both workspaces go.
        os.makedirs(self.path("in"))
        for i in range(300):
            self.write_indexed(os.path.join("in", f"{i:03}.png"), 4, 1)
        self.ok("convert", "in", "--to", "cut", "--no-sync", "-j", "4")
        marker = self.path("syncing")
        process = subprocess.Popen([CUTCONV, "convert", "in", "--to", "png", "-o", "out", "-j", "1"],
                                   cwd=self.dir, env=shim_env(CUTCONV_SHIM_SLOW_FSYNC=f"2000:{marker}"),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.wait_for(marker, "no fsync was reached")
        process.send_signal(signal.SIGTERM)
        out, err = process.communicate(timeout=20)
        self.assertEqual((process.returncode, err),
                         (143, b"cutconv: interrupted; no partial output is left\n"))
        self.assertEqual(self.files("out"), [])
        self.assert_no_temporaries()

    def test_what_a_killed_run_leaves_is_recognised(self):
        self.write_indexed("a.png", 8, 8)
        self.write_indexed("b.png", 8, 8)
        killed = self.start_held(["encode", "a.png"], 1)
        killed.kill()
        killed.communicate()
        left = temporaries(self.dir)
        self.assertEqual(len(left), 1)
        # Not walked into: the CUT file inside is no input.
        result = self.ok("convert", ".", "--to", "png")
        self.assertIn(b"converted 0 of 0 files", result.stdout)
        # --clean removes it, but not the temporary of a run still going.
        running = self.start_held(["encode", "b.png"], 1)
        result = self.ok("convert", ".", "--clean")
        self.assertIn(b"removed 1 temporary folders", result.stdout)
        self.assertEqual(len(temporaries(self.dir)), 1)
        self.assertNotIn(left[0], temporaries(self.dir))
        running.kill()
        running.communicate()
        self.ok("convert", self.dir, "--clean", "--to", "cut")
        self.assert_no_temporaries()
        self.assertIn("a.CUT", self.files())


    def test_clean_removes_only_what_the_converter_made(self):
        self.write_indexed("k.png", 8, 8)
        killed = self.start_held(["encode", "k.png"], 1)
        killed.kill()
        killed.communicate()
        (stale,) = temporaries(self.dir)
        self.ok("encode", "k.png")
        os.makedirs(self.path("t"))
        shutil.copyfile(self.path("k.CUT"), self.path("t", "L.CUT"))
        shutil.copyfile(self.path("k.PAL"), self.path("t", "L.PAL"))
        # What users may have named so: none of it is the converter's.
        users = {
            ".cutconv-backup": lambda p: (os.makedirs(p), shutil.copyfile(self.path("k.CUT"), p + "/ORIGINAL.CUT"),
                                          shutil.copyfile(self.path("k.PAL"), p + "/ORIGINAL.PAL")),
            ".cutconv-A1b2C3": lambda p: (os.makedirs(p, mode=0o700), write_bytes(p + "/notes", b"mine")),
            ".cutconv-file00": lambda p: write_bytes(p, b"a file"),
            ".cutconv-link00": lambda p: os.symlink(self.path("t"), p),
            ".cutconv-zero00": lambda p: (os.makedirs(p), os.chmod(p, 0)),
            # A workspace's marker and mode, with a file of the user's inside.
            ".cutconv-forged": lambda p: (shutil.copytree(stale, p), os.chmod(p, 0o700),
                                          write_bytes(p + "/thesis.txt", b"mine")),
        }
        for name, make in users.items():
            make(self.path("t", name))
        self.addCleanup(os.chmod, self.path("t", ".cutconv-zero00"), 0o700)
        shutil.move(stale, self.path("t", os.path.basename(stale)))
        for args, removed in ((["--clean", "--dry-run"], b"would remove 1 temporary"),
                              (["--clean"], b"removed 1 temporary")):
            with self.subTest(args):
                result = self.converter("convert", "t", *args)
                self.assertIn(removed, result.stdout)
                self.assertEqual(os.path.exists(self.path("t", os.path.basename(stale))), "--dry-run" in args)
                for name in users:
                    self.assertTrue(os.path.lexists(self.path("t", name)), name)
        self.assertEqual(self.read("t", ".cutconv-A1b2C3", "notes"), b"mine")
        self.assertEqual(self.read("t", ".cutconv-forged", "thesis.txt"), b"mine")
        # A walk converts the users' own files of such names.
        shutil.copyfile(self.path("k.CUT"), self.path("t", ".cutconv-logo.CUT"))
        shutil.copyfile(self.path("k.PAL"), self.path("t", ".cutconv-logo.PAL"))
        os.chmod(self.path("t", ".cutconv-zero00"), 0o700)
        result = self.converter("convert", "t", "--to", "png")
        self.assertIn(b"converted 3 of 3 files", result.stdout, result.stderr)
        for made in (("L.png",), (".cutconv-logo.png",), (".cutconv-backup", "ORIGINAL.png")):
            self.assertTrue(os.path.exists(self.path("t", *made)), made)


class Environment(Case):
    """The converter against its surroundings: the umask, descriptor and
    file size limits, full or read-only outputs, file systems without the
    no-replace rename, a filter whose kernel fails it."""

    def test_output_modes_follow_the_umask(self):
        self.write_indexed("a.png", 4, 4)
        for mask in (0o022, 0o077, 0o027):
            with self.subTest(umask=oct(mask)):
                preexec = lambda: os.umask(mask)  # noqa: E731
                self.ok("encode", "a.png", "--force", preexec_fn=preexec)
                self.ok("decode", "a.CUT", "-o", "b.png", "--force", preexec_fn=preexec)
                for name in ("a.CUT", "a.PAL", "b.png"):
                    self.assertEqual(stat.S_IMODE(os.stat(self.path(name)).st_mode), 0o666 & ~mask, name)

    def test_no_descriptor_leaks_across_a_batch(self):
        os.makedirs(self.path("in"))
        for i in range(40):
            self.write_indexed(os.path.join("in", f"{i:02}.png"), 5, 5)
        few = limited(resource.RLIMIT_NOFILE, 24)
        for source, target in (("in", "cut"), ("out", "png")):
            with self.subTest(target):
                result = self.ok("convert", source, "--to", target, "-j", "1", "-o", "out",
                                 preexec_fn=few)
                self.assertIn(b"converted 40 of 40 files", result.stdout)

    def test_no_replace_rename_fallback(self):
        # Without RENAME_NOREPLACE an output that appears while the file is
        # converted (after the check that it is not there) is still kept.
        self.write_indexed("a.png", 4, 4)
        env = shim_env(CUTCONV_SHIM_NO_RENAMEAT2="1")
        self.ok("encode", "a.png", "-o", "b.CUT", env=env)
        self.ok("decode", "b.CUT", "-o", "b.png", env=env)
        self.assertEqual(pngtool.read_png(self.path("b.png")).width, 4)
        for args, target in ((["encode", "a.png"], "a.CUT"), (["decode", "b.CUT", "-o", "c.png"], "c.png")):
            with self.subTest(args):
                write_bytes(self.path("late"), b"came first")
                env = shim_env(CUTCONV_SHIM_NO_RENAMEAT2="1",
                               CUTCONV_SHIM_BEFORE_FILTER_OPEN=f"rename:late:{target}")
                result = run(*args, cwd=self.dir, env=env)  # the target is no CUT file
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(f"cutconv: {target}: exists (use --force".encode(), result.stderr)
                self.assertEqual(self.read(target), b"came first")
        self.assertFalse(os.path.exists(self.path("a.PAL")), "a palette without its image")
        self.assert_no_temporaries()

    def test_write_failures_name_what_failed(self):
        # Noise, so that the PNG written back is too large for any buffer.
        noise = os.urandom(640 * 480)
        pngtool.write_png(self.path("big.png"), 640, 480, GREY, 8,
                          [list(noise[y * 640 : (y + 1) * 640]) for y in range(480)])
        self.write_indexed("small.png", 3, 3)
        # An image whose bytes the kernel gathers whole, written out only as
        # the filter closes the file, after the palette file.
        pngtool.write_png(self.path("mid.png"), 100, 80, GREY, 8,
                          [list(noise[y * 100 : (y + 1) * 100]) for y in range(80)])
        self.ok("encode", "big.png")
        cases = (
            (["encode", "big.png", "-o", "x.CUT"], 3000, b"cutconv: x.CUT: cannot write it: File too large"),
            (["encode", "mid.png", "-o", "v.CUT"], 5000, b"cutconv: v.CUT: cannot write it: File too large"),
            (["encode", "mid.png", "--toolkit-bytes", "-o", "t.CUT"], 5000,
             b"cutconv: t.CUT: cannot write it: File too large"),
            (["encode", "small.png", "-o", "y.CUT"], 1000,
             b"cutconv: y.PAL: the filter did not write the palette file: File too large"),
            (["decode", "big.CUT", "-o", "z.png"], 500, b"cutconv: z.png: cannot write"),
        )
        for args, size, message in cases:
            with self.subTest(args):
                result = self.fails(1, *args, preexec_fn=limited(resource.RLIMIT_FSIZE, size))
                self.assertIn(message, result.stderr)
                for made in (args[-1], os.path.splitext(args[-1])[0] + ".PAL"):
                    self.assertFalse(os.path.exists(self.path(made)), made)
                self.assert_no_temporaries()
        with open("/dev/full", "wb") as full:
            for args in (["decode", "big.CUT", "-o", "-"], ["info", "big.CUT"], ["--help"]):
                with self.subTest(args):
                    result = self.fails(1, *args, stdout=full)
                    self.assertIn(b"cutconv: standard output: cannot write", result.stderr)

    def test_read_and_write_faults_end_in_a_clear_failure(self):
        self.write_indexed("a.png", 40, 4)
        self.ok("encode", "a.png")
        write_bytes(self.path("list"), b"a.CUT\n")
        cases = (
            ("reading a CUT file", ["decode", "a.CUT", "-o", "r.png"], "a.CUT",
             b"cutconv: a.CUT: cannot read: Input/output error"),
            ("reading a PNG", ["encode", "a.png", "-o", "r.CUT"], "a.png", b"cutconv: a.png: "),
            ("checking", ["check", "a.CUT"], "a.CUT", b"cannot read: Input/output error"),
            ("a list of files", ["convert", "--files-from", "list", "--to", "png", "-o", "o"], "list",
             b"cutconv: list: cannot read: Input/output error"),
            ("rewriting the records", ["encode", "a.png", "-o", "w.CUT"], "o.CUT",
             b"cutconv: w.CUT: cannot rewrite the rows"),
            ("the end of a PNG", ["decode", "a.CUT", "-o", "w.png"], "o.png",
             b"cutconv: w.png: cannot write the output: No space left on device"),
        )
        for what, args, text, message in cases:
            with self.subTest(what):
                kind = "CUTCONV_SHIM_WRITE_ERROR" if what in ("rewriting the records", "the end of a PNG") \
                    else "CUTCONV_SHIM_READ_ERROR"
                result = self.fails(1, *args, env=shim_env(**{kind: text}), timeout=20)
                self.assertIn(message, result.stdout + result.stderr)
                self.assertFalse(any(n.startswith(("r.", "w.")) for n in self.files()), self.files())
                self.assertFalse(os.path.exists(self.path("o")))
                self.assert_no_temporaries()

    def test_file_systems_without_hard_links(self):
        self.write_indexed("a.png", 4, 4)
        for error in (errno.EPERM, errno.ENOTSUP, errno.EXDEV):
            with self.subTest(errno.errorcode[error]):
                for name in ("n.CUT", "n.PAL"):
                    if os.path.exists(self.path(name)):
                        os.remove(self.path(name))
                env = shim_env(CUTCONV_SHIM_NO_RENAMEAT2="1", CUTCONV_SHIM_NO_LINKAT=str(error))
                self.ok("encode", "a.png", "-o", "n.CUT", env=env)
                self.assertEqual(len(self.read("n.PAL")), 2048)
                result = self.fails(1, "encode", "a.png", "-o", "n.CUT", env=env)
                self.assertIn(b"exists (use --force", result.stderr)
                self.ok("encode", "a.png", "-o", "n.CUT", "--force", env=env)
                self.assert_no_temporaries()

    def test_a_folder_that_cannot_hold_a_workspace_is_said_once(self):
        os.makedirs(self.path("in"))
        for i in range(3):
            self.write_indexed(os.path.join("in", f"{i}.png"), 4, 4)
        os.makedirs(self.path("ro"))
        os.chmod(self.path("ro"), 0o555)
        result = self.fails(1, "convert", "in", "--to", "cut", "-o", "ro", "-j", "2",
                            preexec_fn=permissions_bind)
        self.assertEqual(result.stderr, b"cutconv: ro: cannot create a temporary folder in ro: "
                                        b"Permission denied\n")
        self.assertIn(b"converted 0 of 3 files, 3 failed", result.stdout)

    def test_temporaries_that_cannot_be_made(self):
        self.write_indexed("a.png", 4, 4)
        self.ok("encode", "a.png")
        os.makedirs(self.path("ro"))
        os.chmod(self.path("ro"), 0o555)
        for args in (["encode", "a.png", "-o", "ro/x.CUT"], ["decode", "a.CUT", "-o", "ro/x.png"]):
            with self.subTest(args):
                result = self.fails(1, *args, preexec_fn=permissions_bind)
                self.assertIn(f"cutconv: {args[-1]}: cannot create a temporary folder in ro: "
                              "Permission denied".encode(), result.stderr)
        self.assertEqual(self.files("ro"), [])

    def test_filter_failures_are_reported_by_name(self):
        self.write_indexed("a.png", 40, 4)
        self.ok("encode", "a.png")
        env = shim_env(CUTCONV_SHIM_NO_KERNEL_MEMORY="1")
        result = self.fails(1, "decode", "a.CUT", "-o", "m.png", env=env)
        self.assertIn(b"cutconv: a.CUT: the filter ran out of memory", result.stderr)
        result = self.fails(1, "encode", "a.png", "-o", "m.CUT", env=env)
        self.assertIn(b"cutconv: a.png: the filter could not save it: out of memory", result.stderr)
        # Descriptors run out at every step of a decode in turn: each ends in
        # a message naming what failed, and nothing is left behind.
        if sanitized():
            return  # a sanitizer's runtime needs descriptors of its own to check memory
        seen = set()
        for limit in range(4, 14):
            result = run("decode", "a.CUT", "-o", "d.png", "--force", cwd=self.dir,
                         preexec_fn=limited(resource.RLIMIT_NOFILE, limit))
            if result.returncode == 0:
                break
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
            seen.add(result.stderr.decode())
            self.assertEqual(temporaries(self.dir), [])
            self.assertFalse(os.path.exists(self.path("d.png")))
        self.assertEqual(result.returncode, 0, seen)
        self.assertIn("cutconv: a.CUT: the filter could not open it: Too many open files",
                      "".join(seen))


class CommandLine(Case):
    """The command line as users type it: outputs named for another format,
    the common mistakes with a hint, folders for check and info, names
    escaped on every path, times kept on request, a JSON version."""

    def setUp(self):
        super().setUp()
        self.write_indexed("S.png", 6, 4)
        self.ok("encode", "S.png")

    def test_wrong_names_and_common_mistakes_get_a_hint(self):
        broken = bytearray(make_cut(4, [[1, 1, 2, 2]] * 3))
        broken[cut_records(bytes(broken))[1][0] + 2] = 0x85  # row 1: a run past the width
        write_bytes(self.path("B.CUT"), bytes(broken))
        write_bytes(self.path("B.PAL"), cut_palette(colours(4)))
        before = set(self.files())
        cases = (
            (["encode", "S.png", "-o", "out.png"], 2, "name the output .CUT"),
            (["decode", "S.CUT", "-o", "other.CUT"], 2, "writes a PNG, not a CUT file"),
            (["decode", "S.CUT", "-o", "x.jpg"], 2, "not .jpg: name the output .png"),
            (["thumbnail", "-s", "4", "S.CUT", "t.raw"], 2, "not .raw"),
            (["convert", "S.CUT", "--to", "png", "-o", "single.png"], 2, "names a file"),
            (["decode", "S.CUT", "out.png"], 2, "use -o out.png for the output"),
            (["encode", "S.CUT"], 2, "did you mean 'cutconv decode S.CUT'"),
            (["decode", "S.png"], 2, "did you mean 'cutconv encode S.png'"),
            (["decode", "S.PAL"], 2, "S.PAL is a palette file, not an image"),
            (["decode", "B.CUT"], 1, "(--salvage keeps the 1 rows before it)"),
        )
        for args, code, message in cases:
            with self.subTest(args):
                result = self.fails(code, *args)
                self.assertEqual(result.stderr.count(b"cutconv: "), 1, result.stderr)
                self.assertIn(message.encode(), result.stderr)
        self.assertEqual(set(self.files()), before)

    def test_check_and_info_walk_folders(self):
        os.makedirs(self.path("d", "sub"))
        for name in ("d/A.CUT", "d/A.PAL", "d/sub/b.cut", "d/sub/b.pal"):
            shutil.copyfile(self.path("S" + name[-4:].upper()), self.path(name))
        write_bytes(self.path("d", "notes.txt"), b"not an image")
        result = self.ok("check", "d")
        self.assertEqual([line.split(b":")[0] for line in result.stdout.splitlines()],
                         [b"d/A.CUT", b"d/sub/b.cut"])
        objects = [json.loads(line) for line in self.ok("check", "--json", "d").stdout.splitlines()]
        self.assertEqual([(o["format_version"], o["file"], o["ok"]) for o in objects],
                         [(1, "d/A.CUT", True), (1, "d/sub/b.cut", True)])
        info = [json.loads(line) for line in self.ok("info", "--json", "d").stdout.splitlines()]
        self.assertEqual([o["format_version"] for o in info], [1, 1])
        self.assertIn(b"d/sub/b.cut\n  image:", self.ok("info", "d").stdout)

    def test_names_are_escaped_on_every_path(self):
        names = ((b"new\nline", b"new\\nline"), (b"esc\x1b[31m", b"esc\\x1b[31m"),
                 (b"one\x01", b"one\\x01"), (b"del\x7f", b"del\\x7f"),
                 ("À".encode(), "À".encode()), (b"bad\xff", b"bad\\xff"),
                 (b"c1\xc2\x9b", b"c1\\xc2\\x9b"))
        for raw, shown in names:
            with self.subTest(raw):
                base = os.path.join(os.fsencode(self.dir), raw)
                shutil.copyfile(self.path("S.CUT"), base + b".CUT")
                check = run("check", base + b".CUT", cwd=self.dir)
                info = run("info", base + b".CUT", cwd=self.dir)
                missing = run("decode", base + b"-none.CUT", cwd=self.dir)
                for out in (check.stdout, info.stdout, missing.stderr):
                    self.assertIn(shown, out)
                    self.assertEqual(out.count(b"\n"), out.count(b"\n"))
                self.assertEqual(check.stdout.count(b"\n"), 1, check.stdout)
                self.assertEqual(missing.stderr.count(b"\n"), 1, missing.stderr)
                self.assertNotIn(b"\x1b", check.stdout + info.stdout + missing.stderr)

    def test_preserve_times_keeps_the_inputs_date(self):
        os.utime(self.path("S.png"), (1_000_000_000, 1_000_000_000))
        os.utime(self.path("S.CUT"), (1_100_000_000, 1_100_000_000))
        cases = ((["encode", "S.png", "-o", "E.CUT"], "S.png", ("E.CUT", "E.PAL")),
                 (["decode", "S.CUT", "-o", "D.png"], "S.CUT", ("D.png",)),
                 (["convert", "S.CUT", "--to", "png", "-o", "out"], "S.CUT", ("out/S.png",)))
        for args, source, made in cases:
            for keep in (False, True):
                with self.subTest(args=args[0], keep=keep):
                    self.ok(*args, "--force", *(["--preserve-times"] if keep else []))
                    for name in made:
                        same = os.stat(self.path(name)).st_mtime == os.stat(self.path(source)).st_mtime
                        self.assertEqual(same, keep, name)


class Usage(Case):
    """Wrong usage exits 2; help and version exit 0."""

    def test_usage_errors(self):
        for args in ([], ["frobnicate"], ["decode"], ["decode", "a", "b"], ["decode", "--bogus", "a"],
                     ["info", "-o", "x", "a.CUT"], ["convert", "dir"], ["convert", "dir", "--to", "gif"],
                     ["convert", "dir", "--to", "png", "-j", "0"], ["encode", "a.png", "-o", "-"],
                     ["decode", "a.CUT", "-o"], ["decode", "-x", "a"], ["decode", "a", "--force=yes"],
                     ["help", "bogus"], ["convert", "d", "--to", "png", "-j", "x"],
                     ["convert", "d", "--to=png", "--jobs=2x"], ["encode", "a.png", "--max-pixels", "0"],
                     ["convert", "d", "--to", "cut", "--max-memory=5Q"],
                     ["convert", "d", "--to", "png", "--force", "--skip-existing"],
                     ["decode", "a", "--skip-existing"], ["info", "--clean", "a"],
                     # One number grammar: digits only, for every option.
                     ["convert", "d", "--to", "png", "-j", " 4"], ["convert", "d", "--to", "png", "-j", "+4"],
                     ["convert", "d", "--to", "png", "-j4 "], ["decode", "a", "--level", " 4"],
                     ["decode", "a", "--salvage", "--fill", "+1"], ["thumbnail", "-s", "-8", "a", "b"],
                     ["encode", "a.png", "--max-memory", " 4M"]):
            with self.subTest(args):
                result = self.fails(2, *args)
                self.assertTrue(result.stderr.startswith(b"cutconv: ") or b"Usage" in result.stderr)

    def test_help_and_version(self):
        for command in ("info", "check", "decode", "encode", "convert"):
            with self.subTest(command):
                out = self.ok(command, "--help").stdout.decode()
                self.assertTrue(out.startswith(f"Usage: cutconv {command}"), out)
        self.assertIn("Commands:", self.ok("--help").stdout.decode())
        self.assertIn("Commands:", self.ok("-h").stdout.decode())
        self.assertEqual(self.ok("help", "decode").stdout, self.ok("decode", "-h").stdout)
        self.assertRegex(self.ok("--version").stdout.decode(), r"^cutconv \d+\.\d+\.\d+\n$")

    def test_option_forms_and_verbosity(self):
        self.write_indexed("a.png", 6, 3)
        filter_path = os.path.join(os.path.dirname(CUTCONV), "libcutflt.so")
        result = self.ok(f"--filter={filter_path}", "encode", "a.png", "--output=b.CUT", "--verbose")
        self.assertEqual(result.stderr, b"cutconv: wrote b.CUT and b.PAL (6 x 3)\n")
        self.assertEqual(self.ok("decode", "b.CUT", "-oc.png", "-v").stderr,
                         b"cutconv: wrote c.png (6 x 3)\n")
        self.assertEqual(self.ok("decode", "b.CUT", "-o", "d.png").stderr, b"")
        result = self.ok("convert", "b.CUT", "--to=png", "--jobs=2", "--output=out", "-qv")
        self.assertIn(b"wrote out/b.png", result.stderr)  # the last of -q and -v wins
        self.assertEqual(self.ok("-q", "convert", "b.CUT", "--to", "png", "-j2", "-o", "out2").stdout, b"")

    def test_filter_path(self):
        result = self.fails(1, "--filter", self.path("none.so"), "info", "x.CUT")
        self.assertIn(b"cannot load the filter", result.stderr)
        env = dict(os.environ, CUTCONV_FILTER=self.path("none.so"))
        result = subprocess.run([CUTCONV, "info", "x.CUT"], capture_output=True, env=env)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"none.so: cannot load the filter", result.stderr)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    CUTCONV = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], *sys.argv[2:]], verbosity=1)
