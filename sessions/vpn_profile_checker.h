#pragma once

// The profile directive allow-list: the check that stands between a profile
// sent by the unprivileged desktop program and the OpenVPN process that the
// service starts as root.
//
// The check works by subtraction. It removes what it recognises as harmless
// (inline blocks of the kInlineBlockTags tags and <connection> blocks whose
// every line is allowed there, every line that begins with an allowed
// directive whose arguments pass, comment lines, blank lines) and refuses
// the profile when any printable ASCII character is left. What is left, the
// leftover, is what a refusal explains, line by line. Wherever the check and
// OpenVPN could read a profile differently (line lengths, lone carriage
// returns next to tags, what ends a block, arguments that OpenVPN would not
// read at all) the check refuses rather than guess; each such place is
// explained in vpn_profile_checker.cc.
//
// Everything here runs in time linear in the size of the profile, and the
// check's working memory does not grow with the blank lines and comments it
// reads past.

#include <array>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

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
// Most line ends between an opening tag and its closing tag: 499 lines of
// content when the tags stand on lines of their own.
inline constexpr int kMaxBlockLineEnds = 500;
// Longest profile line, in bytes, that is accepted (carriage returns right
// before its line feed not counted). OpenVPN reads a longer line in pieces
// and takes the rest for a line of its own.
inline constexpr std::size_t kMaxProfileLineBytes = 255;
// Most refused lines or blocks explained one by one; the rest are counted.
inline constexpr std::size_t kMaxRefusals = 20;

enum class ProfileVerdict {
  kAccepted,  // nothing printable is left
  kRefused,   // the leftover holds a printable ASCII character, or a line refused the whole profile
  kEmpty,     // the profile has no text at all (a lone byte-order mark counts as none)
};

struct ProfileCheck {
  ProfileVerdict verdict = ProfileVerdict::kEmpty;
  // What the check did not recognise. For an accepted profile it holds only
  // white space, control characters or non-ASCII text; empty for kEmpty.
  std::string leftover;
  // Set when one line refused the profile on its own (too long, a lone
  // carriage return next to a tag) or the profile is too large to check; the
  // leftover is then that line. Empty otherwise.
  std::string reason;
  // For a refused profile, what identifies the refusal without its content,
  // fit for the log: the refusals below joined with "; ", or the reason.
  // Empty otherwise.
  std::string summary;
  // One explanation per refused line or block, never with an argument or a
  // block's content: 'line 4: "plugin" is not allowed: it runs or loads
  // code', 'line 6: "auth-user-pass" is not allowed with these arguments: it
  // reads or writes a file that root would open', 'lines 9-14: <secret> is
  // not allowed: it is not an inline block the service takes'. At most
  // kMaxRefusals, then "and N more". Empty when the reason above refused
  // the profile.
  std::vector<std::string> refusals;
  // An accepted profile whose <auth-user-pass> block gives no password:
  // OpenVPN would ask for it on the console (inline credentials never go to
  // the service), unless the connect sends credentials, which take the
  // block's place.
  bool needs_credentials = false;
  // A refused profile with a line or block that could be used against the
  // host (profile_policy::IsSecurityRefusal): code, files, listening,
  // prompts. False for plain mistakes (unknown names, broken blocks).
  bool security = false;
  bool operator==(const ProfileCheck&) const = default;
};

// Checks a profile held in memory: the bytes of the file exactly as read.
// A UTF-8 byte-order mark at the very start is skipped, as OpenVPN skips it.
// Any bytes are accepted as input (only ASCII structure is looked at), so a
// fuzzer can call it directly; the file functions below first make sure the
// bytes are UTF-8 text. Pure: no logging, no I/O, safe on any thread.
ProfileCheck CheckProfileBytes(std::string_view profile);

// The result of get_unsupported_params: `rejected` refuses the connection
// and `text` is logged as its reason: for a refused profile its summary
// (never the refused text itself, which may hold keys or passwords).
struct UnsupportedParams {
  bool rejected = false;
  std::string text;
  bool needs_credentials = false;  // as ProfileCheck::needs_credentials
  bool security = false;           // as ProfileCheck::security
  bool operator==(const UnsupportedParams&) const = default;
};

// Checks the profile file at `ovpn_file_name` (the session file the connect
// has just written):
//   - no regular file there: {false, "The ovpn file doesn't exist:" + path};
//   - an empty file (or one holding only a byte-order mark):
//     {true, "The ovpn file could not be opened:" + path};
//   - otherwise {refused, leftover} from CheckProfileBytes.
// Returns std::nullopt when the file exists but cannot be read or is not
// UTF-8 text; the reason is logged here at error level, since only this
// function has the path and the error, and the caller refuses the connect.
// A line that refused the profile on its own is logged here as well
// ("SECURITY: ..."); the caller logs the refusal with the leftover.
std::optional<UnsupportedParams> get_unsupported_params(const std::string& ovpn_file_name);

// The same check on the bytes that a profile file is about to hold, so that
// a refused profile never reaches the disk:
//   - no text at all (or only a byte-order mark): {true, "The ovpn profile is empty"};
//   - bytes that are not UTF-8 text: std::nullopt, logged here;
//   - otherwise {refused, leftover}, with a line that refused the profile
//     on its own logged here as above.
std::optional<UnsupportedParams> get_unsupported_params_of_text(std::string_view profile);

// Exit statuses of `kovra-rp check-profile FILE`.
inline constexpr int kCheckProfileAccepted = 0;
inline constexpr int kCheckProfileRefused = 1;     // also for an empty file
inline constexpr int kCheckProfileNoFile = 2;      // no regular file at the path
inline constexpr int kCheckProfileUnreadable = 3;  // cannot be read, or not UTF-8 text

// The administrator's command: reads and checks `path` with the very code
// that get_unsupported_params runs, writes the refusals (one a line) to
// `out` and every other explanation (why a line refused the profile, a
// missing or unreadable file) to `err`, and returns one of the statuses
// above. Prints no argument and no block content, and logs nothing.
int CheckProfileFile(const std::string& path, std::ostream& out, std::ostream& err);

// How both checks of a profile for people (kovra-rp check-profile, and
// kovra-ctl check, which checks what connect would send) report `check` of
// `profile`: "accepted: " and the profile's summary (profile_summary.h),
// or each refusal on `out` and a reason on `err`. Returns the status.
int ReportProfileCheck(const ProfileCheck& check, std::string_view profile, std::ostream& out, std::ostream& err);

}  // namespace sessions
