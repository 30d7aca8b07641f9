"""Tests of the desktop plugins through their real host libraries, against
what cutconv makes and reads of the same files.

    python3 plugin_test.py qt PROGRAM PLUGIN_DIR CUTCONV

    python3 plugin_test.py pixbuf PROGRAM LOADER CUTCONV

qt: PROGRAM is cut_qtN_test (plugins/qt/qt_host_test.cpp), PLUGIN_DIR the
directory given to Qt as QT_PLUGIN_PATH.
pixbuf: PROGRAM is cut_pixbuf_test (plugins/gdk-pixbuf/pixbuf_host_test.c),
LOADER the loader module, put in a module cache with the system's loaders
(gdk-pixbuf-query-loaders: $CUT_PIXBUF_QUERY_LOADERS, $CUT_PIXBUF_MODULEDIR);
the MIME type comes from data/cutflt-mime.xml in a MIME database of its own.
"""
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "cutconv"))
import pngtool  # noqa: E402
from pngtool import INDEXED  # noqa: E402

HOST = PROGRAM = PLUGIN_DIR = CUTCONV = None

# What a host may use while reading a hostile file: the 13-byte file that
# claims 11584 x 11584 would need 134 MB for its pixels alone.
DATA_LIMIT = 96 << 20
GREY = [(i, i, i) for i in range(256)]


def limit_data():
    resource.setrlimit(resource.RLIMIT_DATA, (DATA_LIMIT, DATA_LIMIT))


class Fixture:
    """A folder with CUT files made by cutconv encode, and what cutconv
    decode reads of them."""

    def __init__(self, folder):
        self.dir = folder

    def path(self, name):
        return os.path.join(self.dir, name)

    def cutconv(self, *args):
        result = subprocess.run([CUTCONV, "-q", *args], cwd=self.dir, capture_output=True)
        if result.returncode != 0:
            raise AssertionError(result.stderr.decode())

    def encode(self, png, cut):
        self.cutconv("encode", "--force", png, "-o", cut)

    def decoded(self, cut):
        """(width, height, indices, colours) as cutconv decode gives them."""
        out = self.path("decoded.png")
        self.cutconv("decode", "--force", cut, "-o", out)
        image = pngtool.read_png(out)
        assert image.colour_type == INDEXED
        palette = list(image.palette) + [(0, 0, 0)] * (256 - len(image.palette))
        indices = [index for row in image.rows for index in row]
        return image.width, image.height, indices, palette

    def indexed_png(self, name, width, height, palette):
        rows = [[(x * 7 + y * 3) % len(palette) for x in range(width)] for y in range(height)]
        # A long run, so that packing has runs as well as literals.
        rows[0] = [1] * width
        pngtool.write_png(self.path(name), width, height, INDEXED, 8, rows, palette=palette)
        return rows


