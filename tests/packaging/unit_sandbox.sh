#!/usr/bin/env bash
# Runs COMMAND (by default the unit's ExecStart) inside the view that
# systemd would give the service of UNIT, for machines where systemd does
# not run:
#
#   unit_sandbox.sh UNIT [COMMAND ARG...]
#
# Everything is derived from the [Service] section of UNIT, so a change to
# the unit changes what runs here. The view is a mount namespace of its own
# on top of the caller's (root only; the caller brings its own /run, /tmp
# and network namespace). COMMAND keeps this script's process id: a signal
# sent to it reaches COMMAND.
#
# Emulated:
#   ProtectSystem (yes, full), ReadWritePaths ("-" allowed): read-only
#     binds, submounts included, with the writable paths bound back in.
#   RuntimeDirectory, RuntimeDirectoryMode, WorkingDirectory, Environment,
#     UMask, ProtectHome (yes, read-only, tmpfs), PrivateTmp.
#   DevicePolicy, DeviceAllow, PrivateDevices: a private /dev holding the
#     standard pseudo devices (none for DevicePolicy=strict) and the allowed
#     device nodes only, bound from the machine's /dev (read-only for an
#     "r" without "w"). systemd keeps /dev and refuses the other devices in
#     the device controller instead; here they are absent.
#   NoNewPrivileges, CapabilityBoundingSet: setpriv.
#   RestrictAddressFamilies: a seccomp filter on socket(2), as systemd's,
#     put in place by perl (always there: Debian's perl-base is essential),
#     x86-64 only.
#   ProtectKernelModules, ProtectKernelLogs, ProtectClock: their
#     capability drops and hidden paths (/usr/lib/modules, /proc/kmsg; rtc
#     devices read-only). ProtectControlGroups: /sys/fs/cgroup read-only.
#     ProtectHostname: a UTS namespace.
# Not enforced: what systemd does with system call filters beyond socket
# families: RestrictNamespaces, RestrictRealtime, LockPersonality,
# MemoryDenyWriteExecute, SystemCallArchitectures, RestrictSUIDSGID, and the
# system call halves of the Protect* settings above. No tool on a plain
# Debian machine builds such filters, and writing each by hand, as for
# socket(2), would mean keeping system call tables and argument layouts
# here; they are named on standard error at each run instead. Settings that
# do not shape the view (Type, Restart, ...) are ignored; any other setting,
# or a value this script cannot emulate, fails loudly rather than passing
# unnoticed.
set -euo pipefail

