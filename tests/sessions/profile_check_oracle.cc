// The profile check as it stood before its line table learnt to keep runs
// of empty lines as one entry: a copy kept for tests, the fuzzer and the
// benchmark only, so that every verdict, leftover and explanation of the
// production check can be compared with this one on any input, and so that
// the benchmark can show both side by side. It reads files and logs
// nothing; only CheckProfileBytes is kept.
//
// Do not change it to follow the production check: it is the reference
// that the production check must agree with.

#include "tests/sessions/profile_check_oracle.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <queue>
#include <span>
#include <utility>
#include <vector>

#include "common/ascii_text.h"

namespace sessions::profile_check_oracle {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }
// White space inside a line as OpenVPN's parser knows it (isspace() in the C
// locale; a line of the check holds neither line feeds nor carriage returns).
bool IsLineSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }
// What separates the arguments of a directive for OpenVPN: its white space,
// carriage returns included, and NUL, where it stops reading the line.
bool IsArgumentSpace(char c) { return IsLineSpace(c) || c == '\r' || c == '\0'; }
bool IsPrintableAscii(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x21 && byte <= 0x7e;
}

std::size_t Skip(std::string_view s, std::size_t i, bool (*is_space)(char)) {
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

bool IsBlank(std::string_view s) { return Skip(s, 0, IsLineSpace) == s.size(); }

// ---------------------------------------------------------------------------
// Lines

constexpr std::uint8_t kHasLineEnd = 1;  // false only for a last line without one
constexpr std::uint8_t kTail = 2;        // the rest of a closing-tag line
constexpr std::uint8_t kRemoved = 4;
constexpr std::uint8_t kInConnection = 8;  // content of a <connection> block

// One line of the profile as the check reads it. Offsets fit 32 bits
// because larger profiles are refused up front, and sizes fit 8 bits
// because longer lines are.
struct Line {
  std::uint32_t begin = 0;
  std::uint8_t size = 0;
  std::uint8_t flags = 0;
};

// The profile's text and its lines, in order. The line texts are views into
// the text, which the caller keeps alive.
struct Profile {
  std::string_view text;
  std::vector<Line> lines;

  std::string_view Text(std::size_t i) const { return text.substr(lines[i].begin, lines[i].size); }
  bool Has(std::size_t i, std::uint8_t flag) const { return (lines[i].flags & flag) != 0; }
  void Compact();
  std::string Join() const;
};

// A comment: "#" or ";" after optional white space, as OpenVPN's parser
// reads it wherever a word would begin.
bool IsComment(std::string_view line) {
  const std::size_t i = Skip(line, 0, IsLineSpace);
  return i < line.size() && (line[i] == '#' || line[i] == ';');
}

void Profile::Compact() {
  std::erase_if(lines, [](const Line& line) { return (line.flags & kRemoved) != 0; });
}

std::string Profile::Join() const {
  // Sized first: growing a leftover as large as the profile copies it
  // several times over.
  std::size_t size = 0;
  for (const Line& line : lines) {
    if ((line.flags & kRemoved) == 0) size += line.size + ((line.flags & kHasLineEnd) != 0 ? 1 : 0);
  }
  std::string joined;
  joined.reserve(size);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (Has(i, kRemoved)) continue;
    joined += Text(i);
    if (Has(i, kHasLineEnd)) joined += '\n';
  }
  return joined;
}

// ---------------------------------------------------------------------------
// Reading the lines

struct UnsafeLine {
  std::string_view line;
  std::string reason;
};

// OpenVPN ends a block at any line that begins, after white space, with the
// closing tag; so no line that begins with "<" may stand inside a block.
bool BeginsWithAngle(std::string_view line) {
  const std::size_t i = Skip(line, 0, IsLineSpace);
  return i < line.size() && line[i] == '<';
}

// Judges one physical line (split at line feeds only) as OpenVPN reads it:
// longer than kMaxProfileLineBytes, or holding a "<" and a carriage return
// that does not belong to its line end. `line` excludes the carriage
// returns before its line feed; `extra` is the byte-order mark on the first
// line, which OpenVPN's fgets() reads as part of it.
std::optional<UnsafeLine> JudgePhysicalLine(std::string_view line, std::size_t number, std::size_t extra) {
  if (line.size() + extra > kMaxProfileLineBytes) {
    return UnsafeLine{
        line, "line " + std::to_string(number) + " is longer than " + std::to_string(kMaxProfileLineBytes) + " bytes"};
  }
  if (line.find('\r') != std::string_view::npos && line.find('<') != std::string_view::npos) {
    return UnsafeLine{line, "line " + std::to_string(number) + " holds a tag and a carriage return inside the line"};
  }
  return std::nullopt;
}

