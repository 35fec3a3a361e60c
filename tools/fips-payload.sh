#!/usr/bin/env bash
# Lays out a FIPS payload for testing in DIR: what a FIPS build expects in
# its payload folder (/usr/bin/KOVRA_bin on Linux).
#   tools/fips-payload.sh DIR
#
#   DIR/ossl-modules/fips.so   the OpenSSL 3 FIPS provider, built from
#                              Debian's openssl source package
#   DIR/fipsmodule.cnf         its module configuration (openssl fipsinstall)
#   DIR/openssl.cnf            activates the fips and base providers and makes
#                              fips=yes the default property
#   DIR/openssl, DIR/openvpn   this machine's OpenSSL tool and Debian's
#                              OpenVPN, which take the provider through the
#                              environment the service sets
#
# A provider built this way is NOT a validated module: it only lets the
# FIPS build run for real in tests. A product that claims FIPS 140-3 ships
# the validated version of the provider instead.
#
# The provider is built once per source version, under
# $(tools/debian-source.sh --cache)/fips/VERSION/, and used again while
# that version is the one the archives serve. Only the module is built (no
# library, no tool, no tests), two jobs at a time.
set -euo pipefail
cd "$(dirname "$0")/.."

dir="${1:?usage: tools/fips-payload.sh DIR}"
fail() { echo "fips-payload: $*" >&2; exit 1; }

for tool in openssl openvpn make perl gcc; do
  command -v "$tool" >/dev/null || [[ -x "/usr/sbin/$tool" ]] || fail "$tool is not installed"
done

source_dir=$(tools/debian-source.sh openssl) || fail "the openssl source package could not be fetched"
# .../src/openssl_VERSION/unpacked
version=$(basename "$(dirname "$source_dir")")
version=${version#openssl_}
[[ -n "$version" && -f "$source_dir/Configure" ]] || fail "no OpenSSL source in $source_dir"

cache="$(tools/debian-source.sh --cache)/fips/$version"
mkdir -p "$cache"
# One build at a time: two test runs may want the same provider.
exec 8>"$cache/.lock"
flock 8

if [[ ! -f "$cache/.complete" ]]; then
  rm -rf "$cache/build" "$cache/fips.so"
  mkdir -p "$cache/build"
  echo "fips-payload: building the FIPS provider of openssl $version (log: $cache/build.log)" >&2
  started=$SECONDS
  # Out of the source tree, which stays as Debian unpacked it. The
  # module's own sources come with the configured headers only: the
  # generated headers first, then the one target that links fips.so.
  if ! (
    cd "$cache/build" &&
      "$source_dir/Configure" linux-x86_64 enable-fips no-tests &&
      make -j2 build_generated &&
      make -j2 providers/fips.so
  ) >"$cache/build.log" 2>&1; then
    tail -n 30 "$cache/build.log" >&2
    fail "the provider build failed (log: $cache/build.log)"
  fi
  cp "$cache/build/providers/fips.so" "$cache/fips.so"
  # The objects are not needed again; the module is.
  rm -rf "$cache/build"
  echo "$version" >"$cache/.complete"
  echo "fips-payload: provider built in $((SECONDS - started)) s" >&2
fi

mkdir -p "$dir/ossl-modules"
dir=$(cd "$dir" && pwd)
install -m 0755 "$cache/fips.so" "$dir/ossl-modules/fips.so"
install -m 0755 "$(command -v openssl)" "$dir/openssl"
install -m 0755 "$(command -v openvpn || echo /usr/sbin/openvpn)" "$dir/openvpn"

# The module configuration holds the module's checksum and the proof that
# its self-tests ran at installation; it names no path, so the payload can
# be moved to where the service looks for it.
openssl fipsinstall -module "$dir/ossl-modules/fips.so" -provider_name fips \
  -out "$dir/fipsmodule.cnf" >"$dir/fipsinstall.log" 2>&1 ||
  { cat "$dir/fipsinstall.log" >&2; fail "openssl fipsinstall failed"; }
rm -f "$dir/fipsinstall.log"

# The include is found through OPENSSL_CONF_INCLUDE (the service sets it to
# this folder). With config_diagnostics a provider that fails to load (a
# broken checksum) fails the whole configuration, instead of leaving a
# program to run on without it.
cat >"$dir/openssl.cnf" <<'EOF'
config_diagnostics = 1
openssl_conf = openssl_init

.include fipsmodule.cnf

[openssl_init]
providers = provider_sect
alg_section = algorithm_sect

[provider_sect]
fips = fips_sect
base = base_sect

[base_sect]
activate = 1

[algorithm_sect]
default_properties = fips=yes
EOF

# The same environment as the service gives OpenVPN, with this folder in
# place of /usr/bin/KOVRA_bin.
listing=$(env OPENSSL_CONF="$dir/openssl.cnf" OPENSSL_MODULES="$dir/ossl-modules" \
  OPENSSL_CONF_INCLUDE="$dir" LD_LIBRARY_PATH="$dir" "$dir/openssl" list -providers 2>&1) ||
  fail "the payload's openssl cannot list its providers:
$listing"
# shellcheck disable=SC2016 # a regular expression, not shell text
if ! grep -Pzq '(?m)^  fips\s*$(?:\n    [\w-]+:[^\n]*)*?\n    status:\s*active\b' <<<"$listing"; then
  fail "the FIPS provider is not active under the payload's environment:
$listing"
fi
echo "fips-payload: $dir holds an active FIPS provider (openssl $version)" >&2
