#pragma once
// What the service allows a profile to make OpenVPN do, and nothing of how
// a file is read: the allow-list and its argument rules, one directive
// line, one inline block's content or one name judged at a time, and the
// words, reasons and hints a refusal gives. The profile check
// (vpn_profile_checker.h) reads a profile with the reader
// (profile_reader.h) and asks this part about each directive and block.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sessions/profile_reader.h"

namespace sessions {

// How the arguments of an allowed directive are checked.
enum class ProfileArguments {
  kAny,           // any: they only tune what the directive does
  kNone,          // none: an argument names a file that root would read
  kNoFileThird,   // HOST PORT [auto|auto-nct] [METHOD]: any other third argument names a file, and
                  // auto or auto-nct ask on the console for the proxy's password unless an
                  // <http-proxy-user-pass> block gives it
  kNoThird,       // HOST [PORT]: a third argument is always a credentials file (socks-proxy)
  kNoInteract,    // none or nointeract: interact asks on a terminal
  kSetenv,        // "opt" and then an allowed directive with its own arguments, or one of the names
                  // that OpenVPN takes as options (kSetenvOptions) with exactly their arguments
  kClientProtocol,  // one protocol that connects out (udp, tcp, tcp-client and their 4 and 6 forms)
  kRemote,          // HOST [PORT [PROTOCOL]], the protocol one that connects out; names the server
  kUnprivilegedPort,  // a port number of 1024 or above, or 0 for any
  kDns,               // "search-domains DOMAIN...", or "server N" and one of its settings with plain
                      // values (addresses, a port, domains, dnssec yes|no|optional, transport plain|DoH|DoT,
                      // an SNI name): data for the platform scripts, which check them again
};

// "setenv NAME [VALUE]" lines that OpenVPN takes as options rather than as
// variables for the scripts: the name and how many words follow it. Any
// other setenv changes the environment of the scripts that run as root.
struct SetenvOption {
  std::string_view name;
  std::size_t values;  // the words after the name
  std::string_view value = {};  // the one value it must be, when not empty
};
inline constexpr SetenvOption kSetenvOptions[] = {
    // Unknown options become warnings; the allow-list still judges every line.
    {"FORWARD_COMPATIBLE", 1, "1"},
    // As push-peer-info and remote-random-hostname; a time-out as server-poll-timeout.
    {"PUSH_PEER_INFO", 0}, {"REMOTE_RANDOM_HOSTNAME", 0}, {"SERVER_POLL_TIMEOUT", 1},
};

struct AllowedDirective {
  std::string_view name;
  ProfileArguments arguments = ProfileArguments::kAny;
  bool in_connection = false;  // OpenVPN takes it inside a <connection> block too
};

// The directives a profile may hold, decided by what each can make OpenVPN,
// running as root, do. None runs or loads code, opens a file or folder that
// the profile names, asks on a terminal or a management port, changes the
// environment of the scripts that the service passes, or takes the process
// out of the service's hands.
inline constexpr AllowedDirective kAllowedDirectives[] = {
    // The client role, the tunnel device and its type: the service's own scripts set the device up.
    {"client"}, {"tls-client"}, {"pull"}, {"dev"}, {"dev-type"}, {"topology"},
    // Where the server is and how to reach it: only ever an address, a port and a protocol that
    // connects out. A server-side protocol, or no remote at all, would have OpenVPN as root
    // listen on every interface and take the first peer.
    {"remote", ProfileArguments::kRemote, true}, {"proto", ProfileArguments::kClientProtocol, true},
    {"port", ProfileArguments::kAny, true}, {"rport", ProfileArguments::kAny, true},
    {"remote-random"}, {"remote-random-hostname"}, {"resolv-retry"},
    {"connect-retry", ProfileArguments::kAny, true}, {"connect-retry-max", ProfileArguments::kAny, true},
    {"connect-timeout", ProfileArguments::kAny, true}, {"server-poll-timeout", ProfileArguments::kAny, true},
    {"explicit-exit-notify", ProfileArguments::kAny, true},
    // The local socket: which address and port it binds (port above already picks it without nobind;
    // the default, 1194, needs no root), buffers, flags. It still only connects out.
    {"nobind", ProfileArguments::kAny, true}, {"lport", ProfileArguments::kUnprivilegedPort, true},
    {"local", ProfileArguments::kAny, true}, {"bind", ProfileArguments::kAny, true},
    {"float", ProfileArguments::kAny, true}, {"fast-io"}, {"sndbuf"}, {"rcvbuf"}, {"tcp-nodelay"},
    {"tcp-queue-limit"},
    // Proxies: a credentials file is refused, and so is a proxy whose password OpenVPN would ask
    // for on the console; the HTTP proxy's credentials come from an inline block or not at all.
    {"http-proxy", ProfileArguments::kNoFileThird, true}, {"http-proxy-option", ProfileArguments::kAny, true},
    {"http-proxy-retry"}, {"http-proxy-timeout", ProfileArguments::kAny, true},
    {"socks-proxy", ProfileArguments::kNoThird, true}, {"socks-proxy-retry", ProfileArguments::kAny, true},
    // Timers and keepalives: at worst the process restarts or ends, which the service watches for.
    {"ping"}, {"ping-restart"}, {"ping-exit"}, {"ping-timer-rem"}, {"keepalive"}, {"inactive"},
    {"hand-window"}, {"tran-window"}, {"tls-timeout"}, {"reneg-sec"}, {"reneg-bytes"}, {"reneg-pkts"},
    {"tls-exit"},
    // Keeping the key and the device across restarts: only what the process holds in memory.
    {"persist-key"}, {"persist-tun"}, {"persist-remote-ip"}, {"persist-local-ip"},
    // Sizes of packets and of the device's queue.
    {"tun-mtu", ProfileArguments::kAny, true}, {"tun-mtu-extra", ProfileArguments::kAny, true},
    {"link-mtu", ProfileArguments::kAny, true}, {"mssfix", ProfileArguments::kAny, true},
    {"fragment", ProfileArguments::kAny, true}, {"mtu-disc", ProfileArguments::kAny, true}, {"mtu-test"},
    {"txqueuelen"},
    // The device's kind of data channel: without the kernel's offload, or the IPv6 switch that 2.6 ignores.
    {"disable-dco"}, {"tun-ipv6"},
    // Ciphers and checks of the server: they can only make the tunnel stricter or fail to start.
    // ncp-ciphers is data-ciphers' old name.
    {"cipher"}, {"auth"}, {"data-ciphers"}, {"data-ciphers-fallback"}, {"ncp-ciphers"}, {"replay-window"},
    {"tls-cipher"}, {"tls-ciphersuites"},
    {"tls-groups"}, {"tls-cert-profile"}, {"tls-version-min"}, {"tls-version-max"}, {"remote-cert-tls"},
    {"remote-cert-ku"}, {"remote-cert-eku"}, {"ns-cert-type"}, {"verify-x509-name"}, {"peer-fingerprint"},
    {"key-direction", ProfileArguments::kAny, true}, {"auth-nocache"}, {"mute-replay-warnings"},
    // Compression settings, which OpenVPN itself limits.
    {"compress"}, {"comp-lzo"}, {"allow-compression"}, {"comp-noadapt"},
    // Credentials: only the service's own file, given on the command line; retries never ask on a terminal;
    // the user name that goes with a token the server hands out is a word of the profile.
    {"auth-user-pass", ProfileArguments::kNone}, {"auth-retry", ProfileArguments::kNoInteract},
    {"auth-token-user"},
    // Routes and DNS: what a tunnel is for; the service's scripts apply the DNS settings.
    {"route"}, {"route-ipv6"}, {"route-metric"}, {"route-delay"}, {"route-method"}, {"route-nopull"},
    {"route-gateway"}, {"redirect-gateway"}, {"redirect-private"}, {"allow-recursive-routing"}, {"block-ipv6"},
    {"block-outside-dns"}, {"dhcp-option"}, {"dns", ProfileArguments::kDns}, {"pull-filter"}, {"allow-pull-fqdn"},
    // Windows' own adapter settings: fixed system commands (netsh, ipconfig) on the tunnel's adapter, a
    // driver name, a delay. Other systems' OpenVPN does not know them and skips them (kWindowsOnlyOptions).
    {"register-dns"}, {"ip-win32"}, {"windows-driver"}, {"dhcp-release"}, {"dhcp-renew"}, {"tap-sleep"},
    // What the client tells the server about itself: the service adds the same.
    {"push-peer-info"},
    // Logging levels only, never a log file.
    {"verb"}, {"mute"}, {"suppress-timestamps"},
    // Options OpenVPN may skip: every line still has to pass on its own.
    {"ignore-unknown-option"}, {"setenv", ProfileArguments::kSetenv},
};

// Options of OpenVPN for Windows that OpenVPN on other systems does not
// know, and would stop at: the service has it skip exactly these there
// (--ignore-unknown-option), so that a profile made for Windows connects.
inline constexpr std::array<std::string_view, 7> kWindowsOnlyOptions = {
    "block-outside-dns", "register-dns", "ip-win32", "windows-driver", "dhcp-release", "dhcp-renew", "tap-sleep"};

// Tags of the inline blocks whose content is data (keys, certificates, a
// PKCS#12 bundle in Base64, a revocation list, fingerprints, credentials),
// taken instead of a file that root would open.
// Two are judged by their content as well: a <key> that is encrypted, and
// an <http-proxy-user-pass> without a password, would have OpenVPN ask for
// the missing secret on the console.
inline constexpr std::array<std::string_view, 12> kInlineBlockTags = {
    "ca",          "cert",         "key",        "tls-auth", "tls-crypt",      "tls-crypt-v2",
    "extra-certs", "pkcs12",       "crl-verify", "peer-fingerprint", "auth-user-pass", "http-proxy-user-pass"};
// The one block whose content is options: each of its lines must be one that
// OpenVPN takes inside it (in_connection above), a comment or blank.
inline constexpr std::string_view kConnectionTag = "connection";

}  // namespace sessions

