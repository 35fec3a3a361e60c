#!/usr/bin/env bash
# Holds the profile fuzzer's model of OpenVPN's configuration reader
# (openvpn_config_model.cc) against the real OpenVPN on this machine:
# generates probe profiles, asks the model what stops OpenVPN reading each
# one (the first unknown option, with its line, or a fatal reading error),
# runs `openvpn --config PROBE` and compares. It also writes every
# directive of the profile check's allow-list (with sample arguments, and
# inside a <connection> block those allowed there) followed by an unknown
# option, which a real OpenVPN must reach. Offline and harmless: every probe
# ends in or holds an unknown option, so OpenVPN exits while reading its
# options, before it acts on any; it runs without a network (unshare -n) and
# under a time limit all the same.
#
#   fuzz/crosscheck_openvpn_model.sh [COUNT] [SEED]     (default 300 probes, seed 1)
#
# Needs root (unshare), openvpn, and build-fuzz/openvpn_model_probe
# (tools/fuzz.sh builds it). Exits non-zero when any reading differs.
set -euo pipefail
cd "$(dirname "$0")/.."

count="${1:-300}"
seed="${2:-1}"
probe_tool=build-fuzz/openvpn_model_probe
command -v openvpn >/dev/null || { echo "crosscheck: openvpn is not installed" >&2; exit 2; }
[[ -x "$probe_tool" ]] || { echo "crosscheck: build $probe_tool first (tools/fuzz.sh)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$probe_tool" generate "$work" "$count" "$seed"
# And the allow-list itself: every allowed directive, where the check allows it.
"$probe_tool" directives "$work"

version=$(openvpn --version | head -n1)
mismatches=0
for profile in "$work"/probe-*.ovpn "$work"/allowed.ovpn "$work"/connection.ovpn; do
  expected=$(cat "${profile%.ovpn}.expect")
  actual=$(timeout 10 unshare -n openvpn --config "$profile" --verb 1 2>&1 | "$probe_tool" classify || true)
  if [[ "$expected" != "$actual" ]]; then
    mismatches=$((mismatches + 1))
    echo "MISMATCH $(basename "$profile"): model \"$expected\", OpenVPN \"$actual\""
    od -c "$profile" | head -n 20
    cp "$profile" "/tmp/crosscheck-$(basename "$profile")"
  fi
done
echo "crosscheck: $count probes and the allow-list against $version: $mismatches mismatches"
[[ $mismatches -eq 0 ]]
