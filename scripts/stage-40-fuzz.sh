#!/usr/bin/env bash
# Bounded fuzz runs: the libFuzzer targets under AddressSanitizer and
# UndefinedBehaviorSanitizer, side by side, about 30 seconds each; any finding,
# or a saved regression input that fails again, fails the stage.
# CUT_FUZZ_BUILD chooses the build directory, CUT_FUZZ_SECONDS the time.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
ensure_packages cmake make clang libclang-rt-14-dev libgtest-dev libpng-dev
build=${CUT_FUZZ_BUILD:-build/fuzz}
seconds=${CUT_FUZZ_SECONDS:-30}
targets=(decoder round_trip read_path palette)
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCUT_FUZZ=ON -DCUT_SANITIZE=ON -DCUT_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}"
# A fresh working corpus every run, grown from the committed seeds.
rm -rf "$build/fuzz-runs"
bash tests/fuzz/run_fuzzers.sh "$build" "$seconds" "$build/fuzz-runs" "${targets[@]}"