// Splits the text into the check's lines: at every line feed, and at every
// carriage return except one directly before a line feed or at the end of
// the text (as CR LF pairs and then lone CRs become line feeds). In the same
// pass it judges each physical line, the first unsafe one refusing the
// profile (`p.lines` is then incomplete), and notes the lines that begin
// with "<": the only lines that can open, close or stop a block.
std::optional<UnsafeLine> ReadLines(Profile& p, std::size_t first_line_extra, std::vector<std::uint32_t>& angles) {
  const std::string_view text = p.text;
  std::vector<Line>& lines = p.lines;
  // A guess (profiles hold mostly short lines) rather than a count: two more
  // passes over a profile larger than the processor's caches would cost
  // more than the vector's occasional growth.
  lines.reserve(text.size() / 32 + 1);
  auto add = [&](std::size_t begin, std::size_t end, bool line_end) {
    if (BeginsWithAngle(text.substr(begin, end - begin))) angles.push_back(static_cast<std::uint32_t>(lines.size()));
    lines.push_back({static_cast<std::uint32_t>(begin), static_cast<std::uint8_t>(end - begin),
                     line_end ? kHasLineEnd : std::uint8_t{0}});
  };
  for (std::size_t pos = 0, number = 1; pos < text.size(); ++number) {
    const std::size_t feed = text.find('\n', pos);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed;
    std::size_t content_end = end;
    while (content_end > pos && text[content_end - 1] == '\r') --content_end;
    const std::string_view line = text.substr(pos, content_end - pos);
    if (auto unsafe = JudgePhysicalLine(line, number, number == 1 ? first_line_extra : 0)) return unsafe;
    std::size_t start = pos;
    for (std::size_t cr = line.find('\r'); cr != std::string_view::npos; cr = line.find('\r', cr + 1)) {
      add(start, pos + cr, true);
      start = pos + cr + 1;
    }
    // Of the carriage returns at the end, the last ends the line (alone or
    // with the line feed) and each other one ends an empty line.
    const bool ended = feed != std::string_view::npos || content_end < end;
    if (ended || start < content_end) add(start, content_end, ended);
    for (std::size_t cr = content_end + 1; cr < end; ++cr) add(cr, cr, true);
    pos = end + 1;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Inline blocks

struct Tag {
  explicit Tag(std::string_view name) {
    // Appended rather than "<" + std::string(name): GCC 12 warns wrongly
    // (-Wrestrict) about that form.
    open.append("<").append(name).append(">");
    close.append("</").append(name).append(">");
  }
  std::string open;   // "<ca>"
  std::string close;  // "</ca>"
};

enum class OpeningForm { kNone, kAlone, kOneLine };

// Whether `line` opens a block of `tag`: the opening tag alone on the line
// but for blanks and tabs, or followed (after blanks or tabs) by its own
// closing tag. For OpenVPN a block opens only on a line that holds nothing
// but the tag; "<ca>x" or "<ca> # note" would leave it reading options where
// the check saw block content. `closing_end` is set for the one-line form.
OpeningForm ReadOpening(std::string_view line, const Tag& tag, std::size_t& closing_end) {
  std::size_t i = Skip(line, 0, IsBlankOrTab);
  if (!line.substr(i).starts_with(tag.open)) return OpeningForm::kNone;
  i = Skip(line, i + tag.open.size(), IsBlankOrTab);
  if (i == line.size()) return OpeningForm::kAlone;
  if (!line.substr(i).starts_with(tag.close)) return OpeningForm::kNone;
  closing_end = i + tag.close.size();
  return OpeningForm::kOneLine;
}

// Bytes through the closing tag when `line` begins (after blanks or tabs)
// with it, else 0.
std::size_t ClosingEnd(std::string_view line, const Tag& tag) {
  const std::size_t i = Skip(line, 0, IsBlankOrTab);
  return line.substr(i).starts_with(tag.close) ? i + tag.close.size() : 0;
}

// The tags of the blocks that the check takes, the <connection> tag last.
const std::vector<Tag>& BlockTags() {
  static const auto* tags = [] {
    auto* all = new std::vector<Tag>(kInlineBlockTags.begin(), kInlineBlockTags.end());
    all->emplace_back(kConnectionTag);
    return all;
  }();
  return *tags;
}

// Whether lines first..last-1 hold a NUL byte. OpenVPN drops a content
// line's NUL byte and all after it, line feed included, and then reads the
// content of a <connection> block as options: the line would be joined to
// the next one, and what the check took for a directive could take the next
// line for its arguments.
bool HoldsNul(const Profile& p, std::size_t first, std::size_t last) {
  if (first >= last) return false;
  const std::size_t begin = p.lines[first].begin;
  const std::size_t end = p.lines[last].begin;
  return p.text.substr(begin, end - begin).find('\0') != std::string_view::npos;
}

// Leaves the rest of line `i`, after `closing_end` bytes, as a tail.
void MakeTail(Profile& p, std::size_t i, std::size_t closing_end) {
  Line& closing = p.lines[i];
  closing.begin += static_cast<std::uint32_t>(closing_end);
  closing.size = static_cast<std::uint8_t>(closing.size - closing_end);
  closing.flags |= kTail;
}

// Removes every block, in order. An opening line alone on its line is
// closed by the next line that begins with "<", if that line closes this
// tag and lies at most kMaxBlockLineEnds line ends further; otherwise it
// opens nothing and a later opening line may. The rest of each closing line
// stays as a tail. The content of a <connection> block stays, marked, for
// the directive pass to judge; the other blocks go whole.
void RemoveInlineBlocks(Profile& p, const std::vector<std::uint32_t>& angles) {
  bool removed = false;
  for (std::size_t k = 0; k < angles.size(); ++k) {
    const std::size_t i = angles[k];
    for (const Tag& tag : BlockTags()) {
      std::size_t closing_end = 0;
      const OpeningForm form = ReadOpening(p.Text(i), tag, closing_end);
      if (form == OpeningForm::kOneLine) {
        MakeTail(p, i, closing_end);
        break;
      }
      if (form == OpeningForm::kNone) continue;
      if (k + 1 == angles.size()) break;
      const std::size_t j = angles[k + 1];
      if (j - i > static_cast<std::size_t>(kMaxBlockLineEnds)) break;
      closing_end = ClosingEnd(p.Text(j), tag);
      if (closing_end == 0) break;
      const bool options = &tag == &BlockTags().back();  // <connection>
      if (options && HoldsNul(p, i + 1, j)) break;
      p.lines[i].flags |= kRemoved;
      for (std::size_t m = i + 1; m < j; ++m) p.lines[m].flags |= options ? kInConnection : kRemoved;
      removed = true;
      MakeTail(p, j, closing_end);
      ++k;  // the closing line, now a tail, opens nothing
      break;
    }
  }
  if (removed) p.Compact();  // no writes over a large profile without blocks
}

// ---------------------------------------------------------------------------
// Directive lines

// Why a line or a block is refused; the text that follows "it" in a refusal.
enum class Why {
  kRunsCode,
  kFile,
  kTerminal,
  kManagement,
  kEnvironment,
  kControl,
  kUnknown,
  kUnreadable,
  kArguments,
  kNotInConnection,
  kBrokenBlock,
  kUnknownBlock,
  kUnclosedBlock,
};

std::string_view Explain(Why why) {
  switch (why) {
    case Why::kRunsCode: return "runs or loads code";
    case Why::kFile: return "reads or writes a file that root would open";
    case Why::kTerminal: return "needs a terminal";
    case Why::kManagement: return "talks to a management port";
    case Why::kEnvironment: return "changes the environment";
    case Why::kControl: return "gives up the service's control of the process";
    case Why::kUnknown: return "is not known";
    case Why::kUnreadable: return "has arguments that OpenVPN cannot read (an open quote, a stray backslash)";
    case Why::kArguments: return "has arguments that are not allowed";
    case Why::kNotInConnection: return "cannot stand inside a <connection> block";
    case Why::kBrokenBlock:
      return "breaks the block rules (its tag alone on its line, no line inside that begins with \"<\", at most 499 "
             "lines, no NUL byte in <connection>)";
    case Why::kUnknownBlock: return "is not an inline block the service takes";
    case Why::kUnclosedBlock: return "is never closed";
  }
  return "is not known";
}

// Directives that are refused, with the reason a refusal gives. Any other
// name outside the allow-list is "not known".
struct Refused {
  std::string_view name;
  Why why;
};
constexpr Refused kRefusedDirectives[] = {
    {"up", Why::kRunsCode}, {"down", Why::kRunsCode}, {"route-up", Why::kRunsCode},
    {"route-pre-down", Why::kRunsCode}, {"ipchange", Why::kRunsCode}, {"learn-address", Why::kRunsCode},
    {"client-connect", Why::kRunsCode}, {"client-disconnect", Why::kRunsCode}, {"tls-verify", Why::kRunsCode},
    {"auth-user-pass-verify", Why::kRunsCode}, {"tls-crypt-v2-verify", Why::kRunsCode},
    {"script-security", Why::kRunsCode}, {"plugin", Why::kRunsCode}, {"engine", Why::kRunsCode},
    {"providers", Why::kRunsCode}, {"pkcs11-providers", Why::kRunsCode}, {"iproute", Why::kRunsCode},
    {"dns-updown", Why::kRunsCode},
    {"ca", Why::kFile}, {"capath", Why::kFile}, {"cert", Why::kFile}, {"key", Why::kFile}, {"tls-auth", Why::kFile},
    {"tls-crypt", Why::kFile}, {"tls-crypt-v2", Why::kFile}, {"extra-certs", Why::kFile}, {"dh", Why::kFile},
    {"pkcs12", Why::kFile}, {"secret", Why::kFile}, {"crl-verify", Why::kFile}, {"askpass", Why::kFile},
    {"http-proxy-user-pass", Why::kFile}, {"log", Why::kFile}, {"log-append", Why::kFile}, {"status", Why::kFile},
    {"writepid", Why::kFile}, {"cd", Why::kFile}, {"chroot", Why::kFile}, {"tmp-dir", Why::kFile},
    {"config", Why::kFile}, {"replay-persist", Why::kFile}, {"genkey", Why::kFile}, {"dev-node", Why::kFile},
    {"tls-export-cert", Why::kFile}, {"client-config-dir", Why::kFile}, {"ifconfig-pool-persist", Why::kFile},
    {"static-challenge", Why::kTerminal},
    {"setenv-safe", Why::kEnvironment},
    {"daemon", Why::kControl}, {"user", Why::kControl}, {"group", Why::kControl}, {"setcon", Why::kControl},
};

// Why a directive outside the allow-list is refused. A leading "--" and
// quotes around the name are dropped first, as OpenVPN drops them.
Why RefusalOf(std::string_view name) {
  if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front()) {
    name = name.substr(1, name.size() - 2);
  }
  if (name.size() >= 3 && name.starts_with("--")) name.remove_prefix(2);
  if (name.starts_with("management")) return Why::kManagement;
  for (const Refused& refused : kRefusedDirectives) {
    if (refused.name == name) return refused.why;
  }
  return Why::kUnknown;
}

// The allowed directives by name.
class DirectiveTable {
 public:
  DirectiveTable() {
    for (const AllowedDirective& directive : kAllowedDirectives) {
      if (directive.name.size() < by_length_.size()) by_length_[directive.name.size()].push_back(&directive);
    }
  }
  const AllowedDirective* Find(std::string_view name) const {
    if (name.size() >= by_length_.size()) return nullptr;
    for (const AllowedDirective* directive : by_length_[name.size()]) {
      if (directive->name == name) return directive;
    }
    return nullptr;
  }

 private:
  std::array<std::vector<const AllowedDirective*>, 32> by_length_;
};

const AllowedDirective* FindAllowed(std::string_view name) {
  static const DirectiveTable table;
  return table.Find(name);
}

// OpenVPN's longest word; a longer one stops it.
constexpr std::size_t kMaxWordBytes = 256;

// The arguments that OpenVPN reads in `rest` (what follows a directive up to
// the line feed), split as its parse_line() splits them: white space
// (carriage returns included) between words, "#" or ";" where a word would
// begin ending the line, double quotes (in which a backslash escapes) and
// single quotes grouping, and outside single quotes a backslash escaping a
// backslash, a double quote or white space. The line ends at a NUL byte, as
// OpenVPN's does. nullopt for what stops OpenVPN with an error (an open
// quote, any other backslash, a word too long): refused rather than read.
std::optional<std::vector<std::string>> SplitArguments(std::string_view rest) {
  rest = rest.substr(0, rest.find('\0'));
  enum class State { kBetween, kPlain, kDouble, kSingle };
  auto is_space = [](char c) { return c == '\0' || c == '\n' || IsArgumentSpace(c); };
  State state = State::kBetween;
  bool escaped = false;
  std::string word;
  std::vector<std::string> words;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    const char c = i < rest.size() ? rest[i] : '\0';  // the end of the line counts as white space
    if (!escaped && c == '\\' && state != State::kSingle) {
      escaped = true;
      continue;
    }
    std::optional<char> kept;
    bool word_ends = false;
    switch (state) {
      case State::kBetween:
        if (is_space(c)) break;
        if (c == '#' || c == ';') return words;  // a comment, even after a backslash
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
        if (!escaped && is_space(c)) {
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
      words.push_back(std::move(word));
      word.clear();
      state = State::kBetween;
    }
    if (escaped && kept && *kept != '\0' && *kept != '\\' && *kept != '"' && !is_space(*kept)) return std::nullopt;
    escaped = false;
    if (kept && *kept != '\0') {
      if (word.size() >= kMaxWordBytes) return std::nullopt;
      word += *kept;
    }
    if (c == '\0') break;
  }
  if (state != State::kBetween) return std::nullopt;
  return words;
}

// Whether OpenVPN may take `directive` with `words`. auth-user-pass FILE and
// the credentials FILE of http-proxy and socks-proxy make OpenVPN, as root,
// read FILE and send its first two lines away; auth-retry interact asks on a
// terminal; "setenv opt X ..." is X for OpenVPN (which only warns when it
// does not know X), while any other setenv changes the environment of the
// scripts that run as root.
std::optional<Why> JudgeArguments(const AllowedDirective& directive, std::span<const std::string> words) {
  switch (directive.arguments) {
    case ProfileArguments::kAny:
      return std::nullopt;
    case ProfileArguments::kNone:
      if (words.empty()) return std::nullopt;
      return Why::kFile;
    case ProfileArguments::kNoFileThird:
      if (words.size() < 3 || words[2] == "auto" || words[2] == "auto-nct") return std::nullopt;
      return Why::kFile;
    case ProfileArguments::kNoInteract:
      if (words.size() == 1 && (words[0] == "none" || words[0] == "nointeract")) return std::nullopt;
      if (!words.empty() && words[0] == "interact") return Why::kTerminal;
      return Why::kArguments;
    case ProfileArguments::kOptionalOpt: {
      if (words.size() < 2 || words[0] != "opt") return Why::kEnvironment;
      const AllowedDirective* inner = FindAllowed(words[1]);
      if (inner == nullptr) return RefusalOf(words[1]);
      if (inner->arguments == ProfileArguments::kOptionalOpt) return Why::kEnvironment;
      return JudgeArguments(*inner, words.subspan(2));
    }
  }
  return Why::kUnknown;
}

// The first word of a line as the allow-list matches it: from the first
// character that is not a blank or a tab to the next blank or tab. OpenVPN
// would also split at other white space, but a first word holding any is
// no allowed name, so such a line is refused.
struct FirstWord {
  std::string_view word;
  std::size_t end = 0;  // in the line
};

FirstWord FirstWordOf(std::string_view line) {
  const std::size_t begin = Skip(line, 0, IsBlankOrTab);
  std::size_t end = begin;
  while (end < line.size() && !IsBlankOrTab(line[end])) ++end;
  return FirstWord{line.substr(begin, end - begin), end};
}

// Why line `i` (not a comment, not blank) is refused, or nullopt when it is
// an allowed directive whose arguments pass. The arguments are read from the
// whole line as OpenVPN reads it, lone carriage returns being blanks to
// OpenVPN.
std::optional<Why> JudgeDirectiveLine(const Profile& p, std::size_t i) {
  const bool in_connection = p.Has(i, kInConnection);
  const std::string_view line = p.Text(i);
  const FirstWord first = FirstWordOf(line);
  const AllowedDirective* directive = FindAllowed(first.word);
  if (directive == nullptr) return RefusalOf(first.word);
  if (in_connection && !directive->in_connection) return Why::kNotInConnection;
  if (directive->arguments == ProfileArguments::kAny) return std::nullopt;
  // The physical line holds at most kMaxProfileLineBytes before the carriage
  // returns that end it, so what lies further (if anything) is carriage
  // returns only: blanks to OpenVPN, and not worth scanning once per line.
  const std::string_view rest = p.text.substr(p.lines[i].begin + first.end, kMaxProfileLineBytes);
  const auto words = SplitArguments(rest.substr(0, rest.find('\n')));
  if (!words) return Why::kUnreadable;
  return JudgeArguments(*directive, *words);
}

bool IsAcceptedLine(const Profile& p, std::size_t i) {
  const std::string_view line = p.Text(i);
  return IsBlank(line) || IsComment(line) || !JudgeDirectiveLine(p, i).has_value();
}

// Removes every comment line and every line that begins with an allowed
// directive whose arguments pass (inside a <connection> block, one that
// OpenVPN takes there). Blank lines stay for the passes that shape the
// leftover.
void RemoveAcceptedLines(Profile& p) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < p.lines.size(); ++i) {
    const std::string_view line = p.Text(i);
    if (!IsBlank(line) && IsAcceptedLine(p, i)) continue;
    if (kept != i) p.lines[kept] = p.lines[i];  // no writes over a large profile until the first removal
    ++kept;
  }
  p.lines.resize(kept);
}

