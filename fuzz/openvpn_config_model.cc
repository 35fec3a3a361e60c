#include "fuzz/openvpn_config_model.h"

#include <algorithm>
#include <optional>

namespace openvpn_model {
namespace {

constexpr size_t kOptionLineSize = 256;  // OPTION_LINE_SIZE
constexpr size_t kParmSize = 256;        // OPTION_PARM_SIZE
constexpr size_t kMaxWords = 16;         // MAX_PARMS
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// isspace() in the C locale.
bool IsCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
// The tokenizer's "space": the end of the C string counts as one.
bool IsParseSpace(char c) { return c == '\0' || IsCSpace(c); }

// A FILE read with fgets().
class Source {
 public:
  explicit Source(std::string_view bytes) : bytes_(bytes) {}

  // fgets(buffer, size, file): at most size - 1 bytes, through the first
  // line feed; false at the end of the file.
  bool Gets(size_t size, std::string& piece) {
    if (at_ >= bytes_.size()) return false;
    const std::string_view rest = bytes_.substr(at_, size - 1);
    const size_t feed = rest.find('\n');
    const size_t n = feed == std::string_view::npos ? rest.size() : feed + 1;
    piece.assign(rest.substr(0, n));
    at_ += n;
    return true;
  }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

// The piece as the C string the parser sees.
std::string_view CString(const std::string& piece) {
  return std::string_view(piece).substr(0, std::min(piece.find('\0'), piece.size()));
}

enum class WordsStatus { kOk, kBackslash, kQuote, kWordLength, kResidual };

// Splits a line into words as OpenVPN's parse_line does.
WordsStatus SplitWords(std::string_view line, std::vector<std::string>& words) {
  enum class State { kBetween, kPlain, kDouble, kSingle };
  State state = State::kBetween;
  bool escaped = false;  // the previous character was a backslash that escapes this one
  std::string word;
  // Each character of the C string, then its terminating NUL.
  for (size_t i = 0; i <= line.size(); ++i) {
    const char c = i < line.size() ? line[i] : '\0';
    if (!escaped && c == '\\' && state != State::kSingle) {
      escaped = true;
      continue;
    }
    std::optional<char> kept;
    bool word_ends = false;
    switch (state) {
      case State::kBetween:
        if (IsParseSpace(c)) break;
        if (c == '#' || c == ';') return WordsStatus::kOk;  // a comment, escaped or not
        if (!escaped && c == '"') {
          state = State::kDouble;
        } else if (!escaped && c == '\'') {
          state = State::kSingle;
        } else {
          kept = c;
          state = State::kPlain;
        }
        break;
      case State::kPlain:
        if (!escaped && IsParseSpace(c)) {
          word_ends = true;
        } else {
          kept = c;
        }
        break;
      case State::kDouble:
        if (!escaped && c == '"') {
          word_ends = true;
        } else {
          kept = c;
        }
        break;
      case State::kSingle:
        if (c == '\'') {
          word_ends = true;
        } else {
          kept = c;
        }
        break;
    }
    if (word_ends) {
      words.push_back(word);
      word.clear();
      state = State::kBetween;
    }
    // An escaped NUL keeps nothing; anything else escaped must be one of these.
    if (escaped && kept && *kept != '\0' && *kept != '\\' && *kept != '"' && !IsParseSpace(*kept)) {
      return WordsStatus::kBackslash;
    }
    escaped = false;
    if (kept && *kept != '\0') {
      if (word.size() >= kParmSize) return WordsStatus::kWordLength;
      word += *kept;
    }
    if (words.size() >= kMaxWords) break;
    if (c == '\0') break;
  }
  if (state == State::kDouble || state == State::kSingle) return WordsStatus::kQuote;
  if (state != State::kBetween) return WordsStatus::kResidual;
  return WordsStatus::kOk;
}

const char* StatusName(WordsStatus status) {
  switch (status) {
    case WordsStatus::kOk: return "";
    case WordsStatus::kBackslash: return "backslash";
    case WordsStatus::kQuote: return "quote";
    case WordsStatus::kWordLength: return "word-length";
    case WordsStatus::kResidual: return "residual";
  }
  return "";
}

// buf_parse(buffer, '\n', line, size): the bytes up to the next line feed
// (or NUL, or the end), at most size - 1 of them kept; false once the
// buffer is used up and the line is empty.
bool BufParse(std::string_view buffer, size_t& at, size_t size, std::string& line) {
  std::string kept(size, '\0');
  bool eol = false;
  size_t n = 0;
  int c = 0;
  do {
    c = at < buffer.size() ? static_cast<unsigned char>(buffer[at++]) : -1;
    if (c < 0) eol = true;
    if (c <= 0 || c == '\n') c = 0;
    if (n >= size) break;
    kept[n++] = static_cast<char>(c);
  } while (c != 0);
  kept[size - 1] = '\0';
  line.assign(kept.c_str());
  return !(eol && line.empty());
}

// What one line gives, as both readers take it: nullopt for a line without
// words; an inline block's opening tag (`inline_block`, its name, no
// content yet) for a line of one word "<tag>" ("<>" is one too, of the
// empty tag); else a directive and its arguments. A leading "--" is dropped
// from a first word of 3 bytes or more. `error` names what stops OpenVPN
// on this line.
std::optional<Directive> LineDirective(std::string_view line, size_t line_number, std::string& error) {
  std::vector<std::string> words;
  const WordsStatus status = SplitWords(line, words);
  if (status != WordsStatus::kOk) {
    error = StatusName(status);
    return std::nullopt;
  }
  if (words.empty()) return std::nullopt;
  if (words[0].size() >= 3 && words[0].starts_with("--")) words[0].erase(0, 2);
  Directive directive;
  directive.line = line_number;
  const std::string& first = words[0];
  if (words.size() == 1 && !first.empty() && first.front() == '<' && first.back() == '>') {
    directive.name = first.size() >= 2 ? first.substr(1, first.size() - 2) : std::string();
    directive.inline_block = true;
  } else {
    directive.name = first;
    directive.args.assign(words.begin() + 1, words.end());
  }
  return directive;
}

}  // namespace

Reading ReadOptionsText(std::string_view content) {
  Reading reading;
  size_t at = 0;
  size_t line_number = 0;
  std::string line;
  auto stop = [&](std::string reason) {
    reading.stopped = true;
    reading.stop_reason = std::move(reason);
    reading.stop_line = line_number;
  };
  while (BufParse(content, at, kOptionLineSize, line)) {
    ++line_number;
    std::string error;
    std::optional<Directive> directive = LineDirective(line, line_number, error);
    if (!error.empty()) {
      stop(error);
      return reading;
    }
    if (!directive) continue;
    if (directive->inline_block) {
      const std::string close = "</" + directive->name + ">";
      std::string block;
      bool closed = false;
      // in_src_get(): buf_parse() and a line feed put back when it fits.
      while (BufParse(content, at, kOptionLineSize, line)) {
        if (line.size() + 1 < kOptionLineSize) line += '\n';
        size_t start = 0;
        while (start < line.size() && IsCSpace(line[start])) ++start;
        if (std::string_view(line).substr(start).starts_with(close)) {
          closed = true;
          break;
        }
        block += line;
      }
      if (!closed) {
        stop("endtag");
        return reading;
      }
      directive->args.push_back(std::move(block));
    }
    reading.directives.push_back(std::move(*directive));
  }
  return reading;
}

Reading ReadConfig(std::string_view file) {
  Reading reading;
  Source source(file);
  std::string piece;
  size_t line_number = 0;
  auto stop = [&](std::string reason, size_t line) {
    reading.stopped = true;
    reading.stop_reason = std::move(reason);
    reading.stop_line = line;
  };
  while (source.Gets(kOptionLineSize + 1, piece)) {
    ++line_number;
    std::string_view line = CString(piece);
    if (line.size() == kOptionLineSize) {
      stop("line-length", line_number);
      return reading;
    }
    if (line_number == 1 && line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
    std::string error;
    std::optional<Directive> directive = LineDirective(line, line_number, error);
    if (!error.empty()) {
      stop(error, line_number);
      return reading;
    }
    if (!directive) continue;
    if (directive->inline_block) {
      const std::string close = "</" + directive->name + ">";
      std::string content;
      bool closed = false;
      while (source.Gets(kOptionLineSize, piece)) {
        ++line_number;
        std::string_view text = CString(piece);
        size_t start = 0;
        while (start < text.size() && IsCSpace(text[start])) ++start;
        if (text.substr(start).starts_with(close)) {
          closed = true;
          break;
        }
        content.append(text);
      }
      if (!closed) {
        stop("endtag", line_number);
        return reading;
      }
      if (directive->name == "connection") directive->nested = ReadOptionsText(content);
      directive->args.push_back(std::move(content));
    }
    reading.directives.push_back(std::move(*directive));
  }
  return reading;
}

bool CanNameAnOption(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace openvpn_model
