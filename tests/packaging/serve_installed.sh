#!/bin/sh
# Runs inside `unshare --net --mount`: starts /usr/sbin/kovra-rp from
# /usr/lib/kovra and sends requests with the installed kovra-ctl. $1 is the
# group id of "kovra".
set -eu
group_id=$1
ip link set lo up
mount --make-rprivate /
mount -t tmpfs tmpfs /var/lib
mount -t tmpfs tmpfs /var/log
mount -t tmpfs tmpfs /tmp
stand_ins=$(mktemp -d)
printf '#!/bin/sh\nexit 0\n' >"$stand_ins/sysctl"
chmod 755 "$stand_ins"/sysctl
output=$(mktemp)
cd /usr/lib/kovra
PATH="$stand_ins:$PATH" /usr/sbin/kovra-rp >"$output" 2>&1 &
service=$!
trap 'kill -INT $service 2>/dev/null; wait $service 2>/dev/null; rm -rf "$stand_ins" "$output"' EXIT
for _ in $(seq 100); do
  grep -q 'Starting backend server' "$output" && break
  sleep 0.1
done
status=0
# A member of the group "kovra" (any uid): the request is served.
member=$(HOME=/tmp setpriv --reuid 65534 --regid 65534 --groups "$group_id" /usr/bin/kovra-ctl delete claca.crt 2>&1) || status=1
echo "member: $member"
# Anyone else cannot read the client key: refused, with a reason.
outsider=$(HOME=/tmp setpriv --reuid 65534 --regid 65534 --clear-groups /usr/bin/kovra-ctl send no_such_operation 2>&1) && status=1
echo "outsider: $outsider"
echo "$outsider" | grep -q 'members of the group "kovra"' || status=1
exit $status
