// The leftover's blank lines: runs spelt out, the blank lines at the top
// and their copies removed, runs of line ends collapsed. They shape what a
// refusal shows and never change the verdict.

#include <algorithm>
#include <cstring>
#include <vector>

#include "sessions/profile_reader.h"

namespace sessions::profile_reader {
namespace {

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

}  // namespace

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

}  // namespace sessions::profile_reader
