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
// explained in profile_reader.cc. What is allowed, and why, is the
// policy's (profile_policy.h).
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

#include "sessions/profile_policy.h"
#include "sessions/profile_reader.h"

namespace sessions {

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
