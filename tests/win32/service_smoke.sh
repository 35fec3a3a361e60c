#!/usr/bin/env bash
# kovra-rp.exe and kovra-ctl.exe whole under Wine, in a network namespace
# of their own (loopback up) with a Wine prefix of their own: Wine's
# sockets are made by its server, so the server must start inside the
# namespace. The service writes its credentials, serves 127.0.0.1:5006,
# answers kovra-ctl.exe, and ends cleanly on Ctrl-C (Wine passes SIGINT on
# as the console's Ctrl-C).
#   tests/win32/service_smoke.sh BUILD_DIR     (run by tools/wine-test.sh)
set -euo pipefail

build=$(cd "${1:?usage: service_smoke.sh BUILD_DIR}" && pwd)
if [[ "${KOVRA_SMOKE_IN_NAMESPACE:-}" != 1 ]]; then
  exec env KOVRA_SMOKE_IN_NAMESPACE=1 unshare --net -- "$0" "$build"
fi
ip link set lo up

loader=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
work=$(mktemp -d /tmp/kovra-smoke.XXXXXX)
WINEPREFIX="$work/prefix"
mkdir -p "$WINEPREFIX"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
unset WAYLAND_DISPLAY
# The settings folder as the Windows programs name it (Wine's Z: drive is /).
export KOVRA_SETTINGS_DIR="Z:${work//\//\\}\\settings"
service_pid=""
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  [[ -n "$service_pid" ]] && kill -KILL "$service_pid" 2>/dev/null
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "service-smoke: $*" >&2
  echo "--- the service's output:" >&2
  tr -d '\r' <"$work/service.log" >&2 2>/dev/null || true
  exit 1
}

"$wineserver" -p
timeout 120 "$loader" wineboot -i >/dev/null 2>&1 || fail "the Wine prefix could not be made"
ctl() { timeout 60 "$loader" "$build/service/kovra-ctl.exe" "$@" 2>&1 | tr -d '\r'; }

timeout 120 "$loader" "$build/service/kovra-rp.exe" credentials generate >"$work/generate.log" 2>&1 ||
  { cat "$work/generate.log" >&2; fail "credentials generate failed"; }
[[ -s "$work/settings/CL_AUTH_KEY_CONTENT" && -s "$work/settings/BACK_KEY_CONTENT" ]] ||
  fail "credentials generate wrote no keys"

(cd "$work" && exec "$loader" "$build/service/kovra-rp.exe" >"$work/service.log" 2>&1) &
service_pid=$!

# Serving once kovra-ctl.exe gets an answer (killall: 1, nothing to end).
answer=""
for _ in $(seq 1 60); do
  answer=$(ctl killall || true)
  [[ "$answer" == "1" ]] && break
  kill -0 "$service_pid" 2>/dev/null || fail "kovra-rp.exe ended before it served"
  sleep 1
done
[[ "$answer" == "1" ]] || fail "kovra-ctl.exe killall answered: $answer"

refused=$(ctl send no_such_operation '[]' || true)
[[ "$refused" == -1* ]] || fail "an unknown operation was answered: $refused"

kill -INT "$service_pid"
for _ in $(seq 1 30); do
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 1
done
kill -0 "$service_pid" 2>/dev/null && fail "kovra-rp.exe did not end within 30 s of Ctrl-C"
wait "$service_pid" || true
service_pid=""
log=$(tr -d '\r' <"$work/service.log")
for line in "Request POST 10001 killall_openvpn: result 1" "no_such_operation: -1, unknown operation" \
  "Backend exiting KeybInt" "Cleaned up ovpn cfg"; do
  grep -qF "$line" <<<"$log" || fail "the service's output lacks \"$line\""
done
echo "service-smoke: kovra-rp.exe served kovra-ctl.exe under Wine and ended cleanly on Ctrl-C"
