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
#   ProtectKernelModules, ProtectKernelLogs, ProtectClock: their
#     capability drops and hidden paths (/usr/lib/modules, /proc/kmsg; rtc
#     devices read-only). ProtectControlGroups: /sys/fs/cgroup read-only.
#     ProtectHostname: a UTS namespace.
#   ProtectProc: a /proc of the view's own, mounted with hidepid= set to
#     the same mode, so the kernel decides what the view sees as under
#     systemd.
#   PrivateMounts: the view's mount namespace itself (private here, where
#     systemd's receives the host's later mounts; nothing here mounts after
#     the start).
#   System call filters, built as systemd builds them, with libseccomp
#     (python3-seccomp), one filter per setting, loaded just before COMMAND
#     starts: RestrictAddressFamilies, SystemCallFilter (systemd's groups,
#     expanded by systemd-analyze), SystemCallErrorNumber (an errno name),
#     SystemCallArchitectures (native), RestrictNamespaces, LockPersonality,
#     MemoryDenyWriteExecute, RestrictRealtime, RestrictSUIDSGID, and the
#     system call halves of ProtectKernelModules, ProtectKernelLogs,
#     ProtectClock and ProtectHostname. x86-64 only, and only together with
#     SystemCallArchitectures=native (the filters cover that architecture).
#     Not copied: systemd's ENOSYS for calls newer than its own tables
#     (here they get the filter's errno; the C library of this release
#     makes none of them).
# Settings that do not shape the view (Type, Restart, ...) are ignored; any
# other setting, or a value this script cannot emulate, fails loudly rather
# than passing unnoticed.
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
  RestrictAddressFamilies ProtectKernelModules ProtectKernelLogs ProtectClock ProtectControlGroups ProtectHostname
  ProtectProc PrivateMounts SystemCallFilter SystemCallErrorNumber SystemCallArchitectures RestrictNamespaces
  RestrictRealtime LockPersonality MemoryDenyWriteExecute RestrictSUIDSGID "
outside_the_view=" Type KillSignal TimeoutStopSec Restart RestartSec RestartPreventExitStatus StandardOutput
  StandardError "
while IFS= read -r key; do
  [[ -n "$key" ]] || continue
  [[ "$emulated$outside_the_view" == *[[:space:]]"$key"[[:space:]]* ]] || fail "$key= is not emulated"
done < <(cut -d= -f1 <<<"$assignments" | sort -u)
# Specifiers (%t, %h, ...) are systemd's to expand.
for key in $emulated; do
  [[ "$(values "$key")" != *%* ]] || fail "$key=$(setting "$key"): specifiers are not expanded here"
done

if [[ "${UNIT_SANDBOX_INSIDE:-}" != "$unit" ]]; then
  [[ $(id -u) -eq 0 ]] || fail "root only"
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

# ProtectProc: a /proc instance of the view's own, before anything below
# hides a path in it. boolean PrivateMounts only checks the value: the view
# is a mount namespace of its own whatever it says.
case $(setting ProtectProc) in
  '' | default) ;;
  noaccess | invisible | ptraceable)
    mount -t proc -o "nosuid,nodev,noexec,hidepid=$(setting ProtectProc)" proc /proc ;;
  *) fail "ProtectProc=$(setting ProtectProc) is not emulated" ;;
esac
boolean PrivateMounts || true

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

# The system call filters, as systemd builds them: with libseccomp (here
# through its Python binding, python3-seccomp), one filter per setting,
# each passing whatever the others decide, loaded last, just before the
# command starts. The settings' values become "KEY=VALUE" arguments of the
# program below.
filters=()
# RestrictAddressFamilies: socket(2) with another family fails with
# EAFNOSUPPORT.
families=$(list RestrictAddressFamilies)
if [[ -n "$families" ]]; then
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
  filters+=("families=$mode:${numbers# }")
