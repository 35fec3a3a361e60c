#!/usr/bin/env bash
# Installs the Debian package on this machine, runs the installed service
# in namespaces of its own, sends requests as a member of the group
# "kovra" and as an outsider, runs one tunnel through it to a throw-away
# OpenVPN server, then purges the package and checks that nothing is left.
# Root only; fetches Debian's resolvconf package once (cached, never
# installed). Usage: package_test.sh PACKAGE.deb
set -euo pipefail

deb=$(realpath "${1:?package_test: give the .deb}")
here=$(cd "$(dirname "$0")" && pwd)
# Fetched before anything is installed: a failure leaves nothing behind.
resolvconf_package=$("$here/../../tools/resolvconf-package.sh")
failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what" >&2; failures=$((failures + 1)); fi
}

if dpkg-query -W -f='${Status}' kovra-rp 2>/dev/null | grep -q 'ok installed'; then
  dpkg --purge kovra-rp >/dev/null
elif [[ -e /etc/kovra ]]; then
  echo "package_test: /etc/kovra exists without the package; not touching it" >&2
  exit 1
fi

contents=$(dpkg-deb -c "$deb")
for path in ./usr/sbin/kovra-rp ./usr/sbin/kovra-post-install ./usr/bin/kovra-ctl \
  ./usr/lib/kovra/scripts/linux.sh ./usr/lib/kovra/scripts/bsd.sh ./lib/systemd/system/kovra-rp.service \
  ./lib/systemd/system/kovra-rp.socket; do
  check "package holds $path" grep -q " $path\$" <<<"$contents"
done
check "scripts are executable" grep -q '^-rwxr-xr-x .* ./usr/lib/kovra/scripts/linux.sh$' <<<"$contents"
control=$(dpkg-deb -I "$deb")
check "package is kovra-rp 3.0.2 amd64" grep -q 'Version: 3.0.2' <<<"$control"
for dependency in openvpn libssl3 libcurl4 libsystemd0 libpcre2-8-0; do
  check "depends on $dependency" grep -q "Depends:.*$dependency" <<<"$control"
done

install_output=$(dpkg -i "$deb" 2>&1)
echo "$install_output"
check "installs without systemd running, and says so" grep -q 'systemd is not running' <<<"$install_output"
check "group kovra exists" getent group kovra
check "credentials were generated" test -s /etc/kovra/BACK_KEY_CONTENT
check "client key is for the group" test "$(stat -c '%a %G' /etc/kovra/CL_AUTH_KEY_CONTENT)" = "640 kovra"
check "service key is root's only" test "$(stat -c '%a %U' /etc/kovra/BACK_KEY_CONTENT)" = "600 root"
check "post-install wrote its log" test -e /var/log/BrenvikVPNS/post_install.log
# dpkg runs the post-install under its own umask (022), not the unit's.
check "post-install log is root's only" test "$(stat -c '%a %U' /var/log/BrenvikVPNS/post_install.log)" = "600 root"
check "unit verifies" systemd-analyze verify /lib/systemd/system/kovra-rp.service
check "socket unit verifies" systemd-analyze verify /lib/systemd/system/kovra-rp.socket
check "socket unit holds the command port" grep -qx 'ListenStream=127.0.0.1:5006' /lib/systemd/system/kovra-rp.socket
# "delete" reaches the desktop program's files in the machine's /tmp only
# without a private one (see serve_installed.sh, which also shows it).
check "unit keeps the machine's /tmp" \
  test -z "$(grep -Ei '^[[:space:]]*PrivateTmp[[:space:]]*=[[:space:]]*(yes|true|on|1)' /lib/systemd/system/kovra-rp.service)"
systemd-analyze security --offline=yes /lib/systemd/system/kovra-rp.service 2>/dev/null | tail -1 || true
before=$(cat /etc/kovra/BACK_KEY_CONTENT)
dpkg -i "$deb" >/dev/null 2>&1
check "reinstall keeps the credentials" test "$before" = "$(cat /etc/kovra/BACK_KEY_CONTENT)"
# A set with a file missing is neither taken for a whole one nor replaced:
# the install completes and says exactly what to run.
rm /etc/kovra/CL_AUTH_CA_INTER
partial_output=$(dpkg -i "$deb" 2>&1) || true
fix="kovra-rp credentials generate --dir /etc/kovra --group kovra --force"
check "a partial set: the install says what to run" grep -qF "replace the whole set with: $fix" <<<"$partial_output"
check "... names what is missing" grep -qF "(missing: CL_AUTH_CA_INTER)" <<<"$partial_output"
check "... completes" test "$(dpkg-query -W -f='${Status}' kovra-rp)" = "install ok installed"
check "... and keeps the rest" test "$before" = "$(cat /etc/kovra/BACK_KEY_CONTENT)"
check "what it says to run makes the set whole" sh -c "$fix"
check "... the missing file is back" test -s /etc/kovra/CL_AUTH_CA_INTER

# The installed service in its own network, mount and PID namespaces, in the
# view its unit describes (tests/packaging/unit_sandbox.sh), with one real
# tunnel whose DNS goes through Debian's resolvconf (unpacked, never
# installed); the kernel's socket-buffer settings are left alone by a
# stand-in sysctl.
group_id=$(getent group kovra | cut -d: -f3)
check "served as installed" unshare --net --mount --pid --fork --mount-proc sh -s "$group_id" "$(cd "$here/../.." && pwd)" "$resolvconf_package" \
  <"$here/serve_installed.sh"

dpkg --purge kovra-rp >/dev/null
for path in /etc/kovra /var/lib/kovra /var/log/BrenvikVPNS /usr/sbin/kovra-rp /usr/bin/kovra-ctl \
  /usr/sbin/kovra-post-install /usr/lib/kovra /lib/systemd/system/kovra-rp.service /lib/systemd/system/kovra-rp.socket; do
  check "purge removed $path" test ! -e "$path"
done

if ((failures)); then
  echo "package_test: $failures check(s) failed" >&2
  exit 1
fi
echo "package_test: all checks passed"
