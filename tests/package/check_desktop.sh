#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The desktop files of an installed tree, headless, with the real tools: the
# MIME types in a MIME database of their own (update-mime-database) as GIO
# and xdg-mime name files, the thumbnailer entry's own command line, the
# magic rule as file(1) reads it, the manual page through man's search and
# the bash completion as bash loads it.
#
# Usage: check_desktop.sh PREFIX WORKDIR
set -uo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
prefix=$(cd "$1" && pwd)
work=$(cd "$2" && pwd)/desktop
share=$prefix/share
failures=0
fail() {
  echo "FAIL desktop: $*"
  failures=$((failures + 1))
}
export LC_ALL=C.UTF-8
rm -rf "$work"
mkdir -p "$work/files" "$work/data/mime/packages"

# Sample files: a CUT image and its palette made by the installed converter,
# the same under other names, and files that only look a little like them.
files=$work/files
"$prefix/bin/cutconv" -q encode "$source_dir/samples/sample.png" -o "$files/SAMPLE.CUT" ||
  fail "cannot make the sample files"
cp "$files/SAMPLE.CUT" "$files/lower.cut"
cp "$files/SAMPLE.CUT" "$files/Mixed.Cut"
cp "$files/SAMPLE.PAL" "$files/renamed.bin"
printf 'RIFF\x10\x00\x00\x00PAL data\x04\x00\x00\x00\x00\x03' >"$files/riff.pal"
printf 'AH\xe3\x00\x00\x00\x0b\x00' >"$files/other-kind.pal"
head -c 40 /dev/zero >>"$files/other-kind.pal"

# The MIME database: only the installed definition, on top of the system's.
cp "$share/mime/packages/cutflt.xml" "$work/data/mime/packages/"
export XDG_DATA_HOME=$work/data XDG_DATA_DIRS=$work/data:/usr/share GIO_USE_VFS=local
warnings=$(update-mime-database "$work/data/mime" 2>&1) || fail "update-mime-database failed: $warnings"
[ -z "$warnings" ] || fail "update-mime-database says: $warnings"
content_type() {
  gio info -a standard::content-type "$1" 2>/dev/null | sed -n 's/^ *standard::content-type: //p'
}
# The file, then the type expected ('-' for any type but the project's own).
while read -r name expected; do
  got=$(content_type "$files/$name")
  if [ "$expected" = - ]; then
    case $got in
    image/x-cut | application/x-cut-palette | '') fail "gio names $name '$got'" ;;
    esac
  elif [ "$got" != "$expected" ]; then
    fail "gio names $name '$got', expected $expected"
  fi
done <<'EOF'
SAMPLE.CUT image/x-cut
lower.cut image/x-cut
Mixed.Cut image/x-cut
SAMPLE.PAL application/x-cut-palette
renamed.bin application/x-cut-palette
riff.pal -
other-kind.pal -
EOF
got=$(XDG_CURRENT_DESKTOP=GNOME xdg-mime query filetype "$files/lower.cut" 2>/dev/null)
[ "$got" = image/x-cut ] || fail "xdg-mime names lower.cut '$got'"
got=$(XDG_CURRENT_DESKTOP=GNOME xdg-mime query filetype "$files/SAMPLE.PAL" 2>/dev/null)
[ "$got" = application/x-cut-palette ] || fail "xdg-mime names SAMPLE.PAL '$got'"

# The thumbnailer: its entry for the type, and its command line as a
# thumbnailer runs it (%s size, %i input path, %o output path).
entry=$share/thumbnailers/cutflt.thumbnailer
grep -qx 'MimeType=image/x-cut;' "$entry" || fail "the thumbnailer is not for image/x-cut"
grep -q '^\[Thumbnailer Entry\]$' "$entry" || fail "the thumbnailer has no [Thumbnailer Entry]"
exec_line=$(sed -n 's/^Exec=//p' "$entry")
try_exec=$(sed -n 's/^TryExec=//p' "$entry")
PATH=$prefix/bin:$PATH command -v "$try_exec" >/dev/null || fail "TryExec $try_exec is not installed"
for size in 128 256 32; do
  out=$work/thumb-$size.png
  read -r -a command <<<"$exec_line"
  for i in "${!command[@]}"; do
    case ${command[i]} in
    %s) command[i]=$size ;;
    %i) command[i]=$files/SAMPLE.CUT ;;
    %o) command[i]=$out ;;
    esac
  done
  if ! PATH=$prefix/bin:$PATH "${command[@]}"; then
    fail "the thumbnailer's command failed: ${command[*]}"
    continue
  fi
  width=$((size > 320 ? 320 : size))
  height=$((width * 240 / 320))
  file -b "$out" | grep -q "^PNG image data, $width x $height," || fail "thumbnail at $size: $(file -b "$out")"
done

# file(1) with the installed rule names the palette by its header, and only it.
magic=$share/cutflt/cut-palette.magic
while read -r name expected; do
  got=$(file -b -m "$magic" "$files/$name")
  mime=$(file -b --mime-type -m "$magic" "$files/$name")
  if [ "$expected" = palette ]; then
    [ "$got" = "CUT palette" ] && [ "$mime" = application/x-cut-palette ] ||
      fail "file names $name '$got' ($mime)"
  elif [ "$got" = "CUT palette" ]; then
    fail "file takes $name for a palette"
  fi
done <<'EOF'
SAMPLE.PAL palette
renamed.bin palette
riff.pal other
other-kind.pal other
SAMPLE.CUT other
EOF

# The manual page by man's own search of the tree, and the completion.
MANPATH=$share/man man -w cutconv 2>/dev/null | grep -q "$share/man/man1/cutconv.1.gz" ||
  fail "man does not find cutconv(1) below $share/man"
MANPATH=$share/man MANWIDTH=80 man cutconv 2>/dev/null | grep -q 'thumbnail -s SIZE' ||
  fail "man cutconv does not show the page"
bash -c 'source "$1" && complete -p cutconv' _ "$share/bash-completion/completions/cutconv" >/dev/null 2>&1 ||
  fail "the installed completion registers nothing for cutconv"

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "desktop: MIME types (gio, xdg-mime), thumbnailer, file(1) magic, man page, completion"
