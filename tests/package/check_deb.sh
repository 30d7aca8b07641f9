#!/usr/bin/env bash
# The Debian package: its control fields and contents (dpkg-deb), that apt
# would install it with the machine's packages (a simulation, which changes
# nothing), and the converter run out of the package unpacked into a
# throwaway root (dpkg -x): its version, and the sample converted there with
# the package's own filter.
#
# Usage: check_deb.sh cutflt_VERSION_ARCH.deb WORKDIR
set -uo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
deb=$(readlink -f "$1")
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
[ "$(basename "$deb")" = "cutflt_${version}_${arch}.deb" ] || fail "the package is named $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = cutflt ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
field Depends | grep -q 'libpng16-16' || fail "Depends lacks libpng: $(field Depends)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"

# Every file a user relies on, and nothing outside /usr.
contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
for path in \
  ./usr/bin/cutconv \
  "./usr/lib/$multiarch/libcutflt.so.0" \
  "./usr/lib/$multiarch/libcutflt.so.$version" \
  "./usr/lib/$multiarch/libqzcore.so.0" \
  ./usr/include/cutflt/host.h \
  ./usr/include/cutflt/filter.h \
  ./usr/include/cutflt/status.h \
  "./usr/lib/$multiarch/pkgconfig/cutflt.pc" \
  "./usr/lib/$multiarch/cmake/cutflt/cutfltConfig.cmake" \
  ./usr/share/man/man1/cutconv.1.gz \
  ./usr/share/bash-completion/completions/cutconv \
  ./usr/share/mime/packages/cutflt.xml \
  ./usr/share/thumbnailers/cutflt.thumbnailer \
  ./usr/share/cutflt/cut-palette.magic \
  ./usr/lib/python3/dist-packages/cutflt/__init__.py \
  ./usr/lib/python3/dist-packages/cutflt/pillow.py \
  "./usr/lib/python3/dist-packages/cutflt/_cutflt$(/usr/bin/python3 -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')"; do
  grep -qx -- "$path" <<<"$contents" || fail "the package lacks $path"
done
outside=$(grep -v -e '^\./$' -e '^\./usr/' <<<"$contents")
[ -z "$outside" ] || fail "files outside /usr: $outside"
grep -qi -e '\.dll$' -e '__pycache__' <<<"$contents" && fail "the package holds a DLL or a Python cache"
dpkg-deb -I "$deb" shlibs >/dev/null 2>&1 || fail "no shlibs control file"

# apt would install it here: its dependencies are met or can be.
if ! simulation=$(apt-get install -s --no-install-recommends "$deb" 2>&1); then
  fail "apt-get install -s $deb: $(tail -n 5 <<<"$simulation")"
elif ! grep -q '^Inst cutflt ' <<<"$simulation"; then
  grep -q 'cutflt is already the newest version' <<<"$simulation" ||
    fail "apt would not install cutflt: $(tail -n 5 <<<"$simulation")"
fi

# Unpacked into a throwaway root, the converter runs from there.
root=$work/root
dpkg -x "$deb" "$root" || fail "dpkg -x failed"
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
file -b "$root/usr/lib/$multiarch/libcutflt.so.$version" | grep -q ', stripped' ||
  fail "libcutflt.so is not stripped"

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "deb: $(basename "$deb"): fields, contents, apt simulation, unpacked converter"
