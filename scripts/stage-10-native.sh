#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Native build (preset native) and its tests: the unit tests and the cutconv
# end-to-end tests, through ctest. First, every source file is checked against
# the root .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
bash scripts/check-format.sh
cmake --preset native >/dev/null
cmake --build build/native -j "$jobs"
ctest --test-dir build/native --output-on-failure -j "$jobs"
