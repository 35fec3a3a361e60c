#!/usr/bin/env bash
# Two runs at once, on one machine and one build, of the tests that start
# OpenVPN or end processes (the end-to-end tests and the executor's), as a
# developer with a second checkout or a helper would run them. Every such
# test has a PID namespace of its own, so neither run's kill operations can
# reach the other's OpenVPN; this shows it, ROUNDS times over.
#   tools/side-by-side.sh [BUILD] [ROUNDS]     (defaults: build, 1)
# The build must be there already (tools/test.sh makes it). Prints each
# round's wall time; exits non-zero when any test of either run fails.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${2:-1}
[[ -d "$build" ]] || { echo "side-by-side: no build in $build" >&2; exit 2; }

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
# The end-to-end tests (a real OpenVPN through the real service, and the
# kill operations among them), the executor's process tests and the kill
# operations against real processes.
selection='^(OpenvpnSessionTest|OurOpenvpnKill|ProcessSpawn|TestNamespaces)\.'
declare -A pids
failed=0
for ((round = 1; round <= rounds; round++)); do
  start=$SECONDS
  # The same selection twice, one test at a time in each.
  for run in a b; do
    ctest --test-dir "$build" -j 1 -R "$selection" >"$logs/$run" 2>&1 &
    pids[$run]=$!
  done
  status=0
  wait "${pids[a]}" || status=1
  wait "${pids[b]}" || status=1
  echo "side-by-side: round $round of $rounds: $((SECONDS - start)) s, $(grep -h 'tests passed' "$logs/a" "$logs/b" | paste -sd';')"
  if ((status)); then
    failed=1
    grep -h -B2 -A30 'Failed\|\*\*\*' "$logs/a" "$logs/b" >&2 || true
  fi
done
exit "$failed"
