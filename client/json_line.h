#pragma once

// The one-line JSON text of the settings file, also used to show JSON
// values in log lines.

#include <string>

#include <nlohmann/json.hpp>

namespace client {

// `value` as JSON text on one line: members and elements separated by
// ", ", each name from its value by ": ", members in the order the value
// holds them, no line break anywhere and none at the end. Every character
// outside printable ASCII is written as a lower-case \u escape (a surrogate
// pair above U+FFFF; \b \t \n \f \r keep their short forms), so the text is
// pure ASCII. A string holding ill-formed UTF-8 has each bad sequence
// written as \ufffd. Works without recursion, so a deeply nested value
// cannot exhaust the stack.
std::string ToJsonLine(const nlohmann::ordered_json& value);
std::string ToJsonLine(const nlohmann::json& value);

}  // namespace client
