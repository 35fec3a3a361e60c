// Fuzzes the profile allow-list (sessions::CheckProfileBytes) against an
// independent model of OpenVPN's configuration reader
// (openvpn_config_model.h): every profile that the check accepts must,
// read as OpenVPN reads it, hold only
//   - directives named in kAllowedDirectives, with the arguments that this
//     harness allows on its own reading of them (no file for auth-user-pass,
//     http-proxy or socks-proxy, no auth-retry interact, setenv only as
//     "setenv opt" followed by an allowed directive, an HTTP proxy's auto
//     mode only beside an <http-proxy-user-pass> block, only protocols that
//     connect out, no local port below 1024),
//   - a remote, so that OpenVPN connects out rather than listens,
//   - inline blocks of the kInlineBlockTags tags, none of which holds an
//     encrypted key or proxy credentials without a password, and
//   - <connection> blocks whose content, read again as OpenVPN reads it,
//     holds only directives allowed there, by the same rules.
// Directives that cannot name an option (non-ASCII or control bytes) are
// unknown options to OpenVPN, which refuses or skips them, and are let
// through. Anything else is a finding: the check let an option through.
//
// Also checked: the verdict and the leftover agree with each other, as
// vpn_profile_checker.h describes them, and the whole result is the one
// that the frozen copy of the check (tests/sessions/profile_check_oracle.*)
// gives, so that a change to how the check keeps its lines changes nothing
// it answers.
//
// A custom mutator adds line-level edits (inserting directive lines,
// blocks, comments, line ends of each kind) to libFuzzer's byte-level ones,
// so that the inputs look like profiles more often.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/openvpn_config_model.h"
#include "fuzz/support/fuzz_support.h"
#include "sessions/profile_policy.h"
#include "sessions/vpn_profile_checker.h"
#include "tests/sessions/profile_check_oracle.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

using fuzz_support::Finding;

const sessions::AllowedDirective* FindAllowed(std::string_view name) {
  for (const sessions::AllowedDirective& directive : sessions::kAllowedDirectives) {
    if (directive.name == name) return &directive;
  }
  return nullptr;
}

bool IsInlineTag(std::string_view name) {
  return std::find(sessions::kInlineBlockTags.begin(), sessions::kInlineBlockTags.end(), name) !=
         sessions::kInlineBlockTags.end();
}

// What the harness knows of the whole profile when it judges one directive.
struct ProfileFacts {
  bool proxy_credentials = false;  // an <http-proxy-user-pass> block at top level
};

bool IsClientProtocol(const std::string& word) {
  for (const char* proto : {"udp", "udp4", "udp6", "tcp", "tcp4", "tcp6", "tcp-client", "tcp4-client", "tcp6-client"}) {
    if (word == proto) return true;
  }
  return false;
}

