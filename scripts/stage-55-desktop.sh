#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The desktop: the Qt 5 and Qt 6 image plugins, the GdkPixbuf loader and the
# GIMP plug-in built (every one required: ON) in the native build and tested
# there through ctest, then installed into a temporary prefix and tested
# again as installed, through the real hosts: Qt's plugin path, a GdkPixbuf
# module cache, GIMP's plug-in folder, the thumbnailer entry under
# bubblewrap, the MIME and desktop databases.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
cmake --preset native -DCUT_QT5_PLUGIN=ON -DCUT_QT6_PLUGIN=ON -DCUT_PIXBUF_LOADER=ON -DCUT_GIMP_PLUGIN=ON >/dev/null
cmake --build build/native -j "$jobs"
ctest --test-dir build/native --output-on-failure -j "$jobs" -R '^(plugins\.|cutconv\.Thumbnail)'
# Not below /tmp: the thumbnailer's sandbox mounts its own /tmp over it.
work=$(mktemp -d "$PWD/build/stage-55.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install build/native --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name libcutflt.so.0 | head -n 1)")
export LC_ALL=C.UTF-8
# The thumbnailer as installed, with the installed converter.
python3 tests/cutconv/thumbnail_test.py "$prefix/bin/cutconv" \
  "$prefix/share/thumbnailers/cutflt.thumbnailer" >"$work/thumbnail.log" 2>&1 ||
  { cat "$work/thumbnail.log"; exit 1; }
# Each Qt's plugin as installed, found through QT_PLUGIN_PATH.
for version in 5 6; do
  python3 plugins/tests/plugin_test.py qt "build/native/plugins/qt/qt$version/cut_qt${version}_test" \
    "$libdir/qt$version/plugins" "$prefix/bin/cutconv" >"$work/qt$version.log" 2>&1 ||
    { cat "$work/qt$version.log"; exit 1; }
done
# The GdkPixbuf loader as installed, in a module cache with the system's.
moduledir=$(pkg-config --variable=gdk_pixbuf_moduledir gdk-pixbuf-2.0)
CUT_PIXBUF_MODULEDIR=$moduledir CUT_PIXBUF_QUERY_LOADERS=$(pkg-config --variable=gdk_pixbuf_query_loaders gdk-pixbuf-2.0) \
  python3 plugins/tests/plugin_test.py pixbuf build/native/plugins/gdk-pixbuf/cut_pixbuf_test \
  "$libdir/gdk-pixbuf-2.0/2.10.0/loaders/libpixbufloader-cut.so" "$prefix/bin/cutconv" >"$work/pixbuf.log" 2>&1 ||
  { cat "$work/pixbuf.log"; exit 1; }
# The GIMP plug-in as installed.
python3 plugins/tests/plugin_test.py gimp gimp-console "$prefix/lib/gimp/2.0/plug-ins/file-cut/file-cut" \
  "$prefix/bin/cutconv" >"$work/gimp.log" 2>&1 || { cat "$work/gimp.log"; exit 1; }
# A double-click, into Eye of GNOME on a virtual screen.
bash plugins/tests/desktop_test.sh "$prefix" "$work"
echo "desktop: thumbnailer (bubblewrap), Qt 5 and Qt 6 plugins, GdkPixbuf loader, GIMP plug-in, double-click; as built and as installed"
