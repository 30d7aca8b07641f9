#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bash completion of cutconv, driven as bash drives it: COMP_WORDS and
# COMP_CWORD set, the function that 'complete -p cutconv' names called, and
# COMPREPLY compared, in a folder of a few files.
#
# Every command of 'cutconv --help' and every long option of each command's
# help is offered, so that the completion cannot fall behind the converter.
#
# Usage: completion_test.sh data/cutconv.bash-completion path/to/cutconv
set -uo pipefail
script=$(readlink -f "$1")
cutconv=$(readlink -f "$2")
# The completion asks the converter it completes for its options.
PATH=$(dirname "$cutconv"):$PATH
# shellcheck source=/dev/null
source "$script"
function=$(complete -p cutconv | sed -n 's/.*-F \([^ ]*\) cutconv$/\1/p')
if [ -z "$function" ]; then
  echo "FAIL: $script registers no completion function for cutconv"
  exit 1
fi
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
cd "$folder" || exit 1
mkdir pics
touch a.cut B.CUT c.png D.PNG notes.txt lib.so

failures=0
# The words typed so far (the last one is the one completed), then the
# completions expected, sorted, separated by spaces.
check() {
  local line=$1 expected=$2
  read -r -a COMP_WORDS <<<"$line"
  if [[ $line == *' ' ]]; then
    COMP_WORDS+=('')
  fi
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  "$function" cutconv "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//')
  if [ "$got" != "$expected" ]; then
    echo "FAIL: '$line': got '$got', expected '$expected'"
    failures=$((failures + 1))
  fi
}

check "cutconv " "check convert decode encode help info thumbnail"
check "cutconv en" "encode"
check "cutconv --" "--filter --help --quiet --verbose --version"
check "cutconv -q th" "thumbnail"
check "cutconv --filter lib.so de" "decode"
check "cutconv --filter " "lib.so pics"
check "cutconv decode " "B.CUT a.cut pics"
check "cutconv info a.cut " "B.CUT a.cut pics"
check "cutconv encode " "D.PNG c.png pics"
check "cutconv thumbnail -s 128 " "B.CUT a.cut pics"
check "cutconv convert " "B.CUT D.PNG a.cut c.png lib.so notes.txt pics"
check "cutconv convert --to " "cut png"
check "cutconv convert --to p" "png"
check "cutconv convert pics -o " "pics"
check "cutconv decode a.cut --r" "--raw --raw-palette"
check "cutconv thumbnail --s" "--size"
check "cutconv encode c.png --f" "--filter --force"
check "cutconv help d" "decode"

check "cutconv decode --no-palette " "default grey mono"
touch disc.pal
check "cutconv decode --palette " "disc.pal pics"

# Nothing the converter offers is missing.
# The completions of the word after line ('' or a prefix).
offered() {
  local line=$1 word=$2
  read -r -a COMP_WORDS <<<"$line"
  COMP_WORDS+=("$word")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  "$function" cutconv "$word" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}"
}
commands=$("$cutconv" --help | awk '/^Commands:/ { on = 1; next } /^$/ { on = 0 } on { print $1 }')
all_commands=$(offered cutconv '')
for command in $commands; do
  grep -qx "$command" <<<"$all_commands" || {
    echo "FAIL: command $command is not completed"
    failures=$((failures + 1))
  }
  have=$(offered "cutconv $command" --)
  for option in $("$cutconv" "$command" --help | grep -Eo -- '--[a-z][a-z-]*' | sort -u); do
    grep -qx -- "$option" <<<"$have" || {
      echo "FAIL: option $option of $command is not completed"
      failures=$((failures + 1))
    }
  done
done

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "bash completion: all cases as expected"
