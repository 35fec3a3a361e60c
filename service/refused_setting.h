#pragma once

// What kovra-ctl tells a person whose account may not read a setting file
// (the client key): the system's refusal and what to do about it.

#include <string>

namespace service {

// `error` is the settings reader's text ("... from PATH: Permission
// denied"); the result adds why this account is refused and what helps.
std::string ExplainRefusedSetting(const std::string& error);

}  // namespace service
