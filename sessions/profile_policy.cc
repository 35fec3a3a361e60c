// What the service allows a profile to make OpenVPN do, and how a refusal
// says why. How a profile's lines, blocks and words are read is the
// reader's (profile_reader.h); this part judges one directive, one block's
// content or one name at a time.

#include "sessions/profile_policy.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "common/ascii_text.h"
#include "sessions/profile_reader.h"

namespace sessions::profile_policy {

using profile_reader::FirstWord;
using profile_reader::FirstWordOf;
using profile_reader::IsBlankOrTab;
using profile_reader::IsLineSpace;
using profile_reader::Skip;
using profile_reader::SplitArguments;
std::string_view Explain(Why why) {
  switch (why) {
    case Why::kRunsCode: return "runs or loads code";
    case Why::kFile: return "reads or writes a file that root would open";
    case Why::kTerminal: return "needs a terminal";
    case Why::kManagement: return "talks to a management port";
    case Why::kEnvironment: return "changes the environment";
    case Why::kControl: return "gives up the service's control of the process";
    case Why::kUnknown: return "is not on the allow-list";
    case Why::kUnreadable: return "has arguments that OpenVPN cannot read (an open quote, a stray backslash)";
    case Why::kArguments: return "has arguments that are not allowed";
    case Why::kNotInConnection: return "cannot stand inside a <connection> block";
    case Why::kBrokenBlock:
      return "breaks the block rules (its tag alone on its line, no line inside that begins with \"<\", at most 499 "
             "lines, no NUL byte in <connection>)";
    case Why::kUnknownBlock: return "is not an inline block the service takes";
    case Why::kUnclosedBlock: return "is never closed";
    case Why::kListens:
      return "makes OpenVPN listen for a peer on every interface, and the service runs OpenVPN as a client only";
    case Why::kPrivilegedPort:
      return "binds a local port below 1024 (or one given by name), which only root may: leave it out or use a "
             "number of 1024 or above";
    case Why::kProxyPrompt:
      return "has OpenVPN ask on the console for the proxy's user name and password: give them in an "
             "<http-proxy-user-pass> block (above any <connection> block that names the proxy)";
    case Why::kEncryptedKey:
      return "holds an encrypted private key, whose passphrase OpenVPN would ask for on the console: decrypt it "
             "(openssl pkey -in key.pem -out plain.pem) and put the plain key in the block";
    case Why::kNoPassword:
      return "gives no password, which OpenVPN would ask for on the console: the user name goes on its first line "
             "and the password on the second";
    case Why::kRemoved: return "was removed from OpenVPN";
    case Why::kDnsScript:
      return "runs a DNS helper script, which is not needed: the service applies the DNS settings that the server "
             "pushes itself, so delete this line (and \"script-security\")";
  }
  return "is not on the allow-list";
}

bool IsSecurityRefusal(Why why) {
  switch (why) {
    case Why::kUnknown:
    case Why::kUnreadable:
    case Why::kArguments:
    case Why::kNotInConnection:
    case Why::kBrokenBlock:
    case Why::kUnknownBlock:
    case Why::kUnclosedBlock:
    case Why::kRemoved:
      return false;
    default:
      return true;
  }
}

std::string_view ReplacementOf(std::string_view name) {
  for (const Removed& removed : kRemovedDirectives) {
    if (removed.name == name) return removed.instead;
  }
  return {};
}

// Why a directive outside the allow-list is refused. A leading "--" and
// quotes around the name are dropped first, as OpenVPN drops them.
Why RefusalOf(std::string_view name) {
  if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front()) {
    name = name.substr(1, name.size() - 2);
  }
  if (name.size() >= 3 && name.starts_with("--")) name.remove_prefix(2);
  if (name.starts_with("management")) return Why::kManagement;
  for (const Refused& refused : kRefusedDirectives) {
    if (refused.name == name) return refused.why;
  }
  if (!ReplacementOf(name).empty()) return Why::kRemoved;
  return Why::kUnknown;
}

namespace {

// The allowed directives by name.
class DirectiveTable {
 public:
  DirectiveTable() {
    for (const AllowedDirective& directive : kAllowedDirectives) {
      if (directive.name.size() < by_length_.size()) by_length_[directive.name.size()].push_back(&directive);
    }
  }
  const AllowedDirective* Find(std::string_view name) const {
    if (name.size() >= by_length_.size()) return nullptr;
    for (const AllowedDirective* directive : by_length_[name.size()]) {
      if (directive->name == name) return directive;
    }
    return nullptr;
  }

