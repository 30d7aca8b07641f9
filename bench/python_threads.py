# SPDX-License-Identifier: MIT
"""How the cutflt package scales with threads (by hand, never a test).

    python3 -m venv --system-site-packages build/pyvenv
    build/pyvenv/bin/python -m pip install --no-build-isolation ./python
    build/pyvenv/bin/python bench/python_threads.py [--files 200] [--repeat 5]

Times, for 1, 2, 4 and 8 threads of a ThreadPoolExecutor, reading every
file of a set once:
  cutflt.read on FILES images of 1280 x 960, one task a file (pool.map over
  the names), and one task a thread (each thread reads its share of the
  names in a loop);
  beside it, as a control, one task a file of hashlib.sha256 over a buffer
  sized so that a call takes as long as a read on one thread: it releases
  the interpreter's lock once a call and makes no object, so it shows how
  far one task a file can scale on this machine at all;
  Image.open(...).load() on images of 2560 x 1920 saved as CUT and as BMP
  (Pillow's own plugin, the same indices and palette), and on 320 x 240.
Each figure is the best of --repeat runs: its wall time, the speed-up against
1 thread, and the user and system CPU time the process used in it (which
grow with threads when they contend, and stay flat when they do not; on a
busy machine the wall time also shows how many cores were free).
"""
import argparse
import hashlib
import os
import platform
import random
import resource
import shutil
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import cutflt
import cutflt.pillow  # noqa: F401
from PIL import Image

THREADS = (1, 2, 4, 8)
PALETTE = [(i, (i * 7) % 256, 255 - i) for i in range(256)]


def picture(width, height, seed):
    """Rows of runs and literals, as drawings and scans mix them."""
    rng = random.Random(seed)
    rows = bytearray()
    for _ in range(height):
        row = bytearray()
        while len(row) < width:
            if rng.random() < 0.6:
                row += bytes([rng.randrange(256)]) * rng.randrange(2, 60)
            else:
                row += bytes(rng.randrange(256) for _ in range(rng.randrange(1, 12)))
        rows += row[:width]
    return bytes(rows)


def make_set(folder, width, height, count, formats):
    names = {kind: [] for kind in formats}
    base = picture(width, height, 1)
    for i in range(count):
        pixels = base[i:] + base[:i]  # each file its own bytes, the same work
        stem = os.path.join(folder, f"{width}x{height}-{i:03d}")
        if "CUT" in formats:
            cutflt.write(stem + ".CUT", width, height, pixels, PALETTE)
            names["CUT"].append(stem + ".CUT")
        if "BMP" in formats:
            image = Image.frombytes("P", (width, height), pixels)
            image.putpalette([c for rgb in PALETTE for c in rgb])
            image.save(stem + ".bmp")
            names["BMP"].append(stem + ".bmp")
    return names


def drop_read(name):
    cutflt.read(name)


def pillow_load(name):
    with Image.open(name) as image:
        image.load()


def timed(work, names, threads, repeat, shares=False):
    """The best of repeat runs: its wall time, and the user and system CPU
    time the process used in it. shares: one task a thread, which reads its
    share of the names in turn, instead of one task a name."""
    best = (float("inf"), 0.0, 0.0)
    if shares:
        tasks = [names[i::threads] for i in range(threads)]

        def run(task):
            for name in task:
                work(name)
    else:
        tasks, run = names, work
    with ThreadPoolExecutor(threads) as pool:
        for _ in range(repeat):
            start, before = time.perf_counter(), resource.getrusage(resource.RUSAGE_SELF)
            for _ in pool.map(run, tasks):
                pass
            after = resource.getrusage(resource.RUSAGE_SELF)
            best = min(best, (time.perf_counter() - start, after.ru_utime - before.ru_utime,
                              after.ru_stime - before.ru_stime))
    return best


def report(label, work, names, repeat, shares=False):
    if not names:
        return None
    times = {threads: timed(work, names, threads, repeat, shares) for threads in THREADS}
    one = times[1][0]
    cells = "  ".join(
        f"{threads}: {wall * 1000:6.1f} ms {one / wall:4.2f}x (user {user * 1000:4.0f} sys {system * 1000:4.0f})"
        for threads, (wall, user, system) in times.items()
    )
    print(f"{label:<36} {cells}", flush=True)
    return one / len(names)


def control(seconds):
    """A task of hashlib.sha256 that takes about seconds on one thread."""
    sample = bytes(1 << 20)
    start = time.perf_counter()
    for _ in range(20):
        hashlib.sha256(sample)
    per_byte = (time.perf_counter() - start) / (20 << 20)
    data = bytes(max(4096, int(seconds / per_byte)))
    return lambda _: hashlib.sha256(data).digest()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=200, help="images of 1280 x 960")
    parser.add_argument("--large", type=int, default=24, help="images of 2560 x 1920")
    parser.add_argument("--small", type=int, default=200, help="images of 320 x 240")
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    print(f"cutflt {cutflt.__version__}, Pillow {Image.__version__}, "
          f"Python {platform.python_version()}, {platform.machine()}, "
          f"{os.cpu_count()} logical CPUs, load average {os.getloadavg()[0]:.1f}")
    folder = tempfile.mkdtemp(prefix="cutflt-bench-")
    try:
        medium = make_set(folder, 1280, 960, args.files, ("CUT",))
        names = medium["CUT"]
        each = report(f"cutflt.read, {args.files} x 1280x960", cutflt.read, names, args.repeat)
        report("  the same, one task a thread", cutflt.read, names, args.repeat, shares=True)
        report("  one task a file, keeping no image", drop_read, names, args.repeat)
        if each is not None:
            report("  control: sha256 as long, a task each", control(each), names, args.repeat)
        large = make_set(folder, 2560, 1920, args.large, ("CUT", "BMP"))
        for kind in ("CUT", "BMP"):
            report(f"Pillow {kind} load, {args.large} x 2560x1920", pillow_load, large[kind],
                   args.repeat)
        small = make_set(folder, 320, 240, args.small, ("CUT", "BMP"))
        for kind in ("CUT", "BMP"):
            report(f"Pillow {kind} load, {args.small} x 320x240", pillow_load, small[kind],
                   args.repeat)
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
