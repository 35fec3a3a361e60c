#pragma once

// How OpenVPN reads a profile file, and nothing of what the service
// allows: its lines (where they end, how long they may be, runs of blank
// lines and comments), its inline blocks, and the words of a line as its
// parser splits them. The profile check (vpn_profile_checker.h) reads a
// profile with this and asks the policy (profile_policy.h) about each
// directive and block; kovra-ctl's inliner and the profile summary split
// words with the same splitter. Why each place reads as it does is told
// in profile_reader.cc.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sessions {

// Most line ends between an opening tag and its closing tag: 499 lines of
// content when the tags stand on lines of their own.
inline constexpr int kMaxBlockLineEnds = 500;
// Longest profile line, in bytes, that is accepted (carriage returns right
// before its line feed not counted). OpenVPN reads a longer line in pieces
// and takes the rest for a line of its own.
inline constexpr std::size_t kMaxProfileLineBytes = 255;

}  // namespace sessions

namespace sessions::profile_reader {

// White space as the check and OpenVPN's parser read it: blanks and tabs
// between a directive and its arguments; inside a line, what isspace()
// takes in the C locale (a line of the check holds neither line feeds nor
// carriage returns).
inline bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }
inline bool IsLineSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }
// The first index from `i` on whose character `is_space` does not take.
inline std::size_t Skip(std::string_view s, std::size_t i, bool (*is_space)(char)) {
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

// --- Words -------------------------------------------------------------

// The arguments that OpenVPN reads in `rest` (what follows a directive up to
// the line feed), split as its parse_line() splits them; nullopt for what
// stops OpenVPN with an error (an open quote, a stray backslash, a word too
// long), which is refused rather than read.
std::optional<std::vector<std::string>> SplitArguments(std::string_view rest);

// The first word of a line as the allow-list matches it: from the first
// character that is not a blank or a tab to the next blank or tab. OpenVPN
// would also split at other white space, but a first word holding any is
// no allowed name, so such a line is refused.
struct FirstWord {
  std::string_view word;
  std::size_t end = 0;  // in the line
};
FirstWord FirstWordOf(std::string_view line);

// The tag of a line whose first word looks like an opening tag ("<name>",
// "<name>x", "<name></other>", "\"<name>\""), or nullopt.
std::optional<std::string_view> OpeningTagOf(std::string_view line);
// Whether `line` begins (after white space) with the closing tag of `tag`.
bool ClosesTag(std::string_view line, std::string_view tag);

// --- Lines -------------------------------------------------------------

inline constexpr std::uint8_t kHasLineEnd = 1;  // false only for a last line without one
inline constexpr std::uint8_t kTail = 2;        // the rest of a closing-tag line
inline constexpr std::uint8_t kRemoved = 4;
inline constexpr std::uint8_t kInConnection = 8;  // content of a <connection> block
// A run: `count` lines, each with its line end, each a blank line or a
// comment. Until the blank lines are spelt out (SpellOutRuns) nothing needs
// one of these lines on its own: a comment is always removed, a blank line
// never judged, and only their number counts for the block limit.
inline constexpr std::uint8_t kRun = 16;
inline constexpr std::uint8_t kHoldsComments = 32;  // a run with a comment among its lines
inline constexpr std::uint8_t kMixed = 64;          // a run with blank lines that differ

// Most lines one entry stands for; a longer run takes more entries.
inline constexpr std::uint16_t kMaxRunLines = std::numeric_limits<std::uint16_t>::max();

// One line of the profile as the check reads it, or a run of lines that
// begins with it. Offsets fit 32 bits because larger profiles are refused
// up front, and sizes fit 8 bits because longer lines are. The count uses
// what the offset leaves of 8 bytes: until the accepted lines are removed
// it is the number of the profile's lines that the entry stands for, and
// from then on the number of copies of its line that the leftover keeps.
struct Line {
  std::uint32_t begin = 0;
  std::uint8_t size = 0;
  std::uint8_t flags = 0;
  std::uint16_t count = 1;
};

// The profile's text and its lines, in order. The line texts are views into
// the text, which the caller keeps alive.
struct Profile {
  std::string_view text;
  std::vector<Line> lines;

  std::string_view Text(std::size_t i) const { return text.substr(lines[i].begin, lines[i].size); }
  bool Has(std::size_t i, std::uint8_t flag) const { return (lines[i].flags & flag) != 0; }
  // Whether entries `a` and `b` stand for the same line (text and line end).
  bool Same(std::size_t a, std::size_t b) const {
    return Text(a) == Text(b) && Has(a, kHasLineEnd) == Has(b, kHasLineEnd);
  }
  void Compact();
  std::string Join() const;
};

// A comment: "#" or ";" after optional white space, as OpenVPN's parser
// reads it wherever a word would begin.
bool IsComment(std::string_view line);
// Nothing but white space.
inline bool IsBlank(std::string_view s) { return Skip(s, 0, IsLineSpace) == s.size(); }

// A line that refuses the whole profile on its own, and why.
struct UnsafeLine {
  std::string_view line;
  std::string reason;
};

// Splits `p.text` into the check's lines: at every line feed, and at every
// carriage return except one directly before a line feed or at the end of
// the text. Judges each physical line on the way (the first unsafe one is
// returned, and `p.lines` is then incomplete), notes in `angles` the
// entries of the lines that begin with "<" (the only lines that can open,
// close or stop a block), and gathers blank lines and comments into runs
// (kRun). `first_line_extra` is the byte-order mark before the text, which
// OpenVPN reads as part of the first line.
std::optional<UnsafeLine> ReadLines(Profile& p, std::size_t first_line_extra, std::vector<std::uint32_t>& angles);

// --- Blocks ------------------------------------------------------------

// Asked about each data block found, of `tag`, whose opening line begins at
// byte `opening` of the text and whose closing line at `closing`: whether
// it is taken (removed) or left to be refused.
using TakeDataBlock = std::function<bool(std::string_view tag, std::size_t opening, std::size_t closing)>;

// Removes every block, in order, as OpenVPN finds them: an opening line
// alone on its line is closed by the next line that begins with "<", if
// that line closes this tag and lies at most kMaxBlockLineEnds line ends
// further (every line of a run in between counted); otherwise it opens
// nothing and a later opening line may. The rest of each closing line stays
// as a tail (kTail). Blocks of `data_tags` go whole when `take` says so;
// the content of an `options_tag` block stays, marked kInConnection, for
// its lines to be judged one by one.
void RemoveInlineBlocks(Profile& p, const std::vector<std::uint32_t>& angles,
                        std::span<const std::string_view> data_tags, std::string_view options_tag,
                        const TakeDataBlock& take);

// --- Blank lines (profile_blank_lines.cc) --------------------------------
// They shape the leftover that a refusal shows, and never change a verdict.

// Turns the runs into entries that each stand for copies of one line,
// comments dropped, equal blank lines that follow each other gathered.
void SpellOutRuns(Profile& p);
// Removes the blank lines at the top and every other occurrence of exactly
// that run of lines.
void RemoveLeadingBlankLines(Profile& p);
// Repeatedly replaces the first run of three or more line ends, and every
// other run of exactly that many, by one line end.
void CollapseLineEndRuns(std::string& text);

}  // namespace sessions::profile_reader
