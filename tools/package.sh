#!/usr/bin/env bash
# Builds the Debian package from a release build: build-pkg/kovra-rp_3.0.2_amd64.deb.
# ENABLE_FIPS follows the build's configuration (pass -DENABLE_FIPS=ON|OFF
# as an argument to choose).
set -euo pipefail
cd "$(dirname "$0")/.."

tools/setup.sh
# Debian's hardening flags, as a Debian build of the package would have
# them (fortified libc calls, stack protector, read-only relocations bound
# at start), with the optimisation left to the release build.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP="-g -O2"
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
# The package must have its manual pages: a build without scdoc fails.
cmake -S . -B build-pkg -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKOVRA_BUILD_TESTS=OFF -DKOVRA_BUILD_BENCHMARKS=OFF -DKOVRA_REQUIRE_MAN_PAGES=ON \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" "$@" >/dev/null
cmake --build build-pkg
(cd build-pkg && cpack -G DEB >/dev/null)
echo "package: build-pkg/kovra-rp_3.0.2_amd64.deb"
