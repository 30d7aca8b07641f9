#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The project's main job on a fresh machine: builds the converter and the
# filter, encodes the sample image to CUT + PAL, shows what the filter makes
# of the result, decodes it back to PNG and checks that nothing changed.
#
# ./demo.sh --web [PORT] builds the web page instead and serves it on
# 127.0.0.1 (port 8000 unless given), until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")"
if [ "${1:-}" = "--web" ]; then
  echo "== setup"
  bash scripts/setup-debian.sh web
  echo "== building the web page in web/dist"
  bash scripts/build-web.sh
  exec node web/serve.mjs web/dist --port "${2:-8000}"
fi
echo "== setup"
bash scripts/setup-debian.sh demo
. scripts/lib.sh

build=build/demo
out=$build/out
echo "== building cutconv and the filter in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DCUT_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target cutconv -j "$jobs" >/dev/null
cutconv=$build/cutconv

rm -rf "$out"
mkdir -p "$out"
echo "== encoding samples/sample.png"
"$cutconv" encode samples/sample.png -o "$out/SAMPLE.CUT"
echo "== cutconv info $out/SAMPLE.CUT"
"$cutconv" info "$out/SAMPLE.CUT"
echo "== decoding it back"
"$cutconv" decode "$out/SAMPLE.CUT" -o "$out/sample-decoded.png"
echo "== checking pixels and palette"
python3 tests/cutconv/pngtool.py compare-indexed samples/sample.png "$out/sample-decoded.png"
echo "== done; the files are:"
ls -l "$out"
echo "(the converter is $cutconv; try '$cutconv --help')"
