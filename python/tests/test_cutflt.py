# SPDX-License-Identifier: MIT
"""Tests of the installed cutflt package and its Pillow plugin, in the
interpreter that runs them (Debian's, in a virtual environment that sees
python3-pil):

    python -m pip install --no-build-isolation ./python
    CUTCONV=build/native/tools/cutconv/cutconv python python/tests/test_cutflt.py

CUTCONV, when set, is used to check the files against the converter.
CUTFLT_EXPECT_INSTALLED=1 fails the run when cutflt is imported from the
source tree rather than from an installed package.
"""
import io
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import tracemalloc
import unittest
import warnings
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from importlib import metadata
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_ROOT = os.path.dirname(os.path.dirname(HERE))

import cutflt  # noqa: E402
import cutflt.pillow  # noqa: E402,F401 (registers the plugin)
from PIL import Image, ImageFile, UnidentifiedImageError  # noqa: E402

sys.path.insert(0, os.path.join(SOURCE_ROOT, "tests", "cutconv"))
from kernel_palette import default_palette_entry  # noqa: E402

PALETTE = [((i * 97) % 256, (i * 57 + 13) % 256, (255 - i * 31) % 256) for i in range(256)]
FLAT = [c for rgb in PALETTE for c in rgb]
DEFAULT = [default_palette_entry(i) for i in range(256)]
GREY = [(i, i, i) for i in range(256)]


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


def cut_palette_bytes(colours, limit=255):
    """A palette file as the filter writes it, stated independently: "AH",
    the format code, kind 10, four limit words, then the entries in 512-byte
    blocks that no entry crosses."""
    data = bytearray(2048)
    data[0:2] = b"AH"
    data[2:4] = (0xE3).to_bytes(2, "little")
    data[6:8] = (10).to_bytes(2, "little")
    for i in range(4):
        data[12 + 2 * i : 14 + 2 * i] = limit.to_bytes(2, "little")
    offset = 40
    for red, green, blue in colours:
        if offset % 512 + 6 >= 512:
            offset += 512 - offset % 512
        data[offset : offset + 6] = bytes((red, 0, green, 0, blue, 0))
        offset += 6
    return bytes(data)


