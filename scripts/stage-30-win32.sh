#!/usr/bin/env bash
# The Windows build: cutflt.dll, the stand-in QZCORE.dll and the ABI host,
# cross-compiled for 32-bit Windows (build/win32) and run under Wine, once
# under a single-byte ANSI code page (1252) and once under code page 932.
# Then the DLL's export and import tables are checked.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

# wine32 is an i386 package.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "the i386 architecture is missing; run: sudo dpkg --add-architecture i386" >&2
    exit 1
  fi
  dpkg --add-architecture i386
fi
ensure_packages cmake make gcc-mingw-w64-i686 g++-mingw-w64-i686 binutils-mingw-w64-i686 \
  wine wine32 locales

# Wine takes its ANSI code page from the Unix locale: C.UTF-8 gives 1252 and
# ja_JP.UTF-8 gives 932. (Under plain C, Wine cannot name files outside ASCII.)
if ! locale -a 2>/dev/null | grep -qix 'ja_JP.utf-\?8'; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "locale ja_JP.UTF-8 is missing; run: sudo localedef -i ja_JP -f UTF-8 ja_JP.UTF-8" >&2
    exit 1
  fi
  localedef -i ja_JP -f UTF-8 ja_JP.UTF-8
fi

build=build/win32
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"

# A prefix of our own, made first so that Wine's first-run messages stay out
# of the test output.
export WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-$PWD/$build/wine-prefix}"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  LC_ALL=C.UTF-8 wineboot -i >/dev/null 2>&1
  wineserver -w
fi

status=0
rm -rf "$build/abi-files"
echo "-- ABI host, code page 1252"
(cd "$build" && LC_ALL=C.UTF-8 wine abi_host.exe --code-page 1252) || status=1
echo "-- ABI host, code page 932"
(cd "$build" && LC_ALL=ja_JP.UTF-8 wine abi_host.exe --code-page 932) || status=1
wineserver -w

# The tables a host and the loader see: exports exactly DllMain at 1,
# fltInfo at 100, fltLoad at 101 and fltSave at 102, by name and ordinal;
# imports from QZCORE.dll (by ordinal only, among the nine services),
# GDI32.dll, KERNEL32.dll and msvcrt.dll, nothing else.
echo "-- PE tables of cutflt.dll"
tables=$(i686-w64-mingw32-objdump -p "$build/cutflt.dll")
table_failures=$(awk '
  /^Export Address Table -- Ordinal Base/ { section = "exports"; base = $NF; next }
  /^\[Ordinal\/Name Pointer\] Table/ { section = "names"; next }
  /^[ \t]*DLL Name:/ { section = "imports"; dll = $3; imported[dll] = 1; dlls++; next }
  /^$/ { if (section != "imports") section = ""; next }
  section == "exports" && /\+base\[/ {
    sub(/.*\+base\[ */, ""); sub(/\].*/, ""); ordinals = ordinals " " $0; next }
  section == "names" && /^\t\[/ {
    index_ = $0; sub(/^\t\[ */, "", index_); sub(/\].*/, "", index_)
    names = names " " $NF "@" (index_ + base); next }
  section == "imports" && dll == "QZCORE.dll" && /^\t[0-9a-f]+\t/ {
    if ($3 != "<none>") print "QZCORE.dll import by name: " $3
    if (index(" 162 188 189 190 191 192 221 282 283 ", " " $2 " ") == 0)
      print "QZCORE.dll import of ordinal " $2
    next }
  END {
    if (ordinals != " 1 100 101 102") print "export ordinals:" ordinals
    if (names != " DllMain@1 fltInfo@100 fltLoad@101 fltSave@102") print "export names:" names
    if (dlls != 4 || !("QZCORE.dll" in imported) || !("GDI32.dll" in imported) ||
        !("KERNEL32.dll" in imported) || !("msvcrt.dll" in imported)) {
      list = ""; for (name in imported) list = list " " name
      print "imported DLLs:" list
    }
  }' <<<"$tables")
if [ -n "$table_failures" ]; then
  echo "$table_failures" | sed 's/^/FAIL PE tables: /'
  status=1
else
  echo "PE tables as expected"
fi
exit $status
