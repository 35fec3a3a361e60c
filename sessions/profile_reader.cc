#include "sessions/profile_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

// How the check reads a profile, and why it reads it that way.
//
// OpenVPN reads its configuration with fgets() into a buffer of 256 bytes:
// a line is whatever ends at a line feed, a longer line is cut into pieces
// (and a NUL byte hides the cut from OpenVPN's own length check), and every
// carriage return is white space inside a line. A line holding a single
// word "<name>" opens an inline block, which ends at the first line that
// begins, after any white space, with "</name>"; the rest of that closing
// line is ignored. A line whose first word begins with "#" or ";" is a
// comment, wherever it stands. The check has to judge exactly the lines
// that OpenVPN will take for options, so:
//   - lines longer than kMaxProfileLineBytes refuse the profile before
//     anything else, so that OpenVPN's lines are the check's lines;
//   - the check splits a line at a lone carriage return (the desktop program
//     may send old Mac line ends) while OpenVPN does not; a line that holds
//     a "<" and a lone carriage return therefore refuses the profile, so
//     that every line that could open or close a block is one line for both.
//     Every other piece of such a line must pass on its own, and arguments
//     that are checked are read from the whole line, as OpenVPN reads them;
//   - a block is recognised only where OpenVPN sees the same block: an
//     opening tag alone on its line, and no line inside that could end it.
//     Outside the blocks every line the check removes is a comment, a blank
//     line or an allowed directive, none of which OpenVPN takes for the
//     opening of a block, so each block the check finds, in order, is one
//     that OpenVPN opens on the same line;
//   - what the check removes is always whole lines of the current text,
//     except the rest of a closing-tag line (a "tail"), which stays in the
//     leftover. OpenVPN never reads a tail, so a tail can neither open nor
//     close a block;
//   - white space, for blank lines and before a comment, is what OpenVPN
//     takes for white space (blank, tab, vertical tab, form feed), so that
//     nothing the check drops as blank or as a comment is an option to it;
//   - the arguments of the few directives where they matter (a file to
//     read, a terminal to ask on, the directive that "setenv opt" stands
//     for) are split as OpenVPN splits them, quotes and backslashes
//     included; what would stop OpenVPN with an error is refused;
//   - inside a <connection> block OpenVPN reads the content again, line by
//     line, after dropping each line's NUL byte and everything after it,
//     line feed included: a line with a NUL would be joined to the next
//     one, so inside that block a line with a NUL byte is refused.
//
// Every pass below looks at each line a bounded number of times, so the
// check runs in time linear in the profile's size. Its working memory grows
// with the lines it has to judge one by one, not with the blank lines and
// comments that it only removes or keeps: up to 65535 of them in a row are
// one entry of the line table (a run), whose blank lines are spelt out, as
// one entry per stretch of equal lines, only when the leftover needs them.
// A profile of 16 MiB of empty lines is a few hundred entries, not sixteen
// million.

