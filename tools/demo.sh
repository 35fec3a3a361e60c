#!/usr/bin/env bash
# A whole VPN session through the running service, with nothing of yours:
# starts a throw-away OpenVPN server in a network namespace of its own
# (joined to this host by a veth pair, 10.99.0.0/24), writes a matching
# profile and credentials, connects through the service with
# `kovra-ctl connect --wait`, pings the server (10.8.0.1) through the
# tunnel, disconnects, and removes everything it made. Root only; start
# the service first with tools/run.sh in another terminal.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
ctl="$root/build/service/kovra-ctl"

settings="${KOVRA_SETTINGS_DIR:-/etc/kovra}"
[[ -e "$settings/CL_AUTH_KEY_CONTENT" ]] || settings="$root/build/dev-settings"
export KOVRA_SETTINGS_DIR="$settings"
# An unknown operation is refused (-1) by a service that answers.
answer=$("$ctl" send no_such_operation 2>/dev/null || true)
if [[ "$answer" != "-1" ]]; then
  echo "demo: the service does not answer; start it first with tools/run.sh" >&2
  exit 1
fi

work=$(mktemp -d /tmp/kovra-demo.XXXXXX)
waiter=""
cleanup() {
  if [[ -n "$waiter" ]]; then kill "$waiter" 2>/dev/null || true; fi
  tests/e2e/vpn_server.sh stop "$work" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "demo: starting a throw-away OpenVPN server"
tests/e2e/vpn_server.sh start "$work"

echo "demo: connecting through the service"
"$ctl" connect "$work/client.ovpn" --credentials "$work/credentials" --wait &
waiter=$!
for _ in $(seq 60); do
  ip -4 addr show dev tun0 2>/dev/null | grep -q 'inet 10\.8\.0\.' && break
  sleep 0.5
done
ip -4 addr show dev tun0
echo "demo: pinging the server through the tunnel"
ping -c 3 -W 2 10.8.0.1

echo "demo: disconnecting"
"$ctl" disconnect
wait "$waiter"
waiter=""
echo "demo: done; the server and its files are removed on exit"
