#include "sessions/vpn_profile_checker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <queue>
#include <utility>
#include <vector>

#include "common/ascii_text.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "host/log.h"

// How the check reads a profile, and why it reads it that way.
//
// OpenVPN reads its configuration with fgets() into a buffer of 256 bytes:
// a line is whatever ends at a line feed, a longer line is cut into pieces
// (and a NUL byte hides the cut from OpenVPN's own length check), and every
// carriage return is white space inside a line. A line holding a single
// word "<name>" opens an inline block, which ends at the first line that
// begins, after any white space, with "</name>"; the rest of that closing
// line is ignored. A line whose first word begins with "#" or ";" is a
// comment. The check has to judge exactly the lines that OpenVPN will take
// for options, so:
//   - lines longer than kMaxProfileLineBytes refuse the profile before
//     anything else, so that OpenVPN's lines are the check's lines;
//   - the check splits a line at a lone carriage return (the desktop program
//     may send old Mac line ends) while OpenVPN does not; a line that holds
//     a "<" and a lone carriage return therefore refuses the profile, so
//     that every line that could open or close a block is one line for both;
//   - a block is recognised only where OpenVPN sees the same block: an
//     opening tag alone on its line, and no line inside that could end it;
//   - what the check removes is always whole lines of the current text,
//     except the rest of a closing-tag line (a "tail"), which stays in the
//     leftover. OpenVPN never reads a tail, so a tail can neither open nor
//     close a block nor begin another removed occurrence of a block;
//   - white space, for blank lines and before a comment, is what OpenVPN
//     takes for white space (blank, tab, vertical tab, form feed), so that
//     nothing the check drops as blank or as a comment is an option to it;
//   - the two allowed directives that read a file given as an argument
//     (auth-user-pass and the proxy credentials of http-proxy) pass only
//     without that argument: OpenVPN runs as root and would send the first
//     two lines of any file to the server or the proxy.
//
// Every pass below looks at each line a bounded number of times, so the
// check runs in time linear in the profile's size; the one place where a
// hostile profile could make the work grow faster (comment lines repeated
// after many different runs of blank lines) is bounded and refuses the
// profile when the bound is reached.

namespace sessions {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kNoFileText = "The ovpn file doesn't exist:";
constexpr std::string_view kEmptyFileText = "The ovpn file could not be opened:";
constexpr char kEmptyProfileText[] = "The ovpn profile is empty";
// Work allowed for the comment pass, per line of the profile, beyond which
// the profile is refused (see RemoveTopComments).
constexpr std::size_t kCommentWorkPerLine = 16;
constexpr std::size_t kCommentWorkSlack = 1 << 16;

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
  bool IsComment(std::size_t i) const;
  void Compact();
  std::string Join() const;
};

