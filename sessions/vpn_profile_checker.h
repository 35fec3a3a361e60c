#pragma once

// The profile directive allow-list: the check that stands between a profile
// sent by the unprivileged desktop program and the OpenVPN process that the
// service starts as root.
//
// The check works by subtraction. It removes what it recognises as harmless
// (the first inline block of ca, cert, key and tls-auth, every line that
// begins with an allowed directive, the run of comment lines at the top of
// what is left, blank lines) and refuses the profile when any printable
// ASCII character is left. What is left, the leftover, is the reason of a
// refusal. Wherever the check and OpenVPN could read a profile differently
// (line lengths, lone carriage returns next to tags, what ends a block,
// directives that read files) the check refuses rather than guess; each such
// place is explained in vpn_profile_checker.cc.
//
// Everything here runs in time linear in the size of the profile.

#include <array>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace sessions {

// The allowed directives, in the order in which the check tries them. An
// entry matches with its trailing blanks stripped, so "dev " matches exactly
// like "dev"; "cipher " stands twice and the second finds nothing.
inline constexpr std::array<std::string_view, 38> VPN_PROFILE_FIELDS = {
    "client",
    "dev ",
    "proto ",
    "key-direction ",
    "remote ",
    "resolv-retry ",
    "nobind",
    "persist-key",
    "persist-tun",
    "remote-cert-tls ",
    "auth ",
    "cipher ",
    "ignore-unknown-option ",
    "block-outside-dns",
    "verb",
    "comp-lzo",
    "auth-nocache",
    "tun-mtu ",
    "mssfix",
    "route-method",
    "route-delay",
    "mute ",
    "reneg-sec ",
    "cipher ",
    "dev-type ",
    "auth-user-pass",
    "explicit-exit-notify",
    "remote-random",
    "http-proxy-retry",
    "http-proxy ",
    "mute-replay-warnings",
    "route",
    "allow-pull-fqdn",
    "tcp-nodelay",
    "tcp-queue-limit",
    "fragment",
    "link-mtu",
    "mtu-test",
};

// Inline-block tags, in the order in which their first block is removed.
inline constexpr std::array<std::string_view, 4> kInlineBlockTags = {"ca", "cert", "key", "tls-auth"};
// Most line ends between an opening tag and its closing tag: 499 lines of
// content when the tags stand on lines of their own.
inline constexpr int kMaxBlockLineEnds = 500;
// Longest profile line, in bytes, that is accepted (carriage returns right
// before its line feed not counted). OpenVPN reads a longer line in pieces
// and takes the rest for a line of its own.
inline constexpr std::size_t kMaxProfileLineBytes = 255;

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
  // carriage return next to a tag) or when the profile could not be checked
  // within the linear bound; the leftover is then that line or the text left
  // so far. Empty otherwise.
  std::string reason;
  // For a refused profile, what identifies the refusal without its content,
  // fit for the log: the line numbers and first words of the refused lines
  // and the refused blocks ("line 4: plugin; line 9: block <tls-crypt>"),
  // or the reason. Empty otherwise.
  std::string summary;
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
// that get_unsupported_params runs, writes the leftover text (verbatim) to
// `out` and every explanation (why a line refused the profile, a missing or
// unreadable file) to `err`, and returns one of the statuses above. Logs
// nothing.
int CheckProfileFile(const std::string& path, std::ostream& out, std::ostream& err);

}  // namespace sessions
