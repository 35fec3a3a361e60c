/*
 * Checks CredentialsTextProblem, which looks at a text with the user name on line one and the
 * password on line two and answers nullopt or a description of what is wrong.
 */
#include "common/credentials_text.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(CredentialsText, AUserLineThenAPasswordLine) {
  struct Case {
    const char* text;
    const char* problem;  // part of the answer; nullptr: sound
  };
  // Both LF and CRLF end a line, the last line end may be missing, and lines after the second do
  // not matter.
  const Case kCases[] = {
      {"user\npass\n", nullptr},
      {"user\npass", nullptr},
      {"user\r\npass\r\n", nullptr},
      {"user\n\n", "no password line"},  // an empty password is asked for too
      {"user\npass\nignored\n", nullptr},
      {"", "empty"},
      {"user", "no password line"},
      {"user\n", "no password line"},
      {"user\r\n", "no password line"},
      {"\npass\n", "the first line (the user name) is empty"},
      {"\r\npass\n", "the first line (the user name) is empty"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    const std::optional<std::string> problem = CredentialsTextProblem(c.text);
    if (c.problem == nullptr) {
      EXPECT_EQ(std::nullopt, problem);
    } else {
      ASSERT_TRUE(problem.has_value());
      EXPECT_NE(std::string::npos, problem->find(c.problem)) << *problem;
      // The line break belongs to the search: the message may itself say "password", which a
      // search for "pass" alone would find.
      EXPECT_EQ(std::string::npos, problem->find("pass\n")) << "never quotes the text";
    }
  }
}

}  // namespace
}  // namespace common
