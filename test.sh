#!/usr/bin/env bash
# Builds everything and runs every test, stage by stage (scripts/stage-*.sh,
# in the order of their numbers). Each stage installs what a fresh Debian
# machine lacks first. Stops at the first stage that fails.
set -euo pipefail
cd "$(dirname "$0")"
for stage in scripts/stage-*.sh; do
  echo "== $(basename "$stage" .sh)"
  bash "$stage"
done
echo "== all stages passed"
