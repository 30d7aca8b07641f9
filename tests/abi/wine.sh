#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a Windows program of the build under Wine (the build's
# CMAKE_CROSSCOMPILING_EMULATOR), in a Wine prefix of the build's own, made on
# first use so that Wine's first-run messages stay out of the test output.
set -uo pipefail
export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-$PWD/wine-prefix}
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  LC_ALL=C.UTF-8 wineboot -i >/dev/null 2>&1
  wineserver -w
fi
wine "$@"
status=$?
wineserver -w
exit $status
