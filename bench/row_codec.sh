#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The row codec over whole 4096 x 4096 images (codec_bench), pinned to one
# processor, medians of repetitions, then a table of GB/s, ns per group and
# the ratios the targets are stated in: first each row unpacked into one
# line, as a load does, then the whole-image decode (decodeCutImage) into an
# image buffer beside memset and memcpy of that buffer and beside the rows
# decoded into it as before (each row copied down, then unpacked over).
# Usage: bench/row_codec.sh [BUILD_DIR] [CPU]   (default build/native, CPU 2)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/native}
cpu=${2:-2}
json=$(mktemp "${TMPDIR:-/tmp}/row-codec.XXXXXX.json")
trap 'rm -f "$json"' EXIT
# The repetitions of all the benchmarks in random order, so that a change of
# load during the run moves them all alike.
taskset -c "$cpu" "$build/bench/codec_bench" --benchmark_min_time=0.2 --benchmark_repetitions=9 \
  --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_out="$json" --benchmark_out_format=json \
  >/dev/null
python3 - "$json" <<'PY'
import json, sys
runs = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
def gbps(name):
    return runs[name]["bytes_per_second"] / 1e9
memset, memcpy = gbps("memsetImage"), gbps("memcpyImage")
print(f"memset {memset:.1f} GB/s, memcpy {memcpy:.1f} GB/s (the same 4096 rows of 4096 bytes)")
print(f"{'':28} {'GB/s':>6} {'ns/group':>9} {'px/group':>9}  against the target")
# The unpacking targets of each kind, against the limits of what it unpacks
# into (one line, or the whole image's buffer).
def unpack_targets(set_limit, copy_limit):
    return {
        "flat": lambda g: f"{g / set_limit:.2f} of memset (0.5)",
        "photo": lambda g: f"{g / 3:.2f} of 3 GB/s",
        "dithered": lambda g: f"{g / 2:.2f} of 2 GB/s",
        "noise": lambda g: f"{g / copy_limit:.2f} of memcpy (0.5)",
    }
targets = {f"unpackImage/{kind}": target
           for kind, target in unpack_targets(memset, memcpy).items()}
targets["packImage/photo"] = lambda g: f"{g / 1:.2f} of 1 GB/s"
def row(name, note):
    run = runs[name]
    ns = run["time/group"] * 1e9
    print(f"{name:28} {gbps(name):6.2f} {ns:9.2f} {run['px/group']:9.1f}  {note}")
# Each row of the run's shuffled order put back in place: unpacking first,
# the kernel the CPU runs best, then the others, each by kind.
kinds = ["flat", "photo", "dithered", "noise"]
def place(name):
    what, _, rest = name.partition("/")
    kind, _, kernel = rest.partition("_")
    return (what != "unpackImage", ["", "sse2", "plain"].index(kernel), kinds.index(kind))
for name in sorted((n for n in runs if n.startswith(("unpackImage", "packImage"))), key=place):
    row(name, targets.get(name, lambda g: "")(gbps(name)))
pixels_set, pixels_copy = gbps("memsetPixels"), gbps("memcpyPixels")
print()
print(f"whole image into a 16 MiB buffer: memset {pixels_set:.1f} GB/s, memcpy {pixels_copy:.1f} GB/s")
for kind, target in unpack_targets(pixels_set, pixels_copy).items():
    g, by_row = gbps(f"decodeImage/{kind}"), gbps(f"decodeImageByRow/{kind}")
    row(f"decodeImage/{kind}", f"{target(g)}; {g / by_row:.2f} x row by row")
    row(f"decodeImageByRow/{kind}", "")
for kernel in ["sse2", "plain"]:
    name = f"decodeImage/flat_{kernel}"
    row(name, f"{gbps(name) / pixels_set:.2f} of memset")
PY