// What is wrong with `name` taking `args`, or an empty text.
std::string ArgumentObjection(const sessions::AllowedDirective& allowed, const std::vector<std::string>& args,
                              size_t from, const ProfileFacts& facts) {
  const size_t count = args.size() - std::min(from, args.size());
  auto arg = [&](size_t i) -> const std::string& { return args[from + i]; };
  switch (allowed.arguments) {
    case sessions::ProfileArguments::kAny:
      return {};
    case sessions::ProfileArguments::kNone:
      return count == 0 ? std::string() : std::string(allowed.name) + " with a file: " + arg(0);
    case sessions::ProfileArguments::kNoFileThird:
      if (count < 3) return {};
      if (arg(2) == "auto" || arg(2) == "auto-nct") {
        return facts.proxy_credentials ? std::string() : std::string(allowed.name) + " auto without credentials";
      }
      return std::string(allowed.name) + " with a credentials file: " + arg(2);
    case sessions::ProfileArguments::kNoThird:
      return count < 3 ? std::string() : std::string(allowed.name) + " with a credentials file: " + arg(2);
    case sessions::ProfileArguments::kClientProtocol:
      return count == 1 && IsClientProtocol(arg(0)) ? std::string() : std::string(allowed.name) + " that may listen";
    case sessions::ProfileArguments::kRemote:
      if (count >= 1 && count <= 2) return {};
      return count == 3 && IsClientProtocol(arg(2)) ? std::string() : std::string(allowed.name) + " that may listen";
    case sessions::ProfileArguments::kUnprivilegedPort: {
      // Leading zeros change nothing for getaddrinfo().
      const std::string number = count == 1 ? arg(0).substr(std::min(arg(0).find_first_not_of('0'), arg(0).size())) : "";
      const bool digits = count == 1 && !arg(0).empty() && number.size() <= 5 &&
                          arg(0).find_first_not_of("0123456789") == std::string::npos;
      const long port = !digits ? -1 : number.empty() ? 0 : std::stol(number);
      return port == 0 || (port >= 1024 && port <= 65535) ? std::string()
                                                          : std::string(allowed.name) + " with a privileged port";
    }
    case sessions::ProfileArguments::kNoInteract:
      if (count == 1 && (arg(0) == "none" || arg(0) == "nointeract")) return {};
      return std::string(allowed.name) + " with " + (count ? arg(0) : std::string("nothing"));
    case sessions::ProfileArguments::kDns:
      // Only ever the platform scripts' environment, whose values they check.
      return {};
    case sessions::ProfileArguments::kSetenv: {
      // The names OpenVPN takes as options, with exactly their arguments.
      if ((count == 1 && (arg(0) == "PUSH_PEER_INFO" || arg(0) == "REMOTE_RANDOM_HOSTNAME")) ||
          (count == 2 && (arg(0) == "SERVER_POLL_TIMEOUT" || (arg(0) == "FORWARD_COMPATIBLE" && arg(1) == "1")))) {
        return {};
      }
      // "setenv opt" and nothing more: OpenVPN reads the option "setenv opt",
      // which it does not know, and only warns.
      if (count == 1 && arg(0) == "opt") return {};
      if (count < 2 || arg(0) != "opt") return "setenv that changes the environment";
      const sessions::AllowedDirective* inner = FindAllowed(arg(1));
      if (inner == nullptr) return "setenv opt " + arg(1);
      if (inner->arguments == sessions::ProfileArguments::kSetenv) return "setenv opt setenv";
      return ArgumentObjection(*inner, args, from + 2, facts);
    }
  }
  return "an argument rule this harness does not know";
}

// Why OpenVPN must not be given this directive from an accepted profile,
// or an empty text when it may. `in_connection`: read from the content of
// a <connection> block.
std::string Objection(const openvpn_model::Directive& d, bool in_connection, const ProfileFacts& facts) {
  if (!openvpn_model::CanNameAnOption(d.name)) return {};
  if (d.inline_block) {
    if (in_connection) return "an inline block of " + d.name + " inside a connection block";
    const std::string content = d.args.empty() ? std::string() : d.args[0];
    if (d.name == "key" && (content.find("ENCRYPTED PRIVATE KEY") != std::string::npos ||
                            content.find("Proc-Type: 4,ENCRYPTED") != std::string::npos)) {
      return "an encrypted key, whose passphrase OpenVPN would ask for";
    }
    if (d.name == "http-proxy-user-pass") {
      const size_t end = content.find('\n');
      const std::string password = end == std::string::npos ? "" : content.substr(end + 1, content.find('\n', end + 1) - end - 1);
      if (password.empty()) return "proxy credentials without a password, which OpenVPN would ask for";
    }
    if (IsInlineTag(d.name)) return {};
    if (d.name != sessions::kConnectionTag) return "an inline block of " + d.name;
    if (d.nested.stopped) return {};  // OpenVPN stops before it acts on any option
    for (const openvpn_model::Directive& inner : d.nested.directives) {
      std::string objection = Objection(inner, true, facts);
      if (!objection.empty()) {
        return objection + " inside a connection block (its line " + std::to_string(inner.line) + ")";
      }
    }
    return {};
  }
  const sessions::AllowedDirective* allowed = FindAllowed(d.name);
  if (allowed == nullptr) return "the directive " + d.name;
  if (in_connection && !allowed->in_connection) return "the directive " + d.name + " inside a connection block";
  return ArgumentObjection(*allowed, d.args, 0, facts);
}

