#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The web page (scripts/build-web.sh) and its tests in headless Chromium,
# and the wasm module's sentences,
# against the native converter (preset native), which they need built.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
cmake --preset native >/dev/null
cmake --build build/native --target cutconv -j "$jobs"
bash scripts/build-web.sh
cd web
node --test tests/browser_test.mjs wasm/messages_test.mjs