// A comment for the check: a "#" after optional white space, at least one
// character after it, and a line end after that (a comment on a last line
// without a line end is not one).
bool Profile::IsComment(std::size_t i) const {
  std::string_view line = Text(i);
  std::size_t hash = Skip(line, 0, IsLineSpace);
  return Has(i, kHasLineEnd) && hash + 1 < line.size() && line[hash] == '#';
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
// with "<" (see AngleLines).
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

// A block: lines first..last of the current text, the closing tag ending
// `closing_end` bytes into line `last` (first == last for "<ca></ca>").
struct Block {
  std::size_t first = 0;
  std::size_t last = 0;
  std::size_t closing_end = 0;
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

// The lines that begin with "<" after white space, in order: the only lines
// that can open, close or stop a block.
std::vector<std::uint32_t> AngleLines(const Profile& p) {
  std::vector<std::uint32_t> angles;
  for (std::size_t i = 0; i < p.lines.size(); ++i) {
    if (BeginsWithAngle(p.Text(i))) angles.push_back(static_cast<std::uint32_t>(i));
  }
  return angles;
}

// The first block of `tag`. An opening line alone on its line is closed by
// the next line that begins with "<", if that line closes this tag, is not a
// tail and lies at most kMaxBlockLineEnds line ends further; otherwise it
// opens nothing and a later opening line may.
std::optional<Block> FindFirstBlock(const Profile& p, const std::vector<std::uint32_t>& angles, const Tag& tag) {
  for (std::size_t k = 0; k < angles.size(); ++k) {
    const std::size_t i = angles[k];
    std::size_t closing_end = 0;
    const OpeningForm form = p.Has(i, kTail) ? OpeningForm::kNone : ReadOpening(p.Text(i), tag, closing_end);
    if (form == OpeningForm::kOneLine) return Block{i, i, closing_end};
    if (form == OpeningForm::kNone || k + 1 == angles.size()) continue;
    const std::size_t j = angles[k + 1];
    if (j - i > static_cast<std::size_t>(kMaxBlockLineEnds) || p.Has(j, kTail)) continue;
    closing_end = ClosingEnd(p.Text(j), tag);
    if (closing_end != 0) return Block{i, j, closing_end};
  }
  return std::nullopt;
}

// Whether the text of `block` occurs again starting at line `q`, which must
// be a line start of its own (not a tail), as must its closing line.
bool BlockOccursAt(const Profile& p, const Block& block, std::size_t q) {
  const std::size_t length = block.last - block.first;
  if (q + length >= p.lines.size() || p.Has(q, kTail) || p.Has(q + length, kTail)) return false;
  for (std::size_t m = 0; m < length; ++m) {
    // Content lines never begin with "<", so this comparison stops before
    // the next opening line and the scans of all q stay linear together.
    if (p.Text(q + m) != p.Text(block.first + m)) return false;
  }
  return p.Text(q + length).starts_with(p.Text(block.last).substr(0, block.closing_end));
}

// Removes the first block of `tag` and every other occurrence of exactly its
// text that begins at the start of a line. The rest of each closing line
// stays as a tail. Returns whether anything was removed.
bool RemoveFirstBlock(Profile& p, const std::vector<std::uint32_t>& angles, const Tag& tag) {
  const std::optional<Block> block = FindFirstBlock(p, angles, tag);
  if (!block) return false;
  const std::size_t length = block->last - block->first;
  std::vector<std::size_t> starts;
  // An occurrence begins with the opening line, which begins with "<".
  for (std::size_t q : angles) {
    if ((starts.empty() || q > starts.back() + length) && BlockOccursAt(p, *block, q)) starts.push_back(q);
  }
  // Marked only now: every occurrence is judged on the text before removal.
  for (std::size_t q : starts) {
    for (std::size_t m = 0; m < length; ++m) p.lines[q + m].flags |= kRemoved;
    Line& closing = p.lines[q + length];
    closing.begin += static_cast<std::uint32_t>(block->closing_end);
    closing.size = static_cast<std::uint8_t>(closing.size - block->closing_end);
    closing.flags |= kTail;
  }
  p.Compact();
  return true;
}

void RemoveInlineBlocks(Profile& p, std::vector<std::uint32_t> angles) {
  for (std::string_view name : kInlineBlockTags) {
    if (RemoveFirstBlock(p, angles, Tag(name))) angles = AngleLines(p);
  }
}

// ---------------------------------------------------------------------------
// Directive lines

// The allowed directive names, trailing blanks stripped, grouped by length
// for a quick lookup on every line of a large profile.
class DirectiveNames {
 public:
  DirectiveNames() {
    for (std::string_view entry : VPN_PROFILE_FIELDS) {
      while (entry.ends_with(' ')) entry.remove_suffix(1);
      if (entry.size() < by_length_.size()) by_length_[entry.size()].push_back(entry);
    }
  }
  bool Contains(std::string_view word) const {
    if (word.size() >= by_length_.size()) return false;
    const auto& names = by_length_[word.size()];
    return std::find(names.begin(), names.end(), word) != names.end();
  }

 private:
  std::array<std::vector<std::string_view>, 32> by_length_;
};

const DirectiveNames& AllowedNames() {
  static const DirectiveNames names;
  return names;
}

// The arguments that OpenVPN reads in `rest` (what follows a directive up to
// the line feed), or nullopt when quotes or backslashes could make OpenVPN
// group them differently than plain splitting at white space does.
std::optional<std::vector<std::string_view>> PlainArguments(std::string_view rest) {
  std::vector<std::string_view> words;
  for (std::size_t i = Skip(rest, 0, IsArgumentSpace); i < rest.size(); i = Skip(rest, i, IsArgumentSpace)) {
    std::size_t end = i;
    while (end < rest.size() && !IsArgumentSpace(rest[end])) ++end;
    const std::string_view word = rest.substr(i, end - i);
    if (word.front() == '#' || word.front() == ';') break;  // OpenVPN reads the rest as a comment
    if (word.find_first_of("\"'\\") != std::string_view::npos) return std::nullopt;
    words.push_back(word);
    i = end;
  }
  return words;
}

// auth-user-pass FILE and http-proxy HOST PORT FILE make OpenVPN, as root,
// read FILE and send its first two lines away: they pass only without it.
// The arguments are read from the whole line as OpenVPN reads it, lone
// carriage returns being blanks to OpenVPN.
bool ArgumentsAreSafe(std::string_view directive, std::string_view rest) {
  if (directive != "auth-user-pass" && directive != "http-proxy") return true;
  const auto words = PlainArguments(rest);
  if (!words) return false;
  if (directive == "auth-user-pass") return words->empty();
  return words->size() < 3 || (*words)[2] == "auto" || (*words)[2] == "auto-nct";
}

bool IsAllowedDirectiveLine(const Profile& p, std::size_t i) {
  const std::string_view line = p.Text(i);
  const std::size_t begin = Skip(line, 0, IsBlankOrTab);
  std::size_t end = begin;
  while (end < line.size() && !IsBlankOrTab(line[end])) ++end;
  const std::string_view word = line.substr(begin, end - begin);
  if (word.empty() || word.front() < 'a' || word.front() > 'z' || !AllowedNames().Contains(word)) return false;
  // The physical line holds at most kMaxProfileLineBytes before the carriage
  // returns that end it, so what lies further (if anything) is carriage
  // returns only: blanks to OpenVPN, and not worth scanning once per line.
  const std::string_view rest = p.text.substr(p.lines[i].begin + end, kMaxProfileLineBytes);
  return ArgumentsAreSafe(word, rest.substr(0, rest.find('\n')));
}

// Removes every line that begins with an allowed directive. Removing every
// other occurrence of such a line removes only lines that begin with the
// same directive, so one pass does what repeating per directive would.
void RemoveDirectiveLines(Profile& p) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < p.lines.size(); ++i) {
    if (IsAllowedDirectiveLine(p, i)) continue;
    if (kept != i) p.lines[kept] = p.lines[i];  // no writes over a large profile until the first removal
    ++kept;
  }
  p.lines.resize(kept);
}

