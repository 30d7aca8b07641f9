#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages (cpack -G DEB in a package build): each one's control
# fields and contents (dpkg-deb), lintian clean of errors and warnings, that
# apt would install them with the machine's packages (a simulation, which
# changes nothing), and the converter run out of the packages unpacked
# (dpkg -x) into a throwaway folder.
#
# Usage: check_deb.sh PACKAGE_DIR WORKDIR
set -uo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(cd "$1" && pwd)
work=$(cd "$2" && pwd)/deb
failures=0
fail() {
  echo "FAIL deb: $*"
  failures=$((failures + 1))
}
unset CUTCONV_FILTER CUTFLT_LIBRARY PYTHONPATH LD_LIBRARY_PATH
export LC_ALL=C.UTF-8
rm -rf "$work"
mkdir -p "$work"

version=$(sed -n 's/^project(cutflt VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
lib=./usr/lib/$multiarch
packages=(libcutflt0 libcutflt-dev cutconv python3-cutflt
  qt5-image-formats-plugin-cut qt6-image-formats-plugin-cut libpixbufloader-cut gimp-plugin-cut)
debs=()
for package in "${packages[@]}"; do
  debs+=("$dir/${package}_${version}_${arch}.deb")
done
others=$(cd "$dir" && ls ./*.deb 2>/dev/null | sed 's|^\./||' | grep -vxF -f <(printf '%s\n' "${debs[@]##*/}"))
[ -z "$others" ] || fail "other packages: $others"
for deb in "${debs[@]}"; do
  [ -f "$deb" ] || {
    echo "FAIL deb: no $deb"
    exit 1
  }
done

# What each package holds, and what it must not: a file in two packages, or
# outside /usr, or a DLL or a Python cache.
declare -A holds=(
  [libcutflt0]="$lib/libcutflt.so.0 $lib/libcutflt.so.$version $lib/libqzcore.so.0 $lib/libqzcore.so.$version"
  [libcutflt-dev]="$lib/libcutflt.so $lib/libqzcore.so ./usr/include/cutflt/host.h ./usr/include/cutflt/filter.h
    ./usr/include/cutflt/status.h ./usr/include/cutflt/version.h ./usr/include/qzcore.h $lib/pkgconfig/cutflt.pc $lib/cmake/cutflt/cutfltConfig.cmake
    $lib/cmake/cutflt/cutfltTargets.cmake"
  [cutconv]="./usr/bin/cutconv ./usr/share/man/man1/cutconv.1.gz ./usr/share/bash-completion/completions/cutconv
    ./usr/share/mime/packages/cutflt.xml ./usr/share/thumbnailers/cutflt.thumbnailer
    ./usr/share/cutflt/cut-palette.magic"
  [python3-cutflt]="./usr/lib/python3/dist-packages/cutflt/__init__.py ./usr/lib/python3/dist-packages/cutflt/pillow.py
    ./usr/lib/python3/dist-packages/cutflt/CutImagePlugin.py
    ./usr/lib/python3/dist-packages/cutflt/_cutflt$(/usr/bin/python3 -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')"
  [qt5-image-formats-plugin-cut]="$lib/qt5/plugins/imageformats/libqcut.so ./usr/share/applications/cutflt-gwenview.desktop
    ./usr/share/lintian/overrides/qt5-image-formats-plugin-cut"
  [qt6-image-formats-plugin-cut]="$lib/qt6/plugins/imageformats/libqcut.so"
  [libpixbufloader-cut]="$lib/gdk-pixbuf-2.0/2.10.0/loaders/libpixbufloader-cut.so ./usr/share/applications/cutflt-eog.desktop
    ./usr/share/lintian/overrides/libpixbufloader-cut"
  [gimp-plugin-cut]="./usr/lib/gimp/2.0/plug-ins/file-cut/file-cut"
)
# Where each host looks: the package's plugin folder is the one the host's
# own development package names.
qt5_plugins=$(/usr/lib/qt5/bin/qmake -query QT_INSTALL_PLUGINS 2>&1)
[ "$lib/qt5/plugins" = ".$qt5_plugins" ] || fail "Qt 5 looks for plugins in $qt5_plugins, not $lib/qt5/plugins"
qt6_plugins=$(/usr/lib/qt6/bin/qtpaths6 --query QT_INSTALL_PLUGINS 2>&1)
[ "$lib/qt6/plugins" = ".$qt6_plugins" ] || fail "Qt 6 looks for plugins in $qt6_plugins, not $lib/qt6/plugins"
[ "$lib/gdk-pixbuf-2.0/2.10.0/loaders" = ".$(pkg-config --variable=gdk_pixbuf_moduledir gdk-pixbuf-2.0)" ] ||
  fail "GdkPixbuf looks for loaders in $(pkg-config --variable=gdk_pixbuf_moduledir gdk-pixbuf-2.0)"
[ ./usr/lib/gimp/2.0/plug-ins = ".$(pkg-config --variable=gimplibdir gimp-2.0)/plug-ins" ] ||
  fail "GIMP looks for plug-ins in $(pkg-config --variable=gimplibdir gimp-2.0)/plug-ins"
# A plugin depends on the libraries of its host (dpkg-shlibdeps) and on
# cutconv for the MIME type image/x-cut.
mime="cutconv (>= $version)"
declare -A sections=(
  [libcutflt0]=libs [libcutflt-dev]=libdevel [cutconv]=graphics [python3-cutflt]=python
  [qt5-image-formats-plugin-cut]=libs [qt6-image-formats-plugin-cut]=libs
  [libpixbufloader-cut]=graphics [gimp-plugin-cut]=graphics
)
python_version=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
declare -A depends=(
  [libcutflt0]="libc6"
  [libcutflt-dev]="libcutflt0 (= $version)"
  [cutconv]="libcutflt0 (= $version)|libpng16-16|libdeflate0"
  [python3-cutflt]="libstdc++6|python3 (>= $python_version~), python3 (<< ${python_version%.*}.$((${python_version#*.} + 1)))"
  [qt5-image-formats-plugin-cut]="$mime|libqt5gui5|libqt5core5a"
  [qt6-image-formats-plugin-cut]="$mime|libqt6gui6|libqt6core6"
  [libpixbufloader-cut]="$mime|libgdk-pixbuf-2.0-0|libglib2.0-0"
  [gimp-plugin-cut]="$mime|gimp (>= 2.10)|libgimp2.0"
)
all_files=
for package in "${packages[@]}"; do
  deb=$dir/${package}_${version}_${arch}.deb
  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Package)" = "$package" ] || fail "$package: Package: $(field Package)"
  [ "$(field Version)" = "$version" ] || fail "$package: Version: $(field Version)"
  [ "$(field Architecture)" = "$arch" ] || fail "$package: Architecture: $(field Architecture)"
  [ "$(field Section)" = "${sections[$package]}" ] || fail "$package: Section: $(field Section)"
  [ -n "$(field Description | sed -n 2p)" ] || fail "$package: no long description"
  # The hosts' triggers refresh their caches: no package has a script.
  for script in preinst postinst prerm postrm; do
    dpkg-deb -I "$deb" "$script" >/dev/null 2>&1 && fail "$package has a $script"
  done
  IFS='|' read -ra wanted <<<"${depends[$package]}"
  for dependency in "${wanted[@]}"; do
    grep -qF -- "$dependency" <<<"$(field Depends)" || fail "$package: Depends lacks $dependency: $(field Depends)"
  done
  contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
  for path in ${holds[$package]} "./usr/share/doc/$package/copyright" "./usr/share/doc/$package/changelog.gz"; do
    grep -qx -- "$path" <<<"$contents" || fail "$package lacks $path"
  done
  outside=$(grep -v -e '^\./$' -e '^\./usr/' <<<"$contents")
  [ -z "$outside" ] || fail "$package: files outside /usr: $outside"
  grep -qi -e '\.dll$' -e '__pycache__' <<<"$contents" && fail "$package holds a DLL or a Python cache"
  all_files+=$(grep -v '/$' <<<"$contents")$'\n'
done
twice=$(grep -v -e '^$' -e '^\./usr/share/doc/' <<<"$all_files" | sort | uniq -d)
[ -z "$twice" ] || fail "files in two packages: $twice"
field() { dpkg-deb -f "$dir/cutconv_${version}_${arch}.deb" "$1"; }
grep -q 'bash-completion' <<<"$(field Recommends)" || fail "cutconv does not recommend bash-completion: $(field Recommends)"
libs=$dir/libcutflt0_${version}_${arch}.deb
[ "$(dpkg-deb -I "$libs" shlibs 2>/dev/null)" = "libcutflt 0 libcutflt0 (= $version)
libqzcore 0 libcutflt0 (= $version)" ] || fail "libcutflt0's shlibs: $(dpkg-deb -I "$libs" shlibs 2>&1)"
[ "$(dpkg-deb -I "$libs" triggers 2>/dev/null)" = "activate-noawait ldconfig" ] ||
  fail "libcutflt0 has no ldconfig trigger: $(dpkg-deb -I "$libs" triggers 2>&1)"
# The copyright file is the licence, in Debian's machine-readable form.
mkdir -p "$work/doc"
dpkg-deb --fsys-tarfile "$libs" | tar -xO ./usr/share/doc/libcutflt0/copyright >"$work/doc/copyright"
head -n 1 "$work/doc/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not machine-readable"
grep -qF "$(sed -n 's/^\(Permission is hereby granted.*\)/\1/p' "$source_dir/LICENSE")" "$work/doc/copyright" ||
  fail "the copyright file does not hold the licence"
# The changelog's latest entry is this version.
dpkg-deb --fsys-tarfile "$libs" | tar -xO ./usr/share/doc/libcutflt0/changelog.gz | gunzip >"$work/doc/changelog"
[ "$(dpkg-parsechangelog -l "$work/doc/changelog" -S Version 2>&1)" = "$version" ] ||
  fail "the changelog's latest version is $(dpkg-parsechangelog -l "$work/doc/changelog" -S Version 2>&1), not $version"

# Debian's policy checker: no error and no warning in any package.
if ! report=$(lintian --no-cfg --fail-on error,warning "${debs[@]}" 2>&1); then
  fail "lintian:
$(grep -v '^running with root privileges' <<<"$report")"
fi

# apt would install them here: their dependencies are met or can be.
if ! simulation=$(apt-get install -s --no-install-recommends "${debs[@]}" 2>&1); then
  fail "apt-get install -s: $(tail -n 5 <<<"$simulation")"
else
  for package in "${packages[@]}"; do
    grep -q -e "^Inst $package " -e "$package is already the newest version" <<<"$simulation" ||
      fail "apt would not install $package: $(tail -n 5 <<<"$simulation")"
  done
fi

# Unpacked into a throwaway folder, the converter runs from there.
root=$work/root
for deb in "${debs[@]}"; do
  dpkg -x "$deb" "$root" || fail "dpkg -x $deb failed"
done
got=$("$root/usr/bin/cutconv" --version) || fail "cutconv --version failed"
[ "$got" = "cutconv $version" ] || fail "cutconv --version says '$got'"
mkdir -p "$work/run"
if (cd "$work/run" &&
  "$root/usr/bin/cutconv" -q encode "$source_dir/samples/sample.png" -o S.CUT &&
  "$root/usr/bin/cutconv" -q decode S.CUT -o back.png); then
  /usr/bin/python3 "$source_dir/tests/cutconv/pngtool.py" compare-indexed \
    "$source_dir/samples/sample.png" "$work/run/back.png" >/dev/null ||
    fail "the unpacked converter changed the sample"
else
  fail "the unpacked converter cannot convert the sample"
fi
file -b "$root/$lib/libcutflt.so.$version" | grep -q ', stripped' || fail "libcutflt.so is not stripped"
# The unpacked loader, stripped, still registers itself for image/x-cut.
loader=$root/$lib/gdk-pixbuf-2.0/2.10.0/loaders/libpixbufloader-cut.so
query=$(pkg-config --variable=gdk_pixbuf_query_loaders gdk-pixbuf-2.0)
"$query" "$loader" 2>&1 | grep -q '"image/x-cut"' || fail "the unpacked loader does not register image/x-cut: $("$query" "$loader" 2>&1)"

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "deb: ${packages[*]}: fields, contents, lintian, apt simulation, unpacked converter and loader"
