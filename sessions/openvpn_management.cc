#include "sessions/openvpn_management.h"

#include <array>

namespace sessions {
namespace {

struct QuestionName {
  OpenvpnQuestion question;
  std::string_view token;
  std::string_view text;
};

constexpr std::array<QuestionName, 5> kQuestionNames = {{
    {OpenvpnQuestion::kUserPass, "user_pass", "a user name and password"},
    {OpenvpnQuestion::kPrivateKey, "private_key", "the private key's passphrase"},
    {OpenvpnQuestion::kProxy, "proxy", "the HTTP proxy's user name and password"},
    {OpenvpnQuestion::kChallenge, "challenge", "the response to the server's challenge (a two-factor login)"},
    {OpenvpnQuestion::kOther, "secret", "a secret"},
}};

const QuestionName& NameOf(OpenvpnQuestion question) {
  for (const QuestionName& name : kQuestionNames) {
    if (name.question == question) return name;
  }
  return kQuestionNames.back();
}

}  // namespace

std::optional<OpenvpnQuestion> QuestionOf(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // ">PASSWORD:Need 'Auth' username/password", with " SC:1,<text>" for a
  // static challenge; ">PASSWORD:Need 'Private Key' password";
  // ">PASSWORD:Need 'HTTP Proxy' username/password".
  constexpr std::string_view kNeed = ">PASSWORD:Need '";
  if (line.starts_with(kNeed)) {
    const std::string_view rest = line.substr(kNeed.size());
    const std::string_view type = rest.substr(0, rest.find('\''));
    if (rest.find(" SC:") != std::string_view::npos) return OpenvpnQuestion::kChallenge;
    if (type == "Auth") return OpenvpnQuestion::kUserPass;
    if (type == "Private Key") return OpenvpnQuestion::kPrivateKey;
    if (type == "HTTP Proxy") return OpenvpnQuestion::kProxy;
    return OpenvpnQuestion::kOther;
  }
  // A server's dynamic challenge arrives as a failed verification that
  // carries it: ">PASSWORD:Verification Failed: 'Auth' ['CRV1:R,E:...']".
  // Without one, the server refused the credentials: not a question.
  if (line.starts_with(">PASSWORD:Verification Failed:")) {
    if (line.find("['CRV1:") != std::string_view::npos) return OpenvpnQuestion::kChallenge;
    return std::nullopt;
  }
  // A confirmation or a string that OpenVPN wants from a person (a token
  // to insert, a PIN).
  if (line.starts_with(">NEED-OK:") || line.starts_with(">NEED-STR:")) return OpenvpnQuestion::kOther;
  return std::nullopt;
}

std::string_view QuestionToken(OpenvpnQuestion question) { return NameOf(question).token; }

std::optional<OpenvpnQuestion> QuestionFromToken(std::string_view token) {
  for (const QuestionName& name : kQuestionNames) {
    if (name.token == token) return name.question;
  }
  return std::nullopt;
}

std::string_view QuestionText(OpenvpnQuestion question) { return NameOf(question).text; }

std::string ManagementSocketPath(const std::string& profile) { return profile + ".mgmt"; }

std::vector<std::string> ManagementArguments(const std::string& profile) {
  return {"--management", ManagementSocketPath(profile), "unix", "--management-query-passwords"};
}

}  // namespace sessions