// ---------------------------------------------------------------------------
// Comments at the top

// Gives each of `texts` the number of its group of equal texts, numbered in
// order of first appearance. An open-addressing table of indices keeps this
// linear and, unlike a map of vectors, free of an allocation per text. Each
// slot keeps the upper half of its text's hash, so that a probe compares
// texts only when the hashes agree: on a profile larger than the
// processor's caches every comparison is a miss into the text.
std::vector<std::uint32_t> GroupEqualTexts(const std::vector<std::string_view>& texts, std::uint32_t& groups) {
  struct Slot {
    std::uint32_t text = 0;  // 1 + index of a text holding the group; 0 for none
    std::uint32_t hash = 0;
  };
  std::size_t slots = 16;
  while (slots < 2 * texts.size()) slots *= 2;
  std::vector<Slot> table(slots);
  std::vector<std::uint32_t> group(texts.size());
  groups = 0;
  const std::hash<std::string_view> hasher;
  for (std::uint32_t t = 0; t < texts.size(); ++t) {
    const std::size_t hash = hasher(texts[t]);
    const auto upper = static_cast<std::uint32_t>(static_cast<std::uint64_t>(hash) >> 32);
    std::size_t slot = hash & (slots - 1);
    while (table[slot].text != 0 && (table[slot].hash != upper || texts[table[slot].text - 1] != texts[t])) {
      slot = (slot + 1) & (slots - 1);
    }
    if (table[slot].text == 0) {
      table[slot] = {t + 1, upper};
      group[t] = groups++;
    } else {
      group[t] = group[table[slot].text - 1];
    }
  }
  return group;
}

