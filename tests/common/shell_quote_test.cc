#include "common/shell_quote.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(ShellQuote, Cases) {
  struct Case {
    std::string_view in, out;
  };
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
    std::string command = "printf %s " + ShellQuote(text);
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    std::string out;
    char buffer[256];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    EXPECT_EQ(text, out);
  }
}

}  // namespace
}  // namespace common
