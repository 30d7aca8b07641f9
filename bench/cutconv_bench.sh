#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Whole-process timings of cutconv against other programs (hyperfine -N),
# files in the page cache, each figure the median of its runs, each target a
# ratio within one run:
#  1. decode of a 4096 x 4096 photo-like CUT to PNG with the default options
#     against 'gm convert F.CUT F.png' (GraphicsMagick), on every processor and
#     on two (taskset -c 0,1), with both files' sizes (targets: 10 and 4 times
#     faster, no larger);
#  2. 'thumbnail -s 256' of it against 'gm convert -thumbnail 256x256', both
#     on one processor (target: 8 times faster);
#  3. encode of the photo-like PNG to CUT on one processor, against a
#     baseline build when one is given (target: 1.5 times faster), and the
#     peak memory of an encode of a 16384 x 16384 PNG (target: 1.2 bytes a
#     pixel);
#  4. 'convert --to png -j 1' of 500 and of 50 files of 8 x 1: the fixed cost
#     of a file is the difference over 450 files (target: 0.2 ms), with each
#     output made durable (fsync of the file and its folder, the default)
#     and with --no-sync;
#  5. decode of the photo-like and the dithered CUT to raw indices on standard
#     output against FreeImage_Load (bench/freeimage_load.c), on one
#     processor (target: 10 times faster), and against a baseline build when
#     one is given.
# The row codec's own figures come from bench/row_codec.sh. The images are
# bench/images.h's, made by transfer_bench --make.
#
# GraphicsMagick and FreeImage misread a row that ends with an empty literal
# before its closing byte (00 00, as our encoder ends a row after a final
# run): GraphicsMagick shifts every row after it, FreeImage refuses the file.
# So every row of the files timed here ends with the closing byte alone, a
# form both read; the script checks that GraphicsMagick gives our pixels.
#
#     With a baseline build, its batch is timed in the same run.
# Usage: bench/cutconv_bench.sh [BUILD_DIR] [BASELINE_BUILD_DIR] [CPU]
#        (default build/native, no baseline, CPU 2)
#        CUTCONV_BENCH_STEPS=4 (say) runs only the steps listed (default 12345).
# What it needs (hyperfine, graphicsmagick, libfreeimage-dev) comes from
# scripts/setup-debian.sh bench.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/native}")
baseline=${2:+$(realpath "$2")}
cpu=${3:-2}
# A pinned step runs hyperfine itself on the processor, and its runs inherit
# it: a run of 'taskset -c N program' would also time starting taskset, which
# takes longer than a small program's whole run (2.2 ms against 0.8 for an
# empty C program here) and would narrow every ratio.
pinned() { taskset -c "$cpu" "$@"; }
steps=${CUTCONV_BENCH_STEPS:-12345}
step() { [[ $steps == *$1* ]]; }

bash scripts/setup-debian.sh bench

