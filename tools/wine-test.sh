#!/usr/bin/env bash
# Cross-builds the Windows units with mingw-w64 (build-win/) and runs their
# tests under Wine, once as Windows 7 and once as Windows 10, in a fresh
# Wine prefix that is removed afterwards; then kovra-rp.exe whole (the smoke
# test, and the wire tests of the Linux build in build/ against it). Exits
# non-zero when a test fails.
#   tools/wine-test.sh                  everything
#   tools/wine-test.sh --gtest_filter=… further arguments go to the tests
set -euo pipefail
cd "$(dirname "$0")/.."

# The cross compiler, Wine and the GoogleTest sources are in the common list.
tools/setup.sh

# OpenSSL, PCRE2 and libcurl for Windows, built once per source version.
deps=$(tools/win-deps.sh)

build="build-win"
# -O1 without debug information: the cross build is for these tests, and
# the header-only fmt and spdlog make each unit costly to compile.
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DKOVRA_WIN_DEPS="$deps" >/dev/null
cmake --build "$build"
tests_dir="$build/tests/win32"

# Wine without a display, without the Mono and Gecko installers (.NET and
# HTML are not needed here), and without debug chatter.
loader=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
WINEPREFIX=$(mktemp -d /tmp/kovra-wine.XXXXXX)
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
unset WAYLAND_DISPLAY
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

started=$SECONDS
# One server for the whole script: by default it exits a few seconds after
# its last program, and a registry change made while one server exits and
# the next starts (the Windows version between the runs) can be lost.
"$wineserver" -p
"$loader" wineboot -i >/dev/null 2>&1
echo "wine-test: prefix ready in $((SECONDS - started)) s ($("$loader" --version))"

# Each run: the version Wine reports to programs, and the "major.minor" the
# version test expects from RtlGetVersion.
runs=("win7 6.1" "win10 10.0")
status=0
total_passed=0 total_failed=0 total_skipped=0
for run in "${runs[@]}"; do
  read -r wine_version expected <<<"$run"
  # A failure here is shown and the step tried again; the version test
  # tells whether it took.
  for attempt in 1 2 3; do
    output=$("$loader" reg add 'HKCU\Software\Wine' /v Version /d "$wine_version" /f 2>&1) && break
    echo "wine-test: setting the Windows version to $wine_version failed (attempt $attempt): $output" >&2
  done
  # Kept in the build folder, so that a failure can be read afterwards.
  log="$build/wine-test-$wine_version.log"
  echo "=== $wine_version (Windows $expected) ==="
  rc=0
  # The tests guard each child they start; the bound here only keeps a
  # fault in the tests themselves from holding CI until its own limit.
  (cd "$tests_dir" && KOVRA_EXPECTED_WINDOWS_VERSION="$expected" \
    timeout --kill-after=10 900 "$loader" ./kovra_win32_tests.exe --gtest_color=no "$@") 2>&1 |
    tr -d '\r' >"$log" || rc=$?
  # Each failed or skipped test with what it printed (the failure, the
  # reason for the skip); the whole output only when the run itself broke.
  awk '/^\[ RUN      \]/ { block = ""; next }
       /^\[       OK \]/ { block = ""; next }
       /^\[  (FAILED  |SKIPPED )\] [A-Za-z0-9_]+\.[A-Za-z0-9_]+ \(/ { printf "%s%s\n", block, $0; block = ""; next }
       { block = block $0 "\n" }' "$log"
  passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\.$/\1/p' "$log")
  failed=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\{0,1\}, listed below:$/\1/p' "$log")
  skipped=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\{0,1\}, listed below:$/\1/p' "$log")
  if [[ -z "$passed" ]]; then
    echo "wine-test: the $wine_version run did not finish (exit $rc):"
    cat "$log"
    status=1
    continue
  fi
  : "${failed:=0}" "${skipped:=0}"
  echo "$wine_version: $passed passed, $failed failed, $skipped skipped"
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  total_skipped=$((total_skipped + skipped))
  ((rc == 0 && failed == 0)) || status=1
done

# The whole service and its command client, in a namespace and a prefix
# of their own, and the Linux build's wire tests against kovra-rp.exe
# (without arguments only: those pick unit tests).
if [[ $# -eq 0 ]]; then
  tests/win32/service_smoke.sh "$build" || status=1
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build --target service_wire_tests
  tests/win32/wire_under_wine.sh "$build" build || status=1
fi

echo "wine-test: $((SECONDS - started)) s under Wine"
echo "wine: $total_passed passed, $total_failed failed, $total_skipped skipped"
exit "$status"
