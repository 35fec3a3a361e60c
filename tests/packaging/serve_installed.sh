#!/bin/sh
# shellcheck disable=SC2317 # the functions below run through check and the trap
# Runs inside `unshare --net --mount --pid`: starts /usr/sbin/kovra-rp in the
# view that its installed unit describes, sends requests with the installed
# kovra-ctl, and runs one real tunnel through it. $1 is the group id of
# "kovra", $2 the checkout, $3 Debian's resolvconf package unpacked
# (tools/resolvconf-package.sh).
#
# No systemd runs here: unit_sandbox.sh reads the installed unit and builds
# the service's view by hand. The tmpfs mounted below on /tmp, /run,
# /var/lib and /var/log stand for the machine's folders: what the desktop
# program leaves in /tmp is put there, outside the service's namespace, and
# must be reached from inside it; the resolv.conf that the up script writes
# under /run must be read from outside, by any account.
set -eu
group_id=$1
checkout=$2
resolvconf_package=$3
unit=/lib/systemd/system/kovra-rp.service
ip link set lo up
mount --make-rprivate /
mount -t tmpfs tmpfs /var/lib
mount -t tmpfs tmpfs /var/log
# The helpers are copied before /tmp is covered: the checkout may lie there.
helpers=$(mktemp -d /var/lib/helpers.XXXXXX)
cp "$checkout/tests/packaging/unit_sandbox.sh" "$checkout/tests/e2e/vpn_server.sh" "$helpers"
# Debian's resolvconf as if installed: its files laid over /etc, /usr/lib
# and /usr/sbin (/lib and /sbin on this merged-/usr layout). The service's
# view takes them over, read-only.
layers=$(mktemp -d /var/lib/layers.XXXXXX)
for part in etc:/etc lib:/usr/lib sbin:/usr/sbin; do
  mkdir "$layers/${part%%:*}" "$layers/${part%%:*}.work"
  mount -t overlay overlay -o \
    "lowerdir=$resolvconf_package/${part%%:*}:${part#*:},upperdir=$layers/${part%%:*},workdir=$layers/${part%%:*}.work" \
    "${part#*:}"
done
# The service asks the group file, not the process, who is a member: in
# this namespace "nobody" is one (bound over the /etc layered above).
sed -e 's/^\(kovra:[^:]*:[^:]*:\)\(..*\)$/\1\2,nobody/' -e 's/^\(kovra:[^:]*:[^:]*:\)$/\1nobody/' /etc/group \
  >"$helpers/group"
chmod 644 "$helpers/group"
mount --bind "$helpers/group" /etc/group
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t tmpfs -o mode=0755 tmpfs /run
# No D-Bus here, so no systemd-resolved: a resolvectl of this machine, where
# the up script would look, is covered with a file that is not executable.
: >/var/lib/not-here
for folder in /usr/local/sbin /usr/local/bin /usr/sbin /usr/bin /sbin /bin; do
  [ ! -e "$folder/resolvectl" ] || mount --bind /var/lib/not-here "$folder/resolvectl"
done
# What boot does for resolvconf, then the LAN's resolver as a DHCP client
# would give it.
(
  umask 022
  /usr/sbin/resolvconf --enable-updates
  echo 'nameserver 192.0.2.53' | /usr/sbin/resolvconf -a eth0.dhclient 2>/dev/null
)
resolv_conf=/run/resolvconf/resolv.conf
lan_resolv_conf=$(cat "$resolv_conf")

# Not under /tmp: a private /tmp of the service would hide the stand-in,
# and the real sysctl would change this machine's kernel settings.
stand_ins=$(mktemp -d /var/lib/stand-ins.XXXXXX)
printf '#!/bin/sh\nexit 0\n' >"$stand_ins/sysctl"
chmod 755 "$stand_ins"/sysctl
output=$(mktemp)
status=0
check() {  # check DESCRIPTION COMMAND...
  what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what" >&2; status=1; fi
}