// The number of blank lines (with their line ends) at the top.
std::size_t LeadingBlankLines(const Profile& p) {
  std::size_t k = 0;
  while (k < p.lines.size() && p.Has(k, kHasLineEnd) && IsBlank(p.Text(k))) ++k;
  return k;
}

// ---------------------------------------------------------------------------
// Blank lines (shaping the leftover; they never change the verdict)

// Removes the `k` blank lines at the top and every other occurrence of
// exactly that run of lines (found left to right, without overlap, by KMP
// over whole lines).
void RemoveLeadingBlankLines(Profile& p, std::size_t k) {
  if (k == 0) return;
  if (k == p.lines.size()) {  // nothing but blank lines: the run is the whole text
    p.lines.clear();
    return;
  }
  auto same = [&p](std::size_t a, std::size_t b) {
    return p.Text(a) == p.Text(b) && p.Has(a, kHasLineEnd) == p.Has(b, kHasLineEnd);
  };
  std::vector<std::uint32_t> fail(k, 0);
  for (std::uint32_t i = 1, matched = 0; i < k; ++i) {
    while (matched > 0 && !same(i, matched)) matched = fail[matched - 1];
    if (same(i, matched)) ++matched;
    fail[i] = matched;
  }
  for (std::size_t i = 0, matched = 0; i < p.lines.size(); ++i) {
    while (matched > 0 && !same(i, matched)) matched = fail[matched - 1];
    if (same(i, matched)) ++matched;
    if (matched < k) continue;
    for (std::size_t m = i + 1 - k; m <= i; ++m) p.lines[m].flags |= kRemoved;
    matched = 0;
  }
  p.Compact();
}

