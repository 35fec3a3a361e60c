#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common {

// What is wrong with a credentials text for OpenVPN's --auth-user-pass
// file, or nullopt when it is sound: a user-name line, then a password
// line (LF or CR LF line ends; a last line end may be missing; lines after
// the password are ignored, as OpenVPN ignores them). A text without both
// would make OpenVPN ask for the rest on a terminal, which a service has
// not got, so it is refused before OpenVPN starts. The answer never quotes
// the text.
std::optional<std::string> CredentialsTextProblem(std::string_view text);

}  // namespace common