// The comment pass works on a doubly linked list over the lines, with the
// index lines.size() as the sentinel before the first and after the last.
// The comment lines of equal text form a group, kept in line order in one
// flat array: members_[start_[g], start_[g] + size_[g]).
class TopComments {
 public:
  explicit TopComments(Profile& p);
  // Returns false when the work bound was reached; the profile is refused.
  bool Run();

 private:
  bool IsRunLine(std::uint32_t i) const { return i != end_ && p_.Has(i, kHasLineEnd) && IsBlank(p_.Text(i)); }
  // Counts one step of work that removes nothing; false once the bound is reached.
  bool Spend() {
    exhausted_ = exhausted_ || budget_ == 0;
    if (exhausted_) return false;
    --budget_;
    return true;
  }
  bool RunEndsBefore(std::uint32_t q, const std::vector<std::uint32_t>& run);
  void FindOccurrences(std::uint32_t top, const std::vector<std::uint32_t>& run, std::vector<std::uint32_t>& found);
  void Unlink(std::uint32_t i);
  void RemoveBefore(std::uint32_t q, std::size_t count);

  void GroupComments();

  Profile& p_;
  std::uint32_t end_;
  std::vector<std::uint32_t> prev_, next_;
  std::vector<std::uint32_t> group_of_;  // per line; only comment lines have one
  std::vector<std::uint32_t> start_, size_, members_;
  std::size_t budget_;
  bool exhausted_ = false;
};

TopComments::TopComments(Profile& p)
    : p_(p),
      end_(static_cast<std::uint32_t>(p.lines.size())),
      prev_(p.lines.size() + 1),
      next_(p.lines.size() + 1),
      budget_(kCommentWorkPerLine * p.lines.size() + kCommentWorkSlack) {
  for (std::uint32_t i = 0; i <= end_; ++i) {
    prev_[i] = i == 0 ? end_ : i - 1;
    next_[i] = i == end_ ? 0 : i + 1;
  }
  GroupComments();
}

void TopComments::GroupComments() {
  std::vector<std::string_view> texts;
  std::vector<std::uint32_t> lines;
  for (std::uint32_t i = 0; i < end_; ++i) {
    if (!p_.IsComment(i)) continue;
    texts.push_back(p_.Text(i));
    lines.push_back(i);
  }
  std::uint32_t groups = 0;
  const std::vector<std::uint32_t> group = GroupEqualTexts(texts, groups);
  group_of_.assign(end_, 0);
  start_.assign(groups + 1, 0);
  size_.assign(groups, 0);
  for (std::size_t c = 0; c < lines.size(); ++c) {
    group_of_[lines[c]] = group[c];
    ++size_[group[c]];
  }
  for (std::uint32_t g = 0; g < groups; ++g) start_[g + 1] = start_[g] + size_[g];
  members_.resize(lines.size());
  std::vector<std::uint32_t> filled(start_.begin(), start_.end() - 1);
  for (std::size_t c = 0; c < lines.size(); ++c) members_[filled[group[c]]++] = lines[c];
}

void TopComments::Unlink(std::uint32_t i) {
  next_[prev_[i]] = next_[i];
  prev_[next_[i]] = prev_[i];
  p_.lines[i].flags |= kRemoved;
}

