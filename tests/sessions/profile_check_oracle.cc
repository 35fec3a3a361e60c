// The profile check as it stood before its line table learnt to keep runs
// of empty lines as one entry: a copy kept for tests, the fuzzer and the
// benchmark only, so that every verdict, leftover and explanation of the
// production check can be compared with this one on any input, and so that
// the benchmark can show both side by side. It reads files and logs
// nothing; only CheckProfileBytes is kept.
//
// Do not change how it reads lines to follow the production check: it is
// the reference that the production check must agree with. What a line or
// a block may make OpenVPN do, and the words of a refusal, are not a matter
// of reading: both take them from sessions/profile_policy.h.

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
#include "sessions/profile_policy.h"

namespace sessions::profile_check_oracle {
namespace {

using profile_policy::BlockName;
using profile_policy::BlockRefusal;
using profile_reader::ClosesTag;
using profile_policy::Explain;
using profile_policy::FindAllowed;
using profile_reader::FirstWordOf;
using profile_reader::IsBlankOrTab;
using profile_reader::IsLineSpace;
using profile_policy::LineFacts;
using profile_policy::LineName;
using profile_reader::OpeningTagOf;
using profile_reader::Skip;
using profile_policy::Why;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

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
  // Where the first <http-proxy-user-pass> block that was taken opens.
  std::optional<std::uint32_t> proxy_credentials_at;
  // Data blocks that were not taken for their content, by where they open.
  std::vector<std::pair<std::uint32_t, Why>> refused_blocks;
  bool names_remote = false;  // an accepted remote on one of OpenVPN's own lines
  bool needs_credentials = false;  // an <auth-user-pass> block without a password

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
  explicit Tag(std::string_view tag_name) : name(tag_name) {
    // Appended rather than "<" + std::string(name): GCC 12 warns wrongly
    // (-Wrestrict) about that form.
    open.append("<").append(name).append(">");
    close.append("</").append(name).append(">");
  }
  std::string_view name;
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
// an allowed directive whose arguments pass.
std::optional<Why> JudgeDirectiveLine(const Profile& p, std::size_t i, LineFacts& facts) {
  const bool in_connection = p.Has(i, kInConnection);
  const std::string_view line = p.Text(i);
  facts.proxy_credentials =
      p.proxy_credentials_at && (!in_connection || *p.proxy_credentials_at < p.lines[i].begin);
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
  RemoveLeadingBlankLines(p, LeadingBlankLines(p));
  std::string leftover = p.Join();
  CollapseLineEndRuns(leftover);
  const bool refused = std::any_of(leftover.begin(), leftover.end(), IsPrintableAscii);
  if (!refused && !p.names_remote) {
    return ProfileCheck{ProfileVerdict::kRefused, std::move(leftover), {},
                        std::string(profile_policy::kNoRemoteRefusal),
                        {std::string(profile_policy::kNoRemoteRefusal)}};
  }
  if (!refused) return ProfileCheck{ProfileVerdict::kAccepted, std::move(leftover), {}, {}, {}, p.needs_credentials};
  std::vector<std::string> refusals = ExplainLeftover(p);
  std::string summary = JoinRefusals(refusals);
  return ProfileCheck{ProfileVerdict::kRefused, std::move(leftover), {}, std::move(summary), std::move(refusals)};
}

}  // namespace sessions::profile_check_oracle
