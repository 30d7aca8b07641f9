#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every C and C++ source of the project against the root .clang-format. Works
# in a git checkout and in an unpacked source tarball alike.
set -euo pipefail
cd "$(dirname "$0")/.."
folders=()
for folder in include src kernel tools tests bench examples python web plugins; do
  [ -d "$folder" ] && folders+=("$folder")
done
find "${folders[@]}" \( -name build -o -name node_modules -o -name dist \) -prune -o \
  -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print0 |
  xargs -0 -r clang-format --dry-run --Werror

# The licence's identifier at the top of each source (scripts/add-spdx.sh
# adds it).
spdx_check=on
if [ "$spdx_check" = on ]; then
  missing=$(find "${folders[@]}" \( -name build -o -name node_modules -o -name dist \) -prune -o \
    -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print |
    while read -r file; do head -n 3 "$file" | grep -q 'SPDX-License-Identifier: MIT' || echo "$file"; done)
  if [ -n "$missing" ]; then
    echo "no SPDX-License-Identifier line at the top of (scripts/add-spdx.sh adds it):" >&2
    echo "$missing" >&2
    exit 1
  fi
fi