namespace sessions::profile_policy {

// Why a line or a block is refused; the text that follows "it" in a refusal.
enum class Why {
  kRunsCode,
  kFile,
  kTerminal,
  kManagement,
  kEnvironment,
  kControl,
  kUnknown,
  kUnreadable,
  kArguments,
  kNotInConnection,
  kBrokenBlock,
  kUnknownBlock,
  kUnclosedBlock,
  kListens,
  kPrivilegedPort,
  kProxyPrompt,
  kEncryptedKey,
  kNoPassword,
  kRemoved,    // an option that OpenVPN no longer has (ReplacementOf says what to do)
  kDnsScript,  // up or down running a DNS helper script, which the service's own scripts replace
};

std::string_view Explain(Why why);

// Directives that are refused, with the reason a refusal gives. Any other
// name outside the allow-list is "not known".
struct Refused {
  std::string_view name;
  Why why;
};
inline constexpr Refused kRefusedDirectives[] = {
    {"up", Why::kRunsCode}, {"down", Why::kRunsCode}, {"route-up", Why::kRunsCode},
    {"route-pre-down", Why::kRunsCode}, {"ipchange", Why::kRunsCode}, {"learn-address", Why::kRunsCode},
    {"client-connect", Why::kRunsCode}, {"client-disconnect", Why::kRunsCode}, {"tls-verify", Why::kRunsCode},
    {"auth-user-pass-verify", Why::kRunsCode}, {"tls-crypt-v2-verify", Why::kRunsCode},
    {"script-security", Why::kRunsCode}, {"plugin", Why::kRunsCode}, {"engine", Why::kRunsCode},
    {"providers", Why::kRunsCode}, {"pkcs11-providers", Why::kRunsCode}, {"iproute", Why::kRunsCode},
    {"dns-updown", Why::kRunsCode},
    {"ca", Why::kFile}, {"capath", Why::kFile}, {"cert", Why::kFile}, {"key", Why::kFile}, {"tls-auth", Why::kFile},
    {"tls-crypt", Why::kFile}, {"tls-crypt-v2", Why::kFile}, {"extra-certs", Why::kFile}, {"dh", Why::kFile},
    {"pkcs12", Why::kFile}, {"secret", Why::kFile}, {"crl-verify", Why::kFile}, {"askpass", Why::kFile},
    {"http-proxy-user-pass", Why::kFile}, {"log", Why::kFile}, {"log-append", Why::kFile}, {"status", Why::kFile},
    {"writepid", Why::kFile}, {"cd", Why::kFile}, {"chroot", Why::kFile}, {"tmp-dir", Why::kFile},
    {"config", Why::kFile}, {"replay-persist", Why::kFile}, {"genkey", Why::kFile}, {"dev-node", Why::kFile},
    {"tls-export-cert", Why::kFile}, {"client-config-dir", Why::kFile}, {"ifconfig-pool-persist", Why::kFile},
    {"static-challenge", Why::kTerminal},
    {"setenv-safe", Why::kEnvironment},
    {"daemon", Why::kControl}, {"user", Why::kControl}, {"group", Why::kControl}, {"setcon", Why::kControl},
    // Where OpenVPN for Windows looks for route.exe and netsh.exe, which it runs as the system account.
    {"win-sys", Why::kRunsCode},
};

// Options that OpenVPN 2.6 no longer has, and what to do instead.
struct Removed {
  std::string_view name;
  std::string_view instead;
};
inline constexpr Removed kRemovedDirectives[] = {
    {"tls-remote", "use \"verify-x509-name NAME name\" instead"},
    {"keysize", "delete the line (the cipher decides the key's size)"},
    {"key-method", "delete the line (method 2 is the only one)"},
    {"no-iv", "delete the line"},
    {"ncp-disable", "delete the line (data-ciphers decides)"},
};


// Whether a refusal of this kind is one of those that a profile could use
// against the host: running code, opening files, listening, asking for a
// secret, changing the scripts' environment or the process's owner. The
// others (an unknown name, unreadable arguments, a broken block) are plain
// mistakes, and are not logged as a security matter.
bool IsSecurityRefusal(Why why);

// What to do instead of an option that OpenVPN no longer has; empty for
// any other name.
std::string_view ReplacementOf(std::string_view name);

// The explanation of a refused directive line: 'line 4: "plugin" is not
// allowed: it runs or loads code', with "with these arguments" for an
// allowed directive refused for its arguments, and what replaces a removed
// option.
std::string DirectiveRefusal(std::size_t line_number, std::string_view word, Why why, bool arguments);

// Why a directive outside the allow-list is refused. A leading "--" and
// quotes around the name are dropped first, as OpenVPN drops them.
Why RefusalOf(std::string_view name);

const AllowedDirective* FindAllowed(std::string_view name);

// What the rest of the profile tells one line's judgement, and what the
// line tells the rules that look at the whole profile.
struct LineFacts {
  // In: an <http-proxy-user-pass> block gives the HTTP proxy of this line
  // its credentials.
  bool proxy_credentials = false;
  // Out: the line is an accepted remote, so the profile names a server.
  bool names_remote = false;
};

std::optional<Why> JudgeArguments(const AllowedDirective& directive, std::span<const std::string> words,
                                  LineFacts& facts);

// Why a directive line (not a comment, not blank) is refused, or nullopt
// when it is an allowed directive whose arguments pass. `line` is the line
// as the check reads it; `rest` is what follows its first word in the
// profile up to the line feed (or further: it is cut there), so that the
// arguments are read as OpenVPN reads them, lone carriage returns being
// blanks to it.
std::optional<Why> JudgeDirective(std::string_view line, std::string_view rest, bool in_connection, LineFacts& facts);

// Why the content of an inline data block of `tag` is refused, or nullopt:
// an encrypted <key>, or an <http-proxy-user-pass> without a password,
// would have OpenVPN ask on the console.
std::optional<Why> JudgeBlockContent(std::string_view tag, std::string_view content);

// Whether credentials in a block (a user name on the first line, the
// password on the second) lack the password, which OpenVPN would then ask
// for on the console.
bool LacksPassword(std::string_view content);

// What one data block of `tag`, whose opening line begins at byte `opening`
// of `text` and whose closing line at `closing`, tells the check: why it
// is refused, if it is; whether it gives the HTTP proxy its credentials;
// whether it is an <auth-user-pass> block without a password.
struct DataBlock {
  std::optional<Why> refusal;
  bool gives_proxy_credentials = false;
  bool lacks_password = false;
};
DataBlock JudgeDataBlock(std::string_view tag, std::string_view text, std::size_t opening, std::size_t closing);

// Why a profile whose every line passed is still refused when it names no
// remote: without one OpenVPN waits for a peer instead of connecting out.
inline constexpr std::string_view kNoRemoteRefusal =
    "the profile names no server (no \"remote\" line): OpenVPN would wait for a peer on every interface, and the "
    "service runs OpenVPN as a client only";

// How a refusal names a directive or a block: the name in quotes or angle
// brackets when it is shaped like an option name, else "this line" or
// "this block", so that a pasted key never reaches the log.
std::string LineName(std::string_view word);
std::string BlockName(std::string_view tag);

// Why a block of `tag` that the check could not take is refused.
Why BlockRefusal(std::string_view tag);

}  // namespace sessions::profile_policy