// Removes `q` and the `count` lines before it.
void TopComments::RemoveBefore(std::uint32_t q, std::size_t count) {
  std::uint32_t r = prev_[q];
  for (std::size_t m = 0; m < count; ++m) {
    const std::uint32_t before = prev_[r];
    Unlink(r);
    r = before;
  }
  Unlink(q);
}

// Whether the lines right before `q` are exactly the blank lines of `run`.
bool TopComments::RunEndsBefore(std::uint32_t q, const std::vector<std::uint32_t>& run) {
  std::uint32_t r = prev_[q];
  for (std::size_t m = run.size(); m > 0; --m, r = prev_[r]) {
    if (!Spend() || r == end_ || !p_.Has(r, kHasLineEnd) || p_.Text(r) != p_.Text(run[m - 1])) return false;
  }
  return true;
}

// Collects the other comment lines that, with the blank lines before them,
// repeat the top run and its comment `top`; all are judged before any is
// removed. Drops removed and found entries from the index on the way.
void TopComments::FindOccurrences(std::uint32_t top, const std::vector<std::uint32_t>& run,
                                  std::vector<std::uint32_t>& found) {
  const std::uint32_t g = group_of_[top];
  std::uint32_t* same = members_.data() + start_[g];
  std::uint32_t kept = 0;
  for (std::uint32_t m = 0; m < size_[g]; ++m) {
    const std::uint32_t q = same[m];
    if (q == top || p_.Has(q, kRemoved)) continue;
    if (Spend() && RunEndsBefore(q, run)) {
      found.push_back(q);
    } else {
      same[kept++] = q;
    }
  }
  size_[g] = kept;
}

// While the text begins with blank lines and a comment line, removes them
// together with every other occurrence of exactly that text that begins at
// the start of a line. Each round removes the top comment, so the rounds are
// bounded by the lines; what a round costs beyond what it removes is counted
// against the budget, which only comments repeated after many different
// runs of blank lines can exhaust.
bool TopComments::Run() {
  std::vector<std::uint32_t> run, found;
  for (;;) {
    run.clear();
    found.clear();
    std::uint32_t top = next_[end_];
    for (; IsRunLine(top); top = next_[top]) run.push_back(top);
    if (top == end_ || !p_.IsComment(top)) return true;
    FindOccurrences(top, run, found);
    if (exhausted_) return false;
    RemoveBefore(top, run.size());
    for (std::uint32_t q : found) RemoveBefore(q, run.size());
  }
}

// The number of blank lines (with their line ends) at the top.
std::size_t LeadingBlankLines(const Profile& p) {
  std::size_t k = 0;
  while (k < p.lines.size() && p.Has(k, kHasLineEnd) && IsBlank(p.Text(k))) ++k;
  return k;
}

// `leading` is LeadingBlankLines(p); updated when comments were removed.
bool RemoveTopComments(Profile& p, std::size_t& leading) {
  if (leading == p.lines.size() || !p.IsComment(leading)) return true;  // the usual case: nothing to build
  TopComments pass(p);
  const bool done = pass.Run();
  p.Compact();
  leading = LeadingBlankLines(p);
  return done;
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

// ---------------------------------------------------------------------------
// Files

enum class FileStatus { kRead, kNoFile, kUnreadable, kNotText };

struct ProfileFile {
  FileStatus status = FileStatus::kRead;
  std::string bytes;
  std::string error;  // for kUnreadable and kNotText
};

ProfileFile Failure(FileStatus status, std::string error = {}) { return ProfileFile{status, {}, std::move(error)}; }

bool IsMissing(int error) { return error == ENOENT || error == ENOTDIR; }

// Reads the whole file. No regular file at the path (nothing there, or a
// directory, a device, a pipe) is kNoFile. O_NONBLOCK keeps a pipe swapped
// in after stat() from holding the request thread; fstat() catches it.
ProfileFile ReadProfileFile(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    const int error = errno;
    return IsMissing(error) ? Failure(FileStatus::kNoFile) : Failure(FileStatus::kUnreadable, std::strerror(error));
  }
  if (!S_ISREG(status.st_mode)) return Failure(FileStatus::kNoFile);
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    const int error = errno;
    return IsMissing(error) ? Failure(FileStatus::kNoFile) : Failure(FileStatus::kUnreadable, std::strerror(error));
  }
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return Failure(FileStatus::kNoFile);
  ProfileFile file;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failure(FileStatus::kUnreadable, std::strerror(errno));
    file.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  // The host's text encoding, as the profile file was written in it.
  const std::size_t invalid = common::FindInvalidUtf8(file.bytes);
  if (invalid != std::string::npos) {
    return Failure(FileStatus::kNotText, "not UTF-8 text (byte " + std::to_string(invalid) + ")");
  }
  return file;
}