 private:
  std::array<std::vector<const AllowedDirective*>, 32> by_length_;
};

}  // namespace

const AllowedDirective* FindAllowed(std::string_view name) {
  static const DirectiveTable table;
  return table.Find(name);
}


namespace {

// The protocols of a client, which connects out, and of a server, which
// listens, as OpenVPN's ascii2proto() spells them.
constexpr std::string_view kClientProtocols[] = {"udp",  "udp4",       "udp6",        "tcp",        "tcp4",
                                                 "tcp6", "tcp-client", "tcp4-client", "tcp6-client"};
constexpr std::string_view kServerProtocols[] = {"tcp-server", "tcp4-server", "tcp6-server"};

template <std::size_t N>
bool IsOneOf(std::string_view word, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), word) != std::end(set);
}

// `word` names a protocol OpenVPN may take from a profile; otherwise why not.
std::optional<Why> JudgeProtocol(std::string_view word) {
  if (IsOneOf(word, kClientProtocols)) return std::nullopt;
  return IsOneOf(word, kServerProtocols) ? Why::kListens : Why::kArguments;
}

// A local port that root does not need to bind: a decimal number of 1024
// or above, or 0 (any port). OpenVPN passes the word to getaddrinfo(),
// which would also take a service name ("domain" is 53).
bool IsUnprivilegedPort(std::string_view word) {
  if (word.empty() || word.find_first_not_of("0123456789") != std::string_view::npos) return false;
  unsigned long value = 0;
  for (char c : word) {
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return false;
  }
  return value == 0 || value >= 1024;
}

// Values of the dns option, as the platform scripts check the values that
// reach them: an address (a port after it, an IPv6 one in brackets), a
// domain name, a whole number in a range.
bool IsDnsAddress(std::string_view word) {
  return !word.empty() && word.size() <= 47 && word.find_first_not_of("0123456789abcdefABCDEF:.[]") == std::string_view::npos;
}

