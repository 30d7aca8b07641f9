#!/usr/bin/env bash
# Native build and unit tests.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
ensure_packages cmake make g++ libgtest-dev libbenchmark-dev libpng-dev python3
# A double-byte locale for the lead-byte test: GBK, whose second bytes can be
# 0x5C. Once it is there the test must run, not skip.
ensure_packages locales
if ! locale -a 2>/dev/null | grep -ix 'zh_CN\.gbk' >/dev/null; then
  if [ "$(id -u)" -eq 0 ]; then
    localedef -i zh_CN -f GBK zh_CN.GBK
  else
    echo "locale zh_CN.GBK missing; the GBK lead-byte test will skip (as root: localedef -i zh_CN -f GBK zh_CN.GBK)" >&2
  fi
fi
if locale -a 2>/dev/null | grep -ix 'zh_CN\.gbk' >/dev/null; then
  export CUT_REQUIRE_GBK=1
fi
# The code follows the root .clang-format.
ensure_packages clang-format
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
cmake -S . -B build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/native -j "$jobs"
ctest --test-dir build/native --output-on-failure -j "$jobs"