def make_hostile(fixture):
    """The files every host must survive: (name, what it is). The images
    are refused; none crashes the host, hangs, or costs memory the bytes do
    not hold."""
    f = fixture
    with open(f.path("sample.CUT"), "rb") as src:
        good = src.read()
    files = {
        # A TGA header with an image ID: its first words read as a CUT
        # header (5 x 2, zero word at 4), its next as an empty record.
        "tga.cut": bytes([5, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2, 0, 24, 0])
        + b"ident" + bytes(12),
        # 11584 x 11584 in 13 bytes: one record, then nothing.
        "huge.cut": bytes([0x40, 0x2D, 0x40, 0x2D, 0, 0, 5, 0, 0x81, 7, 0x81, 9, 0]),
        "short.cut": good[: len(good) // 2],
        "empty.cut": b"",
        "header-only.cut": good[:6],
        "zero-width.cut": bytes([0, 0, 4, 0, 0, 0, 2, 0, 0x84, 1]),
    }
    for name, data in files.items():
        with open(f.path(name), "wb") as out:
            out.write(data)
    os.mkdir(f.path("folder.cut"))
    return sorted(files) + ["folder.cut"]


class QtHost(unittest.TestCase):
    """The Qt image plugin through QImageReader and QImageWriter."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="cut-qt-")
        self.addCleanup(shutil.rmtree, self.dir)
        self.f = Fixture(self.dir)
        shutil.copy(os.path.join(SOURCE, "samples", "sample.png"), self.f.path("sample.png"))
        self.f.encode("sample.png", "sample.CUT")

    def run_host(self, *args, timeout=30):
        env = dict(os.environ, QT_PLUGIN_PATH=PLUGIN_DIR, QT_QPA_PLATFORM="offscreen",
                   XDG_RUNTIME_DIR=self.dir)
        result = subprocess.run([PROGRAM, *args], cwd=self.dir, env=env, capture_output=True,
                                timeout=timeout, preexec_fn=limit_data)
        self.assertGreaterEqual(result.returncode, 0,
                                f"{args}: killed by signal {-result.returncode}")
        return result

    def read(self, *args):
        """The dump of an image read, as a dict; None when the read failed."""
        result = self.run_host(*args)
        lines = result.stdout.decode().splitlines()
        if result.returncode != 0:
            self.assertTrue(lines and lines[0].startswith("error"), result)
            return None
        image = {"text": {}}
        for line in lines:
            word, _, rest = line.partition(" ")
            if word == "text":
                key, _, value = rest.partition(": ")
                image["text"][key] = value
            elif word == "colours":
                image["colours"] = [tuple(bytes.fromhex(c)) for c in rest.split()]
            elif word == "option":
                key, _, value = rest.partition(": ")
                image["text"][key] = value
            elif word == "pixels":
                image["pixels"] = [int(p) for p in rest.split()]
            elif word == "rgb":
                image["rgb"] = [tuple(bytes.fromhex(c)) for c in rest.split()]
            else:
                image[word] = rest
        return image

    def assert_as_cutconv_decodes(self, image, cut, colours=None):
        width, height, indices, palette = self.f.decoded(cut)
        self.assertEqual(image["size"], f"{width} {height}")
        self.assertEqual(image["indexed"], "1")
        self.assertEqual(image["pixels"], indices)
        self.assertEqual(image["colours"], colours or palette)

    def test_qt_lists_the_format_and_its_mime_type(self):
        lines = self.run_host("formats").stdout.decode().splitlines()
        for line in ("read cut", "write cut", "mime image/x-cut"):
            self.assertIn(line, lines)

    def test_reads_by_name_in_the_palette_files_colours(self):
        image = self.read("read", "sample.CUT")
        self.assert_as_cutconv_decodes(image, "sample.CUT")
        self.assertEqual(image["format"], "cut")
        self.assertEqual(image["text"]["CUT colours"], "palette file")
        self.assertIn("sample.PAL", image["text"]["CUT palette"])
        # Names in other letter cases pair as the filter pairs them.
        os.rename(self.f.path("sample.PAL"), self.f.path("Sample.pal"))
        os.rename(self.f.path("sample.CUT"), self.f.path("SAMPLE.cut"))
        image = self.read("read", "SAMPLE.cut")
        self.assertEqual(image["text"]["CUT colours"], "palette file")
        self.assertIn("Sample.pal", image["text"]["CUT palette"])

    def test_a_six_bit_palette_is_scaled_as_cutconv_scales_it(self):
        palette = [(min(63, i), (i * 5) % 64, 63 - i % 64) for i in range(64)]
        self.f.indexed_png("vga.png", 9, 5, palette)
        self.f.encode("vga.png", "vga.CUT")
        with open(self.f.path("vga.PAL"), "r+b") as pal:
            data = bytearray(pal.read())
            for index in range(1, 4):  # the header's limit words: 63
                data[12 + 2 * index - 2] = 63
            pal.seek(0)
            pal.write(data)
        image = self.read("read", "vga.CUT")
        self.assert_as_cutconv_decodes(image, "vga.CUT")
        self.assertIn("scaled", image["text"]["CUT palette"])

    def test_grey_when_the_palette_cannot_be_known_or_read(self):
        shutil.copy(self.f.path("sample.CUT"), self.f.path("alone.cut"))
        shutil.copy(self.f.path("sample.CUT"), self.f.path("fifo.cut"))
        os.mkfifo(self.f.path("fifo.PAL"))
        shutil.copy(self.f.path("sample.CUT"), self.f.path("jasc.cut"))
        with open(self.f.path("jasc.PAL"), "w") as pal:
            pal.write("JASC-PAL\r\n0100\r\n256\r\n" + "255 0 0\r\n" * 256)
        cases = [
            # arguments, what the note names
            (("read-stream", "sample.CUT"), "not known"),
            (("read", "alone.cut"), "no palette file"),
            (("read", "fifo.cut"), "not a regular file"),
            (("read", "jasc.cut"), "not a CUT palette"),
        ]
        for args, note in cases:
            with self.subTest(args=args):
                image = self.read(*args)
                self.assert_as_cutconv_decodes(image, "sample.CUT", colours=GREY)
                self.assertEqual(image["text"]["CUT colours"], "grey")
                self.assertIn(note, image["text"]["CUT palette"])

    def test_writes_the_pair_cutconv_encode_writes(self):
        palette = [(10 * i % 256, 255 - i, 3 * i % 256) for i in range(200)]
        self.f.indexed_png("in.png", 300, 7, palette)
        self.f.encode("in.png", "expected.CUT")
        result = self.run_host("write", "in.png", "written.cut")
        self.assertEqual(result.returncode, 0, result)
        for ours, theirs in (("written.cut", "expected.CUT"), ("written.PAL", "expected.PAL")):
            with open(self.f.path(ours), "rb") as a, open(self.f.path(theirs), "rb") as b:
                self.assertEqual(a.read(), b.read(), ours)
        # Read back by Qt, the colours and pixels are the PNG's.
        image = self.read("read", "written.cut")
        self.assertEqual(image["colours"][:200], palette)

    def test_writing_needs_a_named_file(self):
        before = sorted(os.listdir(self.dir))
        result = self.run_host("write-stream", "sample.png")
        self.assertEqual(result.returncode, 1, result)
        self.assertIn("named file", result.stderr.decode())
        self.assertEqual(sorted(os.listdir(self.dir)), before)

    def test_a_palette_name_that_is_the_image_is_refused(self):
        self.f.indexed_png("in.png", 4, 4, [(1, 2, 3)] * 4)
        result = self.run_host("write", "in.png", "image.pal", "cut")
        self.assertEqual(result.returncode, 1, result)
        self.assertIn("own palette file", result.stderr.decode())

    def test_hostile_files(self):
        for name in make_hostile(self.f):
            with self.subTest(name=name):
                self.assertIsNone(self.read("read", name))
        # Under the same memory limit, a real image of that size is read.
        self.assertIsNotNone(self.read("read", "sample.CUT"))

    def test_other_formats_stay_theirs(self):
        # CUT has no signature: content alone never makes a file ours, so a
        # small BMP (a zero word at 4, like a CUT header) reads as a BMP and a
        # CUT without its extension is not taken for one.
        bmp = self.f.path("small.bmp")
        subprocess.run(["convert", self.f.path("sample.png"), "-resize", "8x8", bmp], check=True)
        self.assertEqual(self.read("read", "small.bmp")["format"], "bmp")
        shutil.copy(self.f.path("sample.CUT"), self.f.path("noext"))
        self.assertIsNone(self.read("read", "noext"))


class PixbufHost(QtHost):
    """The GdkPixbuf loader through the library: gdk_pixbuf_new_from_file,
    a GdkPixbufLoader fed bytes, gdk-pixbuf-thumbnailer."""

    @classmethod
    def setUpClass(cls):
        cls.env_dir = tempfile.mkdtemp(prefix="cut-pixbuf-env-")
        mime = os.path.join(cls.env_dir, "mime")
        os.makedirs(os.path.join(mime, "packages"))
        shutil.copy(os.path.join(SOURCE, "data", "cutflt-mime.xml"),
                    os.path.join(mime, "packages", "cutflt.xml"))
        subprocess.run(["update-mime-database", mime], check=True, capture_output=True)
        query = os.environ.get("CUT_PIXBUF_QUERY_LOADERS", "gdk-pixbuf-query-loaders")
        moduledir = os.environ["CUT_PIXBUF_MODULEDIR"]
        system = [os.path.join(moduledir, name) for name in sorted(os.listdir(moduledir))
                  if name.endswith(".so")]
        cache = subprocess.run([query, *system, PLUGIN_DIR], check=True, capture_output=True)
        cls.cache = os.path.join(cls.env_dir, "loaders.cache")
        with open(cls.cache, "wb") as f:
            f.write(cache.stdout)
        cls.env = dict(os.environ, GDK_PIXBUF_MODULE_FILE=cls.cache, XDG_DATA_HOME=cls.env_dir,
                       XDG_DATA_DIRS=cls.env_dir + ":/usr/share")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.env_dir)

    def setUp(self):
        super().setUp()

    def run_host(self, *args, program=None, timeout=30):
        result = subprocess.run([program or PROGRAM, *args], cwd=self.dir, env=self.env,
                                capture_output=True, timeout=timeout, preexec_fn=limit_data)
        self.assertGreaterEqual(result.returncode, 0,
                                f"{args}: killed by signal {-result.returncode}")
        return result

    def assert_rgb_as_cutconv_decodes(self, image, cut, grey=False):
        width, height, indices, palette = self.f.decoded(cut)
        self.assertEqual(image["size"], f"{width} {height}")
        colours = GREY if grey else palette
        self.assertEqual(image["rgb"], [colours[i] for i in indices])
        self.assertEqual(image["text"]["cut::colours"], "grey" if grey else "palette file")

    def test_qt_lists_the_format_and_its_mime_type(self):
        self.skipTest("Qt only")

    def test_the_library_lists_the_format_and_its_mime_type(self):
        lines = self.run_host("formats").stdout.decode().splitlines()
        self.assertIn("format cut image/x-cut", lines)

    def test_reads_by_name_in_the_palette_files_colours(self):
        image = self.read("file", "sample.CUT")
        self.assertEqual(image["format"], "cut")
        self.assert_rgb_as_cutconv_decodes(image, "sample.CUT")
        self.assertIn("sample.PAL", image["text"]["cut::palette"])
        os.rename(self.f.path("sample.PAL"), self.f.path("Sample.pal"))
        os.rename(self.f.path("sample.CUT"), self.f.path("SAMPLE.cut"))
        image = self.read("file", "SAMPLE.cut")
        self.assertIn("Sample.pal", image["text"]["cut::palette"])

    def test_a_six_bit_palette_is_scaled_as_cutconv_scales_it(self):
        palette = [(min(63, i), (i * 5) % 64, 63 - i % 64) for i in range(64)]
        self.f.indexed_png("vga.png", 9, 5, palette)
        self.f.encode("vga.png", "vga.CUT")
        with open(self.f.path("vga.PAL"), "r+b") as pal:
            data = bytearray(pal.read())
            for index in range(1, 4):
                data[12 + 2 * index - 2] = 63
            pal.seek(0)
            pal.write(data)
        self.assert_rgb_as_cutconv_decodes(self.read("file", "vga.CUT"), "vga.CUT")

    def test_grey_when_the_palette_cannot_be_known_or_read(self):
        shutil.copy(self.f.path("sample.CUT"), self.f.path("alone.cut"))
        shutil.copy(self.f.path("sample.CUT"), self.f.path("fifo.cut"))
        os.mkfifo(self.f.path("fifo.PAL"))
        cases = [
            # Bytes fed to a loader: GdkPixbuf gives it no name.
            (("stream", "sample.CUT", "1000"), "not known"),
            (("stream", "sample.CUT", "7"), "not known"),
            (("file", "alone.cut"), "no palette file"),
            (("file", "fifo.cut"), "not a regular file"),
        ]
        for args, note in cases:
            with self.subTest(args=args):
                image = self.read(*args)
                self.assert_rgb_as_cutconv_decodes(image, "sample.CUT", grey=True)
                self.assertIn(note, image["text"]["cut::palette"])

    def test_gdk_pixbuf_thumbnailer(self):
        # It loads at a size through a GdkPixbufLoader: fed bytes, grey.
        result = subprocess.run(["gdk-pixbuf-thumbnailer", "-s", "64", "sample.CUT", "t.png"],
                                cwd=self.dir, env=self.env, capture_output=True, timeout=30)
        self.assertEqual(result.returncode, 0, result)
        thumb = pngtool.read_png(self.f.path("t.png"))
        self.assertEqual((thumb.width, thumb.height), (64, 48))
        for x, y in ((0, 0), (30, 20), (63, 47)):
            red, green, blue = thumb.colour(x, y)[:3]
            self.assertTrue(red == green == blue, (x, y, thumb.colour(x, y)))
        for name in make_hostile(self.f):
            with self.subTest(name=name):
                result = subprocess.run(["gdk-pixbuf-thumbnailer", "-s", "64", name, name + ".png"],
                                        cwd=self.dir, env=self.env, capture_output=True,
                                        timeout=30, preexec_fn=limit_data)
                if name == "tga.cut" and result.returncode == 0:
                    continue  # read by the TGA loader
                self.assertGreater(result.returncode, 0, result)
                self.assertFalse(os.path.exists(self.f.path(name + ".png")))

    def test_writes_the_pair_cutconv_encode_writes(self):
        self.skipTest("the loader reads only")

    def test_writing_needs_a_named_file(self):
        self.skipTest("the loader reads only")

    def test_a_palette_name_that_is_the_image_is_refused(self):
        self.skipTest("the loader reads only")

    def test_hostile_files(self):
        names = make_hostile(self.f)
        for name in names:
            for args in (("file", name), ("stream", name, "5")):
                with self.subTest(args=args):
                    image = self.read(*args)
                    # The TGA may go to GdkPixbuf's TGA loader, never to ours.
                    if image is not None:
                        self.assertEqual((name, image["format"]), ("tga.cut", "tga"))
        self.assertIsNotNone(self.read("file", "sample.CUT"))

    def test_other_formats_stay_theirs(self):
        bmp = self.f.path("small.bmp")
        subprocess.run(["convert", self.f.path("sample.png"), "-resize", "8x8", bmp], check=True)
        self.assertEqual(self.read("file", "small.bmp")["format"], "bmp")
        shutil.copy(self.f.path("sample.CUT"), self.f.path("noext"))
        self.assertIsNone(self.read("file", "noext"))


if __name__ == "__main__":
    HOST, PROGRAM, PLUGIN_DIR, CUTCONV = sys.argv[1:5]
    PROGRAM, CUTCONV = os.path.abspath(PROGRAM), os.path.abspath(CUTCONV)
    PLUGIN_DIR = os.path.abspath(PLUGIN_DIR)
    cases = {"qt": QtHost, "pixbuf": PixbufHost}
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(cases[HOST])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