// Whether OpenVPN would take a remote from `d` (so that it connects out).
bool NamesRemote(const openvpn_model::Directive& d) {
  if (d.inline_block) {
    if (d.name != sessions::kConnectionTag) return false;
    return std::any_of(d.nested.directives.begin(), d.nested.directives.end(), NamesRemote);
  }
  if (d.name == "remote") return !d.args.empty();
  return d.name == "setenv" && d.args.size() >= 3 && d.args[0] == "opt" && d.args[1] == "remote";
}

bool IsPrintableAscii(char c) { return c >= 0x21 && c <= 0x7e; }

void CheckSameAsOracle(std::string_view profile, const sessions::ProfileCheck& check) {
  const sessions::ProfileCheck expected = sessions::profile_check_oracle::CheckProfileBytes(profile);
  if (check.verdict != expected.verdict) Finding("the verdict differs from the oracle's", "", profile);
  if (check.leftover != expected.leftover) {
    Finding("the leftover differs from the oracle's", check.leftover + "|" + expected.leftover, profile);
  }
  if (check.reason != expected.reason) Finding("the reason differs from the oracle's", check.reason, profile);
  if (check.summary != expected.summary || check.refusals != expected.refusals) {
    Finding("the explanations differ from the oracle's", check.summary + "|" + expected.summary, profile);
  }
}

void CheckVerdict(std::string_view profile, const sessions::ProfileCheck& check) {
  std::string_view text = profile;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const bool empty = text.empty();
  if (empty != (check.verdict == sessions::ProfileVerdict::kEmpty)) {
    Finding("kEmpty is not the verdict of exactly the empty profiles", "", profile);
  }
  const bool printable = std::any_of(check.leftover.begin(), check.leftover.end(), IsPrintableAscii);
  if (check.verdict == sessions::ProfileVerdict::kAccepted && (printable || !check.reason.empty())) {
    Finding("accepted with printable text left or with a reason", check.leftover + "|" + check.reason, profile);
  }
  const bool names_no_server =
      check.refusals == std::vector<std::string>{std::string(sessions::profile_policy::kNoRemoteRefusal)};
  if (check.verdict == sessions::ProfileVerdict::kRefused && !printable && check.reason.empty() && !names_no_server) {
    Finding("refused without printable text left and without a reason", check.leftover, profile);
  }
  if (check.verdict == sessions::ProfileVerdict::kEmpty && !(check.leftover.empty() && check.reason.empty())) {
    Finding("an empty profile with a leftover or a reason", "", profile);
  }
}

// ---------------------------------------------------------------------------
// Line-level mutations

const char* const kFragments[] = {
    "client",         "dev tun",        "proto udp",         "remote vpn.example.com 1194",
    "nobind",         "persist-key",    "verb 3",            "auth-user-pass",
    "auth-user-pass x", "http-proxy p 8080", "http-proxy p 8080 auto", "http-proxy p 8080 /f basic",
    "socks-proxy s 1080 /f", "auth-retry interact", "auth-retry nointeract", "setenv opt verb 3",
    "setenv opt auth-user-pass x", "setenv X y",  "setenv opt setenv opt verb", "ping-exit 10", "float",
    "nobind", "<tls-crypt-v2>", "</tls-crypt-v2>", "<peer-fingerprint>", "</peer-fingerprint>",
    "<extra-certs>", "</extra-certs>", "<secret>", "</secret>", "remote h 1 tcp",
    "route",          "route-method exe", "cipher AES-256-GCM", "# comment",
    "#",              ";x",             "",                  " ",
    "\t",             "<ca>",           "</ca>",             "<cert>",
    "</cert>",        "<key>",          "</key>",            "<tls-auth>",
    "</tls-auth>",    "<ca></ca>",      "<tls-crypt>",       "</tls-crypt>",
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8A", "-----BEGIN CERTIFICATE-----", "plugin /x.so",
    "up /x.sh",       "script-security 2", "--up /x.sh",     "\"up\" /x.sh",
    "'up' /x.sh",     "u\\p",           "\\#up",             "config /etc/x",
    "\v</ca>",        "\f#x",           "\xEF\xBB\xBF",      "route\x00up",
    "<connection>",   "</connection>",  "<auth-user-pass>",  "</auth-user-pass>",
    "ignore-unknown-option up", "</ca>client", "</ca> #x",   "<ca>\r",
    "socks-proxy s 1080 auto", "proto tcp-server", "remote h 1 tcp-server", "lport 53", "lport 5353",
    "setenv opt remote h 1", "<http-proxy-user-pass>", "</http-proxy-user-pass>", "Proc-Type: 4,ENCRYPTED",
    "lport 0000001024", "lport 00000",
    "-----BEGIN ENCRYPTED PRIVATE KEY-----",
};

