#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test.
#   tools/test.sh                     the whole run (below)
#   tools/test.sh --sanitize address  every test under ASan + UBSan (build-asan/)
#   tools/test.sh --sanitize thread   every test under TSan (build-tsan/)
# The whole run (no sanitizer, no ctest arguments) is what CI runs: every
# test on a plain build (build/), and two runs at once of the tests that
# start OpenVPN or end processes (tools/side-by-side.sh); the FIPS build's end-to-end tests with a
# FIPS provider built from Debian's openssl source (build-fips/); every test
# but the soak again under ASan + UBSan, and the threaded parts (executor,
# exit watcher, serve loop, the service's own threads, the singleton's first
# construction) under TSan; the Debian package built,
# installed, run and purged (tests/packaging/package_test.sh); the Windows
# units under Wine (tools/wine-test.sh); each fuzz target for 60 s
# (tools/fuzz.sh).
# Further arguments go to ctest (for example -R ServingTest).
set -euo pipefail
cd "$(dirname "$0")/.."

# A sanitizer's finding ends the program at once and fails its test; in a
# service started by a test, the early end fails that test too.
export ASAN_OPTIONS="detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

# configure BUILD SANITIZER
configure() {
  cmake -S . -B "$1" -G Ninja -DKOVRA_SANITIZE="$2" >/dev/null
}

# The tests start the service inside namespaces of their own: root only.
run_ctest() {
  local build=$1
  shift
  ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
}

tools/setup.sh
if [[ "${1:-}" == "--sanitize" ]]; then
  sanitize="${2:?--sanitize needs address or thread}"
  shift 2
  case "$sanitize" in
    address) build=build-asan ;;
    thread) build=build-tsan ;;
    *) echo "test: --sanitize takes address or thread" >&2; exit 2 ;;
  esac
  configure "$build" "$sanitize"
  cmake --build "$build"
  run_ctest "$build" "$@"
  exit 0
fi

configure build ""
cmake --build build
run_ctest build "$@"
[[ $# -eq 0 ]] || exit 0
# Two runs at once of the tests that start OpenVPN or end processes: each
# test's PID namespace keeps the runs' kill operations apart.
tools/side-by-side.sh build 1

# The FIPS build against a real FIPS provider, built from Debian's openssl
# source (once per source version, cached by tools/fips-payload.sh): only
# the end-to-end binary and what it starts are built. A machine that
# cannot build the provider runs the tests all the same; they skip, with
# the reason given here.
fips_payload="$PWD/build-fips/fips-payload"
if fips_output=$(tools/fips-payload.sh "$fips_payload" 2>&1); then
  export KOVRA_FIPS_PAYLOAD="$fips_payload"
else
  echo "$fips_output" >&2
  KOVRA_FIPS_SKIP="tools/fips-payload.sh could not lay out a FIPS payload here: $(tail -n 1 <<<"$fips_output")"
  export KOVRA_FIPS_SKIP
fi
# Without optimisation or debug information: these tests look at what the
# service does, and such a build takes about a third less compile time.
cmake -S . -B build-fips -G Ninja -DENABLE_FIPS=ON -DKOVRA_BUILD_BENCHMARKS=OFF \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 >/dev/null
cmake --build build-fips --target service_fips_e2e_tests
run_ctest build-fips -L fips
unset KOVRA_FIPS_PAYLOAD KOVRA_FIPS_SKIP

# Every test but the soak under ASan + UBSan (ASan keeps freed memory
# aside on purpose, so the soak's memory figures mean nothing there).
configure build-asan address
cmake --build build-asan
run_ctest build-asan -LE soak

# The threaded parts under TSan: only their binaries are built.
configure build-tsan thread
cmake --build build-tsan --target common_tests tasks_tests sessions_tests service_tests service_wire_tests
run_ctest build-tsan -L threads

# The Debian package: built, installed on this machine, run, purged.
tools/package.sh
tests/packaging/package_test.sh build-pkg/kovra-rp_3.0.2_amd64.deb
# The Windows half, cross-built with mingw-w64 and run under Wine.
tools/wine-test.sh
# Each fuzz target for a minute (libFuzzer, ASan + UBSan).
tools/fuzz.sh 60