# The view itself, seen from inside: only the allowed devices, /usr and
# /etc read-only, no new privileges, CAP_NET_ADMIN alone, socket families
# and system calls restricted (a privileged call, a priority raised, a
# namespace, a writable and executable mapping: each refused), and /proc
# showing no process the view could not trace: neither process 1 of this
# namespace (this script, root with every capability) nor another
# account's.
setpriv --reuid 65534 --regid 65534 --clear-groups sleep 60 &
other_account=$!
# shellcheck disable=SC2016 # expanded by the shell inside the view
check "the unit's view" "$helpers/unit_sandbox.sh" "$unit" sh -c '
  [ -c /dev/net/tun ] && [ -c /dev/null ] && [ -c /dev/urandom ] || { echo "a device is missing"; exit 1; }
  for device in /dev/loop-control /dev/kmsg /dev/console /dev/mem; do
    [ ! -e "$device" ] || { echo "$device is there"; exit 1; }
  done
  ! touch /usr/lib/kovra/scripts/x /etc/kovra/x /usr/local/sbin/x 2>/dev/null || { echo "a read-only folder is writable"; exit 1; }
  grep -q "^NoNewPrivs:[[:space:]]*1" /proc/self/status || { echo "new privileges are allowed"; exit 1; }
  grep -q "^CapBnd:[[:space:]]*0000000000001000\$" /proc/self/status || { echo "capabilities beyond CAP_NET_ADMIN"; exit 1; }
  ! perl -e "socket(my \$s, 17, 3, 0) or exit 1" 2>/dev/null || { echo "a packet socket was opened"; exit 1; }
  perl -e "socket(my \$s, 2, 2, 0) or exit 1" || { echo "no IPv4 socket"; exit 1; }
  [ "$(umask)" = 0077 ] || { echo "umask $(umask)"; exit 1; }
  perl -e "use Errno; my \$path = q(/run/kovra); exit(syscall(92, \$path, 0, 0) == -1 && \$!{EPERM} ? 0 : 1)" ||
    { echo "chown(2) was not refused with EPERM"; exit 1; }
  perl -e "use Errno; exit(!setpriority(0, 0, -1) && \$!{EPERM} ? 0 : 1)" || { echo "a priority was raised"; exit 1; }
  ! unshare --net true 2>/dev/null || { echo "a network namespace was made"; exit 1; }
  ! /usr/bin/python3 -c "import mmap; mmap.mmap(-1, 4096, prot=mmap.PROT_WRITE | mmap.PROT_EXEC)" 2>/dev/null ||
    { echo "a writable and executable mapping was made"; exit 1; }
  [ -d /proc/self/fd ] && [ ! -e /proc/1 ] || { echo "/proc shows process 1"; exit 1; }
  [ ! -e "/proc/$1" ] || { echo "/proc shows another account'\''s process"; exit 1; }
' view "$other_account"
kill "$other_account" 2>/dev/null || true
wait "$other_account" 2>/dev/null || true

PATH="$stand_ins:$PATH" "$helpers/unit_sandbox.sh" "$unit" >"$output" 2>&1 &
service=$!
server=/tmp/vpn-server
openvpn=""
cleanup() {
  # systemd would send the stop signal to the whole control group.
  if [ -n "$openvpn" ] && [ "$(readlink "/proc/$openvpn/exe" 2>/dev/null)" = /usr/sbin/openvpn ]; then
    kill -INT "$openvpn" 2>/dev/null || true
  fi
  kill -INT "$service" 2>/dev/null || true
  wait "$service" 2>/dev/null || true
  "$helpers/vpn_server.sh" stop "$server" >/dev/null 2>&1 || true
  rm -rf "$stand_ins" "$output" "$helpers"
}
trap cleanup EXIT
for _ in $(seq 100); do
  grep -q 'Starting backend server' "$output" && break
  sleep 0.1
done
as_member() { HOME=/tmp setpriv --reuid 65534 --regid 65534 --groups "$group_id" "$@"; }
# A member of the group "kovra" (any uid): the request is served.
member=$(as_member /usr/bin/kovra-ctl delete claca.crt 2>&1) || status=1
echo "member: $member"
# The desktop program's listener files lie in the machine's /tmp, and a
# "delete" of its key must remove that file there, and only that one.
as_member sh -c 'umask 077; echo key >/tmp/bnkserver.key; echo certificate >/tmp/bnkserver.crt'
removal=$(as_member /usr/bin/kovra-ctl delete /tmp/bnkserver.key 2>&1) || status=1
echo "delete /tmp/bnkserver.key: $removal"
for _ in $(seq 100); do
  [ -e /tmp/bnkserver.key ] || break
  sleep 0.1
