# SPDX-License-Identifier: MIT
"""Tests of the desktop plugins through their real host libraries, against
what cutconv makes and reads of the same files.

    python3 plugin_test.py qt PROGRAM PLUGIN_DIR CUTCONV

    python3 plugin_test.py pixbuf PROGRAM LOADER CUTCONV
    python3 plugin_test.py gimp gimp-console PLUG_IN CUTCONV

qt: PROGRAM is cut_qtN_test (plugins/qt/qt_host_test.cpp), PLUGIN_DIR the
directory given to Qt as QT_PLUGIN_PATH.
pixbuf: PROGRAM is cut_pixbuf_test (plugins/gdk-pixbuf/pixbuf_host_test.c),
LOADER the loader module, put in a module cache with the system's loaders
(gdk-pixbuf-query-loaders: $CUT_PIXBUF_QUERY_LOADERS, $CUT_PIXBUF_MODULEDIR);
the MIME type comes from data/cutflt-mime.xml in a MIME database of its own.
gimp: PLUG_IN is the file-cut plug-in, put in the plug-in folder of a GIMP
profile of its own; one headless gimp-console run (script-fu) does every load
and export, and the results are checked afterwards.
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
# Runs a program with its arguments (and the descriptors GIMP passes) and
# appends its peak resident memory, in kilobytes, to a log.
PEAK_WRAPPER = """#!{python}
import resource, subprocess, sys
code = subprocess.run([{program!r}, *sys.argv[1:]], close_fds=False).returncode
with open({log!r}, "a") as log:
    log.write("%d\\n" % resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
sys.exit(code)
"""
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

    # The host's read of a file by its name.
    BY_NAME = "read"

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
        self.assertEqual(self.read(self.BY_NAME, "small.bmp")["format"], "bmp")
        shutil.copy(self.f.path("sample.CUT"), self.f.path("noext"))
        self.assertIsNone(self.read(self.BY_NAME, "noext"))


class PixbufHost(QtHost):
    """The GdkPixbuf loader through the library: gdk_pixbuf_new_from_file,
    a GdkPixbufLoader fed bytes, gdk-pixbuf-thumbnailer."""

    BY_NAME = "file"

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


def scheme_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


class GimpHost(unittest.TestCase):
    """The GIMP plug-in through gimp-console: CUT opened and exported as PNG,
    PNG opened and exported as CUT, by GIMP's choice of handler for the
    file name."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="cut-gimp-")
        f = cls.f = Fixture(cls.dir)
        plug_ins = os.path.join(cls.dir, "profile", "plug-ins", "file-cut")
        os.makedirs(plug_ins)
        # GIMP and its plug-ins map far more for their libraries (GEGL, GTK,
        # a thread each per core) than the bytes of a 13-byte file could
        # need, so no limit can tell; instead each run of the plug-in notes
        # its peak memory (a wrapper that GIMP runs in its place; the program
        # itself lies outside the plug-in folder, where GIMP would run it as
        # a plug-in of its own).
        program = os.path.join(cls.dir, "file-cut.bin")
        shutil.copy(PLUGIN_DIR, program)
        cls.peaks = os.path.join(cls.dir, "peaks.txt")
        with open(os.path.join(plug_ins, "file-cut"), "w") as wrapper:
            wrapper.write(PEAK_WRAPPER.format(python=sys.executable, program=program,
                                              log=cls.peaks))
        os.chmod(os.path.join(plug_ins, "file-cut"), 0o755)
        shutil.copy(os.path.join(SOURCE, "samples", "sample.png"), f.path("sample.png"))
        f.encode("sample.png", "sample.CUT")
        shutil.copy(f.path("sample.CUT"), f.path("alone.cut"))
        shutil.copy(f.path("sample.CUT"), f.path("fifo.cut"))
        os.mkfifo(f.path("fifo.PAL"))
        cls.palette = [(10 * i % 256, 255 - i, 3 * i % 256) for i in range(200)]
        f.indexed_png("indexed.png", 300, 7, cls.palette)
        f.encode("indexed.png", "expected.CUT")
        subprocess.run(["convert", f.path("sample.png"), "-type", "TrueColor", "PNG24:" + f.path("rgb.png")],
                       check=True)
        cls.hostile = make_hostile(f)
        loads = [("sample.CUT", "sample-out.png"), ("alone.cut", "alone-out.png"),
                 ("fifo.cut", "fifo-out.png")]
        loads += [(name, name + ".png") for name in cls.hostile]
        saves = [("indexed.png", "written.cut"), ("rgb.png", "rgb.cut"),
                 ("indexed.png", "image.pal")]
        batch = []
        for source, out in loads:
            batch.append(
                "(let* ((image (car (gimp-file-load RUN-NONINTERACTIVE {0} {0})))"
                " (drawable (car (gimp-image-get-active-drawable image))))"
                " (file-png-save RUN-NONINTERACTIVE image drawable {1} {1} 0 9 0 0 0 0 0))"
                .format(scheme_string(source), scheme_string(out)))
        for source, out in saves:
            procedure = "file-cut-save" if out.endswith(".pal") else "gimp-file-save"
            batch.append(
                "(let* ((image (car (gimp-file-load RUN-NONINTERACTIVE {0} {0})))"
                " (drawable (car (gimp-image-get-active-drawable image))))"
                " ({2} RUN-NONINTERACTIVE image drawable {1} {1}))"
                .format(scheme_string(source), scheme_string(out), procedure))
        command = ["gimp-console", "-i", "-d", "-f"]
        for each in batch + ["(gimp-quit 0)"]:
            command += ["-b", each]
        env = dict(os.environ, GIMP2_DIRECTORY=os.path.join(cls.dir, "profile"))
        cls.result = subprocess.run(command, cwd=cls.dir, env=env, capture_output=True,
                                    timeout=240)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def png_colours(self, name):
        image = pngtool.read_png(self.f.path(name))
        return image.width, image.height, [image.colour(x, y)[:3] for y in range(image.height)
                                           for x in range(image.width)]

    def test_gimp_ran_to_the_end(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr.decode())

    def test_opens_a_cut_in_the_palette_files_colours_else_grey(self):
        width, height, indices, palette = self.f.decoded("sample.CUT")
        cases = [
            ("sample-out.png", palette),
            ("alone-out.png", GREY),
            ("fifo-out.png", GREY),  # a FIFO named like the palette is never waited on
        ]
        for name, colours in cases:
            with self.subTest(name=name):
                self.assertEqual(self.png_colours(name),
                                 (width, height, [colours[i] for i in indices]))

    def test_exports_the_pair_cutconv_encode_writes(self):
        for ours, theirs in (("written.cut", "expected.CUT"), ("written.PAL", "expected.PAL")):
            with open(self.f.path(ours), "rb") as a, open(self.f.path(theirs), "rb") as b:
                self.assertEqual(a.read(), b.read(), ours)

    def test_refuses_what_it_cannot_write_and_writes_nothing(self):
        # An RGB image run non-interactively (interactively GIMP offers the
        # conversion to indexed first), and an image named as its own palette.
        for name in ("rgb.cut", "rgb.PAL", "image.pal", "image.PAL"):
            self.assertFalse(os.path.exists(self.f.path(name)), name)
        leftovers = [n for n in os.listdir(self.dir) if ".tmp-" in n]
        self.assertEqual(leftovers, [])

    def test_hostile_files(self):
        # The pixels of 11584 x 11584 alone would be 134 MB. The plug-in's
        # runs go in the batch's order: the query, three good loads, then
        # the hostile files (GEGL, started only for a whole image, takes
        # hundreds of megabytes by itself).
        with open(self.peaks) as log:
            peaks = [int(line) for line in log]
        hostile = peaks[4 : 4 + len(self.hostile)]
        self.assertEqual(len(hostile), len(self.hostile), peaks)
        self.assertLess(max(hostile), 64 << 10, peaks)
        self.assertNotIn("Plug-in crashed", self.result.stderr.decode())
        for name in self.hostile:
            with self.subTest(name=name):
                out = self.f.path(name + ".png")
                if os.path.exists(out):
                    # Only a TGA loader may take the TGA, and never as ours.
                    self.assertEqual(name, "tga.cut")
        self.assertEqual(self.result.returncode, 0, self.result.stderr.decode())


if __name__ == "__main__":
    HOST, PROGRAM, PLUGIN_DIR, CUTCONV = sys.argv[1:5]
    CUTCONV = os.path.abspath(CUTCONV)
    if os.path.exists(PROGRAM):
        PROGRAM = os.path.abspath(PROGRAM)
    PLUGIN_DIR = os.path.abspath(PLUGIN_DIR)
    cases = {"qt": QtHost, "pixbuf": PixbufHost, "gimp": GimpHost}
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(cases[HOST])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
