#!/usr/bin/env bash
# Runs every benchmark on a release build and prints one line per figure
# with its goal ("MISSED" after a goal not met). The full tables go to
# build-bench/bench.log. Root only: the benchmarks run the service in
# namespaces of their own.
#   tools/bench.sh [REQUESTS]   requests per channel figure (default 2000)
set -euo pipefail
cd "$(dirname "$0")/.."

requests="${1:-2000}"
tools/setup.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVRA_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench --target channel_bench connect_bench sessions_bench session_status_bench >/dev/null

log=build-bench/bench.log
: >"$log"
status=0
run() {
  # The figures are the lines naming a goal, and the channel's rates.
  local codes
  set +e
  "$@" 2>&1 | tee -a "$log" | grep -E 'goal|req/s'
  codes=("${PIPESTATUS[@]}")
  set -e
  [[ ${codes[0]} -eq 0 ]] || status=1
}
run build-bench/bench/channel_bench "$requests"
run build-bench/bench/connect_bench --benchmark_color=false
run build-bench/bench/sessions_bench --benchmark_color=false
run build-bench/bench/session_status_bench --benchmark_color=false
if [[ $status -eq 0 ]]; then echo "bench: every goal met"; else echo "bench: goals missed (see above and $log)"; fi
exit $status
