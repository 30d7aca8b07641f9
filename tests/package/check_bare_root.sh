#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A new user's first install, on a bare Debian 12 root (debootstrap, minbase:
# no compiler, no file, no dpkg-dev): the README's install lines, between its
# "bare-machine" markers, run as written in a copy of the source tree there.
# They install the build's needs, build the Debian packages and install them
# for real with apt. Then, in that root, the installed converter converts the
# sample and back, a host builds and runs against the installed filter through
# pkg-config, and the Python package reads the image.
#
# Usage: check_bare_root.sh CACHE_DIR
# The bare root is made once and kept as a tarball in CACHE_DIR. Needs root
# (debootstrap, chroot) and Debian's mirror ($CUT_DEBIAN_MIRROR, default
# http://deb.debian.org/debian).
set -uo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$1"
cache=$(cd "$1" && pwd)
mirror=${CUT_DEBIAN_MIRROR:-http://deb.debian.org/debian}
jobs=${CUT_JOBS:-$(nproc)}
log=$cache/bare-root.log
: >"$log"
fail() {
  echo "FAIL bare root: $*"
  echo "  (the commands' output: $log)"
  exit 1
}
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap and chroot)"

# The README's lines, as a user copies them.
readme_lines=$(sed -n '/<!-- bare-machine: begin -->/,/<!-- bare-machine: end -->/p' "$source_dir/README.md" |
  grep -v -e '^<!--' -e '^```')
[ -n "$readme_lines" ] || fail "the README has no lines between its bare-machine markers"

base=$cache/bookworm-minbase.tar
if [ ! -f "$base" ]; then
  rm -rf "$cache/make"
  debootstrap --variant=minbase bookworm "$cache/make" "$mirror" >>"$log" 2>&1 || fail "debootstrap failed"
  tar -C "$cache/make" -cf "$base.tmp" . && mv "$base.tmp" "$base" || fail "cannot keep the bare root"
  rm -rf "$cache/make"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root/src"
tar -C "$root" -xf "$base" || fail "cannot unpack the bare root"
cp /etc/resolv.conf "$root/etc/resolv.conf"
for tool in cc gcc file dpkg-shlibdeps cmake; do
  chroot "$root" sh -c "command -v $tool" >/dev/null && fail "the bare root already has $tool"
done
# The source as a tarball would give it: no build folders, no git metadata.
tar -C "$source_dir" --exclude=./build --exclude=./.git --exclude=node_modules --exclude=./web/dist -cf - . |
  tar -C "$root/src" -xf - || fail "cannot copy the source tree"
cp "$source_dir/samples/sample.png" "$source_dir/tests/package/consumer/consumer.c" "$root/"

# In the root, with a /proc of its own that goes away with it. nproc reads
# OMP_NUM_THREADS, which keeps the README's build to this run's share.
in_root() {
  unshare --mount --pid --fork --mount-proc="$root/proc" chroot "$root" \
    env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive OMP_NUM_THREADS="$jobs" bash -euo pipefail -c "$1"
}
echo "+ the README's lines:" >>"$log"
echo "$readme_lines" >>"$log"
in_root "cd /src; $readme_lines" >>"$log" 2>&1 || fail "the README's install lines fail in a bare root"

version=$(sed -n 's/^project(cutflt VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
for package in libcutflt0 libcutflt-dev cutconv python3-cutflt; do
  status=$(in_root "dpkg-query -W -f '\${Status} \${Version}' $package" 2>/dev/null)
  [ "$status" = "install ok installed $version" ] || fail "$package is not installed: $status"
done
got=$(in_root 'cd / && cutconv --version' 2>&1) || fail "the installed cutconv does not start: $got"
[ "$got" = "cutconv $version" ] || fail "cutconv --version says '$got'"
in_root '
mkdir /run-here && cd /run-here
cutconv -q encode /sample.png -o SAMPLE.CUT
cutconv -q decode SAMPLE.CUT -o back.png
cutconv info SAMPLE.CUT | grep -q "filter:   accepts it"
python3 - <<PY
import cutflt
image = cutflt.read("SAMPLE.CUT")
assert image.palette_file == "SAMPLE.PAL", image.palette_file
assert len(image.pixels) == image.width * image.height == 320 * 240
PY
cc -Wall -Wextra -Werror -o consumer /consumer.c $(pkg-config --cflags --libs cutflt)
./consumer SAMPLE.CUT
' >"$work/run.txt" 2>&1 || fail "the installed packages in use: $(tail -n 5 "$work/run.txt")"
grep -qx '240 rows in order, palette file SAMPLE.PAL, palette of 256 entries from #143c96 to #000000, freed' "$work/run.txt" ||
  fail "the pkg-config host says: $(cat "$work/run.txt")"
cp "$root/run-here/back.png" "$work/back.png"
/usr/bin/python3 "$source_dir/tests/cutconv/pngtool.py" compare-indexed "$source_dir/samples/sample.png" \
  "$work/back.png" >/dev/null || fail "the installed converter changed the sample"
echo "bare root: the README's install lines, the packages installed with apt, converter, pkg-config host, Python"
