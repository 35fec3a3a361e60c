// Fuzzes the profile allow-list (sessions::CheckProfileBytes) against an
// independent model of OpenVPN's configuration reader
// (openvpn_config_model.h): every profile that the check accepts must,
// read as OpenVPN reads it, hold only
//   - directives named in VPN_PROFILE_FIELDS (auth-user-pass without an
//     argument, http-proxy without a credentials file: the two that the
//     check's header says would make OpenVPN read a file), and
//   - inline blocks of the kInlineBlockTags tags.
// Directives that cannot name an option (non-ASCII or control bytes) are
// unknown options to OpenVPN, which refuses or skips them, and are let
// through. Anything else is a finding: the check let an option through.
//
// Also checked: the verdict and the leftover agree with each other, as
// vpn_profile_checker.h describes them.
//
// A custom mutator adds line-level edits (inserting directive lines,
// blocks, comments, line ends of each kind) to libFuzzer's byte-level ones,
// so that the inputs look like profiles more often.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/openvpn_config_model.h"
#include "fuzz/support/fuzz_support.h"
#include "sessions/vpn_profile_checker.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace {

using fuzz_support::Finding;

std::set<std::string, std::less<>> AllowedNames() {
  std::set<std::string, std::less<>> names;
  for (std::string_view entry : sessions::VPN_PROFILE_FIELDS) {
    while (entry.ends_with(' ')) entry.remove_suffix(1);
    names.emplace(entry);
  }
  return names;
}

bool IsInlineTag(std::string_view name) {
  return std::find(sessions::kInlineBlockTags.begin(), sessions::kInlineBlockTags.end(), name) !=
         sessions::kInlineBlockTags.end();
}

// Why OpenVPN must not be given this directive from an accepted profile,
// or an empty text when it may.
std::string Objection(const openvpn_model::Directive& d) {
  static const auto* allowed = new std::set<std::string, std::less<>>(AllowedNames());
  if (!openvpn_model::CanNameAnOption(d.name)) return {};
  if (d.inline_block) return IsInlineTag(d.name) ? std::string() : "an inline block of " + d.name;
  if (!allowed->contains(d.name)) return "the directive " + d.name;
  if (d.name == "auth-user-pass" && !d.args.empty()) return "auth-user-pass with a file: " + d.args[0];
  if (d.name == "http-proxy" && d.args.size() >= 3 && d.args[2] != "auto" && d.args[2] != "auto-nct") {
    return "http-proxy with a credentials file: " + d.args[2];
  }
  return {};
}

bool IsPrintableAscii(char c) { return c >= 0x21 && c <= 0x7e; }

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
  if (check.verdict == sessions::ProfileVerdict::kRefused && !printable && check.reason.empty()) {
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
        const char* tag = sessions::kInlineBlockTags[random() % 4].data();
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
  if (check.verdict != sessions::ProfileVerdict::kAccepted) return 0;

  const openvpn_model::Reading reading = openvpn_model::ReadConfig(profile);
  for (const openvpn_model::Directive& directive : reading.directives) {
    const std::string objection = Objection(directive);
    if (objection.empty()) continue;
    std::string detail = "OpenVPN would read " + objection + " (line " + std::to_string(directive.line) + ")";
    if (reading.stopped) {
      detail += "; it would stop later, at line " + std::to_string(reading.stop_line) + " (" + reading.stop_reason + ")";
    }
    Finding("the check accepted a profile that gives OpenVPN a directive outside the allow-list", detail, profile);
  }
  return 0;
}
