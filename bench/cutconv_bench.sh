#!/usr/bin/env bash
# Whole-process timings of cutconv against other programs (hyperfine), files
# in the page cache, each figure the median of its runs:
#  1. decode of a 4096 x 4096 photo-like CUT to raw indices on standard output
#     (discarded) against FreeImage_Load of the same file (bench/freeimage_load.c),
#     each in a process of its own;
#  2. decode of it to a new .raw file against 'cat' of the CUT file to
#     /dev/null followed by 'dd' of as many bytes into a new file;
#  3. decode of the photo-like and the dithered image to PNG against
#     'gm convert F.CUT F.png' (GraphicsMagick), with both files' sizes, and
#     of the photo-like one at --level 7;
#  4. batch conversion of 64 photo-like CUT files of 1024 x 1024 to PNG with
#     -j 1, 2, 4, 8 and the processors;
#  5. encode of the photo-like PNG (as this cutconv writes it) to CUT, with
#     this build and, when given, a baseline build.
# Single processes run pinned to one processor (taskset). The images are
# bench/images.h's, made by transfer_bench --make.
#
# GraphicsMagick and FreeImage misread a row that ends with an empty literal
# before its closing byte (00 00, as our encoder ends a row after a final
# run): GraphicsMagick shifts every row after it, FreeImage refuses the file.
# So every row of the files timed here ends with the closing byte alone, a
# form both read; the script checks that GraphicsMagick gives our pixels.
#
# Usage: bench/cutconv_bench.sh [BUILD_DIR] [BASELINE_BUILD_DIR] [CPU]
#        (default build/native, no baseline, CPU 2)
# What it needs (hyperfine, graphicsmagick, libfreeimage-dev) comes from
# scripts/setup-debian.sh bench.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/native}")
baseline=${2:+$(realpath "$2")}
cpu=${3:-2}
pin=(taskset -c "$cpu")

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
for kind in photo dithered; do
  "$make" --make "$kind.cut" "$kind" 4096
  single_endings "$kind.cut"
done
"$make" --make one.cut photo 1024 1024
single_endings one.cut
mkdir batch
for i in $(seq -w 1 64); do
  cp one.cut "batch/f$i.cut"
  cp one.PAL "batch/f$i.PAL"
done
cc -O2 "$OLDPWD/bench/freeimage_load.c" -lfreeimage -o freeimage_load
./freeimage_load photo.cut >/dev/null
for kind in photo dithered; do
  "$cutconv" decode "$kind.cut" -o "$kind.raw" --raw -q
  gm convert "$kind.cut" -depth 8 "gray:$kind.gm.raw"
  cmp -s "$kind.raw" "$kind.gm.raw" || { echo "GraphicsMagick reads $kind.cut otherwise" >&2; exit 1; }
done
"$cutconv" decode photo.cut -o photo.png -q
ls -l photo.cut dithered.cut one.cut photo.png
cat ./*.cut batch/* photo.png >/dev/null # into the page cache
bytes=$(stat -c %s photo.raw)

echo "== 1. decode to raw indices against FreeImage_Load"
hyperfine -N -w 3 -r 30 --export-json load.json \
  "${pin[*]} $cutconv decode photo.cut -o - --raw" \
  "${pin[*]} ./freeimage_load photo.cut"

echo "== 2. decode to a new .raw file against cat + dd of $bytes bytes"
hyperfine -w 3 -r 30 --prepare "rm -f new.raw" --export-json raw.json \
  "${pin[*]} $cutconv decode photo.cut -o new.raw --raw" \
  "cat photo.cut >/dev/null; dd if=/dev/zero of=new.raw bs=$bytes count=1 status=none"

echo "== 3. decode to PNG against GraphicsMagick"
for kind in photo dithered; do
  hyperfine -w 1 -r 7 --prepare "rm -f ours.$kind.png gm.$kind.png" --export-json "png-$kind.json" \
    "${pin[*]} $cutconv decode $kind.cut -o ours.$kind.png" \
    "${pin[*]} gm convert $kind.cut gm.$kind.png"
  "$cutconv" decode "$kind.cut" -o "ours.$kind.png" --force
  gm convert "$kind.cut" "gm.$kind.png"
  ls -l "ours.$kind.png" "gm.$kind.png"
done
hyperfine -w 1 -r 7 --prepare "rm -f level7.png" --export-json png-level7.json \
  "${pin[*]} $cutconv decode photo.cut -o level7.png --level 7"
"$cutconv" decode photo.cut -o level7.png --level 7 --force

echo "== 4. 64 files of 1024 x 1024 to PNG"
jobs=(1 2 4 8 "$procs")
commands=()
for j in "${jobs[@]}"; do
  commands+=("$cutconv convert batch --to png -o out -j $j -q")
done
hyperfine -w 1 -r 5 --prepare "rm -rf out" --export-json batch.json "${commands[@]}"

echo "== 5. encode of the photo-like PNG"
encoders=("${pin[*]} $cutconv encode photo.png -o enc.CUT --force")
if [ -n "$baseline" ]; then
  encoders+=("${pin[*]} $baseline/cutconv encode photo.png -o enc.CUT --force")
fi
hyperfine -N -w 3 -r 20 --export-json encode.json "${encoders[@]}"

echo "== summary"
python3 - "$procs" <<'PY'
import json, os, sys
def medians(name):
    return [r["median"] for r in json.load(open(name))["results"]]
ours, freeimage = medians("load.json")
print(f"decode to raw on stdout: {ours * 1e3:.1f} ms, FreeImage_Load {freeimage * 1e3:.1f} ms: "
      f"{freeimage / ours:.1f} times faster (target 10)")
ours, copy = medians("raw.json")
print(f"decode to a new .raw: {ours * 1e3:.1f} ms, cat + dd {copy * 1e3:.1f} ms: "
      f"{ours / copy:.2f} times cat + dd (target within 2)")
for kind in ("photo", "dithered"):
    ours, gm = medians(f"png-{kind}.json")
    mine, theirs = os.path.getsize(f"ours.{kind}.png"), os.path.getsize(f"gm.{kind}.png")
    print(f"{kind} to PNG: {ours:.3f} s, gm convert {gm:.3f} s: {gm / ours:.1f} times faster "
          f"(target 3); {mine / 1e6:.2f} MB against {theirs / 1e6:.2f} MB ({mine / theirs:.3f})")
(level7,) = medians("png-level7.json")
mine, theirs = os.path.getsize("level7.png"), os.path.getsize("gm.photo.png")
gm = medians("png-photo.json")[1]
print(f"photo to PNG at --level 7: {level7:.3f} s: {gm / level7:.1f} times faster than gm convert; "
      f"{mine / 1e6:.2f} MB ({mine / theirs:.3f})")
times = medians("batch.json")
jobs = [1, 2, 4, 8, int(sys.argv[1])]
print("batch of 64: " + ", ".join(f"-j {j} {t:.2f} s ({times[0] / t:.1f}x)" for j, t in zip(jobs, times)))
encode = medians("encode.json")
line = f"encode of the photo-like PNG: {encode[0] * 1e3:.1f} ms"
if len(encode) > 1:
    line += f", baseline {encode[1] * 1e3:.1f} ms: {encode[1] / encode[0]:.2f} times faster (target 1.5)"
print(line)
PY