// Repeatedly takes the first run of three or more line ends and replaces
// it, and every other occurrence of a run of exactly that many line ends,
// by one line end. Inside a longer run of L line ends, runs of k are
// replaced left to right, leaving L / k + L % k. Every replacement shortens
// a run, so the total number of replacements is bounded by the text size.
void CollapseLineEndRuns(std::string& text) {
  struct Run {
    std::size_t begin = 0, length = 0;
  };
  std::vector<Run> runs;
  for (std::size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i)) {
    const std::size_t end = std::min(text.find_first_not_of('\n', i), text.size());
    if (end - i >= 3) runs.push_back({i, end - i});
    i = end;
  }
  if (runs.empty()) return;
  std::priority_queue<std::pair<std::size_t, std::size_t>> longest;
  for (std::size_t r = 0; r < runs.size(); ++r) longest.push({runs[r].length, r});
  std::vector<std::size_t> length(runs.size()), changed;
  for (std::size_t r = 0; r < runs.size(); ++r) length[r] = runs[r].length;
  for (std::size_t first = 0;; changed.clear()) {
    while (first < runs.size() && length[first] < 3) ++first;
    if (first == runs.size()) break;
    const std::size_t k = length[first];
    for (; !longest.empty() && longest.top().first >= k; longest.pop()) {
      const auto [l, r] = longest.top();
      if (l != length[r]) continue;  // an older entry of a run that has shrunk since
      length[r] = l / k + l % k;
      changed.push_back(r);
    }
    for (std::size_t r : changed) {
      if (length[r] >= 3) longest.push({length[r], r});
    }
  }
  std::string collapsed;
  std::size_t copied = 0;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    collapsed.append(text, copied, runs[r].begin - copied).append(length[r], '\n');
    copied = runs[r].begin + runs[r].length;
  }
  text = collapsed.append(text, copied);
}

