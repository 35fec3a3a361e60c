#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test.
#   tools/test.sh                     plain build (build/)
#   tools/test.sh --sanitize address  ASan + UBSan (build-asan/)
#   tools/test.sh --sanitize thread   TSan (build-tsan/)
# Without a sanitizer or ctest arguments it also builds, installs, runs and
# purges the Debian package (tests/packaging/package_test.sh), runs the
# Windows units under Wine (tools/wine-test.sh), and runs each fuzz target
# for 60 s (tools/fuzz.sh).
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

# The whole run (no sanitizer, no selection) also builds the Debian
# package, installs it on this machine, runs it and purges it again.
if [[ -z "$sanitize" && $# -eq 0 ]]; then
  tools/package.sh
  tests/packaging/package_test.sh build-pkg/kovra-rp_3.0.2_amd64.deb
  # The Windows half, cross-built with mingw-w64 and run under Wine.
  tools/wine-test.sh
  # Each fuzz target for a minute (libFuzzer, ASan + UBSan).
  tools/fuzz.sh 60
fi
