#!/usr/bin/env bash
# kovra-rp.exe and kovra-ctl.exe whole under Wine, in a network namespace
# of their own (loopback up) with a Wine prefix of their own: Wine's
# sockets are made by its server, so the server must start inside the
# namespace. The service writes its credentials, serves 127.0.0.1:5006,
# answers kovra-ctl.exe, and ends cleanly on Ctrl-C (Wine passes SIGINT on
# as the console's Ctrl-C).
#
# The connect path runs against the OpenVPN stand-in (tests/win32/
# openvpn_stand_in.cc), installed as bin\win\openvpn.exe beside a copy of
# kovra-rp.exe: the service works in its program's folder. The stand-in
# records, beside itself, the arguments it was started with and byte copies
# of the profile and credentials files it was handed. The prefix reports
# Windows 10, so every connect first ends stray OpenVPN processes with
# taskkill and sets the adapters' priority, as on the systems the product
# serves.
#
# What Wine cannot show: the console Ctrl-Break event, which Wine does not
# deliver (see Win32CtrlBreak in windows_calls_test.cc). The soft end of a
# session (the stop's here) therefore falls back to ending it by force
# after its grace time, and "disconnect force" is the disconnect checked.
#   tests/win32/service_smoke.sh BUILD_DIR     (run by tools/wine-test.sh)
set -euo pipefail

build=$(cd "${1:?usage: service_smoke.sh BUILD_DIR}" && pwd)
if [[ "${KOVRA_SMOKE_IN_NAMESPACE:-}" != 1 ]]; then
  exec env KOVRA_SMOKE_IN_NAMESPACE=1 unshare --net -- "$0" "$build"
fi
ip link set lo up

loader=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
work=$(mktemp -d /tmp/kovra-smoke.XXXXXX)
WINEPREFIX="$work/prefix"
mkdir -p "$WINEPREFIX"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
unset WAYLAND_DISPLAY
# The settings folder as the Windows programs name it (Wine's Z: drive is /).
export KOVRA_SETTINGS_DIR="Z:${work//\//\\}\\settings"
service_pid=""
waiter=""
# shellcheck disable=SC2317  # run by the trap
# Each step may fail (a process that has ended already) without keeping
# the others from running: set -e holds in the trap as well.
cleanup() {
  [[ -z "$service_pid" ]] || kill -KILL "$service_pid" 2>/dev/null || true
  [[ -z "$waiter" ]] || kill -KILL "$waiter" 2>/dev/null || true
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "service-smoke: $*" >&2
  echo "--- the service's output:" >&2
  tr -d '\r' <"$work/service.log" >&2 2>/dev/null || true
  exit 1
}

"$wineserver" -p
timeout 120 "$loader" wineboot -i >/dev/null 2>&1 || fail "the Wine prefix could not be made"
timeout 60 "$loader" reg add 'HKCU\Software\Wine' /v Version /d win10 /f >/dev/null 2>&1 ||
  fail "the prefix could not be set to Windows 10"
ctl() { timeout 60 "$loader" "$build/service/kovra-ctl.exe" "$@" 2>&1 | tr -d '\r'; }
# A file of ours as the Windows programs name it.
winpath() { echo "Z:${1//\//\\}"; }

timeout 120 "$loader" "$build/service/kovra-rp.exe" credentials generate >"$work/generate.log" 2>&1 ||
  { cat "$work/generate.log" >&2; fail "credentials generate failed"; }
[[ -s "$work/settings/CL_AUTH_KEY_CONTENT" && -s "$work/settings/BACK_KEY_CONTENT" ]] ||
  fail "credentials generate wrote no keys"

# An installed layout: the service, and OpenVPN as bin\win\openvpn.exe
# below the service's folder.
cp "$build/service/kovra-rp.exe" "$work/"
mkdir -p "$work/bin/win"
cp "$build/tests/win32/openvpn.exe" "$work/bin/win/"
(cd "$work" && exec "$loader" "$work/kovra-rp.exe" >"$work/service.log" 2>&1) &
service_pid=$!

