#!/usr/bin/env bash
# A long run of sessions in a row against the real service and OpenVPN
# (tests/service/session_soak_test.cc): connect, a ping through the tunnel,
# an end drawn from every way a session ends, SESSIONS times, with the
# service's descriptors, threads, resident memory and zombie children, the
# files in the secure folder, tun devices and DNS records left, and the
# connect time's median and p99 printed at the start and every 100
# sessions. CI runs the same test with 50 sessions.
#   tools/session-soak.sh [SESSIONS] [BUILD]     (defaults: 1000, build)
# Builds what it needs in BUILD (a configured tree; tools/test.sh makes
# one); exits non-zero when the figures grew or a session failed.
set -euo pipefail
cd "$(dirname "$0")/.."
sessions=${1:-1000}
build=${2:-build}
[[ "$sessions" =~ ^[1-9][0-9]*$ ]] || { echo "session-soak: SESSIONS must be a number" >&2; exit 2; }
[[ -d "$build" ]] || { echo "session-soak: no build in $build (tools/test.sh makes one)" >&2; exit 2; }
cmake --build "$build" --target service_session_soak_tests >/dev/null
KOVRA_SESSIONS=$sessions "$build/tests/service_session_soak_tests" --gtest_brief=1 |
  grep --line-buffered -v '^[0-9]\{4\}-[0-9][0-9]-[0-9][0-9] '
