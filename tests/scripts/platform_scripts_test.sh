#!/usr/bin/env bash
# The platform scripts under a real OpenVPN client, against a throw-away
# server (tests/e2e/vpn_server.sh) that pushes DNS settings, good and
# hostile. Stand-in resolvectl and resolvconf programs record what the
# scripts ask of them. Root only; everything happens in network, mount and
# PID namespaces of the test's own (its OpenVPN is seen by no other run), with empty tmpfs over /tmp, /run and
# /usr/local/sbin (where the stand-ins go: first on the scripts' PATH).
# One case runs Debian's real resolvconf (unpacked, never installed) over a
# private view of /etc and /lib.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
if [[ "${1:-}" != --inside ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "platform_scripts_test: root only" >&2; exit 1; }
  # Fetched out here: the namespace below has no network.
  resolvconf_package=$("$root/tools/resolvconf-package.sh")
  exec unshare --net --mount --propagation private --pid --fork --mount-proc -- "$0" --inside "$resolvconf_package"
fi
resolvconf_package=$2

# A checkout under /tmp would vanish under the new /tmp: it is bound back
# in from a handle opened before.
exec 3<"$root"
mount -t tmpfs -o mode=1777 tmpfs /tmp
if [[ "$root" == /tmp/* ]]; then
  mkdir -p "$root"
  mount --no-canonicalize --bind /proc/self/fd/3 "$root"
fi
exec 3<&-
# No D-Bus, so no real systemd-resolved, and nothing under the machine's /run.
mount -t tmpfs -o mode=0755 tmpfs /run
# The service's secure folder, where the up script notes its DNS changes.
mount -t tmpfs -o mode=0755 tmpfs /var/lib
mkdir -m 700 /var/lib/kovra
mount -t tmpfs -o mode=0755 tmpfs /usr/local/sbin
# The service's log, where the scripts report DNS they could not apply.
mount -t tmpfs -o mode=0755 tmpfs /var/log
mkdir -m 700 /var/log/BrenvikVPNS
service_log=/var/log/BrenvikVPNS/server.log
: >"$service_log"
ip link set lo up

# Real DNS tools of this machine, wherever the scripts would look, are
# covered with a file that is not executable: to the scripts they are gone.
: >/tmp/not-here
chmod 644 /tmp/not-here
for folder in /usr/local/bin /usr/sbin /usr/bin /sbin /bin; do
  for tool in resolvectl resolvconf; do
    [[ ! -e "$folder/$tool" ]] || mount --bind /tmp/not-here "$folder/$tool"
  done
done

calls=/tmp/calls
server=/tmp/server
client_pid=""
failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what" >&2; failures=$((failures + 1)); fi
}
cleanup() {
  [[ -z "$client_pid" ]] || kill -KILL "$client_pid" 2>/dev/null || true
  "$root/tests/e2e/vpn_server.sh" stop "$server" || true
}
trap cleanup EXIT

# stand_in resolvectl|resolvconf [failing-status]: records each call, one
# line of [arguments], and what resolvconf reads, indented.
stand_in() {
  local failing=${2:-}
  cat >"/usr/local/sbin/$1" <<EOF
#!/bin/sh
{ printf '[%s]' "$1" "\$@"; echo; [ "\$1" != -a ] || sed 's/^/  /'; } >>$calls
[ -z "$failing" ] || [ "\$1" != status ]
EOF
  chmod 755 "/usr/local/sbin/$1"
}
no_stand_ins() { rm -f /usr/local/sbin/resolvectl /usr/local/sbin/resolvconf "$calls"; }

# run_client SCRIPT: connects with SCRIPT as up and down script, as the
# service does (relative name, the checkout as working directory), pings
# the server through the tunnel, runs $while_up when set, and ends the
# client.
while_up=
run_client() {
  rm -f /tmp/client.log
  (cd "$root" && exec openvpn --config "$server/client.ovpn" --auth-user-pass "$server/credentials" \
    --script-security 2 --up-restart --up "$1" --down "$1" --setenv IV_PLAT linux --log /tmp/client.log) &
  client_pid=$!
  local up=false
  for _ in $(seq 300); do
    grep -q "Initialization Sequence Completed" /tmp/client.log 2>/dev/null && { up=true; break; }
    kill -0 "$client_pid" 2>/dev/null || break
    sleep 0.1
  done
  check "$1: the client connects" "$up"
  check "$1: the tunnel carries a ping to 10.8.0.1" pings
  [[ -z "$while_up" ]] || "$while_up"
  kill -TERM "$client_pid"
  wait "$client_pid" || true
  client_pid=""
}
pings() { ping -q -c 1 -W 5 10.8.0.1 >/dev/null; }
logged() { grep -qF -- "$1" /tmp/client.log; }
recorded() { diff -u <(printf '%s\n' "$@") "$calls"; }

# Values meant to run something, or to pass for an option.
# shellcheck disable=SC2016 # none of them is to be expanded, ever
hostile=(
  'dhcp-option DOMAIN a;touch /tmp/p1'
  'dhcp-option DOMAIN "x;touch /tmp/p2"'
  'dhcp-option DOMAIN "$(touch /tmp/p3)"'
  'dhcp-option DOMAIN $(id)'
  'dhcp-option DOMAIN "`touch /tmp/p4`"'
  'dhcp-option DNS "10.8.0.2;touch /tmp/p5"'
  'dhcp-option DNS "10.8.0.3 -h"'
  'dhcp-option DOMAIN "|touch /tmp/p6"'
  'dhcp-option DOMAIN ">/tmp/p7"'
  "dhcp-option DOMAIN \"it's\""
  'dhcp-option DOMAIN "a b"'
  'dhcp-option DOMAIN -h'
  'dhcp-option DOMAIN *'
  'dhcp-option DOMAIN ../../etc'
)
# Valid ones beyond the server's own, to see them applied beside those.
arguments=(--push 'dhcp-option DNS6 fd00::53' --push 'dhcp-option DOMAIN-SEARCH corp.example')
for text in "${hostile[@]}"; do arguments+=(--push "$text"); done

# shellcheck disable=SC2016 # expanded by the inner shell
check "the server refuses pushed text with a line break" \
  bash -c '! "$1" start /tmp/refused --push "$(printf "a\nb")" 2>/dev/null' sh "$root/tests/e2e/vpn_server.sh"
check "and starts nothing for it" bash -c '! ip link show kovra-e2e0 2>/dev/null'
"$root/tests/e2e/vpn_server.sh" start "$server" "${arguments[@]}"

echo "-- linux.sh with systemd-resolved"
no_stand_ins
stand_in resolvectl
stand_in resolvconf
noted_while_up() {
  check "up noted its DNS change, root-only, before applying it" \
    test "$(cat /var/lib/kovra/dns.tun0)/$(stat -c %a /var/lib/kovra/dns.tun0)" = resolvectl/600
}
while_up=noted_while_up
run_client scripts/linux.sh
while_up=
check "down took the note away" test ! -e /var/lib/kovra/dns.tun0
check "resolvectl got the valid servers and domains only, and reverted on down" recorded \
  '[resolvectl][status]' '[resolvectl][dns][tun0][10.8.0.1][fd00::53]' \
  '[resolvectl][domain][tun0][vpn.test][corp.example]' '[resolvectl][status]' '[resolvectl][revert][tun0]'
check "hostile values are logged as ignored" logged "linux.sh: ignoring a pushed domain value that is not a plain address or name: x?touch"

echo "-- linux.sh with resolvconf (systemd-resolved not running)"
no_stand_ins
stand_in resolvectl failing-status
stand_in resolvconf
run_client scripts/linux.sh
check "resolvconf got the valid servers and domains only, and forgot them on down" recorded \
  '[resolvectl][status]' '[resolvconf][-a][tun0.openvpn]' '  search vpn.test corp.example' \
  '  nameserver 10.8.0.1' '  nameserver fd00::53' '[resolvectl][status]' '[resolvconf][-d][tun0.openvpn]'

echo "-- linux.sh with neither"
no_stand_ins
: >"$service_log"
run_client scripts/linux.sh
check "DNS is left alone, and the log says so" \
  logged "linux.sh: neither systemd-resolved nor resolvconf is available; DNS left alone"
not_applied="the DNS settings that the server pushed for tun0 could not be applied"
check "pushed DNS that could not be applied is an error in OpenVPN's log" \
  logged "linux.sh: error: $not_applied (neither systemd-resolved nor resolvconf is available)"
check "... and one error line in the service's log" \
  test "$(grep -c " ERROR linux.sh up 0 $not_applied" "$service_log")" -eq 1

echo "-- linux.sh with a resolvconf that fails (openresolv with /etc read-only)"
no_stand_ins
stand_in resolvectl failing-status
printf '#!/bin/sh\necho "resolvconf: cannot write /etc/resolv.conf" >&2\nexit 1\n' >/usr/local/sbin/resolvconf
chmod 755 /usr/local/sbin/resolvconf
: >"$service_log"
run_client scripts/linux.sh
check "the tunnel stays up, and OpenVPN's log has the error" \
  logged "linux.sh: error: $not_applied (resolvconf -a tun0.openvpn failed)"
check "... and so has the service's log, for up and for down" diff -u <(cut -d ' ' -f 4- "$service_log") <(printf '%s\n' \
  "0 ERROR linux.sh up 0 $not_applied (resolvconf -a tun0.openvpn failed); names are resolved outside the tunnel " \
  "0 ERROR linux.sh down 0 the DNS settings of tun0 could not be taken back (resolvconf -d tun0.openvpn failed) ")

echo "-- the DNS tools run under umask 022, whatever the service's umask"
# Not every DNS tool sets a umask of its own before it writes resolv.conf
# for every account to read; the scripts do.
for script in linux.sh bsd.sh; do
  no_stand_ins
  stand_in resolvectl failing-status
  printf '#!/bin/sh\numask >/run/umask-seen\ncat >/dev/null\n' >/usr/local/sbin/resolvconf
  chmod 755 /usr/local/sbin/resolvconf
  (umask 0077 && env -i script_type=up dev=tun0 'foreign_option_1=dhcp-option DNS 10.1.1.1' "$root/scripts/$script" >/tmp/out)
  check "$script: resolvconf ran under umask 022" test "$(cat /run/umask-seen)" = 0022
  rm -f /run/umask-seen
done

echo "-- linux.sh with Debian's real resolvconf, under the service's umask"
no_stand_ins
stand_in resolvectl failing-status
# The whole way from a tunnel to the file every account reads. The
# package's /etc/resolvconf and /lib/resolvconf over this namespace's own
# view (changes land in a tmpfs), its program first on the PATH, and
# updates enabled as the package does at boot.
mkdir -p /run/overlay/{etc,lib}/{upper,work}
mount -t overlay overlay \
  -o "lowerdir=$resolvconf_package/etc:/etc,upperdir=/run/overlay/etc/upper,workdir=/run/overlay/etc/work" /etc
mount -t overlay overlay \
  -o "lowerdir=$resolvconf_package/lib:/usr/lib,upperdir=/run/overlay/lib/upper,workdir=/run/overlay/lib/work" /usr/lib
cp "$resolvconf_package/sbin/resolvconf" /usr/local/sbin/resolvconf
resolvconf --enable-updates
readable_by_all() { [[ "$(stat -c %a /run/resolvconf/resolv.conf)" == 644 ]]; }
dns_while_up() {
  check "resolv.conf names the tunnel's server" grep -qx 'nameserver 10.8.0.1' /run/resolvconf/resolv.conf
  check "... and every account can read it" readable_by_all
  check "... nobody among them" setpriv --reuid 65534 --regid 65534 --clear-groups cat /run/resolvconf/resolv.conf
}
while_up=dns_while_up
(umask 0077 && run_client scripts/linux.sh)
while_up=
check "down took the tunnel's server out" bash -c '! grep -q 10.8.0.1 /run/resolvconf/resolv.conf'
check "... and left the file readable for every account" readable_by_all

echo "-- bsd.sh with resolvconf"
no_stand_ins
stand_in resolvconf
run_client scripts/bsd.sh
check "resolvconf got the valid servers and domains only, and forgot them on down" recorded \
  '[resolvconf][-a][tun0.openvpn]' '  search vpn.test corp.example' \
  '  nameserver 10.8.0.1' '  nameserver fd00::53' '[resolvconf][-d][tun0.openvpn]'

echo "-- bsd.sh with neither"
no_stand_ins
run_client scripts/bsd.sh
check "DNS is left alone, and the log says so" logged "bsd.sh: resolvconf is not available; DNS left alone"

echo "-- values OpenVPN cannot carry, straight from the environment"
for script in linux.sh bsd.sh; do
  no_stand_ins
  stand_in resolvectl
  stand_in resolvconf
  env -i script_type=up dev=tun0 "foreign_option_1=dhcp-option DOMAIN $(printf 'ok.test\ntouch /tmp/p8')" \
    'foreign_option_2=dhcp-option DOMAIN good.test' "$root/scripts/$script" >/tmp/out 2>&1
  case $script in
    linux.sh) check "$script: a line break makes a value invalid" recorded '[resolvectl][status]' '[resolvectl][domain][tun0][good.test]' ;;
    bsd.sh) check "$script: a line break makes a value invalid" recorded '[resolvconf][-a][tun0.openvpn]' '  search good.test' ;;
  esac
  no_stand_ins
  stand_in resolvectl
  stand_in resolvconf
  env -i script_type=up dev=tun0 "foreign_option_1=dhcp-option DOMAIN $(printf 'a%.0s' {1..254})" \
    "foreign_option_2=dhcp-option DNS $(printf '1%.0s' {1..46})" 'foreign_option_3=dhcp-option DNS 10.1.1.1' \
    "$root/scripts/$script" >/tmp/out 2>&1
  case $script in
    linux.sh) check "$script: overlong values are invalid" recorded '[resolvectl][status]' '[resolvectl][dns][tun0][10.1.1.1]' ;;
    bsd.sh) check "$script: overlong values are invalid" recorded '[resolvconf][-a][tun0.openvpn]' '  nameserver 10.1.1.1' ;;
  esac
  # Names that fail the character rule, and names that pass it but would
  # read as an option to resolvconf or resolvectl.
  for device in '-x;id' '' -h --help -.x; do
    no_stand_ins
    stand_in resolvconf
    env -i script_type=up dev="$device" 'foreign_option_1=dhcp-option DOMAIN good.test' "$root/scripts/$script" >/tmp/out 2>&1
    check "$script: the device name \"$device\" is refused" grep -qF "no usable tunnel device name" /tmp/out
    check "$script: ... and nothing is called" test ! -e "$calls"
  done
done

check "no hostile value ran anything" bash -c '! ls /tmp/p* 2>/dev/null'
expected=(client.log not-here out server)
[[ "$root" != /tmp/* ]] || expected+=("$(cut -d / -f 3 <<<"$root")")
check "only the expected files are in /tmp" diff <(ls -A /tmp) <(printf '%s\n' "${expected[@]}" | sort)

echo "-- flushing the DNS cache (no arguments, no OpenVPN environment)"
no_stand_ins
stand_in resolvectl
check "linux.sh flushes through resolvectl and exits 0" env -i "$root/scripts/linux.sh"
check "... with flush-caches" recorded '[resolvectl][flush-caches]'
no_stand_ins
check "linux.sh exits 0 without resolvectl" env -i "$root/scripts/linux.sh"
# shellcheck disable=SC2016 # expanded by the inner shell
check "... and says nothing could be flushed" \
  bash -c 'env -i "$1" | grep -q "no DNS cache could be flushed"' sh "$root/scripts/linux.sh"
check "bsd.sh exits 0" env -i "$root/scripts/bsd.sh"

echo "-- linux.sh with the dns option of OpenVPN 2.6, alone and beside dhcp-option"
# The server in use is the one with the lowest priority number; a port
# other than 53 and the resolve domains (routing-only, "~") reach
# resolvectl; resolv.conf can hold neither, so resolvconf gets the rest.
dns_option=(--push 'dns server 2 address 10.8.0.99' --push 'dns server 1 address 10.8.0.53 [fd00::53]:5353'
  --push 'dns server 1 resolve-domains corp.test' --push 'dns search-domains a.test')
for form in alone beside; do
  "$root/tests/e2e/vpn_server.sh" stop "$server"
  if [[ $form == alone ]]; then
    "$root/tests/e2e/vpn_server.sh" start "$server" --no-dhcp-options "${dns_option[@]}"
  else
    "$root/tests/e2e/vpn_server.sh" start "$server" "${dns_option[@]}"
  fi
  no_stand_ins
  stand_in resolvectl
  run_client scripts/linux.sh
  check "$form: resolvectl got the dns option's server in use, its port, and its domains" recorded \
    '[resolvectl][status]' '[resolvectl][dns][tun0][10.8.0.53][[fd00::53]:5353]' \
    '[resolvectl][domain][tun0][a.test][~corp.test]' '[resolvectl][status]' '[resolvectl][revert][tun0]'
  no_stand_ins
  stand_in resolvectl failing-status
  stand_in resolvconf
  run_client scripts/linux.sh
  check "$form: resolvconf got what resolv.conf can hold" recorded \
    '[resolvectl][status]' '[resolvconf][-a][tun0.openvpn]' '  search a.test' '  nameserver 10.8.0.53' \
    '[resolvectl][status]' '[resolvconf][-d][tun0.openvpn]'
  check "$form: and says what it left out" logged "linux.sh: resolv.conf takes no DNS server on another port"
done
no_stand_ins
stand_in resolvectl
env -i script_type=up dev=tun0 dns_server_1_address_1=10.1.1.1 dns_server_1_port_1=70000 \
  dns_server_1_address_2=10.1.1.2 "dns_server_1_resolve_domain_1=x;touch /tmp/p9" dns_search_domain_1=ok.test \
  "$root/scripts/linux.sh" >/tmp/out 2>&1
check "linux.sh: a port that is not one and a hostile domain are dropped" recorded '[resolvectl][status]' \
  '[resolvectl][dns][tun0][10.1.1.2]' '[resolvectl][domain][tun0][ok.test]'

echo "-- resolv.conf and ports: only a.b.c.d:port and [v6]:port carry one"
# An IPv6 address whose first group is all digits is an address like any
# other; a server with a port is left out (resolv.conf cannot hold it), and
# when every server has one, the DNS settings were not applied: an error.
# Each case: SCRIPT, the pushed values, then what resolvconf got.
port_case() {  # port_case SCRIPT SAID VARIABLES... -- RECORDED...
  local script=$1 said=$2
  shift 2
  local variables=()
  while [[ $1 != -- ]]; do variables+=("$1"); shift; done
  shift
  no_stand_ins
  [[ $script == bsd.sh ]] || stand_in resolvectl failing-status
  stand_in resolvconf
  env -i script_type=up dev=tun0 "${variables[@]}" "$root/scripts/$script" >/tmp/out 2>&1
  check "$script ${variables[*]}: resolvconf got $*" recorded "$@"
  if [[ -n $said ]]; then
    check "... and it says: $said" grep -qF -- "$said" /tmp/out
  else
    check "... and leaves nothing out" bash -c '! grep -q "left out\|error" /tmp/out'
  fi
}
status='[resolvectl][status]'
added='[resolvconf][-a][tun0.openvpn]'
left_out="on another port"
all_ported="error: the DNS settings that the server pushed for tun0 could not be applied (every DNS server pushed is on another port"
port_case linux.sh '' dns_server_1_address_1=2001:db8::53 -- "$status" "$added" '  nameserver 2001:db8::53'
port_case linux.sh '' 'foreign_option_1=dhcp-option DNS6 2606:4700:4700::1111' -- \
  "$status" "$added" '  nameserver 2606:4700:4700::1111'
port_case linux.sh "$left_out" 'foreign_option_1=dhcp-option DNS6 2001:db8::53' 'foreign_option_2=dhcp-option DNS 10.1.1.1:5353' -- \
  "$status" "$added" '  nameserver 2001:db8::53'
port_case linux.sh "$left_out" dns_server_1_address_1=2001:db8::53 dns_server_1_port_1=5353 \
  dns_server_1_address_2=10.1.1.2 -- "$status" "$added" '  nameserver 10.1.1.2'
port_case linux.sh "$all_ported" 'foreign_option_1=dhcp-option DNS 10.1.1.1:5353' -- "$status" "$added"
port_case bsd.sh '' 'foreign_option_1=dhcp-option DNS 2001:db8::53' -- "$added" '  nameserver 2001:db8::53'
port_case bsd.sh "$left_out" 'foreign_option_1=dhcp-option DNS 10.1.1.1:53' 'foreign_option_2=dhcp-option DNS 2001:db8::53' -- \
  "$added" '  nameserver 2001:db8::53'
port_case bsd.sh "$all_ported" 'foreign_option_1=dhcp-option DNS 10.1.1.1:53' -- "$added"

"$root/tests/e2e/vpn_server.sh" stop "$server"
gone() {  # gone PID: ended and reaped, or ended and waiting to be
  [[ ! -e "/proc/$1" ]] || [[ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" == Z ]]
}
check "stopping ends the server" gone "$(cat "$server/server.pid")"
check "and removes the veth pair" bash -c '! ip link show kovra-e2e0 2>/dev/null'
check "stopping again is fine" "$root/tests/e2e/vpn_server.sh" stop "$server"

if ((failures)); then
  echo "platform_scripts_test: $failures failed; the last client log:" >&2
  cat /tmp/client.log >&2 || true
  exit 1
fi
echo "platform_scripts_test: all passed"
