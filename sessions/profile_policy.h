#pragma once
// What the service allows a profile to make OpenVPN do: one directive line,
// one inline block's content or one name judged at a time, and the words a
// refusal gives. The profile check (vpn_profile_checker.h) reads a profile
// into lines and blocks as OpenVPN reads it and asks this part about each.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sessions/vpn_profile_checker.h"

namespace sessions::profile_policy {

// White space as the check and OpenVPN's parser read it: blanks and tabs
// between a directive and its arguments; inside a line, what isspace()
// takes in the C locale (a line of the check holds neither line feeds nor
// carriage returns).
inline bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }
inline bool IsLineSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }
// The first index from `i` on whose character `is_space` does not take.
inline std::size_t Skip(std::string_view s, std::size_t i, bool (*is_space)(char)) {
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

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

// The arguments that OpenVPN reads in `rest` (what follows a directive up to
// the line feed), split as its parse_line() splits them; nullopt for what
// stops OpenVPN with an error (an open quote, a stray backslash, a word too
// long), which is refused rather than read.
std::optional<std::vector<std::string>> SplitArguments(std::string_view rest);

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

// The first word of a line as the allow-list matches it: from the first
// character that is not a blank or a tab to the next blank or tab. OpenVPN
// would also split at other white space, but a first word holding any is
// no allowed name, so such a line is refused.
struct FirstWord {
  std::string_view word;
  std::size_t end = 0;  // in the line
};

FirstWord FirstWordOf(std::string_view line);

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

// The tag of a line whose first word looks like an opening tag ("<name>",
// "<name>x", "<name></other>", "\"<name>\""), or nullopt.
std::optional<std::string_view> OpeningTagOf(std::string_view line);
bool ClosesTag(std::string_view line, std::string_view tag);

// Why a block of `tag` that the check could not take is refused.
Why BlockRefusal(std::string_view tag);

}  // namespace sessions::profile_policy