// What a refusal is logged with: where the refused lines are and the first
// word of each, and which blocks were refused, never a block's content or
// a directive's arguments (a refused profile often carries a key or a
// password). At most kSummaryEntries places are named; the rest counted.
constexpr std::size_t kSummaryEntries = 20;
constexpr std::size_t kSummaryWordBytes = 32;

std::string SummarizeLeftover(const Profile& p) {
  std::vector<std::string> places;
  std::size_t more = 0;
  std::size_t line_number = 1;
  std::size_t counted_to = 0;
  std::string_view open_block;  // the tag whose content is being skipped
  for (std::size_t i = 0; i < p.lines.size(); ++i) {
    if (p.Has(i, kRemoved)) continue;
    const std::string_view line = p.Text(i);
    if (std::none_of(line.begin(), line.end(), IsPrintableAscii)) continue;
    const std::size_t start = Skip(line, 0, IsLineSpace);
    std::size_t end = start;
    while (end < line.size() && !IsArgumentSpace(line[end])) ++end;
    const std::string_view word = line.substr(start, end - start);
    if (!open_block.empty()) {
      if (word.size() == open_block.size() + 3 && word.starts_with("</") && word.substr(2).starts_with(open_block)) {
        open_block = {};
      }
      continue;
    }
    if (places.size() == kSummaryEntries) {
      ++more;
      continue;
    }
    const std::size_t begin = p.lines[i].begin;
    line_number += static_cast<std::size_t>(std::count(p.text.begin() + counted_to, p.text.begin() + begin, '\n'));
    counted_to = begin;
    const bool opens = word.size() > 2 && word.front() == '<' && word[1] != '/' && word.back() == '>';
    if (opens) open_block = word.substr(1, word.size() - 2);
    const std::string shown = common::EscapeControlCharacters(word.substr(0, kSummaryWordBytes)) +
                              (word.size() > kSummaryWordBytes ? "..." : "");
    places.push_back("line " + std::to_string(line_number) + (opens ? ": block " : ": ") + shown);
  }
  std::string summary;
  for (const std::string& place : places) summary += (summary.empty() ? "" : "; ") + place;
  if (more > 0) summary += "; and " + std::to_string(more) + " more";
  return summary;
}

// What get_unsupported_params and CheckProfileFile share: reading, decoding
// and checking, with nothing logged or printed.
struct FileCheck {
  FileStatus status = FileStatus::kRead;
  std::string error;
  ProfileCheck check;
};

FileCheck CheckFile(const std::string& path) {
  ProfileFile file = ReadProfileFile(path);
  if (file.status != FileStatus::kRead) return FileCheck{file.status, std::move(file.error), {}};
  return FileCheck{FileStatus::kRead, {}, CheckProfileBytes(file.bytes)};
}

}  // namespace

