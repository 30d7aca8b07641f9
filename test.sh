#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds everything and runs every test. First installs what a fresh Debian
# machine lacks (scripts/setup-debian.sh, the only step that changes the
# machine), then runs the stages scripts/stage-*.sh in the order of their
# numbers, each with its output in build/logs/STAGE.log, and stops at the
# first stage that fails (its log's end is shown). Ends with one summary:
# each stage's time and test counts, and the total.
#
#   ./test.sh                   every stage
#   ./test.sh --skip web        all but the stages named (the part after the
#                               number, or the whole name; --skip may repeat)
#   ./test.sh --verbose         the stages' own output as well
set -euo pipefail
cd "$(dirname "$0")"

usage() {
  echo "usage: ./test.sh [--skip STAGE]... [--verbose]" >&2
  echo "stages: $(for s in scripts/stage-*.sh; do basename "$s" .sh; done | sed 's/^stage-[0-9]*-//' | tr '\n' ' ')" >&2
  exit 2
}
stages=()
for stage in scripts/stage-*.sh; do
  stages+=("$(basename "$stage" .sh)")
done
declare -A skip=()
verbose=0
while [ $# -gt 0 ]; do
  case $1 in
  --skip)
    [ $# -ge 2 ] || usage
    found=0
    for stage in "${stages[@]}"; do
      if [ "$2" = "$stage" ] || [ "$2" = "${stage#stage-[0-9]*-}" ]; then
        skip[$stage]=1
        found=1
      fi
    done
    [ "$found" -eq 1 ] || {
      echo "./test.sh: no stage named $2" >&2
      usage
    }
    shift 2
    ;;
  --verbose | -v)
    verbose=1
    shift
    ;;
  *) usage ;;
  esac
done

echo "== setup (scripts/setup-debian.sh; apt's output in build/setup.log)"
bash scripts/setup-debian.sh all

# passed and failed counts from a stage's log, read from the closing lines of
# the runners the stages use: ctest, node's test runner, the fuzz run's table,
# and plain "N passed, M failed" lines.
count_tests() {
  awk '
    /^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+$/ {
      passed += $NF - $4; failed += $4; next
    }
    /^(# |ℹ )pass [0-9]+$/ { passed += $NF; next }
    /^(# |ℹ )fail [0-9]+$/ { failed += $NF; next }
    /^[0-9]+ passed, [0-9]+ failed$/ { passed += $1; failed += $3; next }
    /^target +executions +seconds/ { fuzz = 1; next }
    fuzz && /^[a-z_0-9]+ +[0-9?]+ +[0-9]+ +[0-9.?]+ +[0-9]+ +[0-9]+$/ {
      if ($NF == 0) passed++; else failed++
      next
    }
    { fuzz = fuzz && /^fuzz_/ }
    END { print passed + 0, failed + 0 }
  ' "$1"
}
duration() {
  local seconds=$1
  if [ "$seconds" -ge 60 ]; then
    printf '%dm %02ds' $((seconds / 60)) $((seconds % 60))
  else
    printf '%ds' "$seconds"
  fi
}

mkdir -p build/logs
declare -A result=()
total_passed=0
total_failed=0
started=$(date +%s)
status=0
for stage in "${stages[@]}"; do
  if [ -n "${skip[$stage]:-}" ]; then
    result[$stage]="skipped (--skip)"
    continue
  fi
  if [ "$status" -ne 0 ]; then
    result[$stage]="not run"
    continue
  fi
  log=build/logs/$stage.log
  echo "== $stage (log: $log)"
  stage_started=$(date +%s)
  if [ "$verbose" -eq 1 ]; then
    bash "scripts/$stage.sh" 2>&1 | tee "$log" && rc=0 || rc=$?
  else
    bash "scripts/$stage.sh" >"$log" 2>&1 && rc=0 || rc=$?
  fi
  seconds=$(($(date +%s) - stage_started))
  read -r passed failed < <(count_tests "$log")
  if [ "$rc" -ne 0 ]; then
    status=1
    [ "$failed" -gt 0 ] || failed=1
    [ "$verbose" -eq 1 ] || {
      echo "-- $stage failed; the end of $log:"
      tail -n 60 "$log" | sed 's/^/   /'
    }
  fi
  echo "   $passed passed, $failed failed, $(duration "$seconds")"
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  result[$stage]=$(printf '%8s %7d %7d' "$(duration "$seconds")" "$passed" "$failed")
done

echo "== summary"
printf '%-24s %8s %7s %7s\n' stage time passed failed
for stage in "${stages[@]}"; do
  printf '%-24s %s\n' "$stage" "${result[$stage]}"
done
printf '%-24s %8s\n' total "$(duration $(($(date +%s) - started)))"
if [ ${#skip[@]} -gt 0 ]; then
  echo "skipped by request: ${!skip[*]}"
fi
echo "total: $total_passed passed, $total_failed failed"
exit "$status"
