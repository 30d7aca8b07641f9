#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Peak memory of a load against the image's height: a 4096 x 1024 and a
# 4096 x 65535 photo-like image, each loaded in a process of its own.
# usage: bench/transfer_memory.sh [BUILD_DIR]   (default build/bench)
set -euo pipefail
bench=${1:-build/bench}/bench/transfer_bench
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
for height in 1024 65535; do
  "$bench" --make "$dir/h$height.cut" photo "$height"
  printf '4096 x %-5s  file %4s MB  peak RSS %s KiB\n' "$height" \
    "$(( $(stat -c %s "$dir/h$height.cut") / 1000000 ))" "$("$bench" --peak-load "$dir/h$height.cut")"
done