// How a refusal names a directive or a tag: only a word shaped like an
// OpenVPN option name (lower-case letters, digits and hyphens, beginning
// with a letter) and either known or short, so that a key pasted without
// its tags (a line of hex digits or Base64) never reaches the log; control
// characters escaped and the length bounded all the same. Anything else is
// "this line" or "this block".
constexpr std::size_t kShownNameBytes = 32;
constexpr std::size_t kShownUnknownNameBytes = 24;

bool IsKnownName(std::string_view name) {
  return FindAllowed(name) != nullptr || RefusalOf(name) != Why::kUnknown;
}

std::optional<std::string> ShownName(std::string_view name) {
  const bool shaped = !name.empty() && name.front() >= 'a' && name.front() <= 'z' &&
                      std::all_of(name.begin(), name.end(), [](char c) {
                        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
                      });
  if (!shaped || (name.size() > kShownUnknownNameBytes && !IsKnownName(name))) return std::nullopt;
  return common::EscapeControlCharacters(name.substr(0, kShownNameBytes));
}

std::string LineName(std::string_view word) {
  const std::optional<std::string> shown = ShownName(word);
  return shown ? "\"" + *shown + "\"" : std::string("this line");
}

std::string BlockName(std::string_view tag) {
  const std::optional<std::string> shown = ShownName(tag);
  return shown ? "<" + *shown + ">" : std::string("this block");
}

