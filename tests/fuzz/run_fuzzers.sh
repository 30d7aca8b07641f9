#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the fuzz targets side by side for a given time each: first every saved
# regression input of a target, then the target itself from its seed corpus.
# Prints executions, seconds and findings per target; fails when any target
# fails or finds anything.
#
# Usage: run_fuzzers.sh BUILD_DIR SECONDS OUT_DIR [TARGET...]
#   BUILD_DIR  a build configured with -DCUT_FUZZ=ON (targets already built)
#   OUT_DIR    working corpora, logs and findings, one directory per target;
#              a corpus left there by an earlier run is fuzzed on from
#   TARGET     default: every target in targets.txt beside this script
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
seconds=$2
out=$3
shift 3
targets=("$@")
declare -A max_len
while read -r name length; do
  case $name in '' | '#'*) continue ;; esac
  max_len[$name]=$length
done <"$here/targets.txt"
[ ${#targets[@]} -gt 0 ] || targets=("${!max_len[@]}")

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=0
declare -A pid started
for t in "${targets[@]}"; do
  exe=$build/tests/fuzz/fuzz_$t
  if [ ! -x "$exe" ]; then
    echo "fuzz_$t: not built in $build" >&2
    failed=1
    continue
  fi
  # The targets' scratch files stay here, also after a run that crashed.
  mkdir -p "$out/$t/corpus" "$out/$t/findings" "$out/$t/tmp"
  regressions=("$here/regressions/$t"/*)
  if [ -e "${regressions[0]}" ]; then
    if ! TMPDIR=$out/$t/tmp "$exe" "${regressions[@]}" >"$out/$t/regressions.log" 2>&1; then
      echo "fuzz_$t: a saved regression input fails again; see $out/$t/regressions.log" >&2
      tail -n 30 "$out/$t/regressions.log" >&2
      failed=1
    fi
  fi
  started[$t]=$(date +%s)
  TMPDIR=$out/$t/tmp "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="${max_len[$t]:-8192}" \
    -print_final_stats=1 -artifact_prefix="$out/$t/findings/" \
    "$out/$t/corpus" "$here/corpus/$t" >"$out/$t/fuzz.log" 2>&1 &
  pid[$t]=$!
done

printf '%-12s %12s %8s %10s %8s %9s\n' target executions seconds exec/s corpus findings
for t in "${!pid[@]}"; do
  wait "${pid[$t]}"
  rc=$?
  elapsed=$(($(date +%s) - ${started[$t]}))
  log=$out/$t/fuzz.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  corpus=$(find "$out/$t/corpus" -type f | wc -l)
  findings=$(find "$out/$t/findings" -type f | wc -l)
  printf '%-12s %12s %8s %10s %8s %9s\n' "$t" "${runs:-?}" "$elapsed" "${rate:-?}" "$corpus" "$findings"
  if [ "$rc" -ne 0 ] || [ "$findings" -ne 0 ]; then
    echo "fuzz_$t: exit $rc, $findings finding(s) in $out/$t/findings; log $log" >&2
    grep -E 'ERROR|check failed|runtime error|SUMMARY' "$log" | head -n 20 >&2
    failed=1
  fi
done
exit "$failed"
