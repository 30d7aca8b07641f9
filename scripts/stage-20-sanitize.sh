#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The unit tests once more, in a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (preset sanitize): any read or write outside a
# buffer, leak or undefined behaviour in the core, the drivers' fault sweeps
# included, fails the stage.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
# The first finding ends the test that made it, with a report and a failure.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cmake --preset sanitize >/dev/null
cmake --build build/sanitize -j "$jobs"
ctest --test-dir build/sanitize --output-on-failure -j "$jobs"
