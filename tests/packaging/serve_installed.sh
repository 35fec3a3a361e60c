#!/bin/sh
# Runs inside `unshare --net --mount`: starts /usr/sbin/kovra-rp from
# /usr/lib/kovra and sends requests with the installed kovra-ctl. $1 is the
# group id of "kovra".
#
# No systemd runs here, so the unit's directory settings are read from the
# installed unit and applied by hand, in a mount namespace of the service's
# own. The tmpfs mounted below on /tmp, /var/lib and /var/log stand for the
# machine's folders: what the desktop program leaves in /tmp is put there,
# outside the service's namespace, and must be reached from inside it.
set -eu
group_id=$1
unit=/lib/systemd/system/kovra-rp.service
ip link set lo up
mount --make-rprivate /
mount -t tmpfs tmpfs /var/lib
mount -t tmpfs tmpfs /var/log
mount -t tmpfs tmpfs /tmp
mount -t tmpfs -o mode=0755 tmpfs /run
# Not under /tmp: a private /tmp of the service would hide the stand-in,
# and the real sysctl would change this machine's kernel settings.
stand_ins=$(mktemp -d /var/lib/stand-ins.XXXXXX)
printf '#!/bin/sh\nexit 0\n' >"$stand_ins/sysctl"
chmod 755 "$stand_ins"/sysctl
output=$(mktemp)

# Applies the unit's directory settings, then runs the service. Runs in a
# shell of its own, inside `unshare --mount`; $1 is the unit, $2 the
# stand-ins' folder.
service_sandbox=$(
  cat <<'EOF'
set -eu
unit=$1
setting() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
is_on() { case "$1" in yes | true | on | 1) return 0 ;; *) return 1 ;; esac; }
read_only() { mount --rbind "$1" "$1" && mount -o remount,bind,ro "$1"; }
case $(setting ProtectSystem) in
  '' | no | false) ;;
  yes | true | on | 1) for dir in /usr /boot /efi; do [ ! -d "$dir" ] || read_only "$dir"; done ;;
  full) for dir in /usr /boot /efi /etc; do [ ! -d "$dir" ] || read_only "$dir"; done ;;
  *) echo "serve_installed: ProtectSystem=$(setting ProtectSystem) is not emulated" >&2; exit 1 ;;
esac
# A leading "-" lets a path be missing.
for dir in $(setting ReadWritePaths); do
  optional=false
  case $dir in -*) optional=true dir=${dir#-} ;; esac
  if [ ! -e "$dir" ] && $optional; then continue; fi
  mount --bind "$dir" "$dir" && mount -o remount,bind,rw "$dir"
done
runtime_directory=$(setting RuntimeDirectory)
runtime_mode=$(setting RuntimeDirectoryMode)
for dir in $runtime_directory; do mkdir -p -m "${runtime_mode:-0755}" "/run/$dir"; done
if is_on "$(setting ProtectHome)"; then
  for dir in /home /root /run/user; do [ ! -d "$dir" ] || mount -t tmpfs -o mode=000 tmpfs "$dir"; done
fi
if is_on "$(setting PrivateTmp)"; then
  mount -t tmpfs tmpfs /tmp
  mount -t tmpfs tmpfs /var/tmp
fi
for assignment in $(setting Environment); do export "$assignment"; done
umask_value=$(setting UMask)
umask "${umask_value:-0022}"
working_directory=$(setting WorkingDirectory)
cd "${working_directory:-/}"
PATH="$2:$PATH" exec $(setting ExecStart)
EOF
)
unshare --mount sh -c "$service_sandbox" sh "$unit" "$stand_ins" >"$output" 2>&1 &
service=$!
trap 'kill -INT $service 2>/dev/null; wait $service 2>/dev/null; rm -rf "$stand_ins" "$output"' EXIT
for _ in $(seq 100); do
  grep -q 'Starting backend server' "$output" && break
  sleep 0.1
done
status=0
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
[ "$status" -eq 0 ] || cat "$output"
exit $status
