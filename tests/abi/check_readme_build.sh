#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The by-hand build of cutflt.dll in docs/integrators.md, run exactly as written (the
# first code block after "By hand, with Debian's mingw-w64") in a copy of the
# sources: it must build, give the tables the build checks, and run the
# example host under Wine.
#
# Usage: check_readme_build.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
command=$(awk '/^By hand, with Debian.s mingw-w64/ { found = 1 }
  found && /^```/ { if (inside) exit; inside = 1; next }
  inside { print }' "$source_dir/docs/integrators.md")
if [ -z "$command" ]; then
  echo "FAIL: the README gives no by-hand build command"
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$source_dir/include" "$source_dir/src" "$source_dir/kernel" "$work/"
if ! (cd "$work" && set -e && eval "$command"); then
  echo "FAIL: the README's build command fails:"
  echo "$command"
  exit 1
fi
if [ ! -f "$work/cutflt.dll" ]; then
  echo "FAIL: the README's build command makes no cutflt.dll"
  exit 1
fi
if ! bash "$source_dir/tests/abi/check_pe_tables.sh" "$work/cutflt.dll" "$source_dir/kernel/win32/qzcore.def"; then
  echo "FAIL: the tables of the DLL the README builds"
  exit 1
fi
cp "$build/QZCORE.dll" "$build/cut_example.exe" "$work/"
out=$(cd "$work" && WINEPREFIX=$build/wine-prefix bash "$source_dir/tests/abi/wine.sh" cut_example.exe EXAMPLE.CUT 2>&1)
if ! grep -q 'pixels identical, palette of 256 colours identical' <<<"$out"; then
  echo "FAIL: the example host with the DLL the README builds says: $out"
  exit 1
fi
echo "the README's build command builds a working cutflt.dll"
