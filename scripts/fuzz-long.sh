#!/usr/bin/env bash
# Long fuzz runs by hand: every target (or those named) side by side for as
# long as asked, default 300 seconds each. The corpora grow in
# build/fuzz/long/<target>/corpus and are fuzzed on from by the next long run;
# findings land in build/fuzz/long/<target>/findings.
#
# Usage: scripts/fuzz-long.sh [SECONDS] [TARGET...]
#   targets: decoder round_trip read_path palette
# A finding worth keeping goes to tests/fuzz/regressions/<target>/, which the
# bounded stage replays on every run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
seconds=${1:-300}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(decoder round_trip read_path palette)
ensure_packages cmake make clang libclang-rt-14-dev libgtest-dev libpng-dev
build=${CUT_FUZZ_BUILD:-build/fuzz}
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCUT_FUZZ=ON -DCUT_SANITIZE=ON -DCUT_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}"
bash tests/fuzz/run_fuzzers.sh "$build" "$seconds" "$build/long" "${targets[@]}"
