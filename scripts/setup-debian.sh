#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the builds and tests need on Debian 12, and nothing else: the
# only script that changes the machine. ./test.sh and ./demo.sh call it first.
#
#   scripts/setup-debian.sh          everything the tests need
#   scripts/setup-debian.sh demo     only what the demo needs (cmake, g++, libpng, libdeflate, JSON)
#   scripts/setup-debian.sh web      what building the web page needs (clang for
#                                    wasm32, wasi-libc, Node.js and npm)
#   scripts/setup-debian.sh bench    the benchmarks' other programs (hyperfine,
#                                    GraphicsMagick, FreeImage)
#
# As root it runs apt-get itself; otherwise it prints every missing step in
# one block, commands to run as root, and stops. One line per step; apt's own
# output goes to build/setup.log.
set -euo pipefail
cd "$(dirname "$0")/.."
profile=${1:-all}
mkdir -p build
log=$PWD/build/setup.log
: >"$log"

demo_packages=(cmake make g++ pkg-config libpng-dev libdeflate-dev nlohmann-json3-dev python3)
# The WebAssembly build of the format core (clang 14, lld, wasi-libc and the
# libc++ headers for wasm32) and the page's bundler; chromium runs its tests.
web_packages=(cmake make clang lld-14 wasi-libc libc++-14-dev-wasm32 libclang-rt-14-dev-wasm32)
# The benchmarks' other programs, by hand only: never needed by the tests.
bench_packages=(hyperfine graphicsmagick libfreeimage-dev)
test_packages=(
  "${demo_packages[@]}"
  "${web_packages[@]}" chromium
  git libgtest-dev libgmock-dev libbenchmark-dev clang-format locales file
  clang libclang-rt-14-dev
  gcc-mingw-w64-i686 g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32
  # Other readers of CUT: the converter's tests read back every CUT file it
  # writes with both (run as black boxes).
  imagemagick graphicsmagick
  # The package stage: Pillow for the Python plugin, dpkg-shlibdeps for the
  # .deb, man, and the MIME database with the tools that query it.
  python3-pil dpkg-dev man-db shared-mime-info libglib2.0-bin xdg-utils
  # The Python package, built with pip (no index) into a virtual environment.
  python3-dev python3-setuptools python3-venv python3-pip
  # The desktop stage: the Qt, GdkPixbuf and GIMP plugins, the thumbnailer's
  # sandbox, and a double-click into Eye of GNOME on a virtual screen.
  qtbase5-dev qt6-base-dev libgdk-pixbuf-2.0-dev libgimp2.0-dev gimp bubblewrap
  xvfb eog x11-utils dbus-daemon desktop-file-utils
  # Debian's policy checker on the packages, and a bare Debian root to
  # install them in as a new user would.
  lintian debootstrap
)

root() { [ "$(id -u)" -eq 0 ]; }

step() { printf -- '-- %s\n' "$*"; }

# Not as root, the steps a root user has to run, in order; printed together
# at the end.
pending=()
pending_update=0
later() { pending+=("$*"); }

missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

install_packages() {
  local missing
  mapfile -t missing < <(missing_packages "$@")
  if [ ${#missing[@]} -eq 0 ]; then
    step "packages: all ${#@} present"
    return 0
  fi
  if ! root; then
    if [ "$pending_update" -eq 0 ]; then
      later apt-get update
      pending_update=1
    fi
    later apt-get install -y --no-install-recommends "${missing[*]}"
    return 0
  fi
  step "packages: installing ${missing[*]} (apt output in $log; this can take minutes)"
  export DEBIAN_FRONTEND=noninteractive
  if ! { apt-get update -q && apt-get install -y -q --no-install-recommends "${missing[@]}"; } >>"$log" 2>&1; then
    echo "apt-get failed; the end of $log:" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
}

# wine32 is an i386 package.
add_i386() {
  if dpkg --print-foreign-architectures | grep -qx i386; then
    step "architecture i386: present"
    return 0
  fi
  if ! root; then
    later dpkg --add-architecture i386
    return 0
  fi
  step "architecture i386: adding"
  dpkg --add-architecture i386
}

# GBK (second bytes may be 0x5C) for the lead-byte tests; ja_JP.UTF-8 so that
# Wine runs with code page 932.
build_locale() {
  local name=$1 input=$2 charmap=$3
  local wanted
  wanted=$(echo "$name" | tr -d '-' | tr '[:upper:]' '[:lower:]')
  if locale -a 2>/dev/null | tr -d '-' | tr '[:upper:]' '[:lower:]' | grep -x "$wanted" >/dev/null; then
    step "locale $name: present"
    return 0
  fi
  if ! root; then
    later localedef -i "$input" -f "$charmap" "$name"
    return 0
  fi
  step "locale $name: building"
  localedef -i "$input" -f "$charmap" "$name" >>"$log" 2>&1
}

# Node.js 18 or later with npm: Debian's nodejs and npm unless a node with
# npm is there already (a nodejs from elsewhere carries its own npm, which
# Debian's npm package conflicts with).
install_node() {
  if command -v node >/dev/null && command -v npm >/dev/null; then
    local major
    major=$(node -p 'process.versions.node.split(".")[0]')
    if [ "$major" -lt 18 ]; then
      echo "node $(node --version) is too old for the web page's build and tests; 18 or later is needed" >&2
      exit 1
    fi
    step "node $(node --version) and npm: present"
    return 0
  fi
  install_packages nodejs npm
}

case $profile in
demo)
  install_packages "${demo_packages[@]}"
  ;;
bench)
  install_packages "${bench_packages[@]}"
  ;;
web)
  install_packages "${web_packages[@]}"
  install_node
  ;;
all)
  add_i386
  install_packages "${test_packages[@]}"
  install_node
  build_locale zh_CN.GBK zh_CN GBK
  build_locale ja_JP.UTF-8 ja_JP UTF-8
  ;;
*)
  echo "usage: scripts/setup-debian.sh [all|demo|web|bench]" >&2
  exit 2
  ;;
esac

if [ ${#pending[@]} -gt 0 ]; then
  {
    echo "This machine lacks what the builds and tests need. As root, run:"
    echo
    printf '  %s\n' "${pending[@]}"
    echo
    echo "(or run scripts/setup-debian.sh $profile as root, which does the same), then try again."
  } >&2
  exit 1
fi
