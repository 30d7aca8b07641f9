#!/usr/bin/env bash
# Every C and C++ source of the project against the root .clang-format. Works
# in a git checkout and in an unpacked source tarball alike.
set -euo pipefail
cd "$(dirname "$0")/.."
folders=()
for folder in include src kernel tools tests bench examples python web; do
  [ -d "$folder" ] && folders+=("$folder")
done
find "${folders[@]}" \( -name build -o -name node_modules -o -name dist \) -prune -o \
  -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print0 |
  xargs -0 -r clang-format --dry-run --Werror
