"""End-to-end tests of cutconv: the built program on files made here.

    python3 cutconv_test.py PATH/TO/cutconv [TestGroup ...]
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pngtool  # noqa: E402
from pngtool import GREY, GREY_ALPHA, INDEXED, RGB, RGBA  # noqa: E402

CUTCONV = None


def run(*args, cwd=None, env=None):
    return subprocess.run([CUTCONV, *args], cwd=cwd, capture_output=True, env=env)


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


def colours(count):
    return [((i * 97) % 256, (i * 57 + 13) % 256, (255 - i * 31) % 256) for i in range(count)]


def default_palette_entry(index):
    """The stand-in kernel's default palette: a 6 x 7 x 6 colour cube, then greys."""
    if index >= 252:
        grey = (0x20, 0x60, 0xA0, 0xE0)[index - 252]
        return (grey, grey, grey)
    red, rest = divmod(index, 42)
    green, blue = divmod(rest, 6)
    return (red * 51, (green * 255 + 3) // 6, blue * 51)


class Case(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="cutconv-test-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def files(self, *sub):
        return sorted(os.listdir(self.path(*sub)))

    def ok(self, *args, env=None):
        result = run(*args, cwd=self.dir, env=env)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        return result

    def fails(self, code, *args):
        result = run(*args, cwd=self.dir)
        self.assertEqual(result.returncode, code, (result.stdout + result.stderr).decode())
        return result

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
                self.ok("encode", name + ".png")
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
        env = dict(os.environ, LC_ALL="zh_CN.GBK")
        info = self.ok("info", image, env=env).stdout
        self.assertIn(b"palette:  d.PAL (found)", info)
        result = self.ok("decode", image, "-o", "out.png", env=env)
        self.assertEqual(result.stderr, b"")
        self.assert_decoded("out.png", 40, 6, lambda x, y: self.palette[self.pixels[y][x]])

    def test_quiet_hides_the_warning(self):
        os.remove(self.path("img.PAL"))
        self.assertEqual(self.ok("-q", "decode", "img.cut", "-o", "out.png").stderr, b"")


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
        }
        for name, (make, reason) in cases.items():
            with self.subTest(name):
                make(self.path(name + ".png"))
                result = self.fails(1, "encode", name + ".png")
                self.assertRegex(result.stderr.decode(), rf"^cutconv: {name}\.png: .*{reason}")
                self.assertFalse(any(f.startswith(name + ".") and not f.endswith(".png")
                                     for f in self.files()), self.files())
        self.assertFalse([f for f in self.files() if f.startswith(".cutconv-")])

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
        result = self.fails(1, "decode", "nothing.CUT")
        self.assertIn(b"cutconv: nothing.CUT: cannot open", result.stderr)


class Batch(Case):
    """convert goes on past bad files and exits 1 when any failed."""

    def test_folder_with_one_bad_file(self):
        os.makedirs(self.path("in", "sub"))
        for name in ("one.png", "two.PNG", os.path.join("sub", "three.png")):
            self.write_indexed(os.path.join("in", name), 20, 8)
        many = [[c for x in range(300) for c in (x % 256, x // 256, 1)]]
        pngtool.write_png(self.path("in", "sub", "bad.png"), 300, 1, RGB, 8, many)
        result = self.fails(1, "convert", "in", "--to", "cut", "-j", "3")
        errors = result.stderr.decode().splitlines()
        self.assertEqual(len(errors), 1, errors)
        self.assertIn("bad.png: more than 256 colours", errors[0])
        self.assertIn("converted 3 of 4 files, 1 failed", result.stdout.decode())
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


class Usage(Case):
    """Wrong usage exits 2; help and version exit 0."""

    def test_usage_errors(self):
        for args in ([], ["frobnicate"], ["decode"], ["decode", "a", "b"], ["decode", "--bogus", "a"],
                     ["info", "-o", "x", "a.CUT"], ["convert", "dir"], ["convert", "dir", "--to", "gif"],
                     ["convert", "dir", "--to", "png", "-j", "0"], ["encode", "a.png", "-o", "-"],
                     ["decode", "a.CUT", "-o"]):
            with self.subTest(args):
                result = self.fails(2, *args)
                self.assertTrue(result.stderr.startswith(b"cutconv: ") or b"Usage" in result.stderr)

    def test_help_and_version(self):
        for command in ("info", "decode", "encode", "convert"):
            with self.subTest(command):
                out = self.ok(command, "--help").stdout.decode()
                self.assertTrue(out.startswith(f"Usage: cutconv {command}"), out)
        self.assertIn("Commands:", self.ok("--help").stdout.decode())
        self.assertRegex(self.ok("--version").stdout.decode(), r"^cutconv \d+\.\d+\.\d+\n$")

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