# Serving once kovra-ctl.exe gets an answer (killall: 1, nothing to end).
answer=""
for _ in $(seq 1 60); do
  answer=$(ctl killall || true)
  [[ "$answer" == "1" ]] && break
  kill -0 "$service_pid" 2>/dev/null || fail "kovra-rp.exe ended before it served"
  sleep 1
done
[[ "$answer" == "1" ]] || fail "kovra-ctl.exe killall answered: $answer"

refused=$(ctl send no_such_operation '[]' || true)
[[ "$refused" == -1* ]] || fail "an unknown operation was answered: $refused"
# Windows has no DNS script to run: the flush is refused there.
refused=$(ctl send flush_dns '[]' || true)
[[ "$refused" == -1* ]] || fail "flush_dns was answered: $refused"

# Polls the command once a second for up to 30 s; fails, naming WHAT,
# when it never succeeds.
wait_for() {
  local what=$1
  shift
  for _ in $(seq 1 30); do
    "$@" && return 0
    sleep 1
  done
  fail "$what: not within 30 s"
}
none_exist() {
  local path
  for path in "$@"; do [[ -e "$path" ]] && return 1; done
  return 0
}
is_pid() { [[ "$1" =~ ^[0-9]+$ && "$1" -gt 1 ]]; }

# delete: a name on the list is removed by a command the service starts
# (the answer is its process id); any other name is refused.
for name in claca.crt bgserver.key notes.txt; do echo "not a key" >"$work/$name"; done
answer=$(ctl delete claca.crt) || fail "kovra-ctl.exe delete claca.crt failed: $answer"
is_pid "$answer" || fail "delete claca.crt was answered: $answer"
answer=$(ctl send delete '["bgserver.key"]') || fail "kovra-ctl.exe send delete failed: $answer"
is_pid "$answer" || fail "send delete [\"bgserver.key\"] was answered: $answer"
status=0
answer=$(ctl delete notes.txt) || status=$?
[[ "$status" == 1 && "$answer" == -1* ]] || fail "delete notes.txt was answered: $answer (exit $status)"
wait_for "the service's commands removing claca.crt and bgserver.key" none_exist "$work/claca.crt" "$work/bgserver.key"
[[ -e "$work/notes.txt" ]] || fail "a refused delete removed notes.txt"

