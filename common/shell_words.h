#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Splits `text` into words as the POSIX shell does, without any expansion:
// blanks (space, tab, line feed) separate words; a backslash outside quotes
// makes the next character part of the word; single quotes keep everything
// up to the next single quote; inside double quotes a backslash escapes
// only $ ` " \ and a line feed (a backslash-line-feed pair is dropped), and
// stays as it is before anything else. Quotes are dropped; "" and '' make
// an empty word. nullopt when a quote is left open or the text ends in a
// lone backslash.
std::optional<std::vector<std::string>> SplitShellWords(std::string_view text);

}  // namespace common
