#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Bounded fuzz runs (preset fuzz): the libFuzzer targets under AddressSanitizer
# and UndefinedBehaviorSanitizer, side by side, about 30 seconds each; any
# finding, or a saved regression input that fails again, fails the stage.
# CUT_FUZZ_SECONDS sets the time.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
seconds=${CUT_FUZZ_SECONDS:-30}
cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j "$jobs" --target fuzz_targets
# A fresh working corpus every run, grown from the committed seeds.
rm -rf build/fuzz/fuzz-runs
bash tests/fuzz/run_fuzzers.sh build/fuzz "$seconds" build/fuzz/fuzz-runs
