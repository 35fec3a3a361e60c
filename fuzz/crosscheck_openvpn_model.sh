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
# Then it judges what OpenVPN applies: random profiles that the profile
# check accepts, each run as the service runs it (its management options
# and --ignore-unknown-option for the Windows options in it) with --verb 4
# and --mute 0 (logging only), so that OpenVPN shows every setting it took, and a management socket in a
# folder that does not exist, so that it stops right after showing them,
# before it acts on any. Every setting is judged (openvpn_model_probe
# judge): no script, plugin or program, no file but inline data, no
# management interface but the service's, no listening, no change of
# account, folder or process.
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
    od -c "$profile" | head -n 20 || true  # head leaves od a broken pipe
    cp "$profile" "/tmp/crosscheck-$(basename "$profile")"
  fi
done
echo "crosscheck: $count probes and the allow-list against $version: $mismatches mismatches"

accepted=$((count / 2))
"$probe_tool" accepted "$work" "$accepted" "$seed"
management=/nonexistent-kovra-crosscheck/session.mgmt
objections=0 reached=0
for profile in "$work"/accepted-*.ovpn; do
  read -r -a before <"${profile%.ovpn}.args" || before=()
  verdict=$(timeout 10 unshare -n openvpn "${before[@]}" --config "$profile" --management "$management" unix \
    --management-query-passwords --verb 4 --mute 0 2>&1 | "$probe_tool" judge "$management" || true)
  case $verdict in
    fine) reached=$((reached + 1)) ;;
    unreached:*) ;;
    *)
      objections=$((objections + 1))
      echo "APPLIED $(basename "$profile"): $verdict"
      cp "$profile" "/tmp/crosscheck-$(basename "$profile")"
      ;;
  esac
done
echo "crosscheck: $accepted accepted profiles as the service runs them: $reached judged fine, $objections with objections"

# The judge itself must object to what the check refuses: a profile that
# would have OpenVPN listen on a privileged port and write a pid file.
printf 'client\ndev tun\nproto tcp-server\nlport 53\nremote 192.0.2.1\nwritepid %s/pid\nauth-user-pass\n<ca>\nx\n</ca>\n' \
  "$work" >"$work/canary.ovpn"
canary=$(timeout 10 unshare -n openvpn --config "$work/canary.ovpn" --management "$management" unix \
  --management-query-passwords --verb 4 --mute 0 2>&1 | "$probe_tool" judge "$management" || true)
judged=1
for objection in "listens: proto tcp-server" "binds the privileged port 53" "opens or takes writepid"; do
  [[ "$canary" == *"$objection"* ]] || { judged=0; echo "crosscheck: the judge missed \"$objection\" in: $canary"; }
done
# Profiles that stop OpenVPN before its settings judge nothing: most must get there.
[[ $mismatches -eq 0 && $objections -eq 0 && $judged -eq 1 && $((reached * 2)) -ge $accepted ]]
