#!/bin/sh
# OpenVPN's up and down script on the BSDs, and the service's DNS cache flush.
#
#   up (script_type=up)      gives the DNS servers and search domains that
#                            the server pushed to resolvconf (openresolv) as
#                            $dev.openvpn, or leaves DNS alone without it.
#   down (script_type=down)  takes them back.
#   no OpenVPN environment   there is no system DNS cache to flush; says so.
#
# It exits 0 whatever happens to DNS, so that a host whose DNS cannot be set
# still gets its tunnel. What it prints lands in OpenVPN's log; DNS that the
# server pushed and that could not be applied (or taken back) is also one
# error line in the service's log, since a tunnel that resolves names
# outside itself looks healthy otherwise.
#
# The pushed values come from the VPN server: they are data, never code.
# Each must be a plain address or domain name or it is skipped, none is
# evaluated, and each reaches resolvconf as a line of its own.

# OpenVPN hands its scripts no PATH, and one that a profile might set
# (setenv) must not choose the programs that run as root here.
PATH=/sbin:/bin:/usr/sbin:/usr/bin:/usr/local/sbin:/usr/local/bin
LC_ALL=C
export PATH LC_ALL
# The service runs with a umask that keeps its own files private, and the
# DNS tools write the host's resolv.conf through a plain redirect: under
# that umask every other account would lose name resolution.
umask 022

me=${0##*/}
say() { printf '%s: %s\n' "$me" "$*"; }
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

# port_forms [-v]: the pushed servers given with a port (10.0.0.1:5353),
# which resolv.conf cannot hold (a resolver ignores such a line), or with
# -v the others. A plain IPv6 address has colons of its own (2001:db8::53):
# only a dotted IPv4 address before the colon is one with a port.
port_forms() {
  printf '%s\n' "$servers" | grep "$@" -e '^\[' -e '^[0-9]\{1,3\}\(\.[0-9]\{1,3\}\)\{3\}:'
}

# The resolv.conf lines for resolvconf.
records() {
  [ -z "$domains" ] || printf 'search %s\n' "$(printf '%s' "$domains" | tr '\n' ' ')"
  [ -z "$servers" ] || port_forms -v | sed 's/^/nameserver /'
}

up() {
  servers=$(pushed dns)
  domains=$(pushed domain)
  failed=
  if [ -z "$servers$domains" ]; then
    say "the server pushed no DNS settings"
  elif [ "$manager" = resolvconf ]; then
    [ -z "$(port_forms)" ] || say "resolv.conf takes no DNS server on another port: those are left out"
    # The status is the pipeline's last command's, seen in this shell
    # (the last part of a pipeline may run in a subshell of its own).
    if records | resolvconf -a "$device.openvpn"; then
      say "DNS settings of $device given to resolvconf as $device.openvpn"
    else
      failed="resolvconf -a $device.openvpn failed"
      say "$failed"
    fi
    if [ -n "$servers" ] && [ -z "$(port_forms -v)" ]; then
      failed="${failed:+$failed; }every DNS server pushed is on another port, which resolv.conf cannot hold"
    fi
  else
    failed="resolvconf is not available"
  fi
  [ -z "$failed" ] ||
    dns_error "the DNS settings that the server pushed for $device could not be applied ($failed); names are resolved outside the tunnel"
}

down() {
  [ "$manager" = resolvconf ] || return 0
  if resolvconf -d "$device.openvpn"; then
    say "resolvconf -d $device.openvpn"
  else
    dns_error "the DNS settings of $device could not be taken back (resolvconf -d $device.openvpn failed)"
  fi
}

case ${script_type:-} in
  '') say "no DNS cache to flush here"; exit 0 ;;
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

if have resolvconf; then
  manager=resolvconf
else
  say "resolvconf is not available; DNS left alone"
  manager=none
fi

if [ "$script_type" = up ]; then up; else down; fi
exit 0