bool IsDomainName(std::string_view word) {
  if (word.empty() || word.size() > 253 || word.find_first_not_of(
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") != std::string_view::npos) {
    return false;
  }
  return word.front() != '.' && word.front() != '-' && word.back() != '-' && word.find("..") == std::string_view::npos &&
         word.find(".-") == std::string_view::npos && word.find("-.") == std::string_view::npos;
}

bool IsNumberIn(std::string_view word, long low, long high) {
  const bool negative = word.starts_with('-');
  const std::string_view digits = word.substr(negative ? 1 : 0);
  if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  long value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  if (negative) value = -value;
  return value >= low && value <= high;
}

template <typename Predicate>
bool AllOf(std::span<const std::string> words, Predicate valid) {
  return !words.empty() && std::all_of(words.begin(), words.end(), [&](const std::string& w) { return valid(w); });
}

// "dns search-domains D..." and "dns server N SETTING VALUE...", each value
// plain: they reach the platform scripts' environment.
bool IsPlainDnsOption(std::span<const std::string> words) {
  if (words.empty()) return false;
  if (words[0] == "search-domains") return AllOf(words.subspan(1), IsDomainName);
  if (words[0] != "server" || words.size() < 4 || !IsNumberIn(words[1], -128, 127)) return false;
  const std::string& setting = words[2];
  const std::span<const std::string> values = words.subspan(3);
  if (setting == "address") return values.size() <= 8 && AllOf(values, IsDnsAddress);
  if (setting == "resolve-domains") return AllOf(values, IsDomainName);
  if (values.size() != 1) return false;
  if (setting == "port") return IsNumberIn(values[0], 1, 65535);
  if (setting == "dnssec") return values[0] == "yes" || values[0] == "no" || values[0] == "optional";
  if (setting == "transport") return values[0] == "plain" || values[0] == "DoH" || values[0] == "DoT";
  if (setting == "sni") return IsDomainName(values[0]);
  return false;
}

// "setenv NAME [VALUE]" that OpenVPN takes as an option (kSetenvOptions).
bool IsSetenvOption(std::span<const std::string> words) {
  return std::any_of(std::begin(kSetenvOptions), std::end(kSetenvOptions), [&](const SetenvOption& option) {
    return words.size() == option.values + 1 && words[0] == option.name &&
           (option.value.empty() || words[1] == option.value);
  });
}

// Helper scripts that apply pushed DNS settings, which profiles made for
// other clients run from up and down.
bool NamesDnsScript(std::string_view rest) {
  for (std::string_view script : {"update-resolv-conf", "update-systemd-resolved"}) {
    if (rest.find(script) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string DirectiveRefusal(std::size_t line_number, std::string_view word, Why why, bool arguments) {
  std::string text = "line " + std::to_string(line_number) + ": " + LineName(word) + " is not allowed" +
                     (arguments ? " with these arguments" : "") + ": it " + std::string(Explain(why));
  if (why == Why::kRemoved) text.append(": ").append(ReplacementOf(word));
  return text;
}

// Whether OpenVPN may take `directive` with `words`. auth-user-pass FILE and
// the credentials FILE of http-proxy and socks-proxy make OpenVPN, as root,
// read FILE and send its first two lines away (for socks-proxy the third
// word is always such a file); auth-retry interact, and an HTTP proxy in
// auto mode that has no credentials block, ask on the console; "setenv opt
// X ..." is X for OpenVPN (which only warns when it does not know X), while
// any other setenv changes the environment of the scripts that run as root.
// A server-side protocol has OpenVPN listen, and so would a profile without
// a remote (which `facts` notes for the profile-wide rule).
std::optional<Why> JudgeArguments(const AllowedDirective& directive, std::span<const std::string> words,
                                  LineFacts& facts) {
  switch (directive.arguments) {
    case ProfileArguments::kAny:
      return std::nullopt;
    case ProfileArguments::kNone:
      if (words.empty()) return std::nullopt;
      return Why::kFile;
    case ProfileArguments::kNoFileThird:
      if (words.size() < 3) return std::nullopt;
      if (words[2] == "auto" || words[2] == "auto-nct") {
        if (facts.proxy_credentials) return std::nullopt;
        return Why::kProxyPrompt;
      }
      return Why::kFile;
    case ProfileArguments::kNoThird:
      if (words.size() < 3) return std::nullopt;
      return Why::kFile;
    case ProfileArguments::kNoInteract:
      if (words.size() == 1 && (words[0] == "none" || words[0] == "nointeract")) return std::nullopt;
      if (!words.empty() && words[0] == "interact") return Why::kTerminal;
      return Why::kArguments;
    case ProfileArguments::kSetenv: {
      if (IsSetenvOption(words)) return std::nullopt;
      if (words.size() < 2 || words[0] != "opt") return Why::kEnvironment;
      const AllowedDirective* inner = FindAllowed(words[1]);
      if (inner == nullptr) return RefusalOf(words[1]);
      if (inner->arguments == ProfileArguments::kSetenv) return Why::kEnvironment;
      return JudgeArguments(*inner, words.subspan(2), facts);
    }
    case ProfileArguments::kDns:
      return IsPlainDnsOption(words) ? std::nullopt : std::optional<Why>(Why::kArguments);
    case ProfileArguments::kClientProtocol:
      if (words.empty()) return Why::kArguments;
      if (auto why = JudgeProtocol(words[0])) return why;
      return words.size() == 1 ? std::nullopt : std::optional<Why>(Why::kArguments);
    case ProfileArguments::kRemote:
      if (words.empty() || words.size() > 3) return Why::kArguments;
      if (words.size() == 3) {
        if (auto why = JudgeProtocol(words[2])) return why;
      }
      facts.names_remote = true;
      return std::nullopt;
    case ProfileArguments::kUnprivilegedPort:
      if (words.size() == 1 && IsUnprivilegedPort(words[0])) return std::nullopt;
      return words.size() == 1 ? Why::kPrivilegedPort : Why::kArguments;
  }
  return Why::kUnknown;
}


std::optional<Why> JudgeDirective(std::string_view line, std::string_view rest, bool in_connection, LineFacts& facts) {
  const FirstWord first = FirstWordOf(line);
  const AllowedDirective* directive = FindAllowed(first.word);
  if (directive == nullptr) {
    const Why why = RefusalOf(first.word);
    if ((first.word == "up" || first.word == "down") && NamesDnsScript(rest.substr(0, rest.find('\n')))) {
      return Why::kDnsScript;
    }
    return why;
  }
  if (in_connection && !directive->in_connection) return Why::kNotInConnection;
  if (directive->arguments == ProfileArguments::kAny) return std::nullopt;
  const auto words = SplitArguments(rest.substr(0, rest.find('\n')));
  if (!words) return Why::kUnreadable;
  return JudgeArguments(*directive, *words, facts);
}

std::optional<Why> JudgeBlockContent(std::string_view tag, std::string_view content) {
  if (tag == "key") {
    // PKCS#8 ("BEGIN ENCRYPTED PRIVATE KEY") and the older PEM form with
    // its encryption header.
    if (content.find("ENCRYPTED PRIVATE KEY") != std::string_view::npos ||
        content.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos) {
      return Why::kEncryptedKey;
    }
  } else if (tag == "http-proxy-user-pass") {
    if (LacksPassword(content)) return Why::kNoPassword;
  }
  return std::nullopt;
}

DataBlock JudgeDataBlock(std::string_view tag, std::string_view text, std::size_t opening, std::size_t closing) {
  // From the opening tag's line feed on, as OpenVPN reads the block:
  // carriage returns before that feed end the tag's line for it.
  const std::size_t feed = text.find('\n', opening);
  const std::size_t first = feed == std::string_view::npos || feed >= closing ? closing : feed + 1;
  const std::string_view content = text.substr(first, closing - first);
  DataBlock block;
  block.refusal = JudgeBlockContent(tag, content);
  if (block.refusal) return block;
  block.gives_proxy_credentials = tag == "http-proxy-user-pass";
  block.lacks_password = tag == "auth-user-pass" && LacksPassword(content);
  return block;
}

bool LacksPassword(std::string_view content) {
  // OpenVPN takes the first line for the user name and the second for the
  // password, and asks for a password that is empty. A carriage return
  // alone does not count as one here. It reads a block's line only up to a
  // NUL byte and joins it to the next, so lines with one are not the lines
  // seen here: such credentials count as lacking the password.
  if (content.find('\0') != std::string_view::npos) return true;
  const std::size_t first_end = content.find('\n');
  if (first_end == std::string_view::npos) return true;
  std::string_view password = content.substr(first_end + 1);
  password = password.substr(0, password.find('\n'));
  return password.find_first_not_of('\r') == std::string_view::npos;
}

namespace {

// How a refusal names a directive or a tag: only a word shaped like an
// OpenVPN option name (lower-case letters, digits and hyphens, beginning
// with a letter) and either known or short, so that a key pasted without
// its tags (a line of hex digits or Base64) never reaches the log; control
// characters escaped and the length bounded all the same. Anything else is
// "this line" or "this block".
constexpr std::size_t kShownNameBytes = 32;
constexpr std::size_t kShownUnknownNameBytes = 24;

bool IsKnownName(std::string_view name) {
  return FindAllowed(name) != nullptr || RefusalOf(name) != Why::kUnknown;
}

std::optional<std::string> ShownName(std::string_view name) {
  const bool shaped = !name.empty() && name.front() >= 'a' && name.front() <= 'z' &&
                      std::all_of(name.begin(), name.end(), [](char c) {
                        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
                      });
  if (!shaped || (name.size() > kShownUnknownNameBytes && !IsKnownName(name))) return std::nullopt;
  return common::EscapeControlCharacters(name.substr(0, kShownNameBytes));
}

}  // namespace

std::string LineName(std::string_view word) {
  const std::optional<std::string> shown = ShownName(word);
  return shown ? "\"" + *shown + "\"" : std::string("this line");
}

std::string BlockName(std::string_view tag) {
  const std::optional<std::string> shown = ShownName(tag);
  return shown ? "<" + *shown + ">" : std::string("this block");
}

Why BlockRefusal(std::string_view tag) {
  if (tag == kConnectionTag) return Why::kBrokenBlock;
  const bool data = std::find(kInlineBlockTags.begin(), kInlineBlockTags.end(), tag) != kInlineBlockTags.end();
  return data ? Why::kBrokenBlock : Why::kUnknownBlock;
}

}  // namespace sessions::profile_policy
