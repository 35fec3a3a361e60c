#!/usr/bin/env bash
# Prints the folder that holds Debian's resolvconf package unpacked (its
# etc/, lib/ and sbin/), fetching it first when the cache does not hold the
# version that apt offers. The package is downloaded by name and unpacked
# with dpkg-deb, never installed: installing it would take over this
# machine's /etc/resolv.conf. The tests mount it over their own private
# view of /etc and /lib.
set -euo pipefail

version=$(apt-cache show --no-all-versions resolvconf 2>/dev/null | sed -n 's/^Version: //p' | head -n 1)
if [[ -z "$version" ]]; then
  echo "resolvconf-package: apt knows no package \"resolvconf\" (run apt-get update)" >&2
  exit 1
fi
cache=${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/kovra/resolvconf
folder="$cache/$version"
if [[ ! -x "$folder/sbin/resolvconf" ]]; then
  mkdir -p "$cache"
  work=$(mktemp -d "$cache/fetch.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  # apt's download user cannot write a root-only folder; the download is
  # checked against the archive's signed lists all the same.
  if ! (cd "$work" && apt-get download -qq "resolvconf=$version" >"$work/apt.out" 2>&1); then
    cat "$work/apt.out" >&2
    echo "resolvconf-package: apt-get download resolvconf=$version failed" >&2
    exit 1
  fi
  dpkg-deb -x "$work"/resolvconf_*.deb "$work/unpacked"
  rm -rf "$folder"
  mv "$work/unpacked" "$folder"
fi
echo "$folder"