// The tag of a line whose first word looks like an opening tag ("<name>",
// "<name>x", "<name></other>", "\"<name>\""), or nullopt. Such a line is never explained
// by its content: what follows it up to its closing tag may be a key.
std::optional<std::string_view> OpeningTagOf(std::string_view line) {
  std::size_t i = Skip(line, 0, IsLineSpace);
  // What OpenVPN drops before it looks for a tag: quotes, and a leading "--".
  if (line.substr(i).starts_with("--")) i += 2;
  while (i < line.size() && (line[i] == '"' || line[i] == '\'')) ++i;
  if (i + 1 >= line.size() || line[i] != '<' || line[i + 1] == '/') return std::nullopt;
  const std::size_t close = line.find('>', i);
  if (close == std::string_view::npos) return std::nullopt;
  return line.substr(i + 1, close - i - 1);
}

bool ClosesTag(std::string_view line, std::string_view tag) {
  const std::size_t i = Skip(line, 0, IsLineSpace);
  const std::string_view rest = line.substr(i);
  return rest.size() >= tag.size() + 3 && rest.starts_with("</") && rest.substr(2).starts_with(tag) &&
         rest[tag.size() + 2] == '>';
}

Why BlockRefusal(std::string_view tag) {
  if (tag == kConnectionTag) return Why::kBrokenBlock;
  const bool data = std::find(kInlineBlockTags.begin(), kInlineBlockTags.end(), tag) != kInlineBlockTags.end();
  return data ? Why::kBrokenBlock : Why::kUnknownBlock;
}

