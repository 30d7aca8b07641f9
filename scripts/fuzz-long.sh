#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Long fuzz runs by hand: every target (or those named) side by side for as
# long as asked, default 300 seconds each. The corpora grow in
# build/fuzz/long/<target>/corpus and are fuzzed on from by the next long run;
# findings land in build/fuzz/long/<target>/findings.
#
# Usage: scripts/fuzz-long.sh [SECONDS] [TARGET...]   (targets: tests/fuzz/targets.txt)
# A finding worth keeping goes to tests/fuzz/regressions/<target>/, which the
# bounded stage replays on every run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
seconds=${1:-300}
shift || true
cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j "$jobs" --target fuzz_targets
bash tests/fuzz/run_fuzzers.sh build/fuzz "$seconds" build/fuzz/long "$@"