work=$(mktemp -d "${TMPDIR:-/tmp}/cutconv-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cutconv=$build/cutconv
make=$build/bench/transfer_bench
procs=$(nproc)

# Ends every row of a CUT file with its closing byte alone.
single_endings() {
  python3 - "$1" <<'PY'
import struct, sys
path = sys.argv[1]
data = open(path, "rb").read()
out, at = [data[:6]], 6
while at < len(data):
    (length,) = struct.unpack("<H", data[at:at + 2])
    record = data[at + 2:at + 2 + length]
    k = last = 0
    while k < length - 1:
        last = k
        k += 2 if record[k] & 0x80 else 1 + record[k]
    if length >= 2 and last == length - 2 and record[-2:] == b"\0\0":
        record = record[:-1]
    out.append(struct.pack("<H", len(record)) + record)
    at += 2 + length
open(path, "wb").write(b"".join(out))
PY
}

echo "== images in $work"
cd "$work"
kinds=()
if step 1 || step 2 || step 3 || step 5; then
  kinds=(photo dithered)
fi
for kind in "${kinds[@]}"; do
  "$make" --make "$kind.cut" "$kind" 4096
  single_endings "$kind.cut"
done
mkdir batch
"$make" --make tiny.cut photo 1 8
single_endings tiny.cut
mkdir tiny50
for i in $(seq -w 1 500); do
  cp tiny.cut "batch/f$i.cut"
  cp tiny.PAL "batch/f$i.PAL"
  if [ "$i" -le 50 ]; then
    cp tiny.cut "tiny50/f$i.cut"
    cp tiny.PAL "tiny50/f$i.PAL"
  fi
done
if [ ${#kinds[@]} -gt 0 ]; then
  cc -O2 "$OLDPWD/bench/freeimage_load.c" -lfreeimage -o freeimage_load
  ./freeimage_load photo.cut >/dev/null
  for kind in photo dithered; do
    "$cutconv" decode "$kind.cut" -o "$kind.raw" --raw -q
    gm convert "$kind.cut" -depth 8 "gray:$kind.gm.raw"
    cmp -s "$kind.raw" "$kind.gm.raw" || { echo "GraphicsMagick reads $kind.cut otherwise" >&2; exit 1; }
  done
  "$cutconv" decode photo.cut -o photo.png -q
  ls -l photo.cut dithered.cut photo.png
  cat ./*.cut photo.png >/dev/null # into the page cache
fi
cat batch/* tiny50/* >/dev/null

if step 1; then
echo "== 1. decode to PNG against GraphicsMagick, every processor and two"
hyperfine -N -w 1 -r 7 --export-json png-all.json \
  "$cutconv decode photo.cut -o ours.png --force" \
  "gm convert photo.cut gm.png"
taskset -c 0,1 hyperfine -N -w 1 -r 5 --export-json png-two.json \
  "$cutconv decode photo.cut -o ours.png --force" \
  "gm convert photo.cut gm.png"
"$cutconv" decode photo.cut -o ours.png --force
gm convert photo.cut gm.png
ls -l ours.png gm.png
fi

# Where our command makes its output durable (an fsync of the file and its
# folder) and the other does not, each run starts with nothing left to write
# back from the runs before it ('--prepare sync'): a journal commit would
# otherwise write out what earlier steps of this script left dirty.
if step 2; then
echo "== 2. thumbnail against gm convert -thumbnail"
# Six rounds of five runs of each in turn, as in step 5.
for round in 1 2 3 4 5 6; do
  pinned hyperfine -N -w 1 -r 5 --prepare sync --style basic --export-json "thumbnail-$round.json" \
    "$cutconv thumbnail -s 256 photo.cut thumb.png --force" \
    "gm convert photo.cut -thumbnail 256x256 gm-thumb.png"
done
fi

if step 3; then
echo "== 3. encode of the photo-like PNG"
# Also without the fsync of the outputs and their folder, which the baseline
# (a696e02) did not do: the same work as the baseline's.
encoders=("$cutconv encode photo.png -o enc.CUT --force"
  "$cutconv encode photo.png -o enc.CUT --force --no-sync")
if [ -n "$baseline" ]; then
  encoders+=("$baseline/cutconv encode photo.png -o enc.CUT --force")
fi
pinned hyperfine -N -w 3 -r 20 --prepare sync --export-json encode.json "${encoders[@]}"
"$make" --make big.cut photo 16384 16384
"$cutconv" decode big.cut -o big.png -q
rm -f big.cut big.PAL
/usr/bin/time -f %M -o encode-peak.txt "$cutconv" encode big.png -o big-enc.CUT --force -q
rm -f big.png big-enc.CUT big-enc.PAL
fi

if step 4; then
echo "== 4. 500 and 50 files of 8 x 1 to PNG with -j 1"
batches=()
for converter in "$cutconv" ${baseline:+"$baseline/cutconv"}; do
  syncs=("")
  # A converter from before --no-sync made no fsyncs at all.
  if "$converter" convert --help 2>&1 | grep -q -- --no-sync; then
    syncs+=(" --no-sync")
  fi
  for sync in "${syncs[@]}"; do
    batches+=("$converter convert batch --to png -o out -j 1 -q$sync"
      "$converter convert tiny50 --to png -o out -j 1 -q$sync")
  done
done
hyperfine -N -w 1 -r 10 --prepare "sh -c 'rm -rf out && sync'" --export-json batch.json "${batches[@]}"
fi

if step 5; then
echo "== 5. decode to raw indices against FreeImage_Load"
# Six rounds of ten runs of each program in turn, so that a burst of other
# work on the machine falls on all of them alike; the median of all runs.
for kind in photo dithered; do
  loaders=("$cutconv decode $kind.cut -o - --raw" "./freeimage_load $kind.cut")
  if [ -n "$baseline" ]; then
    loaders+=("$baseline/cutconv decode $kind.cut -o - --raw")
  fi
  for round in 1 2 3 4 5 6; do
    pinned hyperfine -N -w 2 -r 10 --style basic --export-json "load-$kind-$round.json" "${loaders[@]}"
  done
done
fi

echo "== summary"
python3 - <<'PY'
import json, os
def medians(name):
    return [r["median"] for r in json.load(open(name))["results"]]
if os.path.exists("png-all.json"):
    mine, theirs = os.path.getsize("ours.png"), os.path.getsize("gm.png")
    for name, where, target in (("png-all.json", f"{os.cpu_count()} processors", 10),
                                ("png-two.json", "2 processors", 4)):
        ours, gm = medians(name)
        print(f"photo to PNG, {where}: {ours:.3f} s, gm convert {gm:.3f} s: {gm / ours:.1f} times "
              f"faster (target {target})")
    print(f"  sizes: {mine / 1e6:.3f} MB against {theirs / 1e6:.3f} MB ({mine / theirs:.4f}; target 1 at most)")
def pooled_medians(names):
    runs = None
    for name in names:
        times = [r["times"] for r in json.load(open(name))["results"]]
        runs = times if runs is None else [a + b for a, b in zip(runs, times)]
    return [sorted(t)[len(t) // 2] for t in runs]
thumbnails = sorted(n for n in os.listdir(".") if n.startswith("thumbnail-"))
if thumbnails:
    ours, gm = pooled_medians(thumbnails)
    print(f"thumbnail -s 256: {ours * 1e3:.1f} ms, gm -thumbnail {gm * 1e3:.1f} ms: "
          f"{gm / ours:.1f} times faster (target 8)")
if os.path.exists("encode.json"):
    encode = medians("encode.json")
    line = f"encode of the photo-like PNG: {encode[0] * 1e3:.1f} ms, {encode[1] * 1e3:.1f} ms with --no-sync"
    if len(encode) > 2:
        line += (f"; baseline {encode[2] * 1e3:.1f} ms: {encode[2] / encode[0]:.2f} times faster, "
                 f"{encode[2] / encode[1]:.2f} without the fsyncs (target 1.5)")
    print(line)
    peak = int(open("encode-peak.txt").read().split()[-1]) * 1024
    print(f"encode of 16384 x 16384: peak {peak / 2**20:.0f} MiB, {peak / 16384**2:.2f} bytes a pixel (target 1.2)")
if os.path.exists("batch.json"):
    batch = medians("batch.json")
    for at, who in ((0, "convert -j 1"), (4, "baseline convert -j 1")):
        if len(batch) < at + 2:
            break
        t500, t50 = batch[at:at + 2]
        print(f"{who}: 500 files {t500 * 1e3:.0f} ms, 50 files {t50 * 1e3:.0f} ms: "
              f"{(t500 - t50) / 450 * 1e3:.3f} ms a file (target 0.2)"
              + (", each output made durable (fsync)" if at == 0 else ""))
        if len(batch) >= at + 4:
            n500, n50 = batch[at + 2:at + 4]
            print(f"  with --no-sync: 500 files {n500 * 1e3:.0f} ms, 50 files {n50 * 1e3:.0f} ms: "
                  f"{(n500 - n50) / 450 * 1e3:.3f} ms a file")
for kind in ("photo", "dithered"):
    rounds = sorted(n for n in os.listdir(".") if n.startswith(f"load-{kind}-"))
    if not rounds:
        continue
    ours, freeimage, *base = pooled_medians(rounds)
    line = (f"{kind} to raw on stdout: {ours * 1e3:.1f} ms, FreeImage_Load {freeimage * 1e3:.1f} ms: "
            f"{freeimage / ours:.1f} times faster (target 10)")
    if base:
        line += f"; baseline {base[0] * 1e3:.1f} ms: {base[0] / ours:.2f} times faster"
    print(line)
PY
