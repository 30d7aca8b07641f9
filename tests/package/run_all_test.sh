#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# ./test.sh itself, over stand-in stages in a tree of its own: the counts it
# reads from each runner's closing lines, one summary ending with the total
# line, --skip by name said in the summary, a failing stage's log shown, the
# stages after it not run and the exit status non-zero, an unknown name
# refused.
#
# Usage: run_all_test.sh test.sh
set -uo pipefail
test_sh=$(readlink -f "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL test.sh: $*"
  failures=$((failures + 1))
}
tree=$work/tree
mkdir -p "$tree/scripts"
cp "$test_sh" "$tree/test.sh"
printf 'echo "-- packages: all present"\n' >"$tree/scripts/setup-debian.sh"
stage() {
  printf '%s\n' "$2" >"$tree/scripts/stage-$1.sh"
}
stage 10-native 'echo "a long line of ctest ......................................... Passed"
echo "100% tests passed, 0 tests failed out of 40"
echo "100% tests passed, 0 tests failed out of 2"'
stage 40-fuzz 'printf "%-12s %12s %8s %10s %8s %9s\n" target executions seconds exec/s corpus findings decoder 1000 30 33 10 0 palette 2000 30 66 12 0'
stage 50-web 'printf "# pass 7\n# fail 0\n"'
stage 60-package 'echo "3 passed, 0 failed"'

run() {
  (cd "$tree" && bash test.sh "$@") >"$work/out" 2>&1
}
run
rc=$?
[ "$rc" -eq 0 ] || fail "all passing: exit $rc"
[ "$(tail -n 1 "$work/out")" = "total: 54 passed, 0 failed" ] || fail "all passing, the last line: $(tail -n 1 "$work/out")"
grep -q '^stage-10-native .* 42 *0$' "$work/out" || fail "the native stage's row: $(cat "$work/out")"
grep -q '^stage-40-fuzz .* 2 *0$' "$work/out" || fail "the fuzz stage's row: $(cat "$work/out")"
grep -q 'ctest \.\.\.' "$work/out" && fail "a stage's own output is shown"
[ "$(grep -c '^total' "$work/out")" -eq 2 ] || fail "not one summary: $(cat "$work/out")"

run --skip web --skip stage-40-fuzz
rc=$?
[ "$rc" -eq 0 ] || fail "skipping: exit $rc"
grep -q '^stage-50-web *skipped' "$work/out" || fail "the skipped web stage is not said: $(cat "$work/out")"
grep -q '^stage-40-fuzz *skipped' "$work/out" || fail "the skipped fuzz stage is not said: $(cat "$work/out")"
grep -q '^skipped by request: ' "$work/out" || fail "the skips are not named under the summary"
[ "$(tail -n 1 "$work/out")" = "total: 45 passed, 0 failed" ] || fail "skipping, the last line: $(tail -n 1 "$work/out")"

stage 40-fuzz 'echo "the fuzz stage broke here"; exit 1'
run
rc=$?
[ "$rc" -ne 0 ] || fail "a failing stage: exit 0"
grep -q '   the fuzz stage broke here' "$work/out" || fail "the failing stage's log is not shown: $(cat "$work/out")"
grep -q '^stage-50-web *not run' "$work/out" || fail "a stage after the failure ran: $(cat "$work/out")"
[ "$(tail -n 1 "$work/out")" = "total: 42 passed, 1 failed" ] || fail "a failing stage, the last line: $(tail -n 1 "$work/out")"

run --skip nothing
rc=$?
[ "$rc" -eq 2 ] || fail "an unknown stage name: exit $rc"

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "test.sh: counts, one summary, --skip, a failing stage, an unknown name"
