#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# An installed tree, as a user meets it: the converter run from another
# folder on the sample image with nothing but the tree (its filter found from
# where it is installed, then with the whole tree moved), --filter and
# CUTCONV_FILTER still overriding, host programs built against it through
# pkg-config and through find_package(cutflt), and the Python package and its
# Pillow plugin with their installed extension.
#
# Usage: check_installed.sh PREFIX WORKDIR
# Every check runs; the failures are counted and listed.
set -uo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
prefix=$(cd "$1" && pwd)
work=$(cd "$2" && pwd)
failures=0
fail() {
  echo "FAIL installed tree: $*"
  failures=$((failures + 1))
}
unset CUTCONV_FILTER CUTFLT_LIBRARY PYTHONPATH LD_LIBRARY_PATH
export LC_ALL=C.UTF-8

libdir=$(dirname "$(find "$prefix" -name libcutflt.so.0 | head -n 1)")
[ -d "$libdir" ] || fail "no libcutflt.so.0 below $prefix"
for file in "$prefix/bin/cutconv" "$libdir/libcutflt.so.0" "$libdir/libqzcore.so.0"; do
  [ -e "$file" ] || fail "missing $file"
done

# Nothing points back into the build: every RUNPATH is relative to $ORIGIN.
for file in "$prefix/bin/cutconv" "$libdir/libcutflt.so.0" "$libdir/libqzcore.so.0"; do
  runpath=$(readelf -d "$file" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  case $runpath in
  '$ORIGIN' | '$ORIGIN/'*) ;;
  *) fail "$(basename "$file") has RUNPATH '$runpath'" ;;
  esac
done

# The libraries export their prefixed names alone: the filter its entry
# points, the kernel its services and its calls for hosts (no test control,
# no C++ runtime symbol).
exported() {
  nm -D --defined-only "$1" | awk '{print $NF}' | grep -Ev "$2"
}
stray=$(exported "$libdir/libcutflt.so.0" '^flt[A-Z]')
[ -z "$stray" ] || fail "libcutflt.so.0 exports $(echo $stray)"
stray=$(exported "$libdir/libqzcore.so.0" '^(krn|kernel)[A-Z]')
[ -z "$stray" ] || fail "libqzcore.so.0 exports $(echo $stray)"
[ -e "$prefix/include/qzcore.h" ] || fail "missing $prefix/include/qzcore.h"

# The converter from another folder, on the sample.
run=$work/run
mkdir -p "$run"
cp "$source_dir/samples/sample.png" "$run/"
converted() {
  local cutconv=$1 label=$2
  rm -f "$run"/SAMPLE.* "$run"/back.png "$run"/thumb.png
  (
    cd "$run"
    "$cutconv" -q encode sample.png -o SAMPLE.CUT &&
      "$cutconv" info SAMPLE.CUT >info.txt &&
      "$cutconv" -q decode SAMPLE.CUT -o back.png &&
      "$cutconv" -q thumbnail -s 64 SAMPLE.CUT thumb.png
  ) || {
    fail "$label: the converter failed"
    return
  }
  grep -q 'filter:   accepts it' "$run/info.txt" || fail "$label: info says $(cat "$run/info.txt")"
  /usr/bin/python3 "$source_dir/tests/cutconv/pngtool.py" compare-indexed \
    "$run/sample.png" "$run/back.png" >/dev/null || fail "$label: the round trip changed the image"
  file "$run/thumb.png" | grep -q '64 x 48' || fail "$label: thumbnail is $(file -b "$run/thumb.png")"
}
converted "$prefix/bin/cutconv" "installed"

# The filter it loaded is the installed one.
loaded=$(cd "$run" && LD_DEBUG=libs "$prefix/bin/cutconv" info SAMPLE.CUT 2>&1 >/dev/null |
  sed -n 's/.*calling init: \(.*libcutflt\.so.*\)/\1/p' | head -n 1 || true)
[ "$(readlink -f "$loaded")" = "$(readlink -f "$libdir/libcutflt.so.0")" ] ||
  fail "the default filter loaded is '$loaded', not the installed one"

