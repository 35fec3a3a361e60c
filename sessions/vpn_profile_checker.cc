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
#include <span>
#include <utility>
#include <vector>

#include "common/ascii_text.h"
#include "common/open_flags.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "log/log.h"
#include "sessions/profile_policy.h"
#include "sessions/profile_summary.h"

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

namespace sessions {
namespace {

using profile_policy::BlockName;
using profile_policy::BlockRefusal;
using profile_policy::ClosesTag;
using profile_policy::Explain;
using profile_policy::FindAllowed;
using profile_policy::FirstWordOf;
using profile_policy::IsBlankOrTab;
using profile_policy::IsLineSpace;
using profile_policy::LineFacts;
using profile_policy::LineName;
using profile_policy::OpeningTagOf;
using profile_policy::Skip;
using profile_policy::Why;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kNoFileText = "The ovpn file doesn't exist:";
constexpr std::string_view kEmptyFileText = "The ovpn file could not be opened:";
constexpr char kEmptyProfileText[] = "The ovpn profile is empty";

bool IsPrintableAscii(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x21 && byte <= 0x7e;
}


bool IsBlank(std::string_view s) { return Skip(s, 0, IsLineSpace) == s.size(); }

// ---------------------------------------------------------------------------
// Lines

constexpr std::uint8_t kHasLineEnd = 1;  // false only for a last line without one
constexpr std::uint8_t kTail = 2;        // the rest of a closing-tag line
constexpr std::uint8_t kRemoved = 4;
constexpr std::uint8_t kInConnection = 8;  // content of a <connection> block
// A run: `count` lines, each with its line end, each a blank line or a
// comment. Until the blank lines are spelt out (SpellOutRuns) nothing needs
// one of these lines on its own: a comment is always removed, a blank line
// never judged, and only their number counts for the block limit.
constexpr std::uint8_t kRun = 16;
constexpr std::uint8_t kHoldsComments = 32;  // a run with a comment among its lines
constexpr std::uint8_t kMixed = 64;          // a run with blank lines that differ

// Most lines one entry stands for; a longer run takes more entries.
constexpr std::uint16_t kMaxRunLines = std::numeric_limits<std::uint16_t>::max();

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
  // Where the first <http-proxy-user-pass> block that was taken opens (its
  // offset in the text): at top level it gives the HTTP proxy its
  // credentials wherever it stands, inside a <connection> block only when
  // it comes first, as OpenVPN copies the options into the block there.
  std::optional<std::uint32_t> proxy_credentials_at;
  // Data blocks that were not taken for their content, by where they open.
  std::vector<std::pair<std::uint32_t, Why>> refused_blocks;
  bool names_remote = false;  // an accepted remote on one of OpenVPN's own lines
  bool needs_credentials = false;  // an <auth-user-pass> block without a password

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
// Inline blocks

struct Tag {
  explicit Tag(std::string_view tag_name) : name(tag_name) {
    // Appended rather than "<" + std::string(name): GCC 12 warns wrongly
    // (-Wrestrict) about that form.
    open.append("<").append(name).append(">");
    close.append("</").append(name).append(">");
  }
  std::string_view name;  // "ca": the constants of vpn_profile_checker.h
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

// Removes every block, in order. An opening line alone on its line is
// closed by the next line that begins with "<", if that line closes this
// tag and lies at most kMaxBlockLineEnds line ends further (every line of
// a run in between counted); otherwise it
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
      const auto limit = static_cast<std::size_t>(kMaxBlockLineEnds);
      if (LinesBetween(p, i, j, limit) > limit) break;
      closing_end = ClosingEnd(p.Text(j), tag);
      if (closing_end == 0) break;
      const bool options = &tag == &BlockTags().back();  // <connection>
      if (options && HoldsNul(p, i + 1, j)) break;
      if (!options) {
        const profile_policy::DataBlock block =
            profile_policy::JudgeDataBlock(tag.name, p.text, p.lines[i].begin, p.lines[j].begin);
        if (block.refusal) {
          p.refused_blocks.emplace_back(p.lines[i].begin, *block.refusal);
          break;
        }
        if (block.gives_proxy_credentials && !p.proxy_credentials_at) p.proxy_credentials_at = p.lines[i].begin;
        p.needs_credentials = p.needs_credentials || block.lacks_password;
      }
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


// Why line `i` (not a comment, not blank) is refused, or nullopt when it is
// an allowed directive whose arguments pass. `facts` says whether the line
// names the server.
std::optional<Why> JudgeDirectiveLine(const Profile& p, std::size_t i, LineFacts& facts) {
  const bool in_connection = p.Has(i, kInConnection);
  const std::string_view line = p.Text(i);
  facts.proxy_credentials =
      p.proxy_credentials_at && (!in_connection || *p.proxy_credentials_at < p.lines[i].begin);
  // The physical line holds at most kMaxProfileLineBytes before the carriage
  // returns that end it, so what lies further (if anything) is carriage
  // returns only: blanks to OpenVPN, and not worth scanning once per line.
  const std::size_t end_of_word = FirstWordOf(line).end;
  return profile_policy::JudgeDirective(line, p.text.substr(p.lines[i].begin + end_of_word, kMaxProfileLineBytes),
                                        in_connection, facts);
}

bool IsAcceptedLine(Profile& p, std::size_t i) {
  const std::string_view line = p.Text(i);
  if (IsBlank(line) || IsComment(line)) return true;
  LineFacts facts;
  if (JudgeDirectiveLine(p, i, facts)) return false;
  // Only a line of OpenVPN's own names a server: not the piece after a lone
  // carriage return (an argument of the line before, to OpenVPN) nor the
  // rest of a closing tag's line (which OpenVPN never reads).
  const std::uint32_t begin = p.lines[i].begin;
  const bool openvpns_line = begin == 0 || p.text[begin - 1] == '\n';
  p.names_remote = p.names_remote || (facts.names_remote && openvpns_line);
  return true;
}

// Removes every comment line and every line that begins with an allowed
// directive whose arguments pass (inside a <connection> block, one that
// OpenVPN takes there). Runs stay whole: their comments go when their
// blank lines are spelt out.
void RemoveAcceptedLines(Profile& p) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < p.lines.size(); ++i) {
    if (!p.Has(i, kRun) && !IsBlank(p.Text(i)) && IsAcceptedLine(p, i)) continue;
    if (kept != i) p.lines[kept] = p.lines[i];  // no writes over a large profile until the first removal
    ++kept;
  }
  p.lines.resize(kept);
}

// Calls `blank(begin, size)` for each blank line of `run`, in order,
// skipping its comments. The lines are split as ReadLines splits them.
template <typename Blank>
void ForEachBlankLineOfRun(std::string_view text, Line run, Blank blank) {
  std::size_t pos = run.begin;
  for (std::uint16_t n = 0; n < run.count; ++n) {
    std::size_t end = pos;
    while (text[end] != '\n' && text[end] != '\r') ++end;  // every line of a run has its line end
    if (!IsComment(text.substr(pos, end - pos))) blank(pos, end - pos);
    pos = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
  }
}

// Turns the runs into entries that each stand for copies of one line (from
// here on an entry's count is the number of copies that the leftover
// keeps), comments dropped, and gathers equal blank lines with line ends
// that follow each other into as few entries as their counts allow: all
// but the last of such entries then stand for kMaxRunLines copies, so that
// two runs of blank lines are equal exactly when their entries are, which
// is what RemoveLeadingBlankLines compares. A profile left with nothing but
// blank lines keeps nothing: the run at its top is the whole text.
void SpellOutRuns(Profile& p) {
  // Every blank line with its line end is in a run but for the rest of a
  // closing-tag line, so only those are read again.
  auto blank_tail = [&p](const Line& line) {
    return (line.flags & kTail) != 0 && (line.flags & kHasLineEnd) != 0 &&
           IsBlank(p.text.substr(line.begin, line.size));
  };
  std::size_t blank = 0;  // runs, and blank lines with line ends
  bool mixed = false;
  for (const Line& line : p.lines) {
    if ((line.flags & kRun) != 0 || blank_tail(line)) ++blank;
    mixed = mixed || (line.flags & kMixed) != 0;
  }
  if (blank == p.lines.size()) {
    p.lines.clear();
    return;
  }
  if (blank == 0) return;  // no writes over a large profile without blank lines
  // Only runs with blank lines that differ spell out as more entries than
  // they take; without them the entries are rewritten in place.
  std::vector<Line> spelt;
  std::vector<Line>& out = mixed ? spelt : p.lines;
  std::size_t written = 0;
  // Adds `line`, joined to the entry before when both stand for the same blank line.
  auto put = [&](Line line, bool blank_line) {
    if (blank_line && written > 0) {
      Line& last = out[written - 1];
      const std::string_view text = p.text.substr(line.begin, line.size);
      if ((last.flags & kHasLineEnd) != 0 && p.text.substr(last.begin, last.size) == text) {
        const auto moved = std::min<std::uint16_t>(line.count, kMaxRunLines - last.count);
        last.count = static_cast<std::uint16_t>(last.count + moved);
        line.count = static_cast<std::uint16_t>(line.count - moved);
        if (line.count == 0) return;
      }
    }
    if (written == out.size()) {
      out.push_back(line);
    } else {
      out[written] = line;
    }
    ++written;
  };
  for (std::size_t i = 0; i < p.lines.size(); ++i) {
    const Line line = p.lines[i];
    if ((line.flags & kRun) == 0) {
      put(line, blank_tail(line));
    } else if ((line.flags & (kHoldsComments | kMixed)) == 0) {
      put(Line{line.begin, line.size, kHasLineEnd, line.count}, true);
    } else {
      ForEachBlankLineOfRun(p.text, line, [&put](std::size_t begin, std::size_t size) {
        put(Line{static_cast<std::uint32_t>(begin), static_cast<std::uint8_t>(size), kHasLineEnd, 1}, true);
      });
    }
  }
  out.resize(written);
  if (mixed) p.lines = std::move(spelt);
}

// ---------------------------------------------------------------------------
// Blank lines (shaping the leftover; they never change the verdict)

// Removes `n` copies of the line of entry `first`, from that entry on: the
// copies of one line are alike, so which of them go does not matter.
void RemoveCopies(Profile& p, std::size_t first, std::size_t n) {
  for (std::size_t i = first; n > 0; ++i) {
    Line& line = p.lines[i];
    const std::size_t taken = std::min<std::size_t>(n, line.count);
    line.count = static_cast<std::uint16_t>(line.count - taken);
    n -= taken;
    if (line.count == 0) line.flags |= kRemoved;
  }
}

// Removes the blank lines at the top and every other occurrence of exactly
// that run of lines, found left to right without overlap, line by line.
// The lines are read as runs of equal lines (after SpellOutRuns, as runs
// of entries): the top is a first run A of a lines, runs in between, and a
// last run Z of z lines. An occurrence is then the last a lines of a run of
// A, the runs in between exactly, and the first z lines of the next run,
// which must be of Z; KMP over whole entries finds the runs in between.
// With a single run A at the top, each run of A of n lines loses a whole
// number of copies of the top, (n / a) * a lines. Memory grows only with
// the number of runs at the top, not with their lines.
void RemoveLeadingBlankLines(Profile& p) {
  const std::size_t size = p.lines.size();
  auto blank = [&p](std::size_t i) { return p.Has(i, kHasLineEnd) && IsBlank(p.Text(i)); };
  std::size_t top = 0;  // entries
  while (top < size && blank(top)) ++top;
  if (top == 0) return;
  if (top == size) {  // nothing but blank lines: the run is the whole text
    p.lines.clear();
    return;
  }
  // The lines of the run of the top's first (or last) line that ends just
  // before (or begins at) entry i, and the run's first entry.
  auto lines_before = [&p](std::size_t i, std::size_t& first) {
    std::size_t lines = 0;
    for (first = i; first > 0 && p.Same(first - 1, i - 1); --first) lines += p.lines[first - 1].count;
    return lines;
  };
  auto lines_from = [&p, size](std::size_t i) {
    std::size_t lines = 0;
    for (std::size_t j = i; j < size && p.Same(j, i); ++j) lines += p.lines[j].count;
    return lines;
  };
  std::size_t head = 0;  // the first entry after run A
  const std::size_t a = lines_from(0);
  while (head < top && p.Same(head, 0)) ++head;
  // The top itself is the first occurrence. Its entries keep their counts,
  // which the search below compares with; the entry after it is not a
  // blank line, so no later occurrence reaches back into it.
  for (std::size_t i = 0; i < top; ++i) p.lines[i].flags |= kRemoved;
  if (head == top) {
    for (std::size_t i = top; i < size;) {
      if (!p.Same(i, 0)) {
        ++i;
        continue;
      }
      const std::size_t n = lines_from(i);
      std::size_t next = i;
      while (next < size && p.Same(next, i)) ++next;
      RemoveCopies(p, i, n / a * a);
      i = next;
    }
    p.Compact();
    return;
  }
  std::size_t tail = top - 1;  // the first entry of run Z
  while (p.Same(tail - 1, top - 1)) --tail;
  const std::size_t z = lines_from(tail);
  // KMP over the entries head..tail-1, compared with their counts.
  const std::size_t middle = tail - head;
  auto equal = [&p](std::size_t x, std::size_t y) { return p.Same(x, y) && p.lines[x].count == p.lines[y].count; };
  std::vector<std::uint32_t> fail(middle, 0);
  for (std::uint32_t i = 1, matched = 0; i < middle; ++i) {
    while (matched > 0 && !equal(head + i, head + matched)) matched = fail[matched - 1];
    if (equal(head + i, head + matched)) ++matched;
    fail[i] = matched;
  }
  for (std::size_t i = top, matched = 0; i < size; ++i) {
    // The runs in between end just before entry i: is there an occurrence?
    if (matched == middle && i > top + middle) {
      const std::size_t begin = i - middle;  // the first entry in between
      std::size_t run_a = 0;
      if (p.Same(begin - 1, 0) && p.Same(i, tail) && lines_before(begin, run_a) >= a && lines_from(i) >= z) {
        RemoveCopies(p, run_a, a);
        for (std::size_t m = begin; m < i; ++m) RemoveCopies(p, m, p.lines[m].count);
        RemoveCopies(p, i, z);
        // The next occurrence begins after this one: at best its run A is
        // what is left of this run Z.
        matched = 0;
        continue;
      }
      if (middle > 0) matched = fail[matched - 1];
    }
    if (middle == 0) continue;
    while (matched > 0 && !equal(i, head + matched)) matched = fail[matched - 1];
    if (equal(i, head + matched)) ++matched;
  }
  p.Compact();
}

// Repeatedly takes the first run of three or more line ends and replaces
// it, and every other occurrence of a run of exactly that many line ends,
// by one line end. Inside a longer run of L line ends, runs of k are
// replaced left to right, leaving L / k + L % k. Every replacement shortens
// a run, so the total number of replacements is bounded by the text size.
// The text is rewritten in place, and only the runs' lengths are kept.
void CollapseLineEndRuns(std::string& text) {
  std::vector<std::uint32_t> length;  // of each run of three or more line ends, in order
  for (std::size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i)) {
    const std::size_t end = std::min(text.find_first_not_of('\n', i), text.size());
    if (end - i >= 3) length.push_back(static_cast<std::uint32_t>(end - i));
    i = end;
  }
  if (length.empty()) return;
  // The runs still three or more long, as a heap with the longest on top.
  std::vector<std::uint32_t> longest(length.size());
  for (std::uint32_t r = 0; r < longest.size(); ++r) longest[r] = r;
  const auto shorter = [&length](std::uint32_t x, std::uint32_t y) { return length[x] < length[y]; };
  std::make_heap(longest.begin(), longest.end(), shorter);
  for (std::size_t first = 0;;) {
    while (first < length.size() && length[first] < 3) ++first;
    if (first == length.size()) break;
    const std::uint32_t k = length[first];
    // Every run at least k long goes past the heap's end, is shortened once
    // and comes back if it is still three or more long.
    std::size_t heap = longest.size();
    while (heap > 0 && length[longest.front()] >= k) {
      std::pop_heap(longest.begin(), longest.begin() + static_cast<std::ptrdiff_t>(heap), shorter);
      --heap;
    }
    const std::size_t popped = longest.size();
    for (std::size_t j = heap; j < popped; ++j) {
      const std::uint32_t r = longest[j];
      length[r] = length[r] / k + length[r] % k;
      if (length[r] < 3) continue;
      longest[heap++] = r;
      std::push_heap(longest.begin(), longest.begin() + static_cast<std::ptrdiff_t>(heap), shorter);
    }
    longest.resize(heap);
  }
  // Each run only shrinks, so the text is rewritten front to back over itself.
  std::size_t written = 0;
  std::size_t run = 0;
  for (std::size_t read = 0; read < text.size();) {
    std::size_t end = std::min(text.find('\n', read), text.size());
    std::memmove(text.data() + written, text.data() + read, end - read);
    written += end - read;
    read = end;
    if (read == text.size()) break;
    end = std::min(text.find_first_not_of('\n', read), text.size());
    const std::size_t ends = end - read >= 3 ? length[run++] : end - read;
    std::memset(text.data() + written, '\n', ends);
    written += ends;
    read = end;
  }
  text.resize(written);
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
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | common::kOpenBytes | common::kOpenNoInherit | common::kOpenNoWait));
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


