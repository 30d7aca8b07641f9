#!/usr/bin/env bash
# Builds everything and runs every test. First installs what a fresh Debian
# machine lacks (scripts/setup-debian.sh, the only step that changes the
# machine), then runs the stages scripts/stage-*.sh in the order of their
# numbers. Stops at the first stage that fails.
set -euo pipefail
cd "$(dirname "$0")"
echo "== setup"
bash scripts/setup-debian.sh all
for stage in scripts/stage-*.sh; do
  echo "== $(basename "$stage" .sh)"
  bash "$stage"
done
echo "== all stages passed"
