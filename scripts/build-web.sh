#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the web page into web/dist: the format core for WebAssembly (preset
# wasm, in build/wasm), the npm packages of web/package-lock.json, then the
# bundle. The machine needs the web packages (scripts/setup-debian.sh web).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
cmake --preset wasm >/dev/null
cmake --build build/wasm -j "$jobs" >/dev/null
cd web
npm ci --no-audit --no-fund --loglevel=error
node build.mjs
