/*
 * Checks ShellQuote twice: against fixed expected spellings, and by letting a real shell read the
 * quoted text back.
 */
#include "common/shell_quote.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace common {
namespace {

TEST(ShellQuote, Cases) {
  struct Case {
    std::string_view in, out;
  };
  // Nothing can be escaped inside single quotes, so a quote mark in the text closes them, appears
  // within double quotes, and opens them again.
  const Case kCases[] = {
      {"", "''"},
      {"bgserver.key", "bgserver.key"},
      {"/tmp/a_b@c%d+e=f:g,h.i/j-k", "/tmp/a_b@c%d+e=f:g,h.i/j-k"},
      {"a b", "'a b'"},
      {"it's", R"('it'"'"'s')"},
      {"'", R"(''"'"'')"},
      {"$(reboot)", "'$(reboot)'"},
      {"a\nb", "'a\nb'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},  // non-ASCII letters are not "safe"
      {"*", "'*'"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.out, ShellQuote(c.in));
  }
}

// What the shell makes of the quoted text is exactly the original.
TEST(ShellQuote, ShellReadsBackTheSameText) {
  for (std::string_view text : {"plain", "with blank", "it's", "\"dq\" and 'sq'", "$HOME `id` \\ ;|&", ""}) {
    SCOPED_TRACE(text);
    // The format has no line break, so the output must equal the text byte for byte.
    test_support::CommandResult result = test_support::RunShell("printf %s " + ShellQuote(text));
    EXPECT_EQ(0, result.status);
    EXPECT_EQ(text, result.output);
  }
}

}  // namespace
}  // namespace common