fi
# SystemCallFilter: systemd's own groups (systemd-analyze syscall-filter
# prints them, nested groups included) expanded to names. The first
# assignment sets the kind: a list of allowed calls, to which systemd adds
# @default, or with "~" a list of refused ones; a later assignment of the
# other kind takes its calls out of the list, an empty one starts anew.
# SystemCallErrorNumber is the refusal's errno (without it systemd kills
# the process: not emulated).
expand_calls() {  # expand_calls NAME|@GROUP...
  local item
  for item in "$@"; do
    if [[ "$item" == @* ]]; then
      # shellcheck disable=SC2046 # one name a word
      expand_calls $(systemd-analyze syscall-filter "$item" | awk 'NR > 1 && /^ +[^ #]/ { print $1 }')
    else
      [[ "$item" =~ ^[a-z0-9_]+$ ]] || fail "SystemCallFilter entry $item is not emulated"
      echo "$item"
    fi
  done
}
call_mode="" calls=""
while IFS= read -r value; do
  if [[ -z "$value" ]]; then call_mode="" calls=""; continue; fi
  kind=allow
  if [[ "$value" == "~"* ]]; then kind=deny value=${value#"~"}; fi
  [[ "$value" != *:* ]] || fail "SystemCallFilter entry $value is not emulated (errno per call)"
  # shellcheck disable=SC2086 # names and groups, one a word
  named=$(expand_calls $value) || exit 1
  if [[ -z "$call_mode" ]]; then
    call_mode=$kind
    [[ $kind == deny ]] || calls=$(expand_calls @default) || exit 1
  fi
  if [[ $kind == "$call_mode" ]]; then
    calls=$(printf '%s\n%s\n' "$calls" "$named" | sort -u)
  else
    calls=$(comm -23 <(sort -u <<<"$calls") <(sort -u <<<"$named"))
  fi
done < <(values SystemCallFilter)
if [[ -n "$call_mode" ]]; then
  call_errno=$(setting SystemCallErrorNumber)
  [[ "$call_errno" =~ ^E[A-Z0-9]+$ ]] || fail "SystemCallErrorNumber=$call_errno is not emulated (an errno name only)"
  filters+=("calls=$call_mode:$call_errno:${calls//$'\n'/ }")
fi
# RestrictNamespaces: yes, no, or the kinds allowed (or with "~" refused).
# RestrictNamespaces: yes, no, or the kinds allowed (or with "~" refused);
# "namespaces=" with no kind refuses every kind.
restricted=$(setting RestrictNamespaces)
case $restricted in
  '' | no | false | off | 0) ;;
  yes | true | on | 1) filters+=("namespaces=") ;;
  "~"*) [[ -z "${restricted#"~"}" ]] || filters+=("namespaces=${restricted#"~"}") ;;
  *)
    refused=""
    for kind in cgroup ipc net mnt pid user uts; do [[ " $restricted " == *" $kind "* ]] || refused="$refused $kind"; done
    [[ -z "$refused" ]] || filters+=("namespaces=${refused# }")
    ;;
