/*
 * Picks the least quoting that keeps a text one shell word, testing the empty case first because
 * all_of accepts an empty range.
 */
#include "common/shell_quote.h"

#include <algorithm>

namespace common {
namespace {

bool IsSafe(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  constexpr std::string_view kSafePunctuation = "_@%+=:,./-";
  return kSafePunctuation.find(c) != std::string_view::npos;
}

}  // namespace

std::string ShellQuote(std::string_view text) {
  if (text.empty()) return "''";
  if (std::all_of(text.begin(), text.end(), IsSafe)) return std::string(text);
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quotes, adds a double-quoted ', then reopens them: it's becomes 'it'"'"'s'.
      quoted += "'\"'\"'";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace common
