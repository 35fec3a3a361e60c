#!/usr/bin/env bash
# A throw-away OpenVPN server for tests and demonstrations.
#
#   vpn_server.sh start DIR [--push 'OPTION TEXT']... [--option 'DIRECTIVE ARGS']...
#                           [--user NAME --password PW] [--no-dhcp-options]
#   vpn_server.sh stop DIR
#
# start makes a small PKI in DIR and runs a real OpenVPN server in a network
# namespace of its own, joined to the caller's namespace by a veth pair
# (here 10.99.0.1/24, the server 10.99.0.2/24, UDP port 1194; tunnel
# 10.8.0.0/24, the server 10.8.0.1). It pushes "dhcp-option DNS 10.8.0.1",
# "dhcp-option DOMAIN vpn.test" (not with --no-dhcp-options) and each
# --push text, adds each --option line to its own configuration as it is
# (trusted test text, such as "data-ciphers BF-CBC"), and accepts client
# certificates of its CA with the user name and password given (default
# kovra-user / "correct horse"). It returns once the server is ready and
# leaves DIR/client.ovpn, DIR/credentials, DIR/server.log, DIR/server.pid.
# stop ends the server and removes the veth pair; DIR itself stays.
# Root only. Run it from a namespace of your own: the caller's end of the
# veth pair and its address land in the caller's network namespace.
set -euo pipefail

readonly port=1194 near=kovra-e2e0 far=kovra-e2e1

usage() {
  echo "usage: $0 start DIR [--push TEXT]... [--option TEXT]... [--user NAME --password PW] [--no-dhcp-options] | stop DIR" >&2
  exit 2
}
fail() { echo "vpn_server: $*" >&2; exit 1; }

