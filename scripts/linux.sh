#!/bin/sh
# OpenVPN's up and down script on Linux, and the service's DNS cache flush.
#
#   up (script_type=up)      applies the DNS servers and search domains that
#                            the server pushed to the tunnel device $dev:
#                            with resolvectl when systemd-resolved runs, else
#                            with resolvconf, else leaves DNS alone.
#   down (script_type=down)  takes them back.
#   no OpenVPN environment   flushes the DNS cache.
#
# It exits 0 whatever happens to DNS, so that a host whose DNS cannot be set
# still gets its tunnel. What it prints lands in OpenVPN's log; DNS that the
# server pushed and that could not be applied (or taken back) is also one
# error line in the service's log, since a tunnel that resolves names
# outside itself looks healthy otherwise.
#
# The pushed values come from the VPN server: they are data, never code.
# Each must be a plain address or domain name or it is skipped, none is
# evaluated, and each reaches the DNS tool as an argument of its own.

# OpenVPN hands its scripts no PATH, and one that a profile might set
# (setenv) must not choose the programs that run as root here.
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
LC_ALL=C
export PATH LC_ALL
# The service runs with a umask that keeps its own files private, and the
# DNS tools write the host's resolv.conf through a plain redirect: under
# that umask every other account would lose name resolution.
umask 022

me=${0##*/}
# Never fails: OpenVPN's log on a full disk must not turn a DNS change
# that worked into one reported as failed.
say() { printf '%s: %s\n' "$me" "$*" || true; }
# dns_error TEXT: one error line in OpenVPN's log and in the service's log
# (when the service has one here), in the service's record layout. Every
# part of TEXT is the script's own or checked before.
service_log=/var/log/BrenvikVPNS/server.log
dns_error() {
  say "error: $*" >&2
  if [ -f "$service_log" ] && [ ! -L "$service_log" ]; then
    printf '%s %s 0 ERROR %s %s 0 %s \n' "$(date '+%Y-%m-%d %H:%M:%S,000')" "$$" "$me" "${script_type:-}" \
      "$*" >>"$service_log" 2>/dev/null || true
  fi
}
have() { found=$(command -v "$1" 2>/dev/null) && [ -x "$found" ]; }
# bounded TOOL ARGS...: the DNS tool, given at most tool_limit seconds.
# OpenVPN waits for this script, so a tool that hangs (a stuck D-Bus, a
# resolvconf hook that never returns) would hold the tunnel's start and
# every end with it. timeout(1) ends the tool's whole process group.
tool_limit=10
bounded() {
  timeout -k 2 "$tool_limit" "$@"
  status=$?
  case $status in
    124 | 137) say "$1 did not finish within $tool_limit s and was ended" ;;
  esac
  return "$status"
}
# A hostile value shown in the log, harmless and short.
shown() { printf '%s' "$1" | tr -c 'A-Za-z0-9.:_-' '?' | cut -c 1-80; }

# valid dns|domain VALUE: an IPv4 or IPv6 address, or a domain name.
valid() {
  case $1:$2 in
    *: | dns:*[!0-9A-Fa-f:.]* | domain:*[!A-Za-z0-9.-]*) return 1 ;;
    domain:[.-]* | domain:*- | domain:*..* | domain:*.-* | domain:*-.*) return 1 ;;
    dns:*) [ ${#2} -le 45 ] ;;
    *) [ ${#2} -le 253 ] ;;
  esac
}

# pushed dns|domain: the valid pushed values of that kind, one a line.
pushed() {
  i=1
  while option=$(printenv "foreign_option_$i"); do
    i=$((i + 1))
    case $option in
      'dhcp-option DNS '* | 'dhcp-option DNS6 '*) kind=dns ;;
      'dhcp-option DOMAIN '* | 'dhcp-option DOMAIN-SEARCH '*) kind=domain ;;
      *) continue ;;
    esac
    [ "$kind" = "$1" ] || continue
    value=${option#* * }
    if valid "$kind" "$value"; then
      printf '%s\n' "$value"
    else
      say "ignoring a pushed $kind value that is not a plain address or name: $(shown "$value")" >&2
    fi
  done
}

