#include "common/credentials_text.h"

namespace common {
namespace {

// The line that starts at `from`, without its line end.
std::string_view LineAt(std::string_view text, size_t from) {
  if (from >= text.size()) return {};
  std::string_view line = text.substr(from, text.find('\n', from) - from);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<std::string> CredentialsTextProblem(std::string_view text) {
  constexpr char kWanted[] = ": give a user-name line and a password line";
  if (text.empty()) return std::string("the credentials are empty") + kWanted;
  if (LineAt(text, 0).empty()) return std::string("the first line (the user name) is empty") + kWanted;
  const size_t first_end = text.find('\n');
  // OpenVPN asks for a missing or empty password as it would for one it
  // was never given.
  if (first_end == std::string_view::npos || LineAt(text, first_end + 1).empty()) {
    return std::string("the credentials have no password line") + kWanted;
  }
  return std::nullopt;
}

}  // namespace common
