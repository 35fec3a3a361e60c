#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Quick when everything is there already. Arguments name further packages
# (tools/fuzz.sh adds its compiler).
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libssl-dev openssl libcurl4-openssl-dev curl
  nlohmann-json3-dev libspdlog-dev libfmt-dev libpcre2-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  systemd dpkg-dev
  g++-mingw-w64-x86-64-posix wine64 googletest
  openvpn psmisc iproute2 util-linux iputils-ping procps shellcheck
  scdoc lintian python3-seccomp
  "$@"
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: run as root to install: ${missing[*]}" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