# OpenVPN 2.6's dns option reaches the scripts as dns_server_N_address_M,
# dns_server_N_port_M, dns_server_N_resolve_domain_M and
# dns_search_domain_M. When the server pushed it, it is what counts (as
# OpenVPN documents), and of its servers the one with the lowest priority
# number N is the one in use.

# The priority number of the server in use, or nothing when none was
# pushed. Only names whose variable really exists count: a value holding a
# line break could pass for another variable in env's listing.
dns_priority() {
  env | sed -n 's/^dns_server_\([0-9]\{1,3\}\)_address_1=.*/\1/p' | sort -n -u | while IFS= read -r n; do
    if printenv "dns_server_${n}_address_1" >/dev/null; then
      printf '%s\n' "$n"
      break
    fi
  done
}

# dns_values address|resolve_domain|search_domain: the valid values of that
# kind, one a line: the addresses of server $priority (with their port
# when it is not 53, as resolvectl takes it: 10.0.0.1:5353, [fd00::1]:5353),
# its resolve domains as routing-only domains (~corp.example), or the
# search domains.
dns_values() {
  m=1
  while :; do
    if [ "$1" = search_domain ]; then name=dns_search_domain_$m; else name=dns_server_${priority}_$1_$m; fi
    value=$(printenv "$name") || break
    m=$((m + 1))
    kind=domain
    [ "$1" != address ] || kind=dns
    if ! valid "$kind" "$value"; then
      say "ignoring a pushed $kind value that is not a plain address or name: $(shown "$value")" >&2
      continue
    fi
    case $1 in
      address)
        port=$(printenv "dns_server_${priority}_port_$((m - 1))") || port=53
        case $port in
          '' | *[!0-9]* | 0*) port=0 ;;
        esac
        if [ ${#port} -gt 5 ] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
          say "ignoring a pushed DNS server whose port is not one: $(shown "$value") port $(shown "$port")" >&2
          continue
        fi
        if [ "$port" != 53 ]; then
          case $value in
            *:*) value="[$value]:$port" ;;
            *) value="$value:$port" ;;
          esac
        fi
        ;;
      resolve_domain) value="~$value" ;;
    esac
    printf '%s\n' "$value"
  done
}

# resolvectl dns|domain VALUES: sets them on the device, when there are
# any. Fails when resolvectl refuses them.
resolvectl_set() {
  what=$1 values=$2
  [ -n "$values" ] || return 0
  set -- "$what" "$device"
  while IFS= read -r value; do set -- "$@" "$value"; done <<EOF
$values
EOF
  if bounded resolvectl "$@"; then say "resolvectl $*"; else say "resolvectl $* failed"; return 1; fi
}

# Every DNS change that up applies is noted first, root-only, in the
# service's secure folder, and the note goes once down has taken the change
# back. An OpenVPN that is killed (or a machine that loses power) never
# runs down: the service finds the note of a device that no longer exists,
# at its start and before every connect, and runs this script's down for it.
notes=/var/lib/kovra
note() {
  [ -d "$notes" ] && [ ! -L "$notes" ] || return 0
  rm -f "$notes/dns.$device"
  (set -C && umask 077 && printf '%s\n' "$manager" >"$notes/dns.$device") 2>/dev/null ||
    say "cannot note the DNS change in $notes/dns.$device"
}
forget() { rm -f "$notes/dns.$device"; }

# port_forms [-v]: the pushed servers given with a port (10.0.0.1:5353,
# [fd00::1]:5353), which resolv.conf cannot hold, or with -v the others.
# A plain IPv6 address has colons of its own (2001:db8::53): only a dotted
# IPv4 address before the colon is one with a port.
port_forms() {
  printf '%s\n' "$servers" | grep "$@" -e '^\[' -e '^[0-9]\{1,3\}\(\.[0-9]\{1,3\}\)\{3\}:'
}