namespace sessions::profile_reader {
namespace {

// OpenVPN's longest word; a longer one stops it.
constexpr std::size_t kMaxWordBytes = 256;

// What separates the arguments of a directive for OpenVPN: its white space,
// carriage returns included, and NUL, where it stops reading the line.
bool IsArgumentSpace(char c) { return IsLineSpace(c) || c == '\r' || c == '\0'; }

// ---------------------------------------------------------------------------
// Reading the lines (helpers)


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

// ---------------------------------------------------------------------------
// Inline blocks

struct Tag {
  explicit Tag(std::string_view tag_name) : name(tag_name) {
    // Appended rather than "<" + std::string(name): GCC 12 warns wrongly
    // (-Wrestrict) about that form.
    open.append("<").append(name).append(">");
    close.append("</").append(name).append(">");
  }
  std::string_view name;  // "ca"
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

// The profile's lines from entry `first` up to entry `last`, counted up to
// no more than `limit + 1`: past the limit the exact number does not matter.
std::size_t LinesBetween(const Profile& p, std::size_t first, std::size_t last, std::size_t limit) {
  std::size_t lines = 0;
  for (std::size_t i = first; i < last && lines <= limit; ++i) lines += p.lines[i].count;
  return lines;
}

// Whether the entries first..last-1 hold a NUL byte. OpenVPN drops a content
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


}  // namespace

// Splits the text into the check's lines: at every line feed, and at every
// carriage return except one directly before a line feed or at the end of
// the text (as CR LF pairs and then lone CRs become line feeds). In the same
// pass it judges each physical line, the first unsafe one refusing the
// profile (`p.lines` is then incomplete), notes the entries of the lines
// that begin with "<" (the only lines that can open, close or stop a
// block), and gathers blank lines and comments into runs (kRun).
std::optional<UnsafeLine> ReadLines(Profile& p, std::size_t first_line_extra, std::vector<std::uint32_t>& angles) {
  const std::string_view text = p.text;
  std::vector<Line>& lines = p.lines;
  // A guess (profiles hold mostly short lines) rather than a count: two more
  // passes over a profile larger than the processor's caches would cost
  // more than the vector's occasional growth.
  lines.reserve(text.size() / 32 + 1);
  // The first blank line of the last run, if it has one yet.
  std::optional<std::string_view> run_blank;
  // Adds a blank line or a comment to the last run, or begins a new run.
  auto add_to_run = [&](std::size_t begin, std::string_view line, bool comment) {
    if (lines.empty() || (lines.back().flags & kRun) == 0 || lines.back().count == kMaxRunLines) {
      lines.push_back({static_cast<std::uint32_t>(begin), static_cast<std::uint8_t>(line.size()),
                       static_cast<std::uint8_t>(kHasLineEnd | kRun), 0});
      run_blank.reset();
    }
    Line& run = lines.back();
    ++run.count;
    if (comment) {
      run.flags |= kHoldsComments;
    } else if (!run_blank) {
      run_blank = line;
    } else if (*run_blank != line) {
      run.flags |= kMixed;
    }
  };
  // Adds `n` empty lines, one byte apart from `begin` on, as runs.
  auto add_empty_lines = [&](std::size_t begin, std::size_t n) {
    while (n > 0) {
      if (lines.back().count == kMaxRunLines || (lines.back().flags & kRun) == 0) {
        add_to_run(begin, text.substr(begin, 0), false);
        ++begin;
        --n;
        continue;
      }
      Line& run = lines.back();
      if (!run_blank) {
        run_blank = text.substr(begin, 0);
      } else if (!run_blank->empty()) {
        run.flags |= kMixed;
      }
      const auto taken = static_cast<std::uint16_t>(std::min<std::size_t>(n, kMaxRunLines - run.count));
      run.count = static_cast<std::uint16_t>(run.count + taken);
      begin += taken;
      n -= taken;
    }
  };
  auto add = [&](std::size_t begin, std::size_t end, bool line_end) {
    const std::string_view line = text.substr(begin, end - begin);
    const bool comment = line_end && IsComment(line);
    if (comment || (line_end && IsBlank(line))) {
      add_to_run(begin, line, comment);
      return;
    }
    if (BeginsWithAngle(line)) angles.push_back(static_cast<std::uint32_t>(lines.size()));
    lines.push_back({static_cast<std::uint32_t>(begin), static_cast<std::uint8_t>(end - begin),
                     line_end ? kHasLineEnd : std::uint8_t{0}, 1});
  };
  for (std::size_t pos = 0, number = 1; pos < text.size(); ++number) {
    if (text[pos] == '\n') {  // empty lines, what a padded profile is made of, taken at once
      std::size_t end = pos;
      while (end < text.size() && text[end] == '\n') ++end;
      add_to_run(pos, text.substr(pos, 0), false);
      add_empty_lines(pos + 1, end - pos - 1);
      number += end - pos - 1;
      pos = end;
      continue;
    }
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
    if (content_end + 1 < end) {
      add_to_run(content_end + 1, text.substr(content_end + 1, 0), false);
      add_empty_lines(content_end + 2, end - content_end - 2);
    }
    pos = end + 1;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Words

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

FirstWord FirstWordOf(std::string_view line) {
  const std::size_t begin = Skip(line, 0, IsBlankOrTab);
  std::size_t end = begin;
  while (end < line.size() && !IsBlankOrTab(line[end])) ++end;
  return FirstWord{line.substr(begin, end - begin), end};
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

// ---------------------------------------------------------------------------
// Lines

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
    if ((line.flags & kRemoved) == 0) size += (line.size + ((line.flags & kHasLineEnd) != 0 ? 1 : 0)) * line.count;
  }
  std::string joined;
  joined.reserve(size);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (Has(i, kRemoved)) continue;
    for (std::uint16_t copy = 0; copy < lines[i].count; ++copy) {
      joined += Text(i);
      if (Has(i, kHasLineEnd)) joined += '\n';
    }
  }
  return joined;
}

void RemoveInlineBlocks(Profile& p, const std::vector<std::uint32_t>& angles,
                        std::span<const std::string_view> data_tags, std::string_view options_tag,
                        const TakeDataBlock& take) {
  if (angles.empty()) return;
  std::vector<Tag> tags(data_tags.begin(), data_tags.end());
  tags.emplace_back(options_tag);
  bool removed = false;
  for (std::size_t k = 0; k < angles.size(); ++k) {
    const std::size_t i = angles[k];
    for (const Tag& tag : tags) {
      std::size_t closing_end = 0;
      const OpeningForm form = ReadOpening(p.Text(i), tag, closing_end);
      if (form == OpeningForm::kOneLine) {
        MakeTail(p, i, closing_end);
        break;
      }
      if (form == OpeningForm::kNone) continue;
      if (k + 1 == angles.size()) break;
      const std::size_t j = angles[k + 1];
      const auto limit = static_cast<std::size_t>(kMaxBlockLineEnds);
      if (LinesBetween(p, i, j, limit) > limit) break;
      closing_end = ClosingEnd(p.Text(j), tag);
      if (closing_end == 0) break;
      const bool options = &tag == &tags.back();
      if (options && HoldsNul(p, i + 1, j)) break;
      if (!options && !take(tag.name, p.lines[i].begin, p.lines[j].begin)) break;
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

}  // namespace sessions::profile_reader