class InProcess:
    """Fails any attempt to start a program: the package works in-process."""

    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="cutflt-python-")
        os.chmod(self.dir, 0o755)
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

    def read_file(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def snapshot(self):
        """Every file below the folder with its bytes (folders and FIFOs by kind)."""
        found = {}
        for root, folders, names in os.walk(self.dir):
            for name in folders + names:
                full = os.path.join(root, name)
                mode = os.lstat(full).st_mode
                found[os.path.relpath(full, self.dir)] = (
                    self.read_file(full) if stat.S_ISREG(mode) else stat.S_IFMT(mode)
                )
        return found


@contextmanager
def umask(mask):
    previous = os.umask(mask)
    try:
        yield
    finally:
        os.umask(previous)


@contextmanager
def unprivileged():
    """Runs the block as nobody when the tests run as root, so that a file
    of mode 000 cannot be read."""
    if os.geteuid() != 0:
        yield
        return
    os.seteuid(65534)
    try:
        yield
    finally:
        os.seteuid(0)


class Installed(unittest.TestCase):
    def test_the_package_is_the_installed_one_with_its_version(self):
        if os.environ.get("CUTFLT_EXPECT_INSTALLED") != "1":
            self.skipTest("run from a build folder, not installed")
        self.assertEqual(metadata.version("cutflt"), cutflt.__version__)
        with open(os.path.join(SOURCE_ROOT, "CMakeLists.txt"), encoding="utf-8") as cmake:
            self.assertIn(f"project(cutflt VERSION {cutflt.__version__} ", cmake.read())
        package = os.path.dirname(os.path.realpath(cutflt._cutflt.__file__))
        self.assertFalse(package.startswith(os.path.join(SOURCE_ROOT, "python") + os.sep), package)
        self.assertEqual(os.path.dirname(os.path.realpath(cutflt.__file__)), package)


class Library(InProcess, unittest.TestCase):
    def test_write_then_read_gives_the_pixels_and_palette_back(self):
        for width, height in ((1, 1), (300, 7), (127, 3), (1000, 2), (65017, 1)):
            with self.subTest(width=width, height=height):
                name = self.path(f"p{width}x{height}.CUT")
                pixels = pattern(width, height)
                cutflt.write(name, width, height, pixels, PALETTE)
                self.assertEqual(self.read_file(f"p{width}x{height}.PAL"), cut_palette_bytes(PALETTE))
                image = cutflt.read(name)
                self.assertEqual((image.width, image.height, image.rows), (width, height, height))
                self.assertEqual(image.pixels, pixels)
                self.assertEqual(image.palette, PALETTE)
                self.assertEqual(image.palette_file, self.path(f"p{width}x{height}.PAL"))
                self.assertEqual((image.palette_warnings, image.damage), ((), None))
                self.assertEqual(cutflt.probe(name), (width, height))
        self.assertEqual([f for f in self.files() if f.startswith(".")], [])

    def test_bytes_and_pathlike_paths_are_answered_in_kind(self):
        import pathlib

        name = os.fsencode(self.path("short.cut"))
        cutflt.write(name, 4, 1, b"\x00\x01\x02\x03", [(1, 2, 3), (4, 5, 6)])
        image = cutflt.read(name)
        self.assertEqual(image.palette[:3], [(1, 2, 3), (4, 5, 6), (0, 0, 0)])
        self.assertEqual(image.palette_file, os.fsencode(self.path("short.PAL")))
        self.assertEqual(cutflt.read(pathlib.Path(self.path("short.cut"))).palette_file,
                         self.path("short.PAL"))

    def test_the_palette_file_by_the_path_rule_in_any_letter_case(self):
        self.assertEqual(cutflt.palette_path("/pics/logo.cut"), "/pics/logo.PAL")
        self.assertEqual(cutflt.palette_path("a.b.cut"), "a.b.PAL")
        self.assertEqual(cutflt.palette_path(b"x/name"), b"x/name.PAL")
        self.assertIsNone(cutflt.palette_path("d" * 300 + "/x.cut"))

        cutflt.write(self.path("LOGO.CUT"), 2, 1, b"\x07\x08", PALETTE)
        os.rename(self.path("LOGO.PAL"), self.path("logo.pal"))
        self.write_file("lOgO.pAl", cut_palette_bytes(GREY))  # the lowest in byte order wins
        self.assertEqual(cutflt.find_palette(self.path("LOGO.CUT")), self.path("lOgO.pAl"))
        os.remove(self.path("lOgO.pAl"))
        self.assertEqual(cutflt.read(self.path("LOGO.CUT")).palette, PALETTE)
        os.rename(self.path("LOGO.CUT"), self.path("Logo.Cut"))
        self.assertEqual(cutflt.read(self.path("Logo.Cut")).palette_file, self.path("logo.pal"))
        # A save beside a case variant replaces that file: the pair stays one.
        cutflt.write(self.path("Logo.Cut"), 2, 1, b"\x01\x02", GREY)
        self.assertEqual(self.files(), ["Logo.Cut", "logo.pal"])
        self.assertEqual(cutflt.read(self.path("Logo.Cut")).palette, GREY)

    def test_palette_reports_say_what_was_used_and_why(self):
        def writes(data):
            def make(pal):
                with open(pal, "wb") as f:
                    f.write(data)

            return make

        def unreadable(pal):
            writes(cut_palette_bytes(PALETTE))(pal)
            os.chmod(pal, 0)

        six_bit = [(r // 4, g // 4, b // 4) for r, g, b in PALETTE]
        jasc = b"JASC-PAL\r\n0100\r\n2\r\n1 2 3\r\n4 5 6\r\n"
        cases = [
            # (name, what its .PAL is, colours used, whether palette_file names it,
            #  the warning's words)
            ("missing", lambda pal: None, DEFAULT, False, "no palette file {pal}; the kernel's default"),
            ("fifo", os.mkfifo, DEFAULT, False,
             "the palette file {pal} is not a regular file; the kernel's default palette"),
            ("folder", os.mkdir, DEFAULT, False,
             "the palette file {pal} is a directory; the kernel's default palette"),
            ("unreadable", unreadable, DEFAULT, False,
             "the palette file {pal} cannot be read: Permission denied; the kernel's"),
            ("malformed", writes(b"RIFF" + bytes(2044)), GREY, False,
             "the palette file {pal} is malformed; a greyscale palette was used"),
            ("jasc", writes(jasc), GREY, False, "{pal} is a JASC palette, not a CUT palette"),
            # Entry 159 is cut short: its red byte is there, its green and blue are not.
            ("short", writes(cut_palette_bytes(PALETTE)[:1000]),
             PALETTE[:159] + [(PALETTE[159][0], 0, 0)] + [(0, 0, 0)] * 96, True,
             "{pal} holds 159 of 256 colours (1000 bytes of 1584); the rest are black"),
            ("six-bit", writes(cut_palette_bytes(six_bit, limit=63)),
             [tuple((v * 255 + 31) // 63 for v in c) for c in six_bit], True,
             "{pal} states a maximum of 63 per channel; colours scaled to 0..255"),
            ("good", writes(cut_palette_bytes(PALETTE)), PALETTE, True, None),
        ]
        for label, make, colours, named, words in cases:
            with self.subTest(palette=label):
                name, pal = self.path(f"{label}.cut"), self.path(f"{label}.PAL")
                cutflt.write(name, 3, 1, b"\x00\x05\xfd", PALETTE)
                os.remove(pal)
                make(pal)
                with unprivileged():
                    image = cutflt.read(name)
                    with warnings.catch_warnings(record=True) as caught:
                        warnings.simplefilter("always")
                        with Image.open(name) as opened:
                            opened.load()
                            info = dict(opened.info)
                            shown = opened.convert("RGB").getpixel((1, 0))
                used = pal if named else None
                self.assertEqual(image.pixels, b"\x00\x05\xfd")
                self.assertEqual(image.palette, colours)
                self.assertEqual((image.palette_file, info["palette_file"]), (used, used))
                self.assertEqual(shown, colours[5])
                if words is None:
                    self.assertEqual(image.palette_warnings, ())
                    self.assertNotIn("palette_warning", info)
                    self.assertEqual(caught, [])
                else:
                    self.assertEqual(len(image.palette_warnings), 1, image.palette_warnings)
                    self.assertIn(words.format(pal=pal), image.palette_warnings[0])
                    self.assertEqual(info["palette_warning"], image.palette_warnings[0])
                    self.assertEqual([str(w.message) for w in caught],
                                     [f"{name}: {image.palette_warnings[0]}"])

    def test_a_palette_named_by_the_caller(self):
        cutflt.write(self.path("g.cut"), 2, 1, b"\x00\x01", PALETTE)
        self.write_file("other.pal", b"JASC-PAL\n0100\n2\n9 8 7\n6 5 4\n")
        image = cutflt.read(self.path("g.cut"), palette=self.path("other.pal"))
        self.assertEqual(image.palette[:3], [(9, 8, 7), (6, 5, 4), (0, 0, 0)])
        self.assertEqual(image.palette_file, self.path("other.pal"))
        riff = b"RIFF" + (24).to_bytes(4, "little") + b"PAL data" + (12).to_bytes(4, "little")
        riff += b"\x00\x03\x02\x00" + b"\x0a\x0b\x0c\x00\x0d\x0e\x0f\x00"
        self.write_file("riff.pal", riff)
        self.assertEqual(cutflt.read(self.path("g.cut"), self.path("riff.pal")).palette[:2],
                         [(10, 11, 12), (13, 14, 15)])
        six_bit = cut_palette_bytes([(63, 0, 21)], limit=63)
        self.write_file("six.pal", six_bit)
        self.assertEqual(cutflt.read(self.path("g.cut"), self.path("six.pal")).palette[0], (255, 0, 85))
        self.assertEqual(
            cutflt.read(self.path("g.cut"), self.path("six.pal"), raw_palette=True).palette[0],
            (63, 0, 21))
        for content in (b"plain text", b"JASC-PAL\n0100\n300\n"):
            self.write_file("bad.pal", content)
            with self.assertRaises(cutflt.CutError) as caught:
                cutflt.read(self.path("g.cut"), palette=self.path("bad.pal"))
            self.assertIn("bad.pal", str(caught.exception))

    def test_files_that_are_no_whole_cut_image(self):
        cutflt.write(self.path("good.cut"), 20, 4, pattern(20, 4), PALETTE)
        data = self.read_file("good.cut")
        os.mkfifo(self.path("fifo.cut"))
        os.mkdir(self.path("folder.cut"))
        cases = [
            ("text.cut", b"this is no CUT file\n" * 4, cutflt.CutError, "the header's reserved word"),
            ("empty.cut", b"", cutflt.CutError, "shorter than its 6-byte header"),
            ("cut-short.cut", data[:-5], cutflt.CutError, "row 3 at byte "),
            ("huge.cut", b"\xff\xff\xff\xff\x00\x00\x01\x00\x00\x00\x00\x00\x00", cutflt.CutError,
             "row 1 at byte 9: the row's record is empty"),
            ("fifo.cut", None, cutflt.CutError, "is not a regular file"),
            ("folder.cut", None, IsADirectoryError, "folder.cut"),
            ("missing.cut", None, FileNotFoundError, "missing.cut"),
        ]
        for name, content, error, words in cases:
            with self.subTest(name=name):
                if content is not None:
                    self.write_file(name, content)
                for call in (cutflt.read, cutflt.probe):
                    with self.assertRaises(error) as caught:
                        call(self.path(name))
                    self.assertIn(words, str(caught.exception))
                    self.assertIn(name, str(caught.exception))

    def test_names_in_messages_are_printable(self):
        for name in (b"new\nline.cut", b"esc\x1b[2J.cut", b"not-utf8-\xff.cut"):
            with self.subTest(name=name):
                path = os.path.join(os.fsencode(self.dir), name)
                cutflt.write(path, 2, 1, b"\x01\x02", PALETTE)
                os.remove(cutflt.palette_path(path))
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    with Image.open(os.fsdecode(path)) as image:
                        image.load()
                with open(path, "r+b") as f:
                    f.truncate(8)
                with self.assertRaises(cutflt.CutError) as error:
                    cutflt.read(path)
                for text in (str(caught[0].message), str(error.exception)):
                    self.assertTrue(text.isprintable(), text)
                    self.assertIn(repr(os.fsdecode(name))[1:-1], text)

    def test_memory_follows_the_file_and_the_pixels_are_held_once(self):
        self.write_file("claims.cut", b"\xff\xff\xff\xff\x00\x00\x01\x00\x00\x00\x00\x00\x00")
        # Larger than the bytes object a thread keeps for its next read.
        cutflt.write(self.path("big.cut"), 3000, 3000, bytes(3000 * 3000), PALETTE)
        tracemalloc.start()
        tracemalloc.reset_peak()
        try:
            with self.assertRaises(cutflt.CutError):
                cutflt.read(self.path("claims.cut"))
            self.assertLess(tracemalloc.get_traced_memory()[1], 1 << 20)
            tracemalloc.reset_peak()
            image = cutflt.read(self.path("big.cut"))
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        self.assertEqual(len(image.pixels), 9_000_000)
        self.assertLess(peak, 9_000_000 * 1.2)

    def test_salvage_gives_the_good_rows_and_fills_the_rest(self):
        pixels = pattern(50, 8)
        cutflt.write(self.path("d.cut"), 50, 8, pixels, PALETTE)
        data = bytearray(self.read_file("d.cut"))
        offset = 6
        for _ in range(5):
            offset += 2 + int.from_bytes(data[offset : offset + 2], "little")
        closing = offset + 2 + int.from_bytes(data[offset : offset + 2], "little") - 1
        data[closing] = 0x41
        self.write_file("d.cut", bytes(data))  # row 5 closes with neither 00 nor 80
        self.write_file("s.cut", self.read_file("d.cut")[: offset + 1])  # cut inside row 5's length
        # A row that does not unpack: the rows after it are filled. Records
        # that end early: the image is cut to the rows the file gave.
        cases = [("d.cut", closing, 8, b"\x07" * 150, ""),
                 ("s.cut", offset, 5, b"", "; the file holds 5 rows, so the image was cut to 5")]
        for name, at, height, filled, cut in cases:
            with self.subTest(name=name):
                with self.assertRaises(cutflt.CutError):
                    cutflt.read(self.path(name))
                image = cutflt.read(self.path(name), salvage=True, fill=7)
                self.assertEqual((image.rows, image.height), (5, height))
                self.assertEqual(image.pixels, pixels[: 5 * 50] + filled)
                self.assertTrue(image.damage.startswith(f"damaged at row 5 (row 5 at byte {at}: "))
                self.assertTrue(image.damage.endswith(
                    f"): recovered 5 of 8 rows, the rest filled with index 7{cut}"), image.damage)
        self.write_file("none.cut", b"\x05\x00\x02\x00\x00\x00\x00\x00")
        with self.assertRaises(cutflt.CutError) as caught:
            cutflt.read(self.path("none.cut"), salvage=True)
        self.assertIn("no row could be recovered", str(caught.exception))

    def test_a_failed_save_leaves_what_was_there(self):
        self.write_file("old.cut", b"old image")
        self.write_file("old.PAL", b"old palette")
        os.mkdir(self.path("dir.cut"))
        os.mkfifo(self.path("fifo.cut"))
        before = self.snapshot()
        wide = 65018  # one pixel wider than a save accepts
        old = self.path("old.cut")
        cases = [
            (ValueError, (old, 2, 2, b"\x00" * 3, PALETTE)),
            (cutflt.CutError, (old, 0, 2, b"", PALETTE)),
            (ValueError, (old, 1, 1, b"\x00", [(256, 0, 0)])),
            (ValueError, (old, 1, 1, b"\x00", PALETTE + [(0, 0, 0)])),
            (cutflt.CutError, (old, wide, 1, bytes(wide), PALETTE)),
            (cutflt.CutError, (old, 70000, 1, bytes(70000), PALETTE)),
            (cutflt.CutError, (self.path("n" * 300 + ".cut"), 1, 1, b"\x00", PALETTE)),
            (OSError, (self.path("no-such-dir", "x.cut"), 1, 1, b"\x00", PALETTE)),
            (cutflt.CutError, (self.path("dir.cut"), 1, 1, b"\x00", PALETTE)),
            (cutflt.CutError, (self.path("fifo.cut"), 1, 1, b"\x00", PALETTE)),
        ]
        for error, arguments in cases:
            with self.subTest(error=error.__name__, path=os.path.basename(arguments[0]),
                              width=arguments[1]):
                with self.assertRaises(error):
                    cutflt.write(*arguments)
                self.assertEqual(self.snapshot(), before)

    def test_a_refused_rename_of_the_image_puts_the_old_palette_back(self):
        self.write_file("old.cut", b"old image")
        self.write_file("old.PAL", b"old palette")
        before = self.snapshot()
        real_replace = os.replace

        def refuse_the_image(source, target):
            if os.fsdecode(target).endswith("old.cut"):
                raise PermissionError(1, "Operation not permitted", os.fsdecode(target))
            return real_replace(source, target)

        with mock.patch("os.replace", side_effect=refuse_the_image):
            with self.assertRaises(PermissionError):
                cutflt.write(self.path("old.cut"), 1, 1, b"\x00", PALETTE)
        self.assertEqual(self.snapshot(), before)

    def test_saved_files_follow_the_umask(self):
        for mask in (0o022, 0o077, 0o002):
            with self.subTest(umask=oct(mask)), umask(mask):
                cutflt.write(self.path("m.cut"), 1, 1, b"\x00", PALETTE)
                Image.new("P", (2, 2)).save(self.path("pil.cut"))
                for name in ("m.cut", "m.PAL", "pil.cut", "pil.PAL"):
                    self.assertEqual(stat.S_IMODE(os.stat(self.path(name)).st_mode), 0o666 & ~mask,
                                     name)

    def test_threads_read_and_open_the_same_images_as_one_thread(self):
        names = []
        for i in range(24):
            names.append(self.path(f"t{i}.cut"))
            cutflt.write(names[-1], 64 + i, 9 + i % 5, pattern(64 + i, 9 + i % 5), PALETTE)

        def through_pillow(name):
            with Image.open(name) as image:
                return image.tobytes(), image.getpalette()

        for work in (lambda name: cutflt.read(name).pixels, through_pillow):
            alone = [work(name) for name in names]
            with ThreadPoolExecutor(8) as pool:
                for _ in range(3):
                    self.assertEqual(list(pool.map(work, names)), alone)


# Files Pillow writes in other formats, which must stay theirs after the
# plugin is registered: (name, mode, size, format, save options).
OTHER_FORMATS = [
    ("p.tga", "P", (256, 1), "TGA", {}),
    ("rgb.tga", "RGB", (7, 3), "TGA", {}),
    ("p.pcx", "P", (16, 2), "PCX", {}),
    ("l.bmp", "L", (9, 4), "BMP", {}),
    ("p.bmp", "P", (256, 1), "BMP", {}),
    ("i.ico", "RGBA", (16, 16), "ICO", {}),
    ("p.gif", "P", (12, 5), "GIF", {}),
    ("p.png", "P", (256, 1), "PNG", {}),
    ("rgb.png", "RGB", (3, 2), "PNG", {}),
]


class Pillow(InProcess, unittest.TestCase):
    def test_open_gives_mode_p_with_the_palette_files_colours(self):
        pixels = pattern(40, 6)
        cutflt.write(self.path("PIC.CUT"), 40, 6, pixels, PALETTE)
        os.rename(self.path("PIC.PAL"), self.path("pic.pal"))
        with Image.open(self.path("PIC.CUT")) as image:
            self.assertEqual((image.format, image.mode, image.size), ("CUT", "P", (40, 6)))
            self.assertEqual(image.tobytes(), pixels)
            self.assertEqual(image.getpalette("RGB"), FLAT)
            self.assertEqual(image.info["palette_file"], self.path("pic.pal"))
            self.assertEqual(image.convert("RGB").getpixel((1, 1)), PALETTE[pixels[41]])
        self.assertEqual(Image.MIME["CUT"], "image/x-cut")

    def test_other_formats_keep_their_format(self):
        for name, mode, size, kind, options in OTHER_FORMATS:
            with self.subTest(name=name):
                Image.new(mode, size).save(self.path(name), **options)
                with Image.open(self.path(name)) as image:
                    self.assertEqual(image.format, kind)
                    image.load()
        cutflt.write(self.path("still.cut"), 3, 2, b"\x01" * 6, PALETTE)
        with Image.open(self.path("still.cut")) as image:
            self.assertEqual(image.format, "CUT")

    def test_a_cut_file_is_claimed_by_its_name_or_when_the_caller_names_the_format(self):
        # 5 x 2: the first bytes read as a TGA header too, which must not win.
        cutflt.write(self.path("named.CuT"), 5, 2, pattern(5, 2), PALETTE)
        cutflt.write(self.path("image.cut"), 5, 4, pattern(5, 4), PALETTE)
        shutil.copy(self.path("image.cut"), self.path("image.bin"))
        data = self.read_file("image.bin")
        with Image.open(self.path("named.CuT")) as image:
            self.assertEqual((image.format, image.tobytes()), ("CUT", pattern(5, 2)))
        with self.assertRaises(UnidentifiedImageError):
            Image.open(self.path("image.bin"))
        with self.assertRaises(UnidentifiedImageError):
            Image.open(io.BytesIO(data))
        with Image.open(self.path("image.bin"), formats=["PNG", "CUT"]) as image:
            self.assertEqual(image.tobytes(), pattern(5, 4))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with Image.open(io.BytesIO(data), formats=["CUT"]) as image:
                self.assertEqual(image.tobytes(), pattern(5, 4))
                self.assertEqual(image.getpalette("RGB")[:6], [*DEFAULT[0], *DEFAULT[1]])
        self.assertIn("an image in memory has no palette file", str(caught[0].message))
        for content in (b"not an image\n" * 3, data[:6] + b"\x00\x00" + data[8:],
                        data[:6] + b"\xff\x7f" + data[8:]):
            self.write_file("text.cut", content)
            with self.assertRaises(UnidentifiedImageError):
                Image.open(self.path("text.cut"))

    def test_save_writes_cut_and_pal_that_read_back(self):
        source = Image.frombytes("P", (30, 4), pattern(30, 4))
        source.putpalette(FLAT[:48])
        source.save(self.path("OUT.CUT"))
        self.assertEqual(self.files(), ["OUT.CUT", "OUT.PAL"])
        image = cutflt.read(self.path("OUT.CUT"))
        self.assertEqual(image.pixels, source.tobytes())
        self.assertEqual(image.palette, PALETTE[:16] + [(0, 0, 0)] * 240)

        grey = Image.frombytes("L", (3, 1), b"\x00\x80\xff")
        grey.save(self.path("grey.cut"))
        with Image.open(self.path("grey.cut")) as back:
            self.assertEqual(back.convert("L").tobytes(), b"\x00\x80\xff")
        Image.new("1", (5, 2), 1).save(self.path("bits.img"), format="cut")
        self.assertEqual(cutflt.read(self.path("bits.img")).pixels, b"\xff" * 10)
        with open(self.path("named.cut"), "wb") as f:
            Image.new("P", (2, 1), 3).save(f, format="CUT")
        self.assertEqual(cutflt.read(self.path("named.cut")).pixels, b"\x03\x03")

    def test_a_failed_save_leaves_what_was_there(self):
        self.write_file("keep.CUT", b"old image")
        self.write_file("keep.PAL", b"old palette")
        before = self.snapshot()
        cases = [
            (OSError, Image.new("RGB", (4, 4)), "keep.CUT", {}),
            (OSError, Image.new("RGBA", (4, 4)), "keep.cut", {}),
            (cutflt.CutError, Image.new("P", (70000, 1)), "keep.CUT", {}),
            (cutflt.CutError, Image.new("L", (65018, 1)), "keep.CUT", {}),
            (OSError, Image.new("RGB", (4, 4)), "keep.img", {"format": "CUT"}),
        ]
        for error, image, name, options in cases:
            with self.subTest(mode=image.mode, size=image.size, name=name):
                with self.assertRaises(error):
                    image.save(self.path(name), **options)
                self.assertEqual(self.snapshot(), before)
        with self.assertRaises(OSError):
            cutflt.save(Image.new("RGB", (4, 4)), self.path("keep.CUT"))
        with self.assertRaises(ValueError):
            Image.new("P", (4, 4)).save(io.BytesIO(), format="CUT")
        self.assertEqual(self.snapshot(), before)
        # Other formats still go through Pillow's own save.
        Image.new("RGB", (2, 2)).save(self.path("other.png"))
        with Image.open(self.path("other.png")) as image:
            self.assertEqual(image.format, "PNG")

    def test_truncated_images_flag_salvages_the_good_rows(self):
        pixels = pattern(40, 10)
        cutflt.write(self.path("t.cut"), 40, 10, pixels, PALETTE)
        data = self.read_file("t.cut")
        self.write_file("t.cut", data[: len(data) - 30])
        image = cutflt.read(self.path("t.cut"), salvage=True)
        self.assertLess(image.rows, 10)
        filled = image.pixels + bytes(40 * (10 - image.rows))  # Pillow's image keeps its height
        with Image.open(self.path("t.cut")) as opened:
            with self.assertRaises(OSError) as caught:
                opened.load()
        self.assertIn("the file ends inside the row's record", str(caught.exception))
        with mock.patch.object(ImageFile, "LOAD_TRUNCATED_IMAGES", True):
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                with Image.open(self.path("t.cut")) as opened:
                    opened.load()
                    self.assertEqual(opened.tobytes(), filled)
                    self.assertIn(f"recovered {image.rows} of 10 rows", opened.info["damage"])
                    self.assertEqual(opened.getpalette("RGB"), FLAT)
        self.assertEqual(image.pixels[: image.rows * 40], pixels[: image.rows * 40])
        self.assertIn("recovered", str(caught[-1].message))


class Converter(unittest.TestCase):
    """The files against cutconv, another host of the same core."""

    def setUp(self):
        self.cutconv = os.environ.get("CUTCONV")
        if not self.cutconv:
            self.skipTest("CUTCONV is not set")
        self.dir = tempfile.mkdtemp(prefix="cutflt-python-")
        self.addCleanup(shutil.rmtree, self.dir)

    def cutconv_run(self, *args, check=True):
        return subprocess.run([self.cutconv, "-q", *args], cwd=self.dir, check=check,
                              capture_output=True, text=True)

    def test_saved_files_decode_and_encoded_files_open(self):
        pixels = pattern(33, 5)
        source = Image.frombytes("P", (33, 5), pixels)
        source.putpalette(FLAT)
        source.save(os.path.join(self.dir, "x.CUT"))
        self.cutconv_run("decode", "x.CUT", "-o", "x.png")
        with Image.open(os.path.join(self.dir, "x.png")) as png:
            self.assertEqual((png.format, png.mode), ("PNG", "P"))
            self.assertEqual(png.tobytes(), pixels)
            self.assertEqual(png.getpalette("RGB"), FLAT)
            png.save(os.path.join(self.dir, "y.png"))
        self.cutconv_run("encode", "y.png", "-o", "Y.CUT")
        with Image.open(os.path.join(self.dir, "Y.CUT")) as image:
            self.assertEqual(image.tobytes(), pixels)
            self.assertEqual(image.getpalette("RGB"), FLAT)

    def test_salvage_and_palette_warnings_match_the_converter(self):
        pixels = pattern(60, 12)
        cutflt.write(os.path.join(self.dir, "s.cut"), 60, 12, pixels, PALETTE)
        with open(os.path.join(self.dir, "s.cut"), "rb") as f:
            data = f.read()
        with open(os.path.join(self.dir, "s.cut"), "wb") as f:
            f.write(data[:-70])
        os.remove(os.path.join(self.dir, "s.PAL"))
        run = self.cutconv_run("decode", "--salvage", "--fill", "9", "s.cut", "-o", "s.png",
                               check=False)
        image = cutflt.read(os.path.join(self.dir, "s.cut"), salvage=True, fill=9)
        with Image.open(os.path.join(self.dir, "s.png")) as png:
            self.assertEqual((png.size, png.tobytes()), ((60, image.height), image.pixels))
            self.assertEqual([tuple(png.getpalette()[i : i + 3]) for i in range(0, 768, 3)],
                             image.palette)
        self.assertIn(image.damage, run.stderr)


if __name__ == "__main__":
    unittest.main()
