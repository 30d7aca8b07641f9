# SPDX-License-Identifier: MIT
"""End-to-end tests of cutconv thumbnail: sizes, the palette applied, averaging,
failures and usage, on CUT files made by cutconv encode.

    python3 thumbnail_test.py PATH/TO/cutconv [PATH/TO/cutflt.thumbnailer]

The thumbnailer entry is data/cutflt.thumbnailer unless given (an installed
one, run with the installed cutconv).
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pngtool  # noqa: E402
from pngtool import INDEXED, RGB  # noqa: E402

CUTCONV = None
THUMBNAILER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data",
                           "cutflt.thumbnailer")


class Thumbnail(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="cutconv-thumbnail-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def filter_path(self):
        """The filter beside the converter in a build, below its prefix when
        installed."""
        here = os.path.dirname(CUTCONV)
        found = glob.glob(os.path.join(here, "libcutflt.so"))
        found += glob.glob(os.path.join(here, "..", "lib", "**", "libcutflt.so.0"), recursive=True)
        return found[0]

    def run_cutconv(self, *args):
        return subprocess.run([CUTCONV, *args], cwd=self.dir, capture_output=True)

    def ok(self, *args):
        result = self.run_cutconv(*args)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        return result

    def fails(self, code, *args):
        result = self.run_cutconv(*args)
        self.assertEqual(result.returncode, code, (result.stdout + result.stderr).decode())
        return result

    def make_cut(self, name, rows, palette):
        """NAME.CUT and NAME.PAL of the indices in rows, through cutconv encode."""
        width, height = len(rows[0]), len(rows)
        pngtool.write_png(self.path(name + ".png"), width, height, INDEXED, 8, rows,
                          palette=palette)
        self.ok("encode", name + ".png")
        return name + ".CUT"

    def thumbnail(self, cut, size, out="thumb.png"):
        self.ok("thumbnail", "--force", "-s", str(size), cut, out)
        image = pngtool.read_png(self.path(out))
        self.assertEqual((image.colour_type, image.depth), (RGB, 8))
        return image

    def test_scaled_down_to_fit_the_size_proportions_kept(self):
        cases = [
            # width, height, size, thumbnail width, height
            (320, 240, 128, 128, 96),
            (240, 320, 128, 96, 128),
            (129, 128, 128, 128, 127),
            (100, 50, 256, 100, 50),  # a smaller image keeps its size
            (128, 128, 128, 128, 128),
            (1000, 1, 10, 10, 1),
            (3, 1000, 1, 1, 1),  # never below one pixel
        ]
        for width, height, size, out_width, out_height in cases:
            with self.subTest(width=width, height=height, size=size):
                rows = [[(x + y) % 4 for x in range(width)] for y in range(height)]
                cut = self.make_cut(f"s{width}x{height}", rows, [(0, 0, 0)] * 4)
                image = self.thumbnail(cut, size)
                self.assertEqual((image.width, image.height), (out_width, out_height))

    def test_the_palette_is_applied_and_each_pixel_averages_what_it_covers(self):
        palette = [(200, 10, 30), (0, 100, 255), (50, 50, 50), (255, 255, 255)]
        # 8 x 4: the left half index 0, the right half index 1, except the
        # bottom-right 2 x 2 block, which holds 2 and 3.
        rows = [[0] * 4 + [1] * 4 for _ in range(4)]
        for y in (2, 3):
            rows[y][6:8] = [2, 3]
        cut = self.make_cut("halves", rows, palette)
        image = self.thumbnail(cut, 4)  # 4 x 2: each output pixel covers 2 x 2
        expected = [
            [palette[0], palette[0], palette[1], palette[1]],
            [palette[0], palette[0], palette[1], (153, 153, 153)],  # (50 + 255) / 2, rounded
        ]
        self.assertEqual([[image.colour(x, y) for x in range(4)] for y in range(2)], expected)

        # Unscaled, every pixel is its palette colour.
        image = self.thumbnail(cut, 8, "full.png")
        for y in range(4):
            for x in range(8):
                self.assertEqual(image.colour(x, y), palette[rows[y][x]], (x, y))

    def test_rows_count_by_the_rows_they_fall_into(self):
        # 3 x 3 into 2 x 2: rows 0 and 1 fall into the first output row, row 2
        # into the second (row y into y * 2 / 3), and columns likewise.
        palette = [(0, 0, 0), (90, 90, 90), (255, 0, 0)]
        cut = self.make_cut("column", [[0, 0, 0], [1, 1, 1], [2, 2, 2]], palette)
        image = self.thumbnail(cut, 2)
        self.assertEqual((image.width, image.height), (2, 2))
        self.assertEqual(image.colour(0, 0), (45, 45, 45))
        self.assertEqual(image.colour(0, 1), (255, 0, 0))

    def test_every_pixel_is_the_rounded_average_of_the_pixels_falling_into_it(self):
        # Uneven spans both ways: source column x falls into x * 7 / 61,
        # row y into y * 5 / 43; checked against that rule for every pixel.
        import random
        rng = random.Random(5)
        width, height, size = 61, 43, 7
        palette = [(rng.randrange(256), rng.randrange(256), rng.randrange(256))
                   for _ in range(256)]
        rows = [[rng.randrange(256) for _ in range(width)] for _ in range(height)]
        cut = self.make_cut("uneven", rows, palette)
        image = self.thumbnail(cut, size)
        out_width, out_height = image.width, image.height
        self.assertEqual((out_width, out_height), (7, 5))
        for oy in range(out_height):
            for ox in range(out_width):
                covered = [palette[rows[y][x]] for y in range(height) for x in range(width)
                           if y * out_height // height == oy and x * out_width // width == ox]
                expected = tuple((sum(c[i] for c in covered) + len(covered) // 2) // len(covered)
                                 for i in range(3))
                self.assertEqual(image.colour(ox, oy), expected, (ox, oy))

    def test_many_bright_pixels_into_one_keep_their_colour(self):
        # Far more pixels into one than a channel's sum can hold in a narrow
        # field: 20000 columns of one row, and 100 x 100 pixels whose spans
        # are short but whose rows add up.
        palette = [(0, 0, 0), (255, 254, 253)]
        for name, rows in (("long", [[1] * 20000]), ("square", [[1] * 100] * 100)):
            with self.subTest(name):
                cut = self.make_cut(name, rows, palette)
                image = self.thumbnail(cut, 1)
                self.assertEqual(image.colour(0, 0), (255, 254, 253))

    def test_without_a_readable_palette_file_the_thumbnail_is_grey(self):
        # Index 5 as level 5: not entry 5 of the kernel's default palette
        # (0, 0, 255), a plausible colour that the image does not have.
        cut = self.make_cut("pal", [[5] * 4] * 2, [(10, 200, 30)] * 6)
        os.remove(self.path("pal.PAL"))
        fifo = self.path("fifo.PAL")
        os.mkfifo(fifo)
        shutil.copy(self.path(cut), self.path("fifo.cut"))
        os.mkdir(self.path("dir.PAL"))
        shutil.copy(self.path(cut), self.path("dir.cut"))
        cases = [
            # image, what the message names
            (cut, "no palette file"),
            ("fifo.cut", "fifo.PAL"),
            ("dir.cut", "dir.PAL"),
            ("malformed.cut", "greyscale"),
        ]
        shutil.copy(self.path(cut), self.path("malformed.cut"))
        with open(self.path("malformed.PAL"), "wb") as f:
            f.write(b"not a palette file" * 10)
        for image, message in cases:
            with self.subTest(image=image):
                result = self.ok("thumbnail", "--force", "-s", "4", image, "grey.png")
                self.assertIn(message, result.stderr.decode())
                self.assertIn("greyscale", result.stderr.decode())
                self.assertEqual(pngtool.read_png(self.path("grey.png")).colour(0, 0), (5, 5, 5))

    def test_the_thumbnailers_command_in_the_sandbox_gnome_runs_it_in(self):
        """The entry's Exec line as GNOME's thumbnail factory runs it: under
        bubblewrap, with /usr read-only, the image bound alone under a fixed
        name in /tmp, and the output directory as /tmp. The palette file beside
        the image is out of reach there: grey. Outside the sandbox: colours."""
        if shutil.which("bwrap") is None:
            self.skipTest("bubblewrap is not installed")
        green = (32, 106, 38)
        cut = self.make_cut("leaf", [[1, 2, 1, 2]] * 2, [(0, 0, 0), green, (200, 30, 10)])
        with open(THUMBNAILER) as f:
            entry = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        self.assertEqual(entry["MimeType"], "image/x-cut;")
        tool_dir = os.path.dirname(CUTCONV)
        self.assertEqual(shutil.which(entry["TryExec"], path=tool_dir), CUTCONV)

        def command(size, infile, outfile):
            fields = {"%s": str(size), "%i": infile, "%o": outfile}
            return [fields.get(word, word) for word in entry["Exec"].split()]

        outdir = tempfile.mkdtemp(prefix="gnome-desktop-thumbnailer-")
        self.addCleanup(shutil.rmtree, outdir)
        sandbox_in = "/tmp/gnome-desktop-file-to-thumbnail.cut"
        sandbox_out = "/tmp/gnome-desktop-thumbnailer.png"
        bwrap = ["bwrap", "--ro-bind", "/usr", "/usr",
                 "--ro-bind-try", "/etc/ld.so.cache", "/etc/ld.so.cache"]
        for top in ("bin", "lib64", "lib", "sbin"):
            path = "/" + top
            if os.path.islink(path):
                bwrap += ["--symlink", os.readlink(path), path]
            elif os.path.exists(path):
                bwrap += ["--ro-bind", path, path]
        bwrap += ["--proc", "/proc", "--dev", "/dev", "--chdir", "/",
                  "--setenv", "GIO_USE_VFS", "local", "--unshare-all", "--die-with-parent"]
        # The thumbnailer's own tree, as gnome-desktop binds its prefix when
        # it is not /usr: after /tmp, so that a tree below /tmp stays seen.
        tree = os.path.dirname(tool_dir)
        bwrap += ["--bind", outdir, "/tmp", "--ro-bind", tree, tree,
                  "--ro-bind", self.path(cut), sandbox_in]
        # bwrap makes the mount points it needs in the folder behind /tmp.
        made = [os.path.relpath(tree, "/tmp").split(os.sep)[0]] if tree.startswith("/tmp/") else []
        env = dict(os.environ, PATH=tool_dir + os.pathsep + os.environ.get("PATH", ""))
        result = subprocess.run(bwrap + command(8, sandbox_in, sandbox_out), env=env,
                                capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertIn("no palette file", result.stderr.decode())
        sandboxed = pngtool.read_png(os.path.join(outdir, "gnome-desktop-thumbnailer.png"))
        self.assertEqual((sandboxed.width, sandboxed.height), (4, 2))
        self.assertEqual([sandboxed.colour(x, 0) for x in range(4)], [(1, 1, 1), (2, 2, 2)] * 2)
        # No temporary left behind (bwrap made the input's mount point).
        self.assertEqual(sorted(os.listdir(outdir)),
                         sorted(["gnome-desktop-file-to-thumbnail.cut",
                                 "gnome-desktop-thumbnailer.png"] + made))

        result = subprocess.run(command(8, self.path(cut), self.path("direct.png")), env=env,
                                capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        direct = pngtool.read_png(self.path("direct.png"))
        self.assertEqual([direct.colour(x, 0) for x in range(4)], [green, (200, 30, 10)] * 2)

    def test_failures_leave_no_output(self):
        with open(self.path("text.cut"), "wb") as f:
            f.write(b"this is not a CUT file at all\n" * 5)
        cut = self.make_cut("good", [[1, 2], [3, 4]], [(i, i, i) for i in range(5)])
        with open(self.path(cut), "rb") as f:
            data = f.read()
        with open(self.path("short.cut"), "wb") as f:
            f.write(data[:-3])
        before = sorted(os.listdir(self.dir))
        for name in ("text.cut", "short.cut", "missing.cut"):
            with self.subTest(name=name):
                result = self.fails(1, "thumbnail", "-s", "16", name, "out.png")
                self.assertIn(name, result.stderr.decode())
                self.assertEqual(sorted(os.listdir(self.dir)), before)

        with open(self.path("kept.png"), "wb") as f:
            f.write(b"old")
        result = self.fails(1, "thumbnail", "-s", "16", cut, "kept.png")
        self.assertIn("--force", result.stderr.decode())
        with open(self.path("kept.png"), "rb") as f:
            self.assertEqual(f.read(), b"old")
        self.ok("thumbnail", "--force", "-s", "16", cut, "kept.png")
        self.assertEqual(pngtool.read_png(self.path("kept.png")).width, 2)

    def test_usage(self):
        cut = self.make_cut("u", [[0]], [(0, 0, 0)])
        for args in (
            [cut, "o.png"],
            ["-s", "0", cut, "o.png"],
            ["-s", "4097", cut, "o.png"],
            ["-s", "12x", cut, "o.png"],
            ["-s", "16", cut],
            ["-s", "16", cut, "o.png", "extra.png"],
            ["-s"],
            ["--bogus", "-s", "16", cut, "o.png"],
            ["--force=yes", "-s", "16", cut, "o.png"],
        ):
            with self.subTest(args=args):
                result = self.fails(2, "thumbnail", *args)
                self.assertIn("cutconv thumbnail --help", result.stderr.decode())
        self.assertFalse(os.path.exists(self.path("o.png")))
        for args in (["-s16", cut, "a.png"], ["--size=16", cut, "b.png"], ["--", cut, "c.png", "-s", "16"]):
            with self.subTest(args=args):
                if args[0] == "--":
                    self.fails(2, "thumbnail", *args)  # after --, -s is an operand
                else:
                    self.ok("thumbnail", *args)
        # Options for every command may come before the command word.
        self.ok("-q", "thumbnail", "-s", "8", cut, "d.png")
        self.ok("--filter", self.filter_path(),
                "thumbnail", "-s", "8", cut, "e.png")
        self.assertTrue(os.path.exists(self.path("e.png")))
        for args in (["thumbnail", "--help"], ["help", "thumbnail"], ["-v", "thumbnail", "-h"]):
            with self.subTest(args=args):
                help_text = self.ok(*args).stdout.decode()
                self.assertTrue(help_text.startswith("Usage: cutconv thumbnail"), help_text)
        self.assertIn("thumbnail -s SIZE", self.ok("--help").stdout.decode())


if __name__ == "__main__":
    CUTCONV = os.path.abspath(sys.argv[1])
    args = sys.argv[2:]
    if args and args[0].endswith(".thumbnailer"):
        THUMBNAILER = os.path.abspath(args.pop(0))
    unittest.main(argv=[sys.argv[0], *args], verbosity=2)