std::vector<std::string> SplitAtFeeds(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      lines.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return lines;
}

std::string LineMutation(std::string_view input, std::minstd_rand& random) {
  std::vector<std::string> lines = SplitAtFeeds(input);
  const size_t at = random() % (lines.size() + 1);
  switch (random() % 6) {
    case 0:  // insert a fragment line
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), kFragments[random() % std::size(kFragments)]);
      break;
    case 1:  // insert a whole block
      {
        const size_t pick = random() % (sessions::kInlineBlockTags.size() + 1);
        const char* tag = pick < sessions::kInlineBlockTags.size() ? sessions::kInlineBlockTags[pick].data()
                                                                    : sessions::kConnectionTag.data();
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at),
                     {"<" + std::string(tag) + ">", kFragments[random() % std::size(kFragments)],
                      "</" + std::string(tag) + ">"});
      }
      break;
    case 2:  // duplicate a line
      if (at < lines.size()) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), lines[at]);
      break;
    case 3:  // remove a line
      if (at < lines.size()) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
      break;
    case 4:  // join two lines with a carriage return or a NUL, or end one with carriage returns
      if (at + 1 < lines.size() && random() % 2) {
        static const std::string kJoins[] = {"\r", "\r\r", std::string(1, '\0')};
        lines[at] += kJoins[random() % std::size(kJoins)] + lines[at + 1];
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at) + 1);
      } else if (at < lines.size()) {
        lines[at] += random() % 2 ? "\r" : "\r\r";
      }
      break;
    case 5:  // append a fragment to a line
      if (at < lines.size()) {
        lines[at] += random() % 2 ? " " : "\r";
        lines[at] += kFragments[random() % std::size(kFragments)];
      }
      break;
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    if (i + 1 < lines.size()) out += '\n';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::QuietLogging();
  return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  std::minstd_rand random(seed);
  if (random() % 3 != 0) return LLVMFuzzerMutate(data, size, max_size);
  std::string mutated = LineMutation(std::string_view(reinterpret_cast<const char*>(data), size), random);
  if (mutated.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
  std::memcpy(data, mutated.data(), mutated.size());
  return mutated.size();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view profile(reinterpret_cast<const char*>(data), size);
  const sessions::ProfileCheck check = sessions::CheckProfileBytes(profile);
  CheckVerdict(profile, check);
  CheckSameAsOracle(profile, check);
  if (check.verdict != sessions::ProfileVerdict::kAccepted) return 0;

  const openvpn_model::Reading reading = openvpn_model::ReadConfig(profile);
  ProfileFacts facts;
  for (const openvpn_model::Directive& directive : reading.directives) {
    if (directive.inline_block && directive.name == "http-proxy-user-pass") facts.proxy_credentials = true;
  }
  if (!reading.stopped && std::none_of(reading.directives.begin(), reading.directives.end(), NamesRemote)) {
    Finding("the check accepted a profile that names no server", "", profile);
  }
  for (const openvpn_model::Directive& directive : reading.directives) {
    const std::string objection = Objection(directive, false, facts);
    if (objection.empty()) continue;
    std::string detail = "OpenVPN would read " + objection + " (line " + std::to_string(directive.line) + ")";
    if (reading.stopped) {
      detail += "; it would stop later, at line " + std::to_string(reading.stop_line) + " (" + reading.stop_reason + ")";
    }
    Finding("the check accepted a profile that gives OpenVPN a directive outside the allow-list", detail, profile);
  }
  return 0;
}