ProfileCheck CheckProfileBytes(std::string_view profile) {
  std::size_t mark = 0;
  if (profile.starts_with(kByteOrderMark)) {
    profile.remove_prefix(kByteOrderMark.size());
    mark = kByteOrderMark.size();
  }
  if (profile.empty()) return ProfileCheck{ProfileVerdict::kEmpty, {}, {}};
  if (profile.size() > std::numeric_limits<std::uint32_t>::max()) {
    return ProfileCheck{ProfileVerdict::kRefused, {}, "the profile is larger than 4 GiB",
                        "the profile is larger than 4 GiB"};
  }
  Profile p{profile, {}};
  std::vector<std::uint32_t> angles;
  if (auto unsafe = ReadLines(p, mark, angles)) {
    std::string summary = unsafe->reason;
    return ProfileCheck{ProfileVerdict::kRefused, std::string(unsafe->line), std::move(unsafe->reason),
                        std::move(summary)};
  }
  RemoveInlineBlocks(p, std::move(angles));
  RemoveDirectiveLines(p);
  std::size_t leading = LeadingBlankLines(p);
  if (!RemoveTopComments(p, leading)) {
    return ProfileCheck{ProfileVerdict::kRefused, p.Join(), "comment lines repeat in too many ways to be checked",
                        SummarizeLeftover(p)};
  }
  RemoveLeadingBlankLines(p, leading);
  std::string leftover = p.Join();
  CollapseLineEndRuns(leftover);
  const bool refused = std::any_of(leftover.begin(), leftover.end(), IsPrintableAscii);
  return ProfileCheck{refused ? ProfileVerdict::kRefused : ProfileVerdict::kAccepted, std::move(leftover), {},
                      refused ? SummarizeLeftover(p) : std::string()};
}

std::optional<UnsupportedParams> get_unsupported_params(const std::string& ovpn_file_name) {
  FileCheck result = CheckFile(ovpn_file_name);
  switch (result.status) {
    case FileStatus::kNoFile:
      return UnsupportedParams{false, std::string(kNoFileText) + ovpn_file_name};
    case FileStatus::kUnreadable:
    case FileStatus::kNotText:
      host::LogError("Cannot read ovpn file %s: %s", ovpn_file_name, result.error);
      return std::nullopt;
    case FileStatus::kRead:
      break;
  }
  if (result.check.verdict == ProfileVerdict::kEmpty) {
    return UnsupportedParams{true, std::string(kEmptyFileText) + ovpn_file_name};
  }
  if (!result.check.reason.empty()) host::LogError("SECURITY: ovpn profile refused: %s", result.check.reason);
  const bool refused = result.check.verdict == ProfileVerdict::kRefused;
  return UnsupportedParams{refused, refused ? std::move(result.check.summary) : std::string()};
}

std::optional<UnsupportedParams> get_unsupported_params_of_text(std::string_view profile) {
  const std::size_t invalid = common::FindInvalidUtf8(profile);
  if (invalid != std::string::npos) {
    host::LogError("Cannot read ovpn profile: not UTF-8 text (byte %s)", invalid);
    return std::nullopt;
  }
  ProfileCheck check = CheckProfileBytes(profile);
  if (check.verdict == ProfileVerdict::kEmpty) return UnsupportedParams{true, kEmptyProfileText};
  if (!check.reason.empty()) host::LogError("SECURITY: ovpn profile refused: %s", check.reason);
  const bool refused = check.verdict == ProfileVerdict::kRefused;
  return UnsupportedParams{refused, refused ? std::move(check.summary) : std::string()};
}

int CheckProfileFile(const std::string& path, std::ostream& out, std::ostream& err) {
  const FileCheck result = CheckFile(path);
  switch (result.status) {
    case FileStatus::kNoFile:
      err << kNoFileText << path << '\n';
      return kCheckProfileNoFile;
    case FileStatus::kUnreadable:
    case FileStatus::kNotText:
      err << "Cannot read " << path << ": " << result.error << '\n';
      return kCheckProfileUnreadable;
    case FileStatus::kRead:
      break;
  }
  const ProfileCheck& check = result.check;
  if (check.verdict == ProfileVerdict::kEmpty) {
    err << kEmptyFileText << path << '\n';
    return kCheckProfileRefused;
  }
  out << check.leftover;
  if (!check.reason.empty()) err << "Refused: " << check.reason << '\n';
  out.flush();
  return check.verdict == ProfileVerdict::kAccepted ? kCheckProfileAccepted : kCheckProfileRefused;
}

}  // namespace sessions
