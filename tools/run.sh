#!/usr/bin/env bash
# Installs what is needed, builds, and runs the command service in the
# foreground on 127.0.0.1:5006 until Ctrl-C. Run as root.
#
# The service reads its credentials from $KOVRA_SETTINGS_DIR (default
# /etc/kovra). When none are installed there, development credentials are
# generated once into build/dev-settings and used instead.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

tools/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target kovra-rp kovra-ctl

settings="${KOVRA_SETTINGS_DIR:-/etc/kovra}"
if [[ ! -e "$settings/BACK_KEY_CONTENT" ]]; then
  settings="$root/build/dev-settings"
  if [[ ! -e "$settings/BACK_KEY_CONTENT" ]]; then
    build/service/kovra-rp credentials generate --dir "$settings"
  fi
  echo "run: no credentials installed; using the development credentials in $settings"
fi
export KOVRA_SETTINGS_DIR="$settings"

cat <<EOF2
run: send a first request from another terminal (as root):
  KOVRA_SETTINGS_DIR=$settings $root/build/service/kovra-ctl send no_such_operation   # prints -1
  KOVRA_SETTINGS_DIR=$settings $root/build/service/kovra-ctl delete claca.crt         # prints a process id
EOF2

# The service resolves its relative file names against its working
# directory, as an installed service does against its installation folder.
# OpenVPN runs the platform scripts as scripts/linux.sh from there.
mkdir -p build/run
ln -sfn "$root/scripts" build/run/scripts
cd build/run
exec ../service/kovra-rp "$@"