// One explanation per refused line and per refused block of the leftover,
// never with a directive's arguments or a block's content (a refused
// profile often carries a key or a password): the line number, the name and
// why. At most kMaxRefusals are explained; the rest are counted.
std::vector<std::string> ExplainLeftover(const Profile& p, bool& security) {
  std::vector<std::string> refusals;
  std::size_t more = 0;
  security = false;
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
  Why block_why = Why::kBrokenBlock;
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
            BlockName(*open_block) + " is not allowed: it " + std::string(Explain(block_why)));
        security = security || profile_policy::IsSecurityRefusal(block_why);
        open_block.reset();
      }
      continue;
    }
    if (!p.Has(i, kTail)) {
      open_block = OpeningTagOf(line);
      if (open_block) {
        block_first = line_number;
        block_why = BlockRefusal(*open_block);
        for (const auto& [at, why] : p.refused_blocks) {
          if (at == begin) block_why = why;
        }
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
    LineFacts facts;
    const Why why = JudgeDirectiveLine(p, i, facts).value_or(Why::kUnknown);
    // An allowed directive refused for what follows it.
    const bool arguments = why != Why::kNotInConnection && FindAllowed(word) != nullptr;
    add(profile_policy::DirectiveRefusal(line_number, word, why, arguments));
    security = security || profile_policy::IsSecurityRefusal(why);
  }
  if (open_block) {
    add("line " + std::to_string(block_first) + ": " + BlockName(*open_block) + " is not allowed: it " +
        std::string(Explain(Why::kUnclosedBlock)));
  }
  // What was only counted may be anything.
  if (more > 0) {
    refusals.push_back("and " + std::to_string(more) + " more");
    security = true;
  }
  return refusals;
}

