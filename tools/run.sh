#!/usr/bin/env bash
# Installs what is needed, builds, and runs the command service in the
# foreground on 127.0.0.1:5006 until Ctrl-C. Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target kovra-rp
# The service resolves its relative file names against its working
# directory, as an installed service does against its installation folder.
mkdir -p build/run
cd build/run
exec ../service/kovra-rp "$@"