# connect. The stand-in files its records under its process id, the
# number that the service answers.
stand_ins="$work/bin/win"
printf 'client\ndev tun\nproto udp\nremote vpn.example.net 1194\nnobind\nverb 3\n' >"$work/profile.ovpn"
printf 'alice\ns3cret\n' >"$work/credentials.txt"
# The session files are Windows text: every line end CR LF.
sed 's/$/\r/' "$work/profile.ovpn" >"$work/profile.crlf"
sed 's/$/\r/' "$work/credentials.txt" >"$work/credentials.crlf"
profile=$(winpath "$work/profile.ovpn")
credentials=$(winpath "$work/credentials.txt")
session_files() { find "$WINEPREFIX/drive_c" \( -name 'kjnsdfBSDFB*' -o -name 'sdfvSDFVGv*' \) -print; }
records() { find "$stand_ins" -name 'openvpn-*.args' | wc -l; }
# The Unix path of a path on drive C: ("C:\users\x\Temp/name").
unix_path() {
  local path=${1#[Cc]:}
  echo "$WINEPREFIX/drive_c${path//\\//}"
}
# Waits for the record of stand-in PID, checks its arguments and the bytes
# it was handed, and sets session_pair to the session files it named.
check_handed_over() {
  local pid=$1 args
  wait_for "the stand-in's record of process $pid" test -e "$stand_ins/openvpn-$pid.args"
  mapfile -t args <"$stand_ins/openvpn-$pid.args"
  # shellcheck disable=SC1003  # backslashes of Windows paths
  [[ ${#args[@]} == 14 && "${args[*]}" == 'bin\win\openvpn.exe --config '*kjnsdfBSDFB*' --auth-user-pass '*sdfvSDFVGv*' --setenv IV_PLAT win --setenv IV_GUI_VER KOVRA-'*' --push-peer-info --log '*'\bnkopenvpn.log' ]] ||
    fail "OpenVPN $pid was started as: ${args[*]}"
  cmp -s "$stand_ins/openvpn-$pid.config" "$work/profile.crlf" ||
    fail "OpenVPN $pid was handed another profile: $(od -c "$stand_ins/openvpn-$pid.config" | head -5)"
  cmp -s "$stand_ins/openvpn-$pid.auth" "$work/credentials.crlf" || fail "OpenVPN $pid was handed other credentials"
  session_pair=("$(unix_path "${args[2]}")" "$(unix_path "${args[4]}")")
  session_folder=${args[2]%[/\\]*}
}
# kovra-ctl.exe connect --wait in the background, into FILE; sets waiter
# and waited_pid once the service has answered.
connect_and_wait() {
  local file=$1
  shift
  timeout 60 "$loader" "$build/service/kovra-ctl.exe" connect "$@" --wait >"$file" 2>&1 &
  waiter=$!
  wait_for "an answer to connect --wait" grep -q '^[0-9-]' "$file"
  waited_pid=$(head -n 1 "$file" | tr -d '\r')
  is_pid "$waited_pid" || fail "connect --wait was answered: $(tr -d '\r' <"$file")"
}
# Sets waited_status to the exit status of the background connect --wait
# (bounded by its timeout).
wait_status() {
  waited_status=0
  wait "$waiter" || waited_status=$?
  waiter=""
}

# A: the answer is the stand-in's id; it got the profile and credentials
# as sent, as files in the service account's TEMP folder; a force
# disconnect ends it and its files go (nobody listens for its end).
pid_a=$(ctl connect "$profile" --credentials "$credentials") || fail "kovra-ctl.exe connect failed: $pid_a"
is_pid "$pid_a" || fail "connect was answered: $pid_a"
check_handed_over "$pid_a"
pair_a=("${session_pair[@]}")
[[ -f "${pair_a[0]}" && -f "${pair_a[1]}" ]] || fail "no session files while OpenVPN $pid_a runs: ${pair_a[*]}"
answer=$(ctl disconnect force) || fail "kovra-ctl.exe disconnect force failed: $answer"
[[ "$answer" == 1 ]] || fail "disconnect force was answered: $answer"
wait_for "the session files of OpenVPN $pid_a to go" none_exist "${pair_a[@]}"

# B: connect --wait hears of the end on 127.0.0.1:15395 when another
# kovra-ctl.exe ends the session by force, and that is a wanted end. The
# files are gone before the notification leaves.
connect_and_wait "$work/wait-b.log" "$profile" --credentials "$credentials"
pid_b=$waited_pid
check_handed_over "$pid_b"
pair_b=("${session_pair[@]}")
answer=$(ctl disconnect force) || fail "kovra-ctl.exe disconnect force failed: $answer"
[[ "$answer" == 1 ]] || fail "disconnect force was answered: $answer"
wait_status
if [[ "$waited_status" != 0 ]] ||
  ! grep -qF "OpenVPN process $pid_b has ended: ended on request (disconnected)" "$work/wait-b.log"; then
  fail "connect --wait for a force disconnect (exit $waited_status): $(tr -d '\r' <"$work/wait-b.log")"
fi
none_exist "${pair_b[@]}" || fail "the session files of OpenVPN $pid_b outlived its exit notification"

# C: a session that ends by itself (the stand-in exits with 3 when the
# profile says so) is reported as a failure.
{ echo "# stand-in exits with 3"; cat "$work/profile.ovpn"; } >"$work/exits.ovpn"
connect_and_wait "$work/wait-c.log" "$(winpath "$work/exits.ovpn")" --credentials "$credentials"
pid_c=$waited_pid
wait_status
if [[ "$waited_status" != 1 ]] ||
  ! grep -qF "OpenVPN process $pid_c has ended: OpenVPN ended with an error (failed)" "$work/wait-c.log"; then
  fail "connect --wait for a session that failed (exit $waited_status): $(tr -d '\r' <"$work/wait-c.log")"
fi

# A profile with a directive outside the allow-list: refused, nothing
# started, no session file written. (No session runs now: on Windows 10
# every connect, even one then refused, first ends the running OpenVPN.)
printf 'client\nremote vpn.example.net 1194\nscript-security 2\nup /bin/sh\n' >"$work/refused.ovpn"
records_before=$(records)
status=0
answer=$(ctl connect "$(winpath "$work/refused.ovpn")" --credentials "$credentials") || status=$?
[[ "$status" == 1 && "$answer" == -1* ]] || fail "a refused profile was answered: $answer (exit $status)"
[[ "$(records)" == "$records_before" ]] || fail "a refused profile started OpenVPN"
[[ -z "$(session_files)" ]] || fail "a refused profile left session files: $(session_files)"

# D and E: a newer connect ends the session before it (taskkill, stray
# OpenVPN processes on Windows 10), and that end, too, was asked for. E
# still runs when the service stops.
connect_and_wait "$work/wait-d.log" "$profile" --credentials "$credentials"
pid_d=$waited_pid
check_handed_over "$pid_d"
pair_d=("${session_pair[@]}")
pid_e=$(ctl connect "$profile" --credentials "$credentials") || fail "kovra-ctl.exe connect failed: $pid_e"
is_pid "$pid_e" || fail "connect was answered: $pid_e"
wait_status
if [[ "$waited_status" != 0 ]] ||
  ! grep -qF "OpenVPN process $pid_d has ended: ended on request (disconnected)" "$work/wait-d.log"; then
  fail "connect --wait for a session that a newer connect ended (exit $waited_status): $(tr -d '\r' <"$work/wait-d.log")"
fi
none_exist "${pair_d[@]}" || fail "the session files of OpenVPN $pid_d outlived its exit notification"
check_handed_over "$pid_e"
pair_e=("${session_pair[@]}")
[[ -f "${pair_e[0]}" && -f "${pair_e[1]}" ]] || fail "no session files while OpenVPN $pid_e runs: ${pair_e[*]}"

kill -INT "$service_pid"
for _ in $(seq 1 30); do
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 1
done
kill -0 "$service_pid" 2>/dev/null && fail "kovra-rp.exe did not end within 30 s of Ctrl-C"
wait "$service_pid" || true
service_pid=""
log=$(tr -d '\r' <"$work/service.log")
for line in "Request POST 10001 killall_openvpn: result 1" "no_such_operation: -1, unknown operation" \
  "Backend exiting KeybInt" "Cleaned up ovpn cfg" "OpenVPN $pid_a ended (disconnected)" \
  "Nobody listens for the exit notification" "Going to kill {'$pid_d': " \
  "SECURITY: refusing VPN connect due to dangerous/unsupported parameters in ovpn profile" \
  "Ending OpenVPN $pid_e: the service stops" "OpenVPN $pid_e ended (disconnected)"; do
  grep -qF "$line" <<<"$log" || fail "the service's output lacks \"$line\""
done
# The stop ended E and removed its session files, and no other is left.
none_exist "${pair_e[@]}" || fail "the session files of OpenVPN $pid_e outlived the service"
leftovers=$(session_files)
[[ -z "$leftovers" ]] || fail "session files outlived the service: $leftovers"
echo "service-smoke: kovra-rp.exe served kovra-ctl.exe under Wine and ended cleanly on Ctrl-C"
echo "service-smoke: connect handed the stand-in its profile and credentials (CR LF) in $session_folder;" \
  "force disconnect, a newer connect and a failing session each notified 127.0.0.1:15395; a refused profile" \
  "started nothing; no session file outlived its session or the service"
echo "service-smoke: not shown under Wine: console Ctrl-Break (soft ends fall back to force after their grace time)"
