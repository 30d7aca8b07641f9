#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The integrators' zip of the Windows build (cpack -G ZIP): exactly the DLL,
# the licence, its host headers, the example and the README, never the stand-in
# QZCORE.dll; the DLL's tables as the build checks them; the headers as C
# before C11; the README's build command run as written in the unpacked
# folder; the example so built run under Wine, without the kernel and then
# against the unpacked DLL; and the README's and the example header's kernel
# ordinals against the kernel's ordinal table.
#
# Usage: check_zip.sh BUILD_DIR kernel/win32/qzcore.def
set -uo pipefail
build=$(cd "$1" && pwd)
def=$(readlink -f "$2")
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
failures=0
fail() {
  echo "FAIL zip: $*"
  failures=$((failures + 1))
}
version=$(sed -n 's/^project(cutflt VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
name=cutflt-$version-win32
zip=$build/$name.zip
rm -f "$zip"
(cd "$build" && cpack -G ZIP >/dev/null 2>&1) || fail "cpack -G ZIP failed"
[ -f "$zip" ] || {
  echo "FAIL zip: no $zip"
  exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
listing=$(python3 -m zipfile -l "$zip" | awk 'NR > 1 { print $1 }' | grep -v '/$' | sort)
expected=$(printf '%s\n' LICENSE README.md cutflt.dll examples/cut_host.c examples/qzcore_services.h include/cutflt/host.h \
  include/cutflt/status.h include/cutflt/version.h | sed "s|^|$name/|" | sort)
[ "$listing" = "$expected" ] || fail "the zip holds:
$listing
expected:
$expected"

python3 -m zipfile -e "$zip" "$work" || fail "cannot unpack the zip"
unpacked=$work/$name
bash "$source_dir/tests/abi/check_pe_tables.sh" "$unpacked/cutflt.dll" "$def" >/dev/null ||
  fail "the DLL's tables: $(bash "$source_dir/tests/abi/check_pe_tables.sh" "$unpacked/cutflt.dll" "$def")"

# The README's build command, as written, in the unpacked folder.
command=$(grep -m 1 '^i686-w64-mingw32-gcc ' "$unpacked/README.md")
[ -n "$command" ] || fail "the README gives no build command"
(cd "$unpacked" && eval "$command -Wextra -Werror") || fail "the README's build command fails: $command"

# The headers in C before C11, where _Static_assert is missing (MSVC's C
# without /std:c11): the record offsets are still checked, and a wrong one
# stops the build. gcc's -std=c99 -pedantic-errors refuses _Static_assert.
headers_compile() {
  printf '#include "cutflt/host.h"\n#include "cutflt/status.h"\n#include "cutflt/version.h"\n#include "qzcore_services.h"\n' |
    i686-w64-mingw32-gcc -std=c99 -pedantic-errors -Wall -Wextra -Werror -I "$1/include" -I "$1/examples" \
      -x c -fsyntax-only - 2>&1
}
out=$(headers_compile "$unpacked") || fail "the headers do not compile as C99: $out"
mkdir -p "$work/wrong/include/cutflt" "$work/wrong/examples"
cp "$unpacked"/include/cutflt/*.h "$work/wrong/include/cutflt/"
cp "$unpacked/examples/qzcore_services.h" "$work/wrong/examples/"
sed -i 's/^FLT_ASSERT_OFFSET(FilterSaveRequest, fetchConvertedRow, 1702);/FLT_ASSERT_OFFSET(FilterSaveRequest, fetchConvertedRow, 1703);/' \
  "$work/wrong/include/cutflt/host.h"
cmp -s "$unpacked/include/cutflt/host.h" "$work/wrong/include/cutflt/host.h" && fail "host.h checks no offset of fetchConvertedRow"
out=$(headers_compile "$work/wrong") && fail "a wrong offset compiles as C99"
grep -q 'fetchConvertedRow' <<<"$out" || fail "a wrong offset's error does not name the field: $out"

# The example's header states the toolkit kernel's services as the kernel's
# own header declares them: same signatures, same flags.
printf '%s\n' '#include "qzcore.h"' '#include "qzcore_services.h"' \
  'KrnFileOpenFunction fileOpen = krnFileOpen;' 'KrnFileCloseFunction fileClose = krnFileClose;' \
  'KrnFileReadFunction fileRead = krnFileRead;' 'KrnFileWriteFunction fileWrite = krnFileWrite;' \
  'KrnFileSeekFunction fileSeek = krnFileSeek;' 'KrnMemAllocFunction memAlloc = krnMemAlloc;' \
  'KrnMemFreeFunction memFree = krnMemFree;' 'KrnDefaultPaletteFunction defaultPalette = krnDefaultPalette;' \
  'KrnPrepareBitmapFunction prepareBitmap = krnPrepareBitmap;' >"$work/same_services.c"
out=$(i686-w64-mingw32-gcc -std=c11 -Wall -Wextra -Werror -I "$unpacked/include" -I "$unpacked/examples" \
  -I "$source_dir/kernel/include" -fsyntax-only "$work/same_services.c" 2>&1) ||
  fail "qzcore_services.h differs from the kernel's qzcore.h: $out"

# The README gives the Visual C++ line beside the mingw-w64 one.
grep -q '^cl /nologo .*examples\\cut_host.c gdi32.lib$' "$unpacked/README.md" || fail "the README gives no cl.exe build line"

# Without the toolkit's kernel, the example says that QZCORE.dll is missing.
out=$(cd "$unpacked" && WINEPREFIX=$build/wine-prefix bash "$source_dir/tests/abi/wine.sh" cut_example.exe EXAMPLE.CUT 2>&1)
grep -q '^cannot load cutflt.dll: it needs QZCORE.dll' <<<"$out" || fail "without QZCORE.dll the example says: $out"
grep -qF "$(tr -d '\r' <<<"$out" | head -n 1)" "$unpacked/README.md" || fail "the README shows another message than: $out"

# The example against the unpacked DLL; the stand-in kernel plays the
# toolkit's kernel here.
cp "$build/QZCORE.dll" "$unpacked/"
out=$(cd "$unpacked" && WINEPREFIX=$build/wine-prefix bash "$source_dir/tests/abi/wine.sh" cut_example.exe EXAMPLE.CUT 2>&1)
grep -q 'pixels identical, palette of 256 colours identical' <<<"$out" ||
  fail "the example with the unpacked DLL says: $out"

# The kernel's ordinals as the README lists them and the example's header
# defines them.
while read -r service ordinal; do
  grep -q "| \`$service\` | $ordinal |" "$unpacked/README.md" || fail "the README lacks $service at $ordinal"
  macro=KRN_ORDINAL_$(sed 's/^krn//; s/\([a-z]\)\([A-Z]\)/\1_\2/g' <<<"$service" | tr '[:lower:]' '[:upper:]')
  grep -qx "#define $macro $ordinal" "$unpacked/examples/qzcore_services.h" ||
    fail "qzcore_services.h lacks $macro $ordinal"
done < <(awk '/^[ \t]+[A-Za-z].*NONAME/ { sub(/@[0-9]+$/, "", $1); sub(/^@/, "", $2); print $1, $2 }' "$def")

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "zip: $name.zip: contents, DLL tables, headers in C99, README build command, example under Wine with and without QZCORE.dll, ordinals"
