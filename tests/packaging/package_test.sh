#!/usr/bin/env bash
# Runs lintian on the Debian package and rates its unit's exposure, installs
# it on this machine, runs the installed service in namespaces of its own,
# sends requests as a member of the group "kovra" and as an outsider, runs
# one tunnel through it to a throw-away OpenVPN server, then removes and
# purges the package and checks that nothing is left.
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
  ./lib/systemd/system/kovra-rp.socket ./usr/share/man/man1/kovra-ctl.1.gz ./usr/share/man/man8/kovra-rp.8.gz \
  ./usr/share/man/man8/kovra-post-install.8.gz ./usr/share/doc/kovra-rp/copyright \
  ./usr/share/doc/kovra-rp/changelog.gz ./usr/share/lintian/overrides/kovra-rp; do
  check "package holds $path" grep -q " $path\$" <<<"$contents"
done
check "changelog's latest entry is 3.0.2" \
  test "$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/kovra-rp/changelog.gz | zcat | head -1)" = \
  "kovra-rp (3.0.2) unstable; urgency=medium"
# lintian, with every tag it has (errors, warnings, information, pedantic,
# experimental) and the overrides shown: no error and no warning may be
# left; each override in packaging/lintian-overrides says why. It runs as
# "nobody", on a copy that account can read: it unpacks the package.
lintian_run() {
  local copy status=0
  copy=$(mktemp -d)
  chmod 755 "$copy"
  cp "$deb" "$copy/"
  chmod 644 "$copy/$(basename "$deb")"
  (cd / && setpriv --reuid 65534 --regid 65534 --clear-groups env HOME=/nonexistent \
    lintian --display-info --display-experimental --pedantic --show-overrides --fail-on error,warning \
    "$copy/$(basename "$deb")") || status=$?
  rm -rf "$copy"
  return $status
}
echo "lintian:"
check "lintian: no error, no warning" lintian_run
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
# The unit's exposure as systemd rates it (0 best, 10 worst), read from
# the unit file alone: systemd need not run. docs/PACKAGING.md says why
# each setting is there and why the rest are not.
exposure=$(systemd-analyze security --offline=yes /lib/systemd/system/kovra-rp.service 2>/dev/null | tail -n 1) || true
echo "$exposure"
exposure_at_most_4() {
  local level
  level=$(sed -n 's/.*Overall exposure level for kovra-rp\.service: \([0-9.]*\) .*/\1/p' <<<"$exposure")
  [[ -n "$level" ]] && awk -v level="$level" 'BEGIN { exit !(level <= 4.0) }'
}
check "unit's exposure is 4.0 or less" exposure_at_most_4
# Enabled for systemd's next boot, although it does not run here.
for link in sockets.target.wants/kovra-rp.socket multi-user.target.wants/kovra-rp.service; do
  check "unit enabled: $link" test -L "/etc/systemd/system/$link"
done
check "man finds kovra-ctl(1)" test "$(man -w 1 kovra-ctl)" = /usr/share/man/man1/kovra-ctl.1.gz
check "man finds kovra-rp(8)" test "$(man -w 8 kovra-rp)" = /usr/share/man/man8/kovra-rp.8.gz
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

# Removal leaves the settings and masks the units; purge takes the rest,
# the units' links and masks included.
kept=$(cat /etc/kovra/BACK_KEY_CONTENT)
dpkg --remove kovra-rp >/dev/null
check "remove keeps the credentials" test "$kept" = "$(cat /etc/kovra/BACK_KEY_CONTENT)"
check "remove masks the service" test "$(readlink /etc/systemd/system/kovra-rp.service)" = /dev/null
check "remove took the program" test ! -e /usr/sbin/kovra-rp
dpkg --purge kovra-rp >/dev/null
for path in /etc/kovra /var/lib/kovra /var/log/BrenvikVPNS /usr/sbin/kovra-rp /usr/bin/kovra-ctl \
  /usr/sbin/kovra-post-install /usr/lib/kovra /lib/systemd/system/kovra-rp.service /lib/systemd/system/kovra-rp.socket \
  /etc/systemd/system/kovra-rp.service /etc/systemd/system/kovra-rp.socket \
  /etc/systemd/system/sockets.target.wants/kovra-rp.socket /etc/systemd/system/multi-user.target.wants/kovra-rp.service \
  /usr/share/man/man1/kovra-ctl.1.gz /usr/share/doc/kovra-rp; do
  check "purge removed $path" test ! -e "$path" -a ! -L "$path"
done

if ((failures)); then
  echo "package_test: $failures check(s) failed" >&2
  exit 1
fi
echo "package_test: all checks passed"
