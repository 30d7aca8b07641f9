"""Tests of the cutflt Python package and its Pillow plugin, through the real
filter library in this process.

    CUTFLT_LIBRARY=build/libcutflt.so CUTCONV=build/cutconv \\
        /usr/bin/python3 -m unittest discover -s python/tests -t python

CUTFLT_LIBRARY chooses the filter (unset: the package's own rule finds the
installed one); CUTCONV, when set, is used to check the files against the
converter, another host of the same filter.
"""
import io
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import warnings
from unittest import mock

import cutflt
import cutflt.pillow  # noqa: F401 (registers the plugin)
from PIL import Image, UnidentifiedImageError

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "cutconv"))
from kernel_palette import default_palette_entry  # noqa: E402

PALETTE = [((i * 97) % 256, (i * 57 + 13) % 256, (255 - i * 31) % 256) for i in range(256)]


def pattern(width, height):
    """Runs, literals and single pixels: every kind of packed group."""
    rows = bytearray()
    for y in range(height):
        for x in range(width):
            if y % 3 == 0:
                rows.append((x // 9) % 256)
            elif y % 3 == 1:
                rows.append((x * 7 + y) % 256)
            else:
                rows.append(y % 256 if x % 5 else 255 - y % 256)
    return bytes(rows)


class InProcess:
    """Fails any attempt to start a program: the package works in-process."""

    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="cutflt-python-")
        self.addCleanup(shutil.rmtree, self.dir)
        for name in ("subprocess.Popen", "os.system", "os.posix_spawn", "os.fork"):
            patcher = mock.patch(name, side_effect=AssertionError(f"{name} called"))
            patcher.start()
            self.addCleanup(patcher.stop)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def files(self):
        return sorted(os.listdir(self.dir))

    def write_file(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)


class Library(InProcess, unittest.TestCase):
    def test_write_then_read_gives_the_pixels_and_palette_back(self):
        for width, height in ((1, 1), (300, 7), (127, 3), (1000, 2)):
            with self.subTest(width=width, height=height):
                name = self.path(f"p{width}x{height}.CUT")
                pixels = pattern(width, height)
                cutflt.write(name, width, height, pixels, PALETTE)
                self.assertEqual(os.path.getsize(self.path(f"p{width}x{height}.PAL")), 2048)
                image = cutflt.read(name)
                self.assertEqual((image.width, image.height), (width, height))
                self.assertEqual(image.pixels, pixels)
                self.assertEqual(image.palette, PALETTE)
                self.assertEqual(image.palette_file, self.path(f"p{width}x{height}.PAL"))
                self.assertEqual(cutflt.probe(name), (width, height))
        self.assertEqual([f for f in self.files() if f.startswith(".")], [])

    def test_a_short_palette_is_padded_with_black_and_bytes_paths_work(self):
        name = os.fsencode(self.path("short.cut"))
        cutflt.write(name, 4, 1, b"\x00\x01\x02\x03", [(1, 2, 3), (4, 5, 6)])
        image = cutflt.read(name)
        self.assertEqual(image.palette[:3], [(1, 2, 3), (4, 5, 6), (0, 0, 0)])
        self.assertEqual(image.palette_file, os.fsencode(self.path("short.PAL")))

    def test_the_palette_file_by_the_filters_rule_in_any_letter_case(self):
        self.assertEqual(cutflt.palette_path("/pics/logo.cut"), "/pics/logo.PAL")
        self.assertEqual(cutflt.palette_path("a.b.cut"), "a.b.PAL")
        self.assertEqual(cutflt.palette_path(b"x/name"), b"x/name.PAL")
        self.assertIsNone(cutflt.palette_path("d" * 300 + "/x.cut"))

        cutflt.write(self.path("LOGO.CUT"), 2, 1, b"\x07\x08", PALETTE)
        os.rename(self.path("LOGO.PAL"), self.path("logo.pal"))
        self.assertEqual(cutflt.find_palette(self.path("LOGO.CUT")), self.path("logo.pal"))
        self.assertEqual(cutflt.read(self.path("LOGO.CUT")).palette, PALETTE)
        os.rename(self.path("LOGO.CUT"), self.path("Logo.Cut"))
        self.assertEqual(cutflt.read(self.path("logo.cut")).palette, PALETTE)

    def test_missing_or_malformed_palette_file(self):
        cutflt.write(self.path("a.cut"), 3, 1, b"\x00\x05\xfd", PALETTE)
        os.remove(self.path("a.PAL"))
        image = cutflt.read(self.path("a.cut"))
        self.assertIsNone(image.palette_file)
        self.assertEqual(image.palette, [default_palette_entry(i) for i in range(256)])
        self.write_file("a.PAL", b"RIFF" + bytes(2044))
        image = cutflt.read(self.path("a.cut"))
        self.assertIsNone(image.palette)
        self.assertEqual(image.palette_file, self.path("a.PAL"))
        self.assertEqual(image.pixels, b"\x00\x05\xfd")

    def test_files_the_filter_refuses(self):
        cutflt.write(self.path("good.cut"), 20, 4, pattern(20, 4), PALETTE)
        with open(self.path("good.cut"), "rb") as f:
            data = f.read()
        cases = [
            ("text.cut", b"this is no CUT file\n" * 4, cutflt._n.FLT_ERR_FORMAT),
            ("empty.cut", b"", cutflt._n.FLT_ERR_FORMAT),
            ("cut-short.cut", data[:-5], cutflt._n.FLT_ERR_BAD_ROW),
        ]
        for name, content, status in cases:
            with self.subTest(name=name):
                self.write_file(name, content)
                with self.assertRaises(cutflt.CutError) as caught:
                    cutflt.read(self.path(name))
                self.assertEqual(caught.exception.status, status)
                self.assertIn(name, str(caught.exception))
        with self.assertRaises(FileNotFoundError):
            cutflt.read(self.path("missing.cut"))
        with self.assertRaises(IsADirectoryError):
            cutflt.probe(self.dir)

    def test_a_failed_save_leaves_what_was_there(self):
        self.write_file("old.cut", b"old image")
        self.write_file("old.PAL", b"old palette")
        before = self.files()
        wide = 65018  # one pixel wider than a save accepts
        cases = [
            (ValueError, (self.path("old.cut"), 2, 2, b"\x00" * 3, PALETTE)),
            (ValueError, (self.path("old.cut"), 0, 2, b"", PALETTE)),
            (ValueError, (self.path("old.cut"), 1, 1, b"\x00", [(256, 0, 0)])),
            (ValueError, (self.path("old.cut"), 1, 1, b"\x00", PALETTE + [(0, 0, 0)])),
            (cutflt.CutError, (self.path("old.cut"), wide, 1, bytes(wide), PALETTE)),
            (cutflt.CutError, (self.path("n" * 300 + ".cut"), 1, 1, b"\x00", PALETTE)),
            (OSError, (self.path("no-such-dir", "x.cut"), 1, 1, b"\x00", PALETTE)),
        ]
        for error, arguments in cases:
            with self.subTest(error=error.__name__, width=arguments[1]):
                with self.assertRaises(error):
                    cutflt.write(*arguments)
                self.assertEqual(self.files(), before)
        with open(self.path("old.PAL"), "rb") as f:
            self.assertEqual(f.read(), b"old palette")

class Pillow(InProcess, unittest.TestCase):
    def test_open_gives_mode_p_with_the_palette_files_colours(self):
        pixels = pattern(40, 6)
        cutflt.write(self.path("PIC.CUT"), 40, 6, pixels, PALETTE)
        os.rename(self.path("PIC.PAL"), self.path("pic.pal"))
        with Image.open(self.path("PIC.CUT")) as image:
            self.assertEqual((image.format, image.mode, image.size), ("CUT", "P", (40, 6)))
            self.assertEqual(image.tobytes(), pixels)
            self.assertEqual(image.getpalette("RGB"), [c for rgb in PALETTE for c in rgb])
            self.assertEqual(image.convert("RGB").getpixel((1, 1)), PALETTE[pixels[41]])
        self.assertEqual(Image.MIME["CUT"], "image/x-cut")

    def test_save_writes_cut_and_pal_that_read_back(self):
        source = Image.frombytes("P", (30, 4), pattern(30, 4))
        source.putpalette([c for rgb in PALETTE[:16] for c in rgb])
        source.save(self.path("OUT.CUT"))
        self.assertEqual(self.files(), ["OUT.CUT", "OUT.PAL"])
        image = cutflt.read(self.path("OUT.CUT"))
        self.assertEqual(image.pixels, source.tobytes())
        self.assertEqual(image.palette, PALETTE[:16] + [(0, 0, 0)] * 240)

        grey = Image.frombytes("L", (3, 1), b"\x00\x80\xff")
        grey.save(self.path("grey.cut"))
        with Image.open(self.path("grey.cut")) as back:
            self.assertEqual(back.convert("L").tobytes(), b"\x00\x80\xff")
        Image.new("1", (5, 2), 1).save(self.path("bits.cut"))
        self.assertEqual(cutflt.read(self.path("bits.cut")).pixels, b"\xff" * 10)

    def test_save_refuses_what_cut_cannot_hold_and_leaves_nothing(self):
        before = self.files()
        with self.assertRaises(OSError):
            Image.new("RGB", (4, 4)).save(self.path("colour.cut"))
        with self.assertRaises(ValueError):
            Image.new("P", (4, 4)).save(io.BytesIO(), format="CUT")
        self.assertEqual(self.files(), before)

    def test_missing_and_malformed_palettes_warn(self):
        cutflt.write(self.path("w.cut"), 2, 1, b"\x05\x06", PALETTE)
        os.remove(self.path("w.PAL"))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with Image.open(self.path("w.cut")) as image:
                self.assertEqual(image.convert("RGB").getpixel((0, 0)), default_palette_entry(5))
        self.assertIn("default palette", str(caught[0].message))
        self.write_file("w.PAL", b"\x00" * 2048)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with Image.open(self.path("w.cut")) as image:
                self.assertEqual(image.convert("RGB").getpixel((1, 0)), (6, 6, 6))
        self.assertIn("malformed", str(caught[0].message))

    def test_other_files_are_left_to_other_plugins(self):
        Image.new("RGB", (3, 2), (1, 2, 3)).save(self.path("plain.png"))
        with Image.open(self.path("plain.png")) as image:
            self.assertEqual(image.format, "PNG")
        self.write_file("text.cut", b"not an image\n" * 3)
        with self.assertRaises(UnidentifiedImageError):
            Image.open(self.path("text.cut"))
        cutflt.write(self.path("mem.cut"), 1, 1, b"\x00", PALETTE)
        with open(self.path("mem.cut"), "rb") as f:
            data = f.read()
        with self.assertRaises(UnidentifiedImageError):
            Image.open(io.BytesIO(data))


class Converter(unittest.TestCase):
    """The files against cutconv, another host of the same filter."""

    def setUp(self):
        self.cutconv = os.environ.get("CUTCONV")
        if not self.cutconv:
            self.skipTest("CUTCONV is not set")
        self.dir = tempfile.mkdtemp(prefix="cutflt-python-")
        self.addCleanup(shutil.rmtree, self.dir)

    def cutconv_run(self, *args):
        subprocess.run([self.cutconv, "-q", *args], cwd=self.dir, check=True)

    def test_saved_files_decode_and_encoded_files_open(self):
        pixels = pattern(33, 5)
        source = Image.frombytes("P", (33, 5), pixels)
        source.putpalette([c for rgb in PALETTE for c in rgb])
        source.save(os.path.join(self.dir, "x.CUT"))
        self.cutconv_run("decode", "x.CUT", "-o", "x.png")
        with Image.open(os.path.join(self.dir, "x.png")) as png:
            self.assertEqual((png.format, png.mode), ("PNG", "P"))
            self.assertEqual(png.tobytes(), pixels)
            self.assertEqual(png.getpalette("RGB"), [c for rgb in PALETTE for c in rgb])
            png.save(os.path.join(self.dir, "y.png"))
        self.cutconv_run("encode", "y.png", "-o", "Y.CUT")
        with Image.open(os.path.join(self.dir, "Y.CUT")) as image:
            self.assertEqual(image.tobytes(), pixels)
            self.assertEqual(image.getpalette("RGB"), [c for rgb in PALETTE for c in rgb])


if __name__ == "__main__":
    unittest.main()
