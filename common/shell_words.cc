/*
 * Splits a command line in one pass, gathering characters in an open word that only an unquoted
 * blank or the end of the text closes. Quoted and bare pieces that touch therefore join: a'b c'd
 * gives the single word "ab cd".
 */
#include "common/shell_words.h"

namespace common {

std::optional<std::vector<std::string>> SplitShellWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // a word is open, even if it is still empty ("")
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
        if (in_word) words.push_back(std::move(word));
        // A moved-from string has no specified content, so it is emptied before the next word.
        word.clear();
        in_word = false;
        break;
      case '\\':
        // Steps onto the escaped character, so the switch never sees it as a blank or quote.
        if (++i == text.size()) return std::nullopt;
        // An escaped line feed continues the line and adds nothing.
        if (text[i] != '\n') {
          word += text[i];
          in_word = true;
        }
        break;
      case '\'': {
        const size_t close = text.find('\'', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        word.append(text.substr(i + 1, close - i - 1));
        in_word = true;
        i = close;
        break;
      }
      case '"': {
        in_word = true;
        for (++i;; ++i) {
          if (i >= text.size()) return std::nullopt;
          if (text[i] == '"') break;
          // A backslash that ends the text is appended below, and the next round then finds the
          // quote still open.
          if (text[i] == '\\' && i + 1 < text.size()) {
            const char next = text[i + 1];
            if (next == '\n') {
              ++i;
              continue;
            }
            if (next == '$' || next == '`' || next == '"' || next == '\\') {
              word += next;
              ++i;
              continue;
            }
          }
          word += text[i];
        }
        break;
      }
      default:
        word += c;
        in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace common
