#!/usr/bin/env bash
# Builds the Debian package from a release build: build-pkg/kovra-rp_3.0.2_amd64.deb.
# ENABLE_FIPS follows the build's configuration (pass -DENABLE_FIPS=ON|OFF
# as an argument to choose).
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh
cmake -S . -B build-pkg -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKOVRA_BUILD_TESTS=OFF -DKOVRA_BUILD_BENCHMARKS=OFF "$@" >/dev/null
cmake --build build-pkg
(cd build-pkg && cpack -G DEB >/dev/null)
echo "package: build-pkg/kovra-rp_3.0.2_amd64.deb"
