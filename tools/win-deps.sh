#!/usr/bin/env bash
# Cross-builds the third-party libraries of the Windows build (OpenSSL,
# PCRE2's 8-bit library, libcurl) from Debian's source packages with
# mingw-w64, as static libraries, and prints their install folders as one
# CMake list (for -DKOVRA_WIN_DEPS=...). Progress goes to standard error.
#   tools/win-deps.sh
#   KOVRA_JOBS=N tools/win-deps.sh      N compile jobs (default: one per core)
# Each library is installed under <cache>/mingw64/PACKAGE_VERSION/ (include/,
# lib/), the cache being the one of tools/debian-source.sh. A folder whose
# stamp matches the source version and the recipe below is used again as it
# is; anything else there (an interrupted build, other options) is rebuilt.
# Only the libraries are built and installed: no programs, manuals or tests.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

triple=x86_64-w64-mingw32
# The "posix" compilers, as in cmake/mingw-w64-x86_64.cmake.
cc=$triple-gcc-posix
toolchain=$root/cmake/mingw-w64-x86_64.cmake
jobs=${KOVRA_JOBS:-$(nproc)}

cache=$(tools/debian-source.sh --cache)
out_dir="$cache/mingw64"
mkdir -p "$out_dir"
# One build at a time per cache; a second caller waits and then finds the
# folders complete.
exec 8>"$out_dir/.lock"
flock 8

compiler_version=$("$cc" -dumpversion)

# build_package NAME RECIPE BUILDER: sets $prefix to the install folder of
# NAME's current Debian source, running BUILDER SOURCE BUILD PREFIX when its
# stamp is missing or records another recipe. The stamp is written last.
build_package() {
  local name=$1 recipe="$2 compiler=$compiler_version" builder=$3 source version build started
  source=$(tools/debian-source.sh "$name")
  version=${source%/unpacked}
  version=${version##*/}
  prefix="$out_dir/$version"
  if [[ -f "$prefix/.complete" && "$(cat "$prefix/.complete")" == "$recipe" ]]; then
    echo "win-deps: $version ready in $prefix" >&2
    return
  fi
  # Out of the source tree, which other scripts build from too.
  build="$out_dir/build/$version"
  rm -rf "$prefix" "$build"
  mkdir -p "$prefix/include" "$prefix/lib" "$build"
  echo "win-deps: building $version (log: $build/build.log)" >&2
  started=$SECONDS
  # In the background, so that each failing step stops the builder (set -e
  # does not act inside a condition).
  "$builder" "$source" "$build" "$prefix" >"$build/build.log" 2>&1 &
  if ! wait $!; then
    tail -n 40 "$build/build.log" >&2
    echo "win-deps: building $version failed; the whole log is $build/build.log" >&2
    exit 1
  fi
  echo "$recipe" >"$prefix/.complete"
  rm -rf "$build"
  echo "win-deps: $version built in $((SECONDS - started)) s into $prefix" >&2
}

# OpenSSL's own build files. The folders compiled in (the configuration
# file, engines and provider modules) are the ones an OpenSSL for Windows
# uses by default, which only administrators can write; OpenSSL's Unix
# default, /usr/local, would on Windows name a folder at the drive's root
# that any user may create, and a service running as SYSTEM would read
# configuration and load modules from there.
# Configure, running on Linux, takes "C:/..." for a relative name and puts
# the prefix in front of it, so the configuration folder is given to make.
openssl_options=(
  mingw64 "--cross-compile-prefix=$triple-" CC=gcc-posix
  no-shared no-tests
  "--prefix=C:/Program Files/OpenSSL" --libdir=lib -D_WIN32_WINNT=0x0601
)
openssl_make=("OPENSSLDIR=C:/Program Files/Common Files/SSL")
build_openssl() {
  local source=$1 build=$2 prefix=$3
  (cd "$build" && "$source/Configure" "${openssl_options[@]}" &&
    make -j"$jobs" "${openssl_make[@]}" build_libs)
  # Headers and the two libraries; install_dev would add the pkg-config
  # files of a folder that exists only on Windows.
  mkdir -p "$prefix/include/openssl"
  cp "$source"/include/openssl/*.h "$build"/include/openssl/*.h "$prefix/include/openssl/"
  cp "$build/libcrypto.a" "$build/libssl.a" "$prefix/lib/"
}

pcre2_options=(
  -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON
  -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_PCRE2_16=OFF -DPCRE2_BUILD_PCRE2_32=OFF
  -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF -DPCRE2_SHOW_REPORT=OFF
)
build_pcre2() {
  local source=$1 build=$2 prefix=$3
  cmake -S "$source" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release "${pcre2_options[@]}"
  cmake --build "$build" -j "$jobs" --target pcre2-8-static
  cp "$build/pcre2.h" "$prefix/include/"
  cp "$build"/libpcre2-8*.a "$prefix/lib/libpcre2-8.a"
}

# HTTP and HTTPS over OpenSSL and nothing else. No CA bundle or folder is
# compiled in (a Linux path would name a folder any Windows user may
# create): the programs name their CA. OpenSSL's configuration file is not
# read either, so that a machine-wide file cannot change what TLS the
# command clients speak.
curl_options=(
  -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
  -DCURL_ENABLE_EXPORT_TARGET=OFF -DPICKY_COMPILER=OFF
  -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DENABLE_UNIX_SOCKETS=OFF
  -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DCURL_WINDOWS_SSPI=OFF
  -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
  -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF
  -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF -DENABLE_ARES=OFF
)
build_curl() {
  local source=$1 build=$2 prefix=$3
  # The OpenSSL above, named file by file (under the names FindOpenSSL uses
  # for MinGW): the toolchain file keeps CMake's searches inside the
  # compiler's own folder.
  cmake -S "$source" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release "${curl_options[@]}" \
    -DOPENSSL_USE_STATIC_LIBS=ON -DOPENSSL_INCLUDE_DIR="$openssl_prefix/include" \
    -DSSL_EAY="$openssl_prefix/lib/libssl.a" -DLIB_EAY="$openssl_prefix/lib/libcrypto.a"
  cmake --build "$build" -j "$jobs" --target libcurl
  mkdir -p "$prefix/include/curl"
  cp "$source"/include/curl/*.h "$prefix/include/curl/"
  cp "$build/lib/libcurl.a" "$prefix/lib/"
}

build_package openssl "openssl ${openssl_options[*]} ${openssl_make[*]}" build_openssl
openssl_prefix=$prefix
build_package pcre2 "pcre2 ${pcre2_options[*]}" build_pcre2
pcre2_prefix=$prefix
# A new OpenSSL builds curl again.
build_package curl "curl ${curl_options[*]} openssl=$openssl_prefix" build_curl
curl_prefix=$prefix

echo "$openssl_prefix;$pcre2_prefix;$curl_prefix"
