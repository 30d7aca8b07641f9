#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the package as a user does, into a fresh virtual environment of
# Debian's interpreter (which sees python3-pil), and runs its tests there,
# against the installed package rather than the source tree.
#
# Usage: run_installed.sh WORKDIR [CUTCONV]
# WORKDIR receives the virtual environment and a copy of the files the
# package builds from (so that the build leaves nothing in the source tree).
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$1
cutconv=${2:-}
rm -rf "$work"
mkdir -p "$work/tree"
# What pip install ./python reads: the package and the core it compiles.
for entry in python src/format src/filter src/platform/posix include kernel/include kernel/default_palette.h \
  CMakeLists.txt; do
  mkdir -p "$work/tree/$(dirname "$entry")"
  cp -R "$source_dir/$entry" "$work/tree/$entry"
done
rm -rf "$work/tree/python/build" "$work/tree/python/"*.egg-info
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --no-build-isolation --no-deps --no-cache-dir \
  "$work/tree/python"
cd "$work"
CUTCONV=$cutconv CUTFLT_EXPECT_INSTALLED=1 PYTHONDONTWRITEBYTECODE=1 \
  "$work/venv/bin/python" "$source_dir/python/tests/test_cutflt.py"
