#!/usr/bin/env bash
# The web page: the format core built for WebAssembly (preset wasm), the npm
# packages from web/package-lock.json, the page bundled into web/dist, then
# its tests in headless Chromium against the native converter (preset
# native), which they need built.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
cmake --preset native >/dev/null
cmake --build build/native --target cutconv -j "$jobs"
cmake --preset wasm >/dev/null
cmake --build build/wasm -j "$jobs"
cd web
npm ci --no-audit --no-fund --loglevel=error
node build.mjs
node tests/browser_test.mjs
