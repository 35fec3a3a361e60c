/*
 * Checks SplitShellWords, which cuts a command line into words by the shell's rules for blanks,
 * quotes and backslashes, without expanding anything. Fixed cases cover the rules and the
 * malformed inputs, and a second test compares the result with a real shell.
 */
#include "common/shell_words.h"

#include <gtest/gtest.h>

#include "common/shell_quote.h"
#include "tests/support/temp_dir.h"

namespace common {
namespace {

using Words = std::vector<std::string>;

TEST(SplitShellWords, Cases) {
  struct Case {
    std::string_view in;
    // Empty input is an empty list; nullopt is kept for an open quote or a trailing backslash.
    std::optional<Words> out;
  };
  // Between double quotes a backslash is dropped only before a double quote, backslash, dollar
  // sign, backquote or line break, so \x keeps it. Empty quotes still make a word.
  const Case kCases[] = {
      {"", Words{}},
      {"  \t\n ", Words{}},
      {" --setenv IV_PLAT linux ", Words{"--setenv", "IV_PLAT", "linux"}},
      // The macOS script arguments: escaped blanks keep path and switches together.
      {R"(--up scripts/up.sh\ -9\ -d\ -f\ -m\ -w\ -ptADGNWradsgnw --down x)",
       Words{"--up", "scripts/up.sh -9 -d -f -m -w -ptADGNWradsgnw", "--down", "x"}},
      {R"(--setenv IV_GUI_VER "KOVRA-3.0.2 FIPS 140-3" --push-peer-info)",
       Words{"--setenv", "IV_GUI_VER", "KOVRA-3.0.2 FIPS 140-3", "--push-peer-info"}},
      {R"(a"b c"d)", Words{"ab cd"}},
      {"'a \"b\" \\c'", Words{"a \"b\" \\c"}},
      {R"("" '' x)", Words{"", "", "x"}},
      {R"("a\"b\\c\$d\`e\xf")", Words{"a\"b\\c$d`e\\xf"}},
      {"a\\\nb", Words{"ab"}},
      {"\"a\\\nb\"", Words{"ab"}},
      {R"(\\ \')", Words{"\\", "'"}},
      {"\"open", std::nullopt},
      {"'open", std::nullopt},
      {"trailing\\", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.out, SplitShellWords(c.in));
  }
}

// The shell itself agrees, word for word, on texts without expansions.
TEST(SplitShellWords, AgreesWithTheShell) {
  for (std::string_view text :
       {R"(--up scripts/up.sh\ -9\ -m\ -o\ -w --setenv IV_GUI_VER "KOVRA-3.0.2 FIPS 140-3")",
        R"(a"b c"d 'e "f"' g\ h "i\"j" "k\\l" "m\n" '')", "x\ty  z"}) {
    SCOPED_TRACE(text);
    // ShellQuote carries the text unchanged into t, and eval then splits it. The "--" after set
    // keeps words such as --up from being read as options of set itself.
    test_support::CommandResult shell =
        test_support::RunShell("t=" + ShellQuote(text) +
                               "; eval \"set -- $t\"; for w in \"$@\"; do printf '%s|' \"$w\"; done");
    ASSERT_EQ(0, shell.status);
    const std::optional<Words> words = SplitShellWords(text);
    ASSERT_TRUE(words.has_value());
    std::string ours;
    // The mark after each word makes empty words and word boundaries visible in the comparison.
    for (const std::string& word : *words) ours += word + "|";
    EXPECT_EQ(shell.output, ours);
  }
}

}  // namespace
}  // namespace common
