#!/usr/bin/env bash
# The unit tests once more, in a build with AddressSanitizer and
# UndefinedBehaviorSanitizer: any read or write outside a buffer, leak or
# undefined behaviour in the core, the drivers' fault sweeps included, fails
# the stage. CUT_SANITIZE_BUILD chooses the build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
ensure_packages cmake make g++ libgtest-dev libpng-dev python3
build=${CUT_SANITIZE_BUILD:-build/sanitize}
if locale -a 2>/dev/null | grep -qix 'zh_CN\.gbk'; then
  export CUT_REQUIRE_GBK=1
fi
# The first finding ends the test that made it, with a report and a failure.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCUT_SANITIZE=ON -DCUT_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
