// The production profile check against the frozen copy in
// profile_check_oracle.cc: on inputs built to stress how lines are kept
// (long runs of line ends of every kind, blank lines with white space,
// comments between them, blocks whose content is such runs, the block
// limit reached inside a run, byte-order marks, NUL bytes) both must give
// the very same verdict, leftover, reason and explanations.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sessions/vpn_profile_checker.h"
#include "tests/sessions/profile_check_oracle.h"

namespace sessions {
namespace {

using namespace std::string_literals;

std::string Repeat(std::string_view text, int count) {
  std::string repeated;
  for (int i = 0; i < count; ++i) repeated += text;
  return repeated;
}

// Control characters written out, so that a failing input can be read.
std::string Shown(std::string_view text) {
  std::string shown;
  for (char c : text) {
    if (c == '\n') {
      shown += "\\n";
    } else if (c == '\r') {
      shown += "\\r";
    } else if (c == '\0') {
      shown += "\\0";
    } else {
      shown += c;
    }
  }
  return shown.size() > 400 ? shown.substr(0, 400) + "..." : shown;
}

void ExpectSameAsOracle(std::string_view profile) {
  const ProfileCheck expected = profile_check_oracle::CheckProfileBytes(profile);
  const ProfileCheck actual = CheckProfileBytes(profile);
  EXPECT_EQ(actual.verdict, expected.verdict) << Shown(profile);
  EXPECT_EQ(actual.leftover, expected.leftover) << Shown(profile);
  EXPECT_EQ(actual.reason, expected.reason) << Shown(profile);
  EXPECT_EQ(actual.summary, expected.summary) << Shown(profile);
  EXPECT_EQ(actual.refusals, expected.refusals) << Shown(profile);
}

// Every way an empty or blank line can end, and what a run of them may
// hold besides.
const std::vector<std::string> kLineEnds = {"\n", "\r", "\r\n", "\r\r\n", " \n", "\t\n", " \r", "\v\n", "\f\r\n"};

TEST(ProfileCheckDifferential, RunsAroundBlocksAndAtTheirLimit) {
  // Runs of n line ends of one kind inside a block, around the 500 limit:
  // the closing tag is 1 + n lines away from the opening one.
  for (const std::string& eol : kLineEnds) {
    for (int n : {0, 1, 2, 3, 497, 498, 499, 500, 501}) {
      for (std::string_view tag : {"ca", "connection", "secret"}) {
        const std::string open = "<" + std::string(tag) + ">\n";
        const std::string close = "</" + std::string(tag) + ">\n";
        ExpectSameAsOracle(open + Repeat(eol, n) + close);
        ExpectSameAsOracle("client\n" + open + Repeat(eol, n) + close + "x\n");
        // Half of the content a run, half comments: the limit counts both.
        ExpectSameAsOracle(open + Repeat(eol, n / 2) + Repeat("# c\n", n - n / 2) + close + Repeat(eol, n));
        ExpectSameAsOracle(open + "remote h 1\n" + Repeat(eol, n) + "#\n" + close + "</" + std::string(tag) + ">x\n");
        // An opening tag that stays open: the leftover keeps every run.
        ExpectSameAsOracle(Repeat(eol, n) + open + Repeat(eol, n) + "x\n" + Repeat(eol, n + 1) + close + close);
      }
    }
  }
}

TEST(ProfileCheckDifferential, LeadingBlankLinesAndTheirRepeats) {
  // The leading run, then copies of it (whole, longer, shorter, mixed) among
  // lines that stay.
  const std::vector<std::string> tops = {"\n", "\n\n\n", " \n\n", "\n \n", "\r\r", "\r\n\r\n\r\n", " \n \n",
                                         "\n\t\n\n", "\n\n \n\n", "\n \n\n \n"};
  for (const std::string& top : tops) {
    for (int copies : {1, 2, 3, 7}) {
      for (std::string_view between : {"x\n", "up\n", "#c\n", "client\n", "<ca>\n", "  x\n"}) {
        std::string profile = top;
        for (int i = 0; i < copies; ++i) {
          profile.append(between).append(Repeat(top, i + 1)).append(between).append(top.substr(1));
        }
        ExpectSameAsOracle(profile);
        ExpectSameAsOracle(profile + "x");
        // A last line like a blank line of the top, but without its line end.
        ExpectSameAsOracle(profile + top.substr(0, top.find_first_of("\r\n")));
        ExpectSameAsOracle(profile + "  ");
        ExpectSameAsOracle("\xEF\xBB\xBF" + profile);
      }
    }
  }
}

TEST(ProfileCheckDifferential, EdgeForms) {
  const std::vector<std::string> profiles = {
      "", "\xEF\xBB\xBF", "\xEF\xBB\xBF\n", "\n", "\r", "\r\r", " ", "\n ", "#", "#\n", "\n#\n\n#\n",
      "client\n" + Repeat("\n", 1000), "client" + Repeat("\r", 1000), "client\r" + Repeat("\r", 70000) + "\n",
      Repeat("\n", 70000) + "x\n" + Repeat("\n", 70000) + "y\n" + Repeat("\n", 140001) + "z",
      Repeat(" \n", 66000) + "x\n" + Repeat(" \n", 66000) + "x\n",
      "<connection>\n" + Repeat("\n", 300) + "remote h\0 1\n"s + Repeat("\r", 200) + "</connection>\n",
      "<connection>\n#\0x\n</connection>\n"s, "<connection>\n\n\0\n</connection>\n"s,
      "<ca>\n" + Repeat("\n", 498) + "</ca>\n", "<ca>\n" + Repeat("\n", 499) + "</ca>\n",
      "<ca>\n" + Repeat("\r", 498) + "</ca>\r\n", "<ca>\n" + Repeat("#x\r", 499) + "</ca>\n",
      "</ca>  \n\n</ca>  \n\n",
      // The blank rest of a closing-tag line next to a run of the same blank
      // lines, at the top and in a later copy of it.
      "\n<ca>\n</ca> \n \n\nx\n\n \n \n\nx\n", "\n \n \n\nx\n\n \n<ca>\n</ca> \n\nx\n", "x\n</ca>\t\n\t\n\t\n", "\n\n\nup x\n\n\n\nplugin\n\n\n\n\n\n\n" + Repeat("up\n", 30),
      Repeat("x\n\n\n", 50) + Repeat("x\n\n\n\n\n\n\n\n\n", 5), std::string(300, ' ') + "\n",
      "\n" + std::string(256, '#') + "\n", "#\0\n\n\0\n"s, "\0\n\n\0"s, "\v\n\f\n\v\n\f\n<ca>\n\v\n</ca>\v\n",
  };
  for (const std::string& profile : profiles) ExpectSameAsOracle(profile);
}

// Profiles made of pieces drawn at random (a fixed seed, so that a failure
// repeats), weighted towards runs of line ends, blank lines and comments.
TEST(ProfileCheckDifferential, GeneratedProfiles) {
  const std::vector<std::string> pieces = {
      "\n", "\r", "\r\n", " \n", "\t\n", " \r", "# c\n", ";\n", "  #x\r", "#\0\n"s, "client\n", "remote h 1\n",
      "x\n", "up\n", "plugin x\n", "auth-user-pass\r", "auth-user-pass x\n", "<ca>\n", "</ca>\n", "</ca> x\n",
      "<connection>\n", "</connection>\n", "<secret>\n", "</secret>\n", "<ca></ca>\n", "\0"s, "<key>\n", "</key>\n",
      "route\0up\n"s, "verb 3", "x", " ",
  };
  std::minstd_rand random(20261216);
  for (int round = 0; round < 3000; ++round) {
    std::string profile = random() % 8 == 0 ? "\xEF\xBB\xBF" : "";
    const int count = static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) {
      const std::string& piece = pieces[random() % pieces.size()];
      const int times = random() % 4 == 0 ? static_cast<int>(random() % 600) : 1;
      profile += Repeat(piece, times);
    }
    ExpectSameAsOracle(profile);
    if (HasFailure()) break;  // one input is enough to look at
  }
}

}  // namespace
}  // namespace sessions
