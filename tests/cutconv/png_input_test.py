# SPDX-License-Identifier: MIT
"""End-to-end tests of the PNG files cutconv encode reads: what it refuses as
libpng does, and the memory it takes, measured as the peak resident size of
each run, following the bytes of the PNG rather than the size of the file.

    python3 png_input_test.py PATH/TO/cutconv
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pngtool  # noqa: E402
from pngtool import GREY, INDEXED, chunk  # noqa: E402

CUTCONV = None
SIGNATURE = b"\x89PNG\r\n\x1a\n"
# Far above what converting a small image takes (the sanitizers' included),
# far below the sizes the files below claim.
PEAK_LIMIT = 200 << 20


def run_measured(args, cwd):
    """(exit status, stderr, peak resident bytes) of one run."""
    with tempfile.TemporaryFile() as err:
        process = subprocess.Popen(args, cwd=cwd, stdout=subprocess.DEVNULL, stderr=err)
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        err.seek(0)
        return process.returncode, err.read().decode(errors="replace"), usage.ru_maxrss * 1024


class PngInput(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="cutconv-png-input-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def small_png(self):
        rows = [[(x + y) % 4 for x in range(16)] for y in range(8)]
        return pngtool.encode_png(16, 8, INDEXED, 8, rows,
                                  palette=[(i * 60, 10, 200 - i * 40) for i in range(4)])

    def test_memory_follows_the_png_not_the_file(self):
        real = self.small_png()
        cases = [
            # name, file contents, sparse bytes after them, exit status, message
            ("zeros.png", b"", 3 << 30, 1, "not a PNG file"),
            ("trailing.png", real, 1 << 30, 0, None),
            # A chunk that claims 2 GB in a file of a hundred bytes.
            ("text.png", real[:33] + b"\x7f\x00\x00\x0ctEXtComment\x00" + bytes(64), 0, 1,
             "not a readable PNG"),
        ]
        for name, contents, sparse, status, message in cases:
            with self.subTest(name):
                with open(self.path(name), "wb") as f:
                    f.write(contents)
                    f.truncate(len(contents) + sparse)
                code, err, peak = run_measured(
                    [CUTCONV, "encode", name, "-o", "out.CUT", "--force", "--max-memory", "10M"],
                    self.dir)
                self.assertEqual(code, status, err)
                if message:
                    self.assertIn(message, err)
                self.assertLess(peak, PEAK_LIMIT, f"{name}: peak {peak >> 20} MB")

    def test_refused_as_libpng_refuses_them(self):
        rows = [[x * 16 for x in range(16)] for _ in range(8)]
        grey = pngtool.encode_png(16, 8, GREY, 8, rows)
        head, tail = grey[:33], grey[33:]
        # The image data split in two, and the chunks of the rest.
        packed = b""
        at = 0
        while at < len(tail):
            length = int.from_bytes(tail[at:at + 4], "big")
            if tail[at + 4:at + 8] == b"IDAT":
                packed += tail[at + 8:at + 8 + length]
            at += 12 + length
        first, second = chunk(b"IDAT", packed[:10]), chunk(b"IDAT", packed[10:])
        text = chunk(b"tEXt", b"k\x00v")
        end = chunk(b"IEND", b"")
        signature = head[:8]
        cases = [
            # Header chunks too short for their fields, CRCs correct: read
            # past under the sanitizers before their length was checked.
            ("ihdr0.png", signature + chunk(b"IHDR", b"")),
            ("ihdr3.png", signature + chunk(b"IHDR", head[16:19])),
            ("ihdr3-then-data.png", signature + chunk(b"IHDR", head[16:19]) + first + second + end),
            ("apart.png", head + first + text + second + end),
            ("digit.png", head + chunk(b"tEX1", b"x") + first + second + end),
            ("bracket.png", head + chunk(b"t[Xt", b"x") + first + second + end),
        ]
        for name, contents in cases:
            with self.subTest(name):
                with open(self.path(name), "wb") as f:
                    f.write(contents)
                result = subprocess.run([CUTCONV, "encode", name, "-o", "out.CUT", "--force"],
                                        cwd=self.dir, capture_output=True)
                self.assertEqual(result.returncode, 1, result.stderr.decode())
                self.assertRegex(result.stderr, rb"not a readable PNG|cannot decode")
                self.assertFalse(os.path.exists(self.path("out.CUT")))
        # The same chunks kept together are read.
        with open(self.path("together.png"), "wb") as f:
            f.write(head + text + first + second + end)
        result = subprocess.run([CUTCONV, "encode", "together.png", "-o", "out.CUT"],
                                cwd=self.dir, capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr.decode())


if __name__ == "__main__":
    CUTCONV = os.path.abspath(sys.argv.pop(1))
    unittest.main()