std::string JoinRefusals(const std::vector<std::string>& refusals) {
  std::string summary;
  for (const std::string& refusal : refusals) summary += (summary.empty() ? "" : "; ") + refusal;
  return summary;
}

// What get_unsupported_params and CheckProfileFile share: reading, decoding
// and checking, with nothing logged or printed.
struct FileCheck {
  FileStatus status = FileStatus::kRead;
  std::string error;
  ProfileCheck check;
  std::string bytes;  // what was checked
};

FileCheck CheckFile(const std::string& path) {
  ProfileFile file = ReadProfileFile(path);
  if (file.status != FileStatus::kRead) return FileCheck{file.status, std::move(file.error), {}, {}};
  ProfileCheck check = CheckProfileBytes(file.bytes);
  return FileCheck{FileStatus::kRead, {}, std::move(check), std::move(file.bytes)};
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
  Profile p;
  p.text = profile;
  std::vector<std::uint32_t> angles;
  if (auto unsafe = ReadLines(p, mark, angles)) {
    std::string summary = unsafe->reason;
    return ProfileCheck{ProfileVerdict::kRefused, std::string(unsafe->line), std::move(unsafe->reason),
                        std::move(summary), {}};
  }
  RemoveInlineBlocks(p, angles);
  RemoveAcceptedLines(p);
  SpellOutRuns(p);
  RemoveLeadingBlankLines(p);
  std::string leftover = p.Join();
  CollapseLineEndRuns(leftover);
  const bool refused = std::any_of(leftover.begin(), leftover.end(), IsPrintableAscii);
  if (!refused && !p.names_remote) {
    return ProfileCheck{ProfileVerdict::kRefused, std::move(leftover), {},
                        std::string(profile_policy::kNoRemoteRefusal),
                        {std::string(profile_policy::kNoRemoteRefusal)}};
  }
  if (!refused) return ProfileCheck{ProfileVerdict::kAccepted, std::move(leftover), {}, {}, {}, p.needs_credentials};
  bool security = false;
  std::vector<std::string> refusals = ExplainLeftover(p, security);
  std::string summary = JoinRefusals(refusals);
  return ProfileCheck{ProfileVerdict::kRefused, std::move(leftover), {}, std::move(summary), std::move(refusals),
                      false, security};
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
  if (!result.check.reason.empty()) host::LogError("Refusing the ovpn profile: %s", result.check.reason);
  const bool refused = result.check.verdict == ProfileVerdict::kRefused;
  return UnsupportedParams{refused, refused ? std::move(result.check.summary) : std::string(),
                           result.check.needs_credentials, result.check.security};
}

