#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, ASan + UBSan) in build-fuzz/
# and runs each for SECONDS seconds on a copy of its seed corpus, so the
# committed corpus never grows here.
#
#   tools/fuzz.sh [SECONDS] [TARGET...]     (default: 60 seconds, every target)
#
# Exits non-zero when any target crashed, timed out, ran out of memory or
# broke one of its invariants; the target and the reproducer's path are
# printed. With every target it also runs fuzz/crosscheck_openvpn_model.sh
# (the model and the applied settings against the real OpenVPN). Replay a reproducer with: build-fuzz/TARGET REPRODUCER
# (KOVRA_FUZZ_LOG=1 shows the log records the input produced).
#
# KOVRA_FUZZ_WORK=DIR keeps the grown corpora in DIR/TARGET (and starts
# from them when they are there) instead of a temporary folder, for longer
# campaigns spread over several runs or for a coverage report.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true
all_targets=(http_request_fuzzer task_request_fuzzer profile_checker_fuzzer login_token_fuzzer settings_file_fuzzer)
targets=("$@")
((${#targets[@]})) || targets=("${all_targets[@]}")
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || ((seconds < 1)); then
  echo "fuzz: SECONDS must be a positive whole number" >&2
  exit 2
fi

# clang 15 or later understands GCC 12's <source_location>; 16 is the newest
# that Debian 12 has.
clang_version=16
tools/setup.sh "clang-$clang_version" "libclang-rt-$clang_version-dev"

build="build-fuzz"
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="clang++-$clang_version" >/dev/null
cmake --build "$build"

if [[ -n "${KOVRA_FUZZ_WORK:-}" ]]; then
  work="$KOVRA_FUZZ_WORK"
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
artifacts="$build/artifacts"
mkdir -p "$artifacts"

failed=()
for target in "${targets[@]}"; do
  if [[ ! -x "$build/$target" || ! -d "fuzz/corpus/$target" ]]; then
    echo "fuzz: no target $target" >&2
    exit 2
  fi
  corpus="$work/$target"
  mkdir -p "$corpus"
  cp fuzz/corpus/"$target"/* "$corpus"/
  log="$artifacts/$target.log"
  dict=()
  [[ -f "fuzz/dict/$target.dict" ]] && dict=(-dict="fuzz/dict/$target.dict")
  echo "fuzz: $target for ${seconds}s"
  status=0
  # One process per target (the machine has two cores; no -jobs/-workers).
  # -timeout catches a single input that takes too long (every check here
  # claims linear time), -rss_limit_mb a runaway allocation.
  "$build/$target" "$corpus" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560 \
    -artifact_prefix="$artifacts/$target-" -print_final_stats=1 >"$log" 2>&1 || status=$?
  grep -E '^Done [0-9]+ runs|^stat::number_of_executed_units|^stat::peak_rss_mb' "$log" | sed 's/^/  /' || true
  grep -E '^#[0-9]+' "$log" | tail -n 1 | sed 's/^/  last: /' || true
  if ((status != 0)); then
    reproducer=$(grep -oE '(Test unit written to|artifact_prefix=.*; Test unit written to) [^ ]+' "$log" | awk '{print $NF}' | tail -n 1)
    echo "fuzz: FAILED $target (exit $status); reproducer: ${reproducer:-see $log}" >&2
    grep -E 'FINDING|ERROR: |SUMMARY: |runtime error' "$log" | head -n 5 | sed 's/^/  /' >&2 || true
    failed+=("$target")
  fi
done

# With every target: the profile fuzzer's model held against the real
# OpenVPN, and what OpenVPN applies from profiles that the check accepts.
if [[ "${targets[*]}" == "${all_targets[*]}" ]]; then
  seed=$RANDOM
  echo "fuzz: the OpenVPN cross-check (seed $seed: fuzz/crosscheck_openvpn_model.sh 300 $seed repeats it)"
  fuzz/crosscheck_openvpn_model.sh 300 "$seed" || failed+=(crosscheck_openvpn_model)
fi

if ((${#failed[@]})); then
  echo "fuzz: ${#failed[@]} target(s) failed: ${failed[*]} (logs and reproducers in $artifacts)" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} target(s) ran ${seconds}s each without a finding"
