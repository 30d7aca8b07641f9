#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The builds other people make: the release preset (gcc, -O3, as a packager
# builds) and a native build with clang 14 (preset clang), both with warnings
# as errors, so that the optimiser's and a second compiler's warnings are
# seen; each then runs the unit tests.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
for preset in release clang; do
  cmake --preset "$preset" >/dev/null
  cmake --build "build/$preset" -j "$jobs"
  ctest --test-dir "build/$preset" -L unit --output-on-failure -j "$jobs"
done
