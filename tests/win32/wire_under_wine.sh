#!/usr/bin/env bash
# The Linux build's wire tests (tests/service/wire_test.cc) against
# kovra-rp.exe under Wine: the same test code, with only the service
# command swapped (KOVRA_WINE_SERVICE). Each test runs in a process of its
# own, and so in network and mount namespaces of its own, where it lays a
# writable layer over one prepared Wine prefix and starts its own Wine
# server. Tests that only Linux can run skip, saying why.
#   tests/win32/wire_under_wine.sh WIN_BUILD LINUX_BUILD   (run by tools/wine-test.sh)
set -euo pipefail

win_build=$(cd "${1:?usage: wire_under_wine.sh WIN_BUILD LINUX_BUILD}" && pwd)
linux_build=$(cd "${2:?usage: wire_under_wine.sh WIN_BUILD LINUX_BUILD}" && pwd)
tests="$linux_build/tests/service_wire_tests"
[[ -x "$tests" ]] || { echo "wire-under-wine: $tests is not built" >&2; exit 1; }

# The prepared prefix must lie where the tests' namespaces still see it
# (they put an empty /tmp in place): in the build folder.
prefix="$win_build/wire-prefix"
logs="$win_build/wire-logs"
rm -rf "$prefix" "$logs"
mkdir -p "$prefix" "$logs"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
unset WAYLAND_DISPLAY
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  WINEPREFIX="$prefix" /usr/lib/wine/wineserver64 -k 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT
started=$SECONDS
timeout 120 /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 || { echo "wire-under-wine: the Wine prefix could not be made" >&2; exit 1; }
# The registry reaches the disk when the server ends.
timeout 60 /usr/lib/wine/wineserver64 -w || { echo "wire-under-wine: the Wine server of the prefix did not end" >&2; exit 1; }
unset WINEPREFIX

export KOVRA_WINE_SERVICE="$win_build/service/kovra-rp.exe" KOVRA_WINE_PREFIX="$prefix"
"$tests" --gtest_list_tests | awk '/^[^ ]/ { suite = $1; next } { print suite $1 }' >"$logs/list"
# Each test bounded; a failure's log is shown below.
run_one() {
  timeout --kill-after=10 300 "$tests" --gtest_color=no --gtest_filter="$1" >"$logs/$1.log" 2>&1
}
export -f run_one
export tests logs
# shellcheck disable=SC2016  # expanded by the inner shell
xargs -P "$(nproc)" -I{} bash -c 'run_one "$1" || echo "$1" >>"$logs/failed"' _ {} <"$logs/list"

total=$(wc -l <"$logs/list")
skipped=$(grep -l '^\[  SKIPPED \] [A-Za-z]' "$logs"/*.log | wc -l)
failed=0
if [[ -s "$logs/failed" ]]; then
  failed=$(wc -l <"$logs/failed")
  while read -r name; do
    echo "--- $name"
    cat "$logs/$name.log"
  done <"$logs/failed"
fi
# What Wine cannot run, with the reason each test gives.
grep -l '^\[  SKIPPED \] [A-Za-z]' "$logs"/*.log | while read -r log; do
  echo "skipped $(basename "$log" .log): $(grep -m1 -A1 ': Skipped$' "$log" | tail -n 1)"
done
echo "wire-under-wine: $((total - failed - skipped)) passed, $failed failed, $skipped skipped in $((SECONDS - started)) s"
((failed == 0))
