#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows build (preset win32): cutflt.dll, the stand-in QZCORE.dll and the
# ABI host, cross-compiled for 32-bit Windows; ctest runs the host under Wine
# (code pages 1252 and 932) and checks the DLL's export and import tables.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
cmake --preset win32 >/dev/null
cmake --build build/win32 -j "$jobs"
ctest --test-dir build/win32 --output-on-failure
