#!/usr/bin/env bash
# What a user installs (preset package: no tests, no benchmarks, for /usr):
# built, installed into a temporary prefix and checked there as a user meets
# it (tests/package/check_installed.sh and check_desktop.sh), then packed as
# a Debian package and checked (tests/package/check_deb.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
cmake --preset package >/dev/null
# A user's build looks for no test tools.
if grep -Eq '^(GTest|benchmark)_DIR:' build/package/CMakeCache.txt; then
  echo "FAIL: the package build looks for GoogleTest or Google Benchmark" >&2
  exit 1
fi
cmake --build build/package -j "$jobs"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install build/package --prefix "$work/prefix" >/dev/null
bash tests/package/check_installed.sh "$work/prefix" "$work"
bash tests/package/check_desktop.sh "$work/prefix" "$work"
rm -f build/package/cutflt_*.deb
(cd build/package && cpack -G DEB >/dev/null 2>&1)
bash tests/package/check_deb.sh build/package/cutflt_*.deb "$work"