done
if [ -e /tmp/bnkserver.key ]; then
  echo "the listener key in /tmp is still there" >&2
  status=1
fi
[ -e /tmp/bnkserver.crt ] || { echo "the listener certificate went too" >&2; status=1; }
# Anyone else cannot read the client key: refused, with a reason.
outsider=$(HOME=/tmp setpriv --reuid 65534 --regid 65534 --clear-groups /usr/bin/kovra-ctl send no_such_operation 2>&1) && status=1
echo "outsider: $outsider"
echo "$outsider" | grep -q 'members of the group "kovra"' || status=1

# One real tunnel, from a member's connect to the disconnect. The server
# pushes "dhcp-option DNS 10.8.0.1"; the up script hands it to resolvconf
# from inside the service's view, under the service's umask.
"$helpers/vpn_server.sh" start "$server" >/dev/null
chgrp kovra "$server/credentials"
chmod 640 "$server/credentials"
openvpn_log=/var/log/BrenvikVPNS/bnkopenvpn.log
connected=$(as_member /usr/bin/kovra-ctl connect "$server/client.ovpn" --credentials "$server/credentials" 2>&1) ||
  status=1
echo "connect: $connected"
case $connected in
  '' | *[!0-9]*) ;;
  *) openvpn=$connected ;;
esac
tunnel_up() {
  for _ in $(seq 300); do
    ! grep -q 'Initialization Sequence Completed' "$openvpn_log" 2>/dev/null || return 0
    [ -n "$openvpn" ] && kill -0 "$openvpn" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
check "the tunnel comes up" tunnel_up
# pgrep and pkill find the service's OpenVPN processes for killall and for
# a restarted service's clean-up. With /proc showing only what the view
# may trace, they must still see this one, started from the same view.
# shellcheck disable=SC2016 # expanded by the shell inside the view
listed_in_view() {
  [ -n "$openvpn" ] && "$helpers/unit_sandbox.sh" "$unit" sh -c \
    'pgrep -U 0 -f "^([^ ]*/)?openvpn --config /var/lib/kovra/kjnsdfBSDFB"' | grep -qx "$openvpn"
}
check "the service's view lists the OpenVPN it started" listed_in_view
# Every account resolves names through this file, so it must stay
# world-readable although the service (and OpenVPN, and the up script it
# runs) has the unit's umask. Debian's resolvconf writes it from run-parts,
# which sets umask 022 of its own; the check holds whatever writes it.
mode_is_644() { [ "$(stat -c %a "$resolv_conf")" = 644 ]; }
readable_by_anyone() { setpriv --reuid 65534 --regid 65534 --clear-groups cat "$resolv_conf" >/dev/null; }
check "resolv.conf names the tunnel's DNS server" grep -qx 'nameserver 10.8.0.1' "$resolv_conf"
check "resolv.conf is world-readable (644) while connected" mode_is_644
check "another account reads resolv.conf while connected" readable_by_anyone
check "disconnect is served" as_member /usr/bin/kovra-ctl disconnect
tunnel_down() {
  for _ in $(seq 300); do
    [ -n "$openvpn" ] && kill -0 "$openvpn" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}
check "OpenVPN ends" tunnel_down
restored() { [ "$(cat "$resolv_conf")" = "$lan_resolv_conf" ]; }
check "resolv.conf is the LAN's again" restored
check "resolv.conf is world-readable (644) after the disconnect" mode_is_644
check "the service's log has no DNS error" \
  test -z "$(grep -E 'could not be (applied|taken back)' /var/log/BrenvikVPNS/server.log)"

if [ "$status" -ne 0 ]; then
  cat "$output"
  tail -n 40 "$openvpn_log" 2>/dev/null || true
fi
exit $status
