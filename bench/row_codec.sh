#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The row codec over whole 4096 x 4096 images (codec_bench), pinned to one
# processor, medians of several repetitions, then a table of GB/s, ns per
# group and the ratios the targets are stated in.
# Usage: bench/row_codec.sh [BUILD_DIR] [CPU]   (default build/native, CPU 2)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/native}
cpu=${2:-2}
json=$(mktemp "${TMPDIR:-/tmp}/row-codec.XXXXXX.json")
trap 'rm -f "$json"' EXIT
taskset -c "$cpu" "$build/bench/codec_bench" --benchmark_min_time=0.5 --benchmark_repetitions=5 \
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
print(f"{'':24} {'GB/s':>6} {'ns/group':>9} {'px/group':>9}  against the target")
targets = {
    "unpackImage/flat": lambda g: f"{g / memset:.2f} of memset (0.5)",
    "unpackImage/photo": lambda g: f"{g / 3:.2f} of 3 GB/s",
    "unpackImage/dithered": lambda g: f"{g / 2:.2f} of 2 GB/s",
    "unpackImage/noise": lambda g: f"{g / memcpy:.2f} of memcpy (0.5)",
    "packImage/photo": lambda g: f"{g / 1:.2f} of 1 GB/s",
}
for name, run in runs.items():
    if name.startswith(("memset", "memcpy")):
        continue
    g = gbps(name)
    ns = run["time/group"] * 1e9
    note = targets.get(name, lambda g: "")(g)
    print(f"{name:24} {g:6.2f} {ns:9.2f} {run['px/group']:9.1f}  {note}")
PY