// One explanation per refused line and per refused block of the leftover,
// never with a directive's arguments or a block's content (a refused
// profile often carries a key or a password): the line number, the name and
// why. At most kMaxRefusals are explained; the rest are counted.
std::vector<std::string> ExplainLeftover(const Profile& p) {
  std::vector<std::string> refusals;
  std::size_t more = 0;
  auto add = [&](std::string text) {
    if (refusals.size() < kMaxRefusals) {
      refusals.push_back(std::move(text));
    } else {
      ++more;
    }
  };
  std::size_t line_number = 1;
  std::size_t counted_to = 0;
  std::optional<std::string_view> open_block;  // the tag whose content is being skipped
  std::size_t block_first = 0;
  for (std::size_t i = 0; i < p.lines.size(); ++i) {
    if (p.Has(i, kRemoved)) continue;
    const std::string_view line = p.Text(i);
    if (std::none_of(line.begin(), line.end(), IsPrintableAscii)) continue;
    const std::size_t begin = p.lines[i].begin;
    line_number += static_cast<std::size_t>(std::count(p.text.begin() + counted_to, p.text.begin() + begin, '\n'));
    counted_to = begin;
    if (open_block) {
      if (ClosesTag(line, *open_block)) {
        add("lines " + std::to_string(block_first) + "-" + std::to_string(line_number) + ": " +
            BlockName(*open_block) + " is not allowed: it " + std::string(Explain(BlockRefusal(*open_block))));
        open_block.reset();
      }
      continue;
    }
    if (!p.Has(i, kTail)) {
      open_block = OpeningTagOf(line);
      if (open_block) {
        block_first = line_number;
        // "<ca></ca>x" and the like: a tag and its closing tag on one line.
        if (ClosesTag(line.substr(line.find('>') + 1), *open_block)) {
          add("line " + std::to_string(line_number) + ": " + BlockName(*open_block) + " is not allowed: it " +
              std::string(Explain(Why::kBrokenBlock)));
          open_block.reset();
        }
        continue;
      }
    }
    if (refusals.size() == kMaxRefusals) {  // counted only: nothing to judge again
      ++more;
      continue;
    }
    const std::string_view word = FirstWordOf(line).word;
    const Why why = JudgeDirectiveLine(p, i).value_or(Why::kUnknown);
    // An allowed directive refused for what follows it.
    const bool arguments = why != Why::kNotInConnection && FindAllowed(word) != nullptr;
    add("line " + std::to_string(line_number) + ": " + LineName(word) + " is not allowed" +
        (arguments ? " with these arguments" : "") + ": it " + std::string(Explain(why)));
  }
  if (open_block) {
    add("line " + std::to_string(block_first) + ": " + BlockName(*open_block) + " is not allowed: it " +
        std::string(Explain(Why::kUnclosedBlock)));
  }
  if (more > 0) refusals.push_back("and " + std::to_string(more) + " more");
  return refusals;
}