# The server's pid when it is still running; zombies and reused pids do not
# count.
running_pid() {
  local pid
  pid=$(cat "$1/server.pid" 2>/dev/null) || return 1
  [[ "$pid" =~ ^[0-9]+$ ]] && [[ "$(readlink "/proc/$pid/exe" 2>/dev/null)" == */openvpn ]] || return 1
  [[ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" != Z ]] || return 1
  echo "$pid"
}

stop() {
  local dir=$1 pid
  if pid=$(running_pid "$dir"); then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do running_pid "$dir" >/dev/null || break; sleep 0.1; done
    ! running_pid "$dir" >/dev/null || kill -KILL "$pid"
  fi
  # The far end went with the server's namespace; this removes the pair
  # should the server still hold it.
  ip link del "$near" 2>/dev/null || true
}

# Pushed text is test data meant to be hostile: it goes into the server's
# configuration as one double-quoted argument, where only \ and " are
# special. Line breaks would start a new directive, so they are refused.
quote_push() {
  local text=$1
  [[ "$text" != *[$'\n\r']* ]] || fail "--push text must be a single line"
  text=${text//\\/\\\\}
  text=${text//\"/\\\"}
  printf 'push "%s"\n' "$text"
}

# sign NAME EXTENSIONS: a certificate for NAME signed by the CA.
sign() {
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$1.key" \
    -subj "/CN=$1" 2>/dev/null |
    openssl x509 -req -CA ca.crt -CAkey ca.key -CAcreateserial -days 7 -out "$1.crt" \
      -extfile <(printf 'basicConstraints=CA:FALSE\n%s\n' "$2") 2>/dev/null
}

start() {
  local dir=$1
  shift
  local user=kovra-user password="correct horse"
  local pushes=() options=() dhcp_options=true
  while (($#)); do
    case "$1" in
      --no-dhcp-options) dhcp_options=false; shift; continue ;;
      --push) pushes+=("${2?--push needs a text}") ;;
      --option) options+=("${2?--option needs a text}") ;;
      --user) user=${2?--user needs a name} ;;
      --password) password=${2?--password needs a password} ;;
      *) usage ;;
    esac
    shift 2
  done
  ! $dhcp_options || pushes=('dhcp-option DNS 10.8.0.1' 'dhcp-option DOMAIN vpn.test' "${pushes[@]}")
  [[ "$user$password" != *[$'\n\r']* ]] || fail "user name and password must be single lines"
  [[ $(id -u) -eq 0 ]] || fail "root only"
  ! ip link show "$near" >/dev/null 2>&1 || fail "$near exists: a server runs here already (stop it first)"
  local item
  for item in "${pushes[@]}"; do quote_push "$item" >/dev/null; done
  for item in "${options[@]}"; do [[ "$item" != *[$'\n\r']* ]] || fail "--option text must be a single line"; done

  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  cd "$dir"
  umask 077
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.crt \
    -days 7 -subj /CN=kovra-e2e-ca -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  sign server 'extendedKeyUsage=serverAuth
keyUsage=critical,digitalSignature'
  sign client 'extendedKeyUsage=clientAuth
keyUsage=critical,digitalSignature'
  printf '%s\n%s\n' "$user" "$password" >credentials

  # OpenVPN hands the client's user name and password over in a file of
  # the same two-line shape as ./credentials.
  cat >check_user.sh <<'EOF'
#!/bin/sh
{ IFS= read -r user; IFS= read -r password; } <"$1"
{ IFS= read -r want_user; IFS= read -r want_password; } <credentials
[ "$user" = "$want_user" ] && [ "$password" = "$want_password" ]
EOF
  chmod 700 check_user.sh

  {
    cat <<EOF
dev tun
topology subnet
server 10.8.0.0 255.255.255.0
proto udp
local 10.99.0.2
port $port
ca ca.crt
cert server.crt
key server.key
dh none
verify-client-cert require
script-security 2
auth-user-pass-verify ./check_user.sh via-file
tmp-dir .
keepalive 10 60
verb 3
EOF
    for item in "${pushes[@]}"; do quote_push "$item"; done
    for item in "${options[@]}"; do printf '%s\n' "$item"; done
  } >server.conf

  {
    printf 'client\ndev tun\nproto udp\nremote 10.99.0.2 %s\nnobind\npersist-key\nremote-cert-tls server\nverb 3\n' "$port"
    printf '<ca>\n%s\n</ca>\n' "$(cat ca.crt)"
    printf '<cert>\n%s\n</cert>\n' "$(cat client.crt)"
    printf '<key>\n%s\n</key>\n' "$(cat client.key)"
  } >client.ovpn
  chmod 644 client.ovpn

  # The server's own namespace: its process waits for its end of the veth
  # pair, addresses it and becomes OpenVPN (the pid stays the same). Its
  # output goes to the log only, so that callers reading ours do not wait
  # for the server to end.
  rm -f server.pid server.log
  # shellcheck disable=SC2016 # expanded by that shell, not this one
  unshare --net -- sh -c '
    ip link set lo up
    i=0
    until ip link show "$1" >/dev/null 2>&1; do
      i=$((i + 1)); [ "$i" -le 100 ] || exit 1; sleep 0.1
    done
    ip addr add 10.99.0.2/24 dev "$1" && ip link set "$1" up && exec openvpn --config server.conf
  ' sh "$far" </dev/null >server.log 2>&1 &
  local pid=$!
  echo "$pid" >server.pid
  # Its namespace exists once unshare has run, a moment after the fork.
  for _ in $(seq 100); do
    [[ "$(readlink "/proc/$pid/ns/net")" == "$(readlink /proc/self/ns/net)" ]] || break
    sleep 0.05
  done
  if ! ip link add "$near" type veth peer name "$far" netns "$pid" ||
    ! ip addr add 10.99.0.1/24 dev "$near" || ! ip link set "$near" up; then
    kill "$pid" 2>/dev/null || true
    stop "$dir"
    fail "could not make the veth pair"
  fi
  local why="did not become ready within 30 s"
  for _ in $(seq 300); do
    grep -q "Initialization Sequence Completed" server.log && return 0
    kill -0 "$pid" 2>/dev/null || { why="ended before it was ready"; break; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  stop "$dir"
  fail "the server $why; its log:
$(tail -n 20 server.log)"
}

case "${1:-}" in
  start) (($# >= 2)) || usage; start "${@:2}" ;;
  stop) (($# == 2)) || usage; stop "$2" ;;
  *) usage ;;
esac
