#pragma once

#include <string>
#include <string_view>

namespace common {

// Quotes `text` for the POSIX shell so that it stays one word with exactly
// this content: the empty text becomes '', a text made only of ASCII letters,
// digits and "_@%+=:,./-" stays as it is, anything else is wrapped in single
// quotes with each inner single quote written as '"'"'.
std::string ShellQuote(std::string_view text);

}  // namespace common
