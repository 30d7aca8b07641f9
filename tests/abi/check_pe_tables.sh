#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The tables a host and the loader see in cutflt.dll: exports exactly DllMain
# at 1, fltInfo at 100, fltLoad at 101 and fltSave at 102, by name and
# ordinal; imports from QZCORE.dll by ordinal only, among the services of the
# kernel's ordinal table, and otherwise only GDI32.dll, KERNEL32.dll and
# msvcrt.dll: no C++ runtime DLL.
#
# Usage: check_pe_tables.sh cutflt.dll kernel/win32/qzcore.def
set -euo pipefail
dll=$1
def=$2
# The services: the table's NONAME entries.
services=" $(awk '!/^;/ && /NONAME/ { sub(/^@/, "", $2); printf "%s ", $2 }' "$def")"
tables=$(i686-w64-mingw32-objdump -p "$dll")
failures=$(awk -v services="$services" '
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
    if (index(services, " " $2 " ") == 0) print "QZCORE.dll import of ordinal " $2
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
if [ -n "$failures" ]; then
  echo "$failures" | sed 's/^/FAIL PE tables: /'
  exit 1
fi
echo "PE tables as expected (services:$services)"
