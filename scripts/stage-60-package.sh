#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What a user installs (preset package: no tests, no benchmarks, for /usr):
# built, installed into a temporary prefix and checked there as a user meets
# it (tests/package/check_installed.sh and check_desktop.sh) and with the
# docs' sample sessions run against it (doc_samples.py), packed as the
# Debian packages and checked (tests/package/check_deb.sh: fields, contents,
# lintian, apt's simulation), and last a new user's install on a bare Debian
# root: the README's lines, the packages installed with apt and used there
# (tests/package/check_bare_root.sh). Every check runs; the last line counts
# them.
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
rm -f build/package/*.deb
(cd build/package && cpack -G DEB >/dev/null)

passed=0
failed=0
check() {
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
}
check bash tests/package/check_installed.sh "$work/prefix" "$work"
check bash tests/package/check_desktop.sh "$work/prefix" "$work"
check /usr/bin/python3 tests/package/doc_samples.py . "$work/prefix" "$work/samples"
check bash tests/package/check_deb.sh build/package "$work"
check bash tests/package/check_bare_root.sh build/bare-root
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