# The resolv.conf lines for resolvconf. resolv.conf knows neither ports nor
# domains that only route queries: such servers and domains are left out.
records() {
  [ -z "$domains" ] || printf 'search %s\n' "$(printf '%s' "$domains" | tr '\n' ' ')"
  [ -z "$servers" ] || port_forms -v | sed 's/^/nameserver /'
}

up() {
  priority=$(dns_priority)
  if [ -n "$priority" ] || printenv dns_search_domain_1 >/dev/null; then
    say "the server pushed the dns option: its settings are used, not those of dhcp-option"
    servers='' routing=''
    if [ -n "$priority" ]; then
      servers=$(dns_values address)
      routing=$(dns_values resolve_domain)
    else
      servers=$(pushed dns)  # search domains alone leave the servers as they were pushed
    fi
    domains=$(dns_values search_domain)
  else
    servers=$(pushed dns)
    domains=$(pushed domain)
    routing=
  fi
  failed=
  if [ -z "$servers$domains" ]; then
    say "the server pushed no DNS settings"
  elif [ "$manager" = resolvectl ]; then
    note
    resolvectl_set dns "$servers" || failed="resolvectl dns"
    resolvectl_set domain "$(printf '%s\n%s' "$domains" "$routing" | sed '/^$/d')" ||
      failed="${failed:+$failed and }resolvectl domain"
    [ -z "$failed" ] || failed="$failed failed"
  elif [ "$manager" = resolvconf ]; then
    [ -z "$routing$(port_forms)" ] ||
      say "resolv.conf takes no DNS server on another port and no routing-only domain: those are left out"
    note
    # The status is the pipeline's last command's, seen in this shell
    # (the last part of a pipeline may run in a subshell of its own).
    if records | bounded resolvconf -a "$device.openvpn"; then
      say "DNS settings of $device given to resolvconf as $device.openvpn"
    else
      failed="resolvconf -a $device.openvpn failed"
      say "$failed"
    fi
    if [ -n "$servers" ] && [ -z "$(port_forms -v)" ]; then
      failed="${failed:+$failed; }every DNS server pushed is on another port, which resolv.conf cannot hold"
    fi
  else
    failed="neither systemd-resolved nor resolvconf is available"
  fi
  [ -z "$failed" ] ||
    dns_error "the DNS settings that the server pushed for $device could not be applied ($failed); names are resolved outside the tunnel"
}

down() {
  # The tool that up used, as noted, when it is still there.
  noted=$(cat "$notes/dns.$device" 2>/dev/null) || noted=
  case $noted in
    resolvectl | resolvconf) ! have "$noted" || manager=$noted ;;
  esac
  if [ "$manager" = resolvectl ]; then
    # Without persist-tun the device is gone by now, and with it what
    # systemd-resolved held for it.
    if bounded resolvectl revert "$device" 2>/dev/null; then say "resolvectl revert $device"; else say "nothing to revert for $device"; fi
  elif [ "$manager" = resolvconf ]; then
    if bounded resolvconf -d "$device.openvpn"; then
      say "resolvconf -d $device.openvpn"
    else
      dns_error "the DNS settings of $device could not be taken back (resolvconf -d $device.openvpn failed)"
    fi
  fi
  forget
}

flush() {
  if have resolvectl && bounded resolvectl flush-caches; then
    say "DNS cache flushed"
  else
    say "no DNS cache could be flushed (systemd-resolved does not run here)"
  fi
}

case ${script_type:-} in
  '') flush; exit 0 ;;
  up | down) ;;
  *) say "nothing to do as a $script_type script"; exit 0 ;;
esac

# The tunnel device, as OpenVPN names it.
device=${dev:-}
case $device in
  '' | -* | *[!A-Za-z0-9_.-]*)
    say "no usable tunnel device name ($(shown "$device")); DNS left alone"
    exit 0
    ;;
esac

if have resolvectl && bounded resolvectl status >/dev/null 2>&1; then
  manager=resolvectl
elif have resolvconf; then
  manager=resolvconf
else
  say "neither systemd-resolved nor resolvconf is available; DNS left alone"
  manager=none
fi

if [ "$script_type" = up ]; then up; else down; fi
exit 0