std::optional<UnsupportedParams> get_unsupported_params_of_text(std::string_view profile) {
  const std::size_t invalid = common::FindInvalidUtf8(profile);
  if (invalid != std::string::npos) {
    host::LogError("Cannot read ovpn profile: not UTF-8 text (byte %s)", invalid);
    return std::nullopt;
  }
  ProfileCheck check = CheckProfileBytes(profile);
  if (check.verdict == ProfileVerdict::kEmpty) return UnsupportedParams{true, kEmptyProfileText};
  if (!check.reason.empty()) host::LogError("Refusing the ovpn profile: %s", check.reason);
  const bool refused = check.verdict == ProfileVerdict::kRefused;
  return UnsupportedParams{refused, refused ? std::move(check.summary) : std::string(), check.needs_credentials,
                           check.security};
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
  if (result.check.verdict == ProfileVerdict::kEmpty) {
    err << kEmptyFileText << path << '\n';
    return kCheckProfileRefused;
  }
  return ReportProfileCheck(result.check, result.bytes, out, err);
}

int ReportProfileCheck(const ProfileCheck& check, std::string_view profile, std::ostream& out, std::ostream& err) {
  if (check.verdict == ProfileVerdict::kEmpty) {
    err << "Refused: the profile is empty\n";
    return kCheckProfileRefused;
  }
  if (check.verdict == ProfileVerdict::kAccepted) {
    out << "accepted: " << ProfileSummary(profile) << '\n';
    if (check.needs_credentials) {
      out << "its <auth-user-pass> block gives no password: the connect must send the user name and password\n";
    }
    out.flush();
    return kCheckProfileAccepted;
  }
  for (const std::string& refusal : check.refusals) out << refusal << '\n';
  if (!check.reason.empty()) err << "Refused: " << check.reason << '\n';
  out.flush();
  return kCheckProfileRefused;
}

}  // namespace sessions