fail() { echo "unit_sandbox: $*" >&2; exit 1; }
[[ $# -ge 1 ]] || fail "usage: unit_sandbox.sh UNIT [COMMAND ARG...]"
unit=$1
shift
[[ -r "$unit" ]] || fail "cannot read the unit $unit"

# The [Service] section's assignments, one "Key=value" a line, with the
# blanks around "=" and at the ends removed.
assignments=$(awk '
  /^[ \t]*\[/ { section = $0; gsub(/[ \t]/, "", section); next }
  section != "[Service]" || /^[ \t]*([#;]|$)/ { next }
  {
    line = $0
    sub(/^[ \t]+/, "", line); sub(/[ \t]+$/, "", line)
    if (line ~ /\\$/) { print "unit_sandbox: continued lines are not read here: " line > "/dev/stderr"; exit 1 }
    if (line !~ /=/) { print "unit_sandbox: not an assignment: " line > "/dev/stderr"; exit 1 }
    key = line; sub(/[ \t]*=.*/, "", key)
    value = line; sub(/^[^=]*=[ \t]*/, "", value)
    print key "=" value
  }' "$unit")

# values KEY: each assignment of KEY, one a line.
values() { sed -n "s/^$1=//p" <<<"$assignments"; }
# setting KEY: the last assignment of KEY (the one systemd keeps).
setting() { values "$1" | tail -n 1; }
# list KEY: the items of KEY's assignments together; an empty assignment
# resets the list, as in systemd.
list() {
  local value items=""
  while IFS= read -r value; do
    if [[ -z "$value" ]]; then items=""; else items="$items $value"; fi
  done < <(values "$1")
  echo "${items# }"
}
# boolean KEY: succeeds for a true setting, fails for an unset or false one.
boolean() {
  case $(setting "$1") in
    yes | true | on | 1) return 0 ;;
    '' | no | false | off | 0) return 1 ;;
    *) fail "$1=$(setting "$1") is not a boolean" ;;
  esac
}

# Every setting is known: emulated, or knowingly left out.
emulated=" ExecStart ProtectSystem ReadWritePaths RuntimeDirectory RuntimeDirectoryMode WorkingDirectory ProtectHome
  PrivateTmp Environment UMask NoNewPrivileges DevicePolicy DeviceAllow PrivateDevices CapabilityBoundingSet
  RestrictAddressFamilies ProtectKernelModules ProtectKernelLogs ProtectClock ProtectControlGroups ProtectHostname "
seccomp_only=" RestrictNamespaces RestrictRealtime LockPersonality MemoryDenyWriteExecute SystemCallArchitectures
  RestrictSUIDSGID "
outside_the_view=" Type KillSignal TimeoutStopSec Restart RestartSec StandardOutput StandardError "
not_enforced=""
while IFS= read -r key; do
  [[ -n "$key" ]] || continue
  if [[ "$seccomp_only" == *[[:space:]]"$key"[[:space:]]* ]]; then
    not_enforced="$not_enforced $key"
  elif [[ "$emulated$outside_the_view" != *[[:space:]]"$key"[[:space:]]* ]]; then
    fail "$key= is not emulated"
  fi
done < <(cut -d= -f1 <<<"$assignments" | sort -u)
# Specifiers (%t, %h, ...) are systemd's to expand.
for key in $emulated; do
  [[ "$(values "$key")" != *%* ]] || fail "$key=$(setting "$key"): specifiers are not expanded here"
done

if [[ "${UNIT_SANDBOX_INSIDE:-}" != "$unit" ]]; then
  [[ $(id -u) -eq 0 ]] || fail "root only"
  [[ -z "$not_enforced" ]] || echo "unit_sandbox: not enforced (system call filters):$not_enforced" >&2
  namespaces=(--mount --propagation private)
  if boolean ProtectHostname; then namespaces+=(--uts); fi
  UNIT_SANDBOX_INSIDE=$unit exec unshare "${namespaces[@]}" -- "$0" "$unit" "$@"
fi
unset UNIT_SANDBOX_INSIDE

# --- From here on, inside the service's own mount namespace. ---

# read_only PATH: PATH and every mount below it read-only.
read_only() {
  local target
  mount --rbind "$1" "$1"
  while IFS= read -r target; do
    mount -o remount,bind,ro "$(printf '%b' "$target")"
  done < <(findmnt -R -n -r -o TARGET "$1")
}
# hide PATH: an empty, inaccessible stand-in over PATH.
scratch=$(mktemp -d /run/unit-sandbox.XXXXXX)
hide() {
  if [[ -d "$1" ]]; then
    mount -t tmpfs -o mode=000 tmpfs "$1"
  elif [[ -e "$1" ]]; then
    install -m 000 /dev/null "$scratch/inaccessible"
    mount --bind "$scratch/inaccessible" "$1"
  fi
}

case $(setting ProtectSystem) in
  '' | no | false | off | 0) ;;
  yes | true | on | 1) for dir in /usr /boot /efi; do [[ ! -d "$dir" ]] || read_only "$dir"; done ;;
  full) for dir in /usr /boot /efi /etc; do [[ ! -d "$dir" ]] || read_only "$dir"; done ;;
  *) fail "ProtectSystem=$(setting ProtectSystem) is not emulated" ;;