# The options still choose another filter.
if (cd "$run" && CUTCONV_FILTER=$work/none.so "$prefix/bin/cutconv" info SAMPLE.CUT 2>"$work/err.txt" >/dev/null); then
  fail "CUTCONV_FILTER naming a missing library did not fail"
fi
grep -q "$work/none.so: cannot load the filter" "$work/err.txt" || fail "CUTCONV_FILTER: $(cat "$work/err.txt")"
if (cd "$run" && "$prefix/bin/cutconv" --filter "$work/none.so" info SAMPLE.CUT 2>/dev/null >/dev/null); then
  fail "--filter naming a missing library did not fail"
fi
(cd "$run" && CUTCONV_FILTER=$work/none.so "$prefix/bin/cutconv" --filter "$libdir/libcutflt.so.0" info SAMPLE.CUT >/dev/null) ||
  fail "--filter does not override CUTCONV_FILTER"

# The tree moved elsewhere still works.
moved=$work/moved-prefix
mv "$prefix" "$moved"
converted "$moved/bin/cutconv" "moved"
mv "$moved" "$prefix"

# Host programs built against the tree: pkg-config and the CMake package.
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion cutflt)" = "$(sed -n 's/^project(cutflt VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")" ] ||
  fail "pkg-config gives version $(pkg-config --modversion cutflt)"
# One version everywhere: the installed header and the converter say it too.
version=$(pkg-config --modversion cutflt)
grep -q "^#define CUTFLT_VERSION_STRING \"$version\"$" "$prefix/include/cutflt/version.h" ||
  fail "cutflt/version.h does not give version $version"
[ "$("$prefix/bin/cutconv" --version)" = "cutconv $version" ] ||
  fail "cutconv --version says $("$prefix/bin/cutconv" --version)"
consumer_src=$source_dir/tests/package/consumer
# The rows, the palette file, the palette read through qzcore.h and freed.
consumer_expected="240 rows in order, palette file $run/SAMPLE.PAL, palette of 256 entries from #143c96 to #000000, freed"
# shellcheck disable=SC2046
if cc -Wall -Wextra -Werror -o "$work/consumer-pc" "$consumer_src/consumer.c" \
  $(pkg-config --cflags --libs cutflt) -Wl,-rpath,"$(pkg-config --variable=libdir cutflt)"; then
  out=$("$work/consumer-pc" "$run/SAMPLE.CUT") || fail "pkg-config consumer: $out"
  [ "$out" = "$consumer_expected" ] ||
    fail "pkg-config consumer says: $out"
else
  fail "a host does not build with pkg-config cutflt"
fi
if cmake -S "$consumer_src" -B "$work/consumer-cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null &&
  cmake --build "$work/consumer-cmake" >/dev/null; then
  out=$("$work/consumer-cmake/consumer" "$run/SAMPLE.CUT") || fail "CMake consumer: $out"
  [ "$out" = "$consumer_expected" ] ||
    fail "CMake consumer says: $out"
else
  fail "a host does not build with find_package(cutflt)"
fi

# The Python package, by Debian's interpreter, with its installed extension.
pythondir=$(dirname "$(find "$prefix" -path '*/cutflt/pillow.py' | head -n 1)")
(cd "$run" && PYTHONPATH=$(dirname "$pythondir") PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 - "$pythondir" <<'EOF') || fail "the installed Python package"
import os
import sys

import cutflt
import cutflt.pillow  # noqa: F401
from PIL import Image

installed = os.path.realpath(sys.argv[1])
for module in (cutflt, cutflt._cutflt, cutflt.pillow):
    assert os.path.dirname(os.path.realpath(module.__file__)) == installed, module.__file__
with Image.open("SAMPLE.CUT") as image, Image.open("sample.png") as reference:
    assert (image.format, image.mode, image.size) == ("CUT", "P", reference.size)
    pixels = reference.tobytes()
    assert image.tobytes() == pixels
    assert image.getpalette()[: len(reference.getpalette())] == reference.getpalette()
    image.save("COPY.CUT")
copy = cutflt.read("COPY.CUT")
assert copy.palette_file == "COPY.PAL" and copy.pixels == pixels
EOF

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "installed tree: converter, moved tree, filter options, pkg-config and CMake hosts, Python"
