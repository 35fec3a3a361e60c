#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test.
#   tools/test.sh                     plain build (build/)
#   tools/test.sh --sanitize address  ASan + UBSan (build-asan/)
#   tools/test.sh --sanitize thread   TSan (build-tsan/)
# Further arguments go to ctest (for example -R ServingTest).
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
build=build
if [[ "${1:-}" == "--sanitize" ]]; then
  sanitize="${2:?--sanitize needs address or thread}"
  shift 2
  case "$sanitize" in
    address) build=build-asan ;;
    thread) build=build-tsan ;;
    *) echo "test: --sanitize takes address or thread" >&2; exit 2 ;;
  esac
fi

tools/setup.sh
cmake -S . -B "$build" -G Ninja -DKOVRA_SANITIZE="$sanitize" >/dev/null
cmake --build "$build"
# The tests start the service inside namespaces of their own: root only.
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
