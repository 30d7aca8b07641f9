#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The manual page against the converter: man(1) renders it without a warning,
# and it names every command of 'cutconv --help' and every option of each
# command's help, so that a new command or option cannot go undocumented.
#
# Usage: man_test.sh data/cutconv.1 path/to/cutconv
set -euo pipefail
page=$1
cutconv=$2
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null || true)
if [ -n "$warnings" ]; then
  fail "man reports: $warnings"
fi
text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -E UTF-8 -l "$page" 2>/dev/null)
grep -q '^NAME' <<<"$text" || fail "the page renders without a NAME section"

# The commands: the lines of the Commands: block of the main help.
commands=$("$cutconv" --help | awk '/^Commands:/ { on = 1; next } /^$/ { on = 0 } on { print $1 }')
[ -n "$commands" ] || fail "no commands found in 'cutconv --help'"
for command in $commands; do
  grep -Eq "^ +$command( |$)" <<<"$text" || fail "command '$command' has no entry in the page"
  for option in $("$cutconv" "$command" --help | grep -Eo -- '--[a-z][a-z-]*' | sort -u); do
    grep -q -- "$option" <<<"$text" || fail "option $option of '$command' is not in the page"
  done
done
for option in $("$cutconv" --help | grep -Eo -- '--[a-z][a-z-]*' | sort -u); do
  grep -q -- "$option" <<<"$text" || fail "option $option is not in the page"
done

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "manual page: renders cleanly, names the commands ($(echo $commands)) and their options"
