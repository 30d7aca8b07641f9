# SPDX-License-Identifier: MIT
"""The sample sessions in the docs, run: every fenced block after a line
<!-- sample: FIXTURE --> in README.md and docs/*.md is a
session of "$ command" lines, each followed by the output it shows. Each
session runs in a fresh folder that FIXTURE fills, with the installed tree's
programs first on PATH ("/usr/" in a command is read as the tree's prefix),
and each command's output (standard output and error together) must be the
lines shown.

Usage: doc_samples.py SOURCE_DIR PREFIX WORKDIR
"""

import glob
import os
import re
import shutil
import struct
import subprocess
import sys

SOURCE, PREFIX, WORK = (os.path.abspath(a) for a in sys.argv[1:4])
CUTCONV = os.path.join(PREFIX, "bin", "cutconv")
END = "@@sample-command-end@@"


def run(*args, cwd):
    subprocess.run([CUTCONV, "-q", *args], cwd=cwd, check=True)


def pack_row(row):
    """Runs of equal values, closed by the single byte."""
    out = bytearray()
    i = 0
    while i < len(row):
        n = 1
        while i + n < len(row) and n < 127 and row[i + n] == row[i]:
            n += 1
        out += bytes((0x80 | n, row[i]))
        i += n
    return bytes(out) + b"\x00"


def write_cut(path, width, rows, packed=None):
    """rows: lists of indices; packed: {row index: packed bytes} in their place."""
    data = struct.pack("<HHH", width, len(rows), 0)
    for y, row in enumerate(rows):
        record = (packed or {}).get(y, pack_row(row))
        data += struct.pack("<H", len(record)) + record
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def stripes(width, height):
    return [[(x // 16 + y // 8) % 16 for x in range(width)] for y in range(height)]


def encoded(folder, name):
    """The sample encoded to folder/name (.CUT and .PAL)."""
    os.makedirs(folder, exist_ok=True)
    run("encode", os.path.join(SOURCE, "samples", "sample.png"), "-o", os.path.join(folder, name),
        cwd=folder)


def fixture_converter(d):
    shutil.copy(os.path.join(SOURCE, "samples", "sample.png"), d)
    encoded(os.path.join(d, "old"), "NOPAL.CUT")
    os.remove(os.path.join(d, "old", "NOPAL.PAL"))
    for name in ("A.CUT", "B.CUT"):
        encoded(os.path.join(d, "archive", "1993"), name)
    rows = stripes(64, 16)
    write_cut(os.path.join(d, "archive", "1994", "broken.cut"), 64, rows, {12: b""})
    shutil.copy(os.path.join(d, "archive", "1993", "A.PAL"), os.path.join(d, "archive", "1994", "broken.pal"))


def fixture_palettes(d):
    write_cut(os.path.join(d, "ART", "LINE.CUT"), 64, [[(x + y) % 2 for x in range(64)] for y in range(16)])
    encoded(os.path.join(d, "disc"), "DISC.CUT")
    encoded(os.path.join(d, "disc"), "LOGO.CUT")
    os.remove(os.path.join(d, "disc", "LOGO.PAL"))


def fixture_check(d):
    disc = os.path.join(d, "disc")
    encoded(disc, "LOGO.CUT")
    rows = stripes(320, 20)
    write_cut(os.path.join(disc, "MAP.CUT"), 320, rows, {12: b"\xff\x01\xff\x02\xff\x03\x00"})
    shutil.copy(os.path.join(disc, "LOGO.PAL"), os.path.join(disc, "MAP.PAL"))
    write_cut(os.path.join(disc, "SKY.CUT"), 320, rows)
    with open(os.path.join(disc, "LOGO.PAL"), "rb") as f:
        palette = f.read()
    with open(os.path.join(disc, "SKY.PAL"), "wb") as f:
        f.write(palette[:1000])


def fixture_salvage(d):
    rows = stripes(12, 10)
    write_cut(os.path.join(d, "OLD.CUT"), 12, rows, {6: b"\x8f\x01\x00"})
    encoded(d, "X.CUT")
    os.replace(os.path.join(d, "X.PAL"), os.path.join(d, "OLD.PAL"))
    os.remove(os.path.join(d, "X.CUT"))


def fixture_batch(d):
    os.makedirs(os.path.join(d, "disc"))
    shutil.copy(os.path.join(SOURCE, "samples", "sample.png"), os.path.join(d, "disc", "a.png"))
    encoded(os.path.join(d, "disc"), "B.CUT")


def fixture_desktop(d):
    encoded(d, "SAMPLE.CUT")


FIXTURES = {name[len("fixture_"):]: f for name, f in globals().items() if name.startswith("fixture_")}


def sessions(path):
    """(line number, fixture, [(command, [expected lines])]) of each marked block."""
    lines = open(path, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        m = re.fullmatch(r"<!-- sample: (\w+) -->", lines[i].strip())
        i += 1
        if not m:
            continue
        start = i + 1
        assert lines[i].startswith("```"), f"{path}:{i + 1}: no fenced block after the sample marker"
        i += 1
        steps = []
        while not lines[i].startswith("```"):
            if lines[i].startswith("$ "):
                steps.append((lines[i][2:], []))
            else:
                assert steps, f"{path}:{i + 1}: output before the first command"
                steps[-1][1].append(lines[i])
            i += 1
        yield start, m.group(1), steps


def main():
    docs = [os.path.join(SOURCE, "README.md")]
    docs += sorted(glob.glob(os.path.join(SOURCE, "docs", "*.md")))
    env = {
        "PATH": os.path.join(PREFIX, "bin") + ":/usr/bin:/bin",
        "LC_ALL": "C.UTF-8",
        "HOME": WORK,
        "XDG_DATA_HOME": os.path.join(WORK, "data"),
        "XDG_DATA_DIRS": os.path.join(PREFIX, "share") + ":/usr/share",
        "GIO_USE_VFS": "local",
    }
    subprocess.run(["update-mime-database", os.path.join(PREFIX, "share", "mime")], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    failures = count = 0
    for doc in docs:
        if not os.path.exists(doc):
            continue
        for line, fixture, steps in sessions(doc):
            where = f"{os.path.relpath(doc, SOURCE)}:{line}"
            if fixture not in FIXTURES:
                print(f"FAIL sample {where}: no fixture {fixture}")
                failures += 1
                continue
            folder = os.path.join(WORK, f"sample-{count}")
            count += 1
            shutil.rmtree(folder, ignore_errors=True)
            os.makedirs(folder)
            FIXTURES[fixture](folder)
            script = "exec 2>&1\n"
            for command, _ in steps:
                command = command.replace("/usr/", PREFIX + "/")
                script += f"{command}\n__status=$?; echo; echo {END}; (exit $__status)\n"
            out = subprocess.run(["bash", "-c", script], cwd=folder, env=env, stdout=subprocess.PIPE,
                                 text=True, errors="replace").stdout
            outputs = out.split(f"\n{END}\n")
            for (command, expected), got in zip(steps, outputs):
                got_lines = got.split("\n")
                if got_lines and got_lines[-1] == "":
                    got_lines.pop()
                if got_lines != expected:
                    failures += 1
                    print(f"FAIL sample {where}: $ {command}\n  shown:\n" +
                          "".join(f"    {x}\n" for x in expected) + "  got:\n" +
                          "".join(f"    {x}\n" for x in got_lines), end="")
    if count == 0:
        print("FAIL sample: no sample sessions in the docs")
        failures += 1
    if failures:
        sys.exit(1)
    print(f"doc samples: {count} sessions as the docs show them")


main()
