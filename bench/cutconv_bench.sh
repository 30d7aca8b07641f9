#!/usr/bin/env bash
# Whole-process timings of cutconv (hyperfine):
#  1. decode of a 4096 x 4096 photo-like CUT to .raw, against cat of the same
#     file to /dev/null, both from the page cache;
#  2. batch conversion of 64 CUT files of 1024 x 1024 to PNG with -j equal to
#     the processors, against -j 1.
# Usage: bench/cutconv_bench.sh [BUILD_DIR]   (default build/native)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/native}
cutconv=$(realpath "$build/cutconv")
work=$(mktemp -d "${TMPDIR:-/tmp}/cutconv-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
procs=$(nproc)

# A photo-like indexed image: smooth shading with noise of a few levels, so
# that runs are short and most bytes go into literals.
photo() {
  python3 - "$1" "$2" <<'PY'
import random, struct, sys, zlib
size, path = int(sys.argv[1]), sys.argv[2]
random.seed(1)
noise = [random.randrange(4) for _ in range(size * 2 + 7)]
raw = bytearray()
for y in range(size):
    raw.append(0)
    shade = [((x * 3 + y * 2) * 200 // (size * 5) + noise[(x * 7 + y * 13) % len(noise)]) & 255
             for x in range(size)]
    raw += bytes(shade)
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
palette = b"".join(bytes((i, (i * 3) // 4, 255 - i)) for i in range(256))
with open(path, "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 3, 0, 0, 0))
            + chunk(b"PLTE", palette) + chunk(b"IDAT", zlib.compress(bytes(raw), 1)) + chunk(b"IEND", b""))
PY
}

echo "== making the images in $work"
photo 4096 "$work/big.png"
"$cutconv" encode "$work/big.png" -o "$work/big.CUT"
photo 1024 "$work/one.png"
"$cutconv" encode "$work/one.png" -o "$work/one.CUT"
mkdir "$work/batch"
for i in $(seq -w 1 64); do
  cp "$work/one.CUT" "$work/batch/f$i.CUT"
  cp "$work/one.PAL" "$work/batch/f$i.PAL"
done
ls -l "$work/big.CUT" "$work/one.CUT"
cat "$work/big.CUT" "$work"/batch/* >/dev/null # into the page cache

echo "== decode of 4096 x 4096 to .raw against cat"
hyperfine -N -w 3 -r 20 \
  "cat $work/big.CUT" \
  "$cutconv decode $work/big.CUT -o $work/big.raw --force"
/usr/bin/time -f "decode peak memory: %M KiB" \
  "$cutconv" decode "$work/big.CUT" -o "$work/big.raw" --force

echo "== batch of 64 x 1024 x 1024 to PNG, -j 1 against -j $procs"
hyperfine -w 1 -r 5 --prepare "rm -rf $work/out" \
  "$cutconv convert $work/batch --to png -o $work/out -j 1" \
  "$cutconv convert $work/batch --to png -o $work/out -j $procs"
