#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/setup-debian.sh on a machine that lacks everything, with the
# machine's tools replaced by stand-ins that answer "missing" and record what
# they are asked to do. Not as root: every missing step in one block of
# commands to run as root (no sudo), nothing changed, exit 1. As root: the
# same steps done, in the same order, exit 0.
#
# Usage: setup_test.sh scripts/setup-debian.sh
set -uo pipefail
script=$(readlink -f "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL setup: $*"
  failures=$((failures + 1))
}

# A tree of its own (the script writes build/setup.log beside itself).
mkdir -p "$work/tree/scripts" "$work/bin"
cp "$script" "$work/tree/scripts/"
for tool in bash sh grep tr cat dirname mkdir printf sed head tail env; do
  ln -s "$(command -v "$tool")" "$work/bin/$tool"
done
stub() {
  printf '#!/bin/sh\n%s\n' "$2" >"$work/bin/$1"
  chmod +x "$work/bin/$1"
}
stub id 'echo "$CUT_TEST_UID"'
stub dpkg-query 'exit 1'
stub dpkg '[ "$1" = --print-foreign-architectures ] || echo "dpkg $*" >>"$CUT_TEST_CALLS"'
stub locale 'echo C; echo POSIX'
stub apt-get 'echo "apt-get $*" >>"$CUT_TEST_CALLS"'
stub localedef 'echo "localedef $*" >>"$CUT_TEST_CALLS"'
run() {
  : >"$work/calls"
  env -i PATH="$work/bin" CUT_TEST_UID="$1" CUT_TEST_CALLS="$work/calls" \
    bash "$work/tree/scripts/setup-debian.sh" all >"$work/out" 2>&1
}

run 1000
rc=$?
[ "$rc" -eq 1 ] || fail "not as root: exit $rc, not 1"
[ ! -s "$work/calls" ] || fail "not as root, it ran: $(cat "$work/calls")"
block=$(sed -n 's/^  //p' "$work/out")
expected_order="dpkg --add-architecture i386
apt-get update
apt-get install -y --no-install-recommends
apt-get install -y --no-install-recommends nodejs npm
localedef -i zh_CN -f GBK zh_CN.GBK
localedef -i ja_JP -f UTF-8 ja_JP.UTF-8"
got_order=$(sed 's/\(--no-install-recommends\) cmake .*/\1/' <<<"$block")
[ "$got_order" = "$expected_order" ] || fail "not as root, the block is:
$block"
grep -q 'sudo' "$work/out" && fail "the steps assume sudo: $(cat "$work/out")"
for package in cmake libdeflate-dev file dpkg-dev lintian debootstrap wine32; do
  grep -q "^apt-get install .* $package\( \|$\)" <<<"$block" || fail "the install line lacks $package"
done
bash -n <<<"$block" || fail "the block is not a shell script"
[ "$(grep -c 'As root, run' "$work/out")" -eq 1 ] || fail "not one block: $(cat "$work/out")"

run 0
rc=$?
[ "$rc" -eq 0 ] || fail "as root: exit $rc: $(cat "$work/out")"
done_order=$(sed 's/^apt-get -y -q --no-install-recommends install/apt-get install/; s/\(install -y -q --no-install-recommends\) cmake .*/\1/' "$work/calls")
expected_done="dpkg --add-architecture i386
apt-get update -q
apt-get install -y -q --no-install-recommends
apt-get update -q
apt-get install -y -q --no-install-recommends nodejs npm
localedef -i zh_CN -f GBK zh_CN.GBK
localedef -i ja_JP -f UTF-8 ja_JP.UTF-8"
[ "$done_order" = "$expected_done" ] || fail "as root, it ran:
$(cat "$work/calls")"

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "setup: one block of root commands when not root, the same steps done as root"