esac
# The system call halves of the Protect* settings emulated above: EPERM.
protect_calls=""
if boolean ProtectKernelModules; then protect_calls="$protect_calls $(expand_calls @module)"; fi
if boolean ProtectClock; then protect_calls="$protect_calls $(expand_calls @clock)"; fi
if boolean ProtectKernelLogs; then protect_calls="$protect_calls syslog"; fi
if boolean ProtectHostname; then protect_calls="$protect_calls sethostname setdomainname"; fi
[[ -z "$protect_calls" ]] || filters+=("refuse=${protect_calls//$'\n'/ }")
if boolean LockPersonality; then filters+=("personality=1"); fi
if boolean MemoryDenyWriteExecute; then filters+=("write_execute=1"); fi
if boolean RestrictRealtime; then filters+=("realtime=1"); fi
if boolean RestrictSUIDSGID; then filters+=("suid_sgid=1"); fi
case $(setting SystemCallArchitectures) in
  native) filters+=("native=1") ;;
  '') [[ ${#filters[@]} -eq 0 ]] ||
    fail "system call filters without SystemCallArchitectures=native are not emulated (they would cover x86-64 only)" ;;
  *) fail "SystemCallArchitectures=$(setting SystemCallArchitectures) is not emulated" ;;
esac
[[ ${#filters[@]} -eq 0 || "$(uname -m)" == x86_64 ]] || fail "system call filters are emulated on x86-64 only"

wrapper=()
privileges=()
if boolean NoNewPrivileges; then privileges+=(--no-new-privs); fi
[[ -z "$bounding" ]] || privileges+=(--bounding-set "$bounding")
[[ ${#privileges[@]} -eq 0 ]] || wrapper+=(setpriv "${privileges[@]}" --)
# Debian's python3 by its path: another one on PATH would lack the binding.
# Without NoNewPrivileges libseccomp sets it, as loading a filter without
# CAP_SYS_ADMIN needs it.
# shellcheck disable=SC2016 # Python's text
[[ ${#filters[@]} -eq 0 ]] || wrapper+=(/usr/bin/python3 -c '
import errno, os, sys
from seccomp import ALLOW, ERRNO, KILL_PROCESS, EQ, NE, GT, MASKED_EQ, Arg, Attr, SyscallFilter

settings = {}
arguments = sys.argv[1:]
while arguments[0] != "--":
    key, _, value = arguments.pop(0).partition("=")
    settings[key] = value
command = arguments[1:]
filters = []

def new_filter(default):
    made = SyscallFilter(default)
    made.set_attr(Attr.ACT_BADARCH, ALLOW)  # the architecture filter decides
    filters.append(made)
    return made

def rule(made, action, call, *conditions):
    try:
        made.add_rule(action, call, *conditions)
    except (RuntimeError, ValueError):
        pass  # a call that libseccomp does not know: systemd skips it too

if "families" in settings:
    mode, _, numbers = settings["families"].partition(":")
    listed = {int(n) for n in numbers.split()}
    made = new_filter(ALLOW)
    for family in range(64):
        if (family in listed) != (mode == "allow"):
            rule(made, ERRNO(errno.EAFNOSUPPORT), "socket", Arg(0, EQ, family))
    if mode == "allow":
        rule(made, ERRNO(errno.EAFNOSUPPORT), "socket", Arg(0, GT, 63))
if "refuse" in settings:
    made = new_filter(ALLOW)
    for call in settings["refuse"].split():
        rule(made, ERRNO(errno.EPERM), call)
if "namespaces" in settings:
    flags = {"cgroup": 0x02000000, "ipc": 0x08000000, "net": 0x40000000, "mnt": 0x00020000,
             "pid": 0x20000000, "user": 0x10000000, "uts": 0x04000000}
    refused = settings["namespaces"].split() or list(flags)
    made = new_filter(ALLOW)
    # clone3 takes its flags in memory, where no filter looks: ENOSYS, so
    # that the C library falls back to clone.
    rule(made, ERRNO(errno.ENOSYS), "clone3")
    if len(refused) == len(flags):
        rule(made, ERRNO(errno.EPERM), "setns")
    else:
        rule(made, ERRNO(errno.EPERM), "setns", Arg(1, EQ, 0))
    for kind in refused:
        flag = flags[kind]
        rule(made, ERRNO(errno.EPERM), "unshare", Arg(0, MASKED_EQ, flag, flag))
        rule(made, ERRNO(errno.EPERM), "clone", Arg(0, MASKED_EQ, flag, flag))
        if len(refused) != len(flags):
            rule(made, ERRNO(errno.EPERM), "setns", Arg(1, MASKED_EQ, flag, flag))
if "personality" in settings:
    with open("/proc/self/personality") as text:
        current = int(text.read(), 16)
    rule(new_filter(ALLOW), ERRNO(errno.EPERM), "personality", Arg(0, NE, current))
if "write_execute" in settings:
    made = new_filter(ALLOW)
    write_execute = 0x2 | 0x4  # PROT_WRITE | PROT_EXEC
    rule(made, ERRNO(errno.EPERM), "mmap", Arg(2, MASKED_EQ, write_execute, write_execute))
    for call in ("mprotect", "pkey_mprotect"):
        rule(made, ERRNO(errno.EPERM), call, Arg(2, MASKED_EQ, 0x4, 0x4))
    rule(made, ERRNO(errno.EPERM), "shmat", Arg(2, MASKED_EQ, 0o100000, 0o100000))  # SHM_EXEC
if "realtime" in settings:
    made = new_filter(ALLOW)
    # Only SCHED_OTHER (0), SCHED_BATCH (3) and SCHED_IDLE (5).
    for policy in (1, 2, 4):
        rule(made, ERRNO(errno.EPERM), "sched_setscheduler", Arg(1, EQ, policy))
    rule(made, ERRNO(errno.EPERM), "sched_setscheduler", Arg(1, GT, 5))
if "suid_sgid" in settings:
    made = new_filter(ALLOW)
    for bits in (0o4000, 0o2000):  # S_ISUID, S_ISGID
        for call, at in (("chmod", 1), ("fchmod", 1), ("fchmodat", 2), ("mkdir", 1), ("mkdirat", 2),
                         ("mknod", 1), ("mknodat", 2), ("creat", 1)):
            rule(made, ERRNO(errno.EPERM), call, Arg(at, MASKED_EQ, bits, bits))
        for call, at in (("open", 1), ("openat", 2)):
            rule(made, ERRNO(errno.EPERM), call, Arg(at, MASKED_EQ, os.O_CREAT, os.O_CREAT),
                 Arg(at + 1, MASKED_EQ, bits, bits))
    rule(made, ERRNO(errno.ENOSYS), "openat2")  # its mode lies in memory
if "native" in settings:
    made = SyscallFilter(ALLOW)
    made.set_attr(Attr.ACT_BADARCH, KILL_PROCESS)
    filters.append(made)
# The list of allowed calls goes last, as systemd loads it: seccomp(2)
# itself may not be on it.
if "calls" in settings:
    mode, name, names = settings["calls"].split(":", 2)
    refusal = ERRNO(getattr(errno, name))
    made = new_filter(refusal if mode == "allow" else ALLOW)
    for call in names.split():
        rule(made, ALLOW if mode == "allow" else refusal, call)
for made in filters:
    made.load()
os.execvp(command[0], command)
' "${filters[@]}" --)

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
