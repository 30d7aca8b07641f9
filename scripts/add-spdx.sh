#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Puts the licence's SPDX identifier at the top of every source file that
# lacks it: C and C++ (a comment C89 compilers read too, since the public
# headers are compiled as C by hosts), shell scripts (after the #! line),
# Python, JavaScript and CMake files. Run once from the top of the tree; then
# set spdx_check=on in scripts/check-format.sh so that new files need it.
set -euo pipefail
cd "$(dirname "$0")/.."
tag='SPDX-License-Identifier: MIT'
sources() {
  find include src kernel tools tests bench examples python web plugins scripts cmake data samples packaging \
    \( -name build -o -name node_modules -o -name dist -o -name corpus -o -name regressions \) -prune -o \
    -type f \( -name '*.c' -o -name '*.h' -o -name '*.cpp' -o -name '*.sh' -o -name '*.py' \
    -o -name '*.mjs' -o -name '*.js' -o -name '*.cmake' -o -name CMakeLists.txt \) -print 2>/dev/null
  printf '%s\n' CMakeLists.txt test.sh demo.sh
}
sources | while read -r file; do
  head -n 3 "$file" | grep -q "$tag" && continue
  case $file in
  *.c | *.h) line="/* $tag */" ;;
  *.cpp | *.mjs | *.js) line="// $tag" ;;
  *) line="# $tag" ;;
  esac
  if head -n 1 "$file" | grep -q '^#!'; then
    sed -i "1a $line" "$file"
  else
    sed -i "1i $line" "$file"
  fi
done