esac
# A leading "-" lets a path be missing.
for path in $(list ReadWritePaths); do
  optional=false
  case $path in
    -/*) optional=true path=${path#-} ;;
    /*) ;;
    *) fail "ReadWritePaths entry $path is not emulated" ;;
  esac
  if [[ ! -e "$path" ]] && $optional; then continue; fi
  mount --bind "$path" "$path"
  mount -o remount,bind,rw "$path"
done

runtime_mode=$(setting RuntimeDirectoryMode)
[[ "${runtime_mode:-0755}" =~ ^0?[0-7]{3}$ ]] || fail "RuntimeDirectoryMode=$runtime_mode is not emulated"
for dir in $(list RuntimeDirectory); do
  [[ "$dir" != /* && "$dir" != *..* ]] || fail "RuntimeDirectory=$dir is not emulated"
  mkdir -p "/run/$dir"
  chmod "${runtime_mode:-0755}" "/run/$dir"
done

protect_home=$(setting ProtectHome)
for dir in /home /root /run/user; do
  [[ -d "$dir" ]] || continue
  case $protect_home in
    '' | no | false | off | 0) ;;
    yes | true | on | 1) hide "$dir" ;;
    read-only) read_only "$dir" ;;
    tmpfs) mount -t tmpfs -o mode=0755 tmpfs "$dir" ;;
    *) fail "ProtectHome=$protect_home is not emulated" ;;
  esac
done
if boolean PrivateTmp; then
  mount -t tmpfs -o mode=1777 tmpfs /tmp
  mount -t tmpfs -o mode=1777 tmpfs /var/tmp
fi

# Devices. pseudo: the standard pseudo devices that DevicePolicy=closed
# (and PrivateDevices) leaves open; allowed: "PATH ACCESS" lines.
pseudo="null zero full random urandom tty ptmx"
allowed=""
private_dev=false
device_allow=$(values DeviceAllow | awk '/^$/ { list = ""; next } { list = list $0 "\n" } END { printf "%s", list }')
case $(setting DevicePolicy) in
  '' | auto) [[ -z "$device_allow" ]] || private_dev=true ;;
  closed) private_dev=true ;;
  strict) private_dev=true pseudo="" ;;
  *) fail "DevicePolicy=$(setting DevicePolicy) is not emulated" ;;
esac
if $private_dev; then
  while read -r device access; do
    [[ -n "$device" ]] || continue
    case $device in
      /dev/*) ;;
      *) fail "DeviceAllow=$device is not emulated (device paths only)" ;;
    esac
    case ${access:-rwm} in
      *r*w* | *w*r*) allowed="$allowed$device rw"$'\n' ;;
      *r*) allowed="$allowed$device r"$'\n' ;;
      *) fail "DeviceAllow=$device $access is not emulated (read access only, or read and write)" ;;
    esac
  done <<<"$device_allow"
  # ProtectClock implies read access to the real-time clocks.
  if boolean ProtectClock; then
    for device in /dev/rtc*; do [[ ! -c "$device" ]] || allowed="$allowed$device r"$'\n'; done
  fi
fi
if boolean PrivateDevices; then
  private_dev=true allowed=""
  [[ "$(setting DevicePolicy)" != strict ]] || pseudo=""
fi
if $private_dev; then
  # Built aside, then moved over /dev: the machine's nodes are bound in
  # from where they are.
  dev="$scratch/dev"
  mkdir "$dev"
  mount -t tmpfs -o mode=0755,nosuid,noexec tmpfs "$dev"
  bind_device() {  # bind_device PATH ro|rw
    local path=$1 target="$dev${1#/dev}"
    [[ -c "$path" || -b "$path" ]] || return 0
    mkdir -p "$(dirname "$target")"
    : >"$target"
    mount --bind "$path" "$target"
    [[ "$2" == rw ]] || mount -o remount,bind,ro "$target"
  }
  for name in $pseudo; do
    [[ "$name" != ptmx ]] || continue
    bind_device "/dev/$name" rw
  done
  if [[ " $pseudo " == *" ptmx "* ]] && [[ -d /dev/pts ]]; then
    mkdir "$dev/pts"
    mount --rbind /dev/pts "$dev/pts"
    ln -s pts/ptmx "$dev/ptmx"
  fi
  while read -r device access; do
    [[ -z "$device" ]] || bind_device "$device" "$([[ "$access" == rw ]] && echo rw || echo ro)"
  done <<<"$allowed"
  # Not devices: shared memory, message queues and the standard links.
  for dir in shm mqueue hugepages; do
    [[ -d "/dev/$dir" ]] || continue
    mkdir "$dev/$dir"
    mount --rbind "/dev/$dir" "$dev/$dir"
  done
  ln -s /proc/self/fd "$dev/fd"
  ln -s /proc/self/fd/0 "$dev/stdin"
  ln -s /proc/self/fd/1 "$dev/stdout"
  ln -s /proc/self/fd/2 "$dev/stderr"
  mount --move "$dev" /dev
fi

# Capabilities: the unit's bounding set, less what the Protect* settings
# take away.
bounding=""
case $(values CapabilityBoundingSet | wc -l) in
  0) ;;
  1)
    caps=$(setting CapabilityBoundingSet)
    sign=+
    if [[ "$caps" == "~"* ]]; then bounding="+all" sign=- caps=${caps#"~"}; else bounding="-all"; fi
    for cap in $caps; do
      cap=${cap^^}
      [[ "$cap" =~ ^CAP_[A-Z_]+$ ]] || fail "CapabilityBoundingSet entry $cap is not emulated"
      cap=${cap#CAP_}
      bounding="$bounding,$sign${cap,,}"
    done
    ;;
  *) fail "more than one CapabilityBoundingSet= is not emulated" ;;
esac
if boolean ProtectKernelModules; then
  bounding="${bounding:+$bounding,}-sys_module"
  hide /usr/lib/modules
  [[ /lib -ef /usr/lib ]] || hide /lib/modules
fi
if boolean ProtectKernelLogs; then
  bounding="${bounding:+$bounding,}-syslog"
  hide /proc/kmsg
  hide /dev/kmsg
fi
if boolean ProtectClock; then bounding="${bounding:+$bounding,}-sys_time,-wake_alarm"; fi
if boolean ProtectControlGroups && [[ -d /sys/fs/cgroup ]]; then read_only /sys/fs/cgroup; fi
# The stand-ins are bound where they are needed; the folder goes.
umount "$scratch/dev" 2>/dev/null || true
rm -rf "$scratch"

wrapper=()
# RestrictAddressFamilies: socket(2) with another family fails with
# EAFNOSUPPORT, as under systemd. The filter is a classic BPF program:
# architecture x86-64, system call socket (41, also with the x32 bit),
# first argument checked against the list.
families=$(list RestrictAddressFamilies)
if [[ -n "$families" ]]; then
  [[ "$(uname -m)" == x86_64 ]] || fail "RestrictAddressFamilies is emulated on x86-64 only"
  mode=allow
  if [[ "$families" == "~"* ]]; then mode=deny families=${families#"~"}; fi
  numbers=""
  for family in $families; do
    case $family in
      AF_UNIX) number=1 ;;
      AF_INET) number=2 ;;
      AF_INET6) number=10 ;;
      AF_NETLINK) number=16 ;;
      AF_PACKET) number=17 ;;
      none) [[ $mode == allow ]] || fail "RestrictAddressFamilies=~none is not emulated"; continue ;;
      *) fail "RestrictAddressFamilies entry $family is not emulated" ;;
    esac
    numbers="$numbers $number"
  done
  # shellcheck disable=SC2016 # perl's variables
  wrapper+=(perl -e '
    use strict;
    my ($mode, $numbers) = (shift, shift);
    my @families = split " ", $numbers;
    my ($ld, $and, $jeq, $ret) = (0x20, 0x54, 0x15, 0x06);
    my ($allow, $refuse) = (0x7fff0000, 0x00050000 | 97);
    my @program;
    sub op { push @program, [@_] }
    my $n = @families;
    # Layout: 0 architecture, 1 its check, 2 number, 3 without the x32
    # bit, 4 its check, 5 family, 6 .. 5+n the families; then the return
    # for a family not listed (reached by falling through) and the one for
    # a listed family.
    my ($unlisted, $listed) = (6 + $n, 7 + $n);
    my $allow_at = $mode eq "allow" ? $listed : $unlisted;
    op($ld, 0, 0, 4);
    op($jeq, 0, $allow_at - 2, 0xc000003e);
    op($ld, 0, 0, 0);
    op($and, 0, 0, 0xbfffffff);
    op($jeq, 0, $allow_at - 5, 41);
    op($ld, 0, 0, 16);
    for my $i (0 .. $n - 1) { my $at = 6 + $i; op($jeq, $listed - $at - 1, 0, $families[$i]) }
    if ($mode eq "allow") { op($ret, 0, 0, $refuse); op($ret, 0, 0, $allow) }
    else { op($ret, 0, 0, $allow); op($ret, 0, 0, $refuse) }
    @program == $listed + 1 or die "unit_sandbox: filter layout\n";
    my $filter = join "", map { pack "SCCL", @$_ } @program;
    my $fprog = pack "Sx6P", scalar @program, $filter;
    syscall(157, 22, 2, $fprog) == 0 or die "unit_sandbox: seccomp filter refused: $!\n";
    exec { $ARGV[0] } @ARGV or die "unit_sandbox: cannot run $ARGV[0]: $!\n";
  ' "$mode" "$numbers")
fi
privileges=()
if boolean NoNewPrivileges; then privileges+=(--no-new-privs); fi
[[ -z "$bounding" ]] || privileges+=(--bounding-set "$bounding")
[[ ${#privileges[@]} -eq 0 ]] || wrapper+=(setpriv "${privileges[@]}" --)

for assignment in $(list Environment); do
  [[ "$assignment" =~ ^[A-Za-z_][A-Za-z0-9_]*=[^\"\']*$ ]] || fail "Environment entry $assignment is not emulated"
  export "${assignment?}"
done
umask_value=$(setting UMask)
[[ "${umask_value:-0022}" =~ ^0?[0-7]{3}$ ]] || fail "UMask=$umask_value is not emulated"
umask "${umask_value:-0022}"
working_directory=$(setting WorkingDirectory)
[[ -z "$working_directory" || "$working_directory" == /* ]] ||
  fail "WorkingDirectory=$working_directory is not emulated"
cd "${working_directory:-/}"
if [[ $# -eq 0 ]]; then
  [[ "$(values ExecStart | wc -l)" -eq 1 ]] || fail "exactly one ExecStart= is emulated"
  read -r -a command <<<"$(setting ExecStart)"
  [[ "${command[0]}" == /* ]] || fail "ExecStart=$(setting ExecStart) is not emulated (prefixes, relative paths)"
  set -- "${command[@]}"
fi
exec "${wrapper[@]}" "$@"
