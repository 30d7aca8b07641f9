#!/usr/bin/env bash
# The integrators' zip of the Windows build (cpack -G ZIP): exactly the DLL,
# the licence, its host headers, the example and the README, never the stand-in
# QZCORE.dll; the DLL's tables as the build checks them; the README's build
# command run as written in the unpacked folder; the example so built run
# under Wine against the unpacked DLL; and the README's kernel ordinals
# against the kernel's ordinal table.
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
expected=$(printf '%s\n' LICENSE README.md cutflt.dll examples/cut_host.c include/cutflt/host.h \
  include/cutflt/status.h | sed "s|^|$name/|" | sort)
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

# The example against the unpacked DLL; the stand-in kernel plays the
# toolkit's kernel here.
cp "$build/QZCORE.dll" "$unpacked/"
out=$(cd "$unpacked" && WINEPREFIX=$build/wine-prefix bash "$source_dir/tests/abi/wine.sh" cut_example.exe EXAMPLE.CUT 2>&1)
grep -q 'pixels identical, palette of 256 colours identical' <<<"$out" ||
  fail "the example with the unpacked DLL says: $out"

# The kernel's ordinals as the README lists them.
while read -r service ordinal; do
  grep -q "| \`$service\` | $ordinal |" "$unpacked/README.md" || fail "the README lacks $service at $ordinal"
done < <(awk '/^[ \t]+[A-Za-z].*NONAME/ { sub(/@[0-9]+$/, "", $1); sub(/^@/, "", $2); print $1, $2 }' "$def")

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "zip: $name.zip: contents, DLL tables, README build command, example under Wine, ordinals"
