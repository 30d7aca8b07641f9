#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A double-click on a CUT file, headless, with the real desktop databases and
# viewer: the installed MIME type and application entries in databases of
# their own (update-mime-database, update-desktop-database, as Debian's
# triggers run them), GIO's choice of application for image/x-cut, then
# `gio open` (what GNOME Files does on a double-click) under Xvfb, which must
# bring up Eye of GNOME showing the file through the installed GdkPixbuf
# loader. The screen is saved as WORK/desktop-viewer.png.
#
# Usage: desktop_test.sh PREFIX WORK
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
prefix=$(cd "$1" && pwd)
work=$(cd "$2" && pwd)/double-click
share=$prefix/share
rm -rf "$work"
mkdir -p "$work/data/mime/packages" "$work/data/applications" "$work/config" "$work/runtime"
chmod 700 "$work/runtime"
fail() {
  echo "FAIL double-click: $*" >&2
  exit 1
}
export LC_ALL=C.UTF-8
cp "$share/mime/packages/cutflt.xml" "$work/data/mime/packages/"
cp "$share"/applications/cutflt-*.desktop "$work/data/applications/"
for entry in "$work"/data/applications/*.desktop; do
  desktop-file-validate "$entry" || fail "$(basename "$entry") does not validate"
done
update-mime-database "$work/data/mime" 2>/dev/null
update-desktop-database "$work/data/applications"
export XDG_DATA_HOME=$work/data XDG_DATA_DIRS=$work/data:/usr/share XDG_CONFIG_HOME=$work/config
export XDG_CONFIG_DIRS=$work/config XDG_RUNTIME_DIR=$work/runtime GIO_USE_VFS=local
default=$(gio mime image/x-cut | sed -n 's/^Default application for .*: //p')
[ "$default" = cutflt-eog.desktop ] || fail "the default application for image/x-cut is '$default'"

# The installed loader in a module cache with the system's.
moduledir=$(pkg-config --variable=gdk_pixbuf_moduledir gdk-pixbuf-2.0)
loader=$(find "$prefix" -name libpixbufloader-cut.so | head -n 1)
"$(pkg-config --variable=gdk_pixbuf_query_loaders gdk-pixbuf-2.0)" "$moduledir"/*.so "$loader" \
  >"$work/loaders.cache"
export GDK_PIXBUF_MODULE_FILE=$work/loaders.cache

"$prefix/bin/cutconv" -q encode "$source_dir/samples/sample.png" -o "$work/SAMPLE.CUT"
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 640x480x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true' EXIT
export DISPLAY=$display
for _ in $(seq 50); do
  xwininfo -root >/dev/null 2>&1 && break
  sleep 0.1
done
# Its own session bus; the viewer goes with it and with the display.
dbus-run-session -- bash -c '
  gio open "$1"
  for _ in $(seq 100); do
    if xwininfo -root -tree | grep -q "SAMPLE.CUT"; then
      sleep 2
      import -window root "$2"
      exit 0
    fi
    sleep 0.2
  done
  exit 1' _ "$work/SAMPLE.CUT" "$work/desktop-viewer.png" >"$work/viewer.log" 2>&1 &
session=$!
wait "$session" || fail "no viewer window showed SAMPLE.CUT: $(cat "$work/viewer.log")"
echo "double-click: image/x-cut opens in $default; screen in $work/desktop-viewer.png"