std::string JoinRefusals(const std::vector<std::string>& refusals) {
  std::string summary;
  for (const std::string& refusal : refusals) summary += (summary.empty() ? "" : "; ") + refusal;
  return summary;
}

}  // namespace

ProfileCheck CheckProfileBytes(std::string_view profile) {
  std::size_t mark = 0;
  if (profile.starts_with(kByteOrderMark)) {
    profile.remove_prefix(kByteOrderMark.size());
    mark = kByteOrderMark.size();
  }
  if (profile.empty()) return ProfileCheck{ProfileVerdict::kEmpty, {}, {}, {}, {}};
  if (profile.size() > std::numeric_limits<std::uint32_t>::max()) {
    return ProfileCheck{ProfileVerdict::kRefused, {}, "the profile is larger than 4 GiB",
                        "the profile is larger than 4 GiB", {}};
  }
  Profile p{profile, {}};
  std::vector<std::uint32_t> angles;
  if (auto unsafe = ReadLines(p, mark, angles)) {
    std::string summary = unsafe->reason;
    return ProfileCheck{ProfileVerdict::kRefused, std::string(unsafe->line), std::move(unsafe->reason),
                        std::move(summary), {}};
  }
  RemoveInlineBlocks(p, angles);
  RemoveAcceptedLines(p);
  RemoveLeadingBlankLines(p, LeadingBlankLines(p));
  std::string leftover = p.Join();
  CollapseLineEndRuns(leftover);
  const bool refused = std::any_of(leftover.begin(), leftover.end(), IsPrintableAscii);
  if (!refused) return ProfileCheck{ProfileVerdict::kAccepted, std::move(leftover), {}, {}, {}};
  std::vector<std::string> refusals = ExplainLeftover(p);
  std::string summary = JoinRefusals(refusals);
  return ProfileCheck{ProfileVerdict::kRefused, std::move(leftover), {}, std::move(summary), std::move(refusals)};
}

}  // namespace sessions::profile_check_oracle
