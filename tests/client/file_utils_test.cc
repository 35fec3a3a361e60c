#include "client/file_utils.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/json_line.h"
#include "common/platform.h"
#include "log/loglevel.h"
#include "tasks/waiter_threads.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace client {

// For readable failures of the triples.
void PrintTo(const LoginToken& token, std::ostream* out) {
  *out << "(" << ToJsonLine(token.email) << ", " << ToJsonLine(token.token) << ", " << ToJsonLine(token.profile)
       << ")";
}

namespace {

using common::PlatformFamily;
using common::ScopedPlatformForTesting;
using host::LogLevel;
using nlohmann::json;
using test_support::LogCapture;
using test_support::ReadFile;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Percent-encodes every byte but the unreserved ones, as a browser's
// encoder would.
std::string Quote(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // The cast comes first because isalnum is undefined for negative values, and a signed char
    // would also give a negative index into kHex. The byte 0xC3 has the halves 12 and 3 and
    // becomes "%C3".
    const auto byte = static_cast<unsigned char>(ch);
    if (std::isalnum(byte) != 0 || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out.push_back(ch);
    } else {
      out += {'%', kHex[byte >> 4], kHex[byte & 15]};
    }
  }
  return out;
}

// Taking json for all three members lets a case expect null, numbers, arrays or objects as well as
// strings.
LoginToken Triple(json email, json token, json profile) { return LoginToken{email, token, profile}; }

// The value-initialised token, expected whenever the message yields no JSON object. An object that
// merely lacks members gives a different result: missing Email and Token are null, a missing
// Profile is an empty string.
const LoginToken kFailure{};
constexpr char kObject[] = R"({"Email": "jos\u00e9@example.com", "Token": "tk-1", "Profile": "staff"})";
const LoginToken kDecoded = Triple("jos\xC3\xA9@example.com", "tk-1", "staff");

// Each row pins the token and the exact error list, so a row with an empty list also proves that
// no error was logged. A missing Email or Token is logged but the other members are still
// returned.
TEST(ExtractKeyFromData, MessagesAndTriples) {
  struct Case {
    std::string name;
    std::string data;
    // Passed as the second argument. When false, the tail of a request line has to be dropped:
    // after the JSON, the first line still holds the ten characters " HTTP/1.1\r". When true that
    // tail stays, and the same line fails as JSON.
    bool library;
    LoginToken result;
    std::vector<std::string> errors;
  };
  // Quoting this again turns each "%" into "%25", so the row encoded twice passes only if a second
  // decoding takes place. Rows that need a raw "+" or "%FF" join it between two Quote calls, since
  // Quote would encode it as well.
  const std::string once = Quote(kObject);
  const Case kCases[] = {
      {"empty", "", true, kFailure, {"Data is empty"}},
      {"starts with a line feed", "\n/" + once, true, kFailure, {"line1 is empty"}},
      {"encoded once", "/" + once, true, kDecoded, {}},
      {"encoded twice", "/" + Quote(once), true, kDecoded, {}},
      {"only the first line counts", "/" + once + "\nHost: x\n", true, kDecoded, {}},
      {"request line without the library", "GET /" + once + " HTTP/1.1\r\nHost: 127.0.0.1\r\n", false, kDecoded, {}},
      {"request line with the library flag", "GET /" + once + " HTTP/1.1\r\n", true, kFailure, {"Json decode failed"}},
      {"no slash: from the first character", once, true, kDecoded, {}},
      {"text after the first slash only", "a/b/" + once, true, kFailure, {"Json decode failed"}},
      {"decoded text starting with a slash", "/" + Quote(std::string("/") + kObject), true, kDecoded, {}},
      {"nothing after the slash", "GET /", true, kFailure, {"Unquote fail"}},
      {"fewer than 10 characters left", "GET /abc HTTP", false, kFailure, {"Unquote fail"}},
      {"not JSON", "/%7Bnot json", true, kFailure, {"Json decode failed"}},
      {"invalid escapes", "/%zz%4%", true, kFailure, {"Json decode failed"}},
      {"invalid JSON escape", "/" + Quote(R"({"Email": "\ud800", "Token": "t"})"), true, kFailure,
       {"Json decode failed"}},
      {"null", "/null", true, kFailure, {"Decode failed"}},
      {"array", "/" + Quote("[1, 2]"), true, kFailure, {"Decode failed"}},
      {"number", "/42", true, kFailure, {"Decode failed"}},
      {"string", "/" + Quote("\"x\""), true, kFailure, {"Decode failed"}},
      {"no Email", "/" + Quote(R"({"Token": "t", "Profile": "p"})"), true, Triple(nullptr, "t", "p"),
       {"Email is None"}},
      {"no Token", "/" + Quote(R"({"Email": "e", "Profile": "p"})"), true, Triple("e", nullptr, "p"),
       {"Token is None"}},
      {"empty object", "/%7B%7D", true, Triple(nullptr, nullptr, ""), {"Email is None", "Token is None"}},
      {"no Profile", "/" + Quote(R"({"Email": "e", "Token": "t"})"), true, Triple("e", "t", ""), {}},
      {"Profile null", "/" + Quote(R"({"Email": "e", "Token": "t", "Profile": null})"), true,
       Triple("e", "t", nullptr), {}},
      {"members of other types", "/" + Quote(R"({"Email": 5, "Token": [1], "Profile": {"a": true}})"), true,
       Triple(5, json::array({1}), json{{"a", true}}), {}},
      {"plus stays a plus", "/" + Quote(R"({"Email": "a)") + "+b" + Quote(R"(", "Token": "t"})"), true,
       Triple("a+b", "t", ""), {}},
      {"invalid UTF-8 becomes U+FFFD", "/" + Quote(R"({"Email": "a)") + "%FF" + Quote(R"(", "Token": "t"})"), true,
       Triple("a\xEF\xBF\xBD", "t", ""), {}},
      {"invalid UTF-8 encoded twice", "/" + Quote(R"({"Email": "a)") + "%25FF" + Quote(R"(", "Token": "t"})"),
       true, Triple("a\xEF\xBF\xBD", "t", ""), {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps errors of earlier rows out of the comparison.
    LogCapture log;
    // On a mismatch GoogleTest finds PrintTo by argument-dependent lookup, which is why that
    // function has to stay outside the unnamed namespace.
    EXPECT_EQ(c.result, extract_key_from_data(c.data, c.library));
    EXPECT_EQ(c.errors, log.Messages(LogLevel::kError));
  }
}

TEST(ExtractKeyFromData, LogLinesOfADecodedMessage) {
  LogCapture log;
  // The message has no Email, so the error line is expected between the dict access and the
  // success line: a missing member does not stop the decoding. The second argument is left to its
  // default, under which a message without a request tail decodes.
  extract_key_from_data("/" + Quote(R"({"Token": "secret-token", "Profile": "staff"})"));
  std::vector<std::string> lines;
  for (const auto& record : log.records()) {
    lines.push_back(record.message);
    // The token value is looked for in debug records here; the full list below then fixes the text
    // of every line, whatever its level.
    if (record.level == LogLevel::kDebug) {
      EXPECT_THAT(record.message, ::testing::Not(HasSubstr("secret")));
    }
  }
  EXPECT_THAT(lines, ElementsAre("Trying to extract key", "Trying to split", "Trying to unquote",
                                 "Trying to json decode", "Trying to dict access", "Dict access success",
                                 "Email is None", "Successfully decoded the Message, profile_attr staff"));
}

TEST(ExtractKeyFromData, ProfileOfAnyTypeInTheSuccessLine) {
  struct Case {
    // The Profile as JSON source, and the text expected for it in the log. They differ for null,
    // which is shown as None.
    std::string profile_json, shown;
  };
  const Case kCases[] = {{"null", "None"}, {"[1, \"a\"]", "[1, \"a\"]"}, {"7", "7"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.profile_json);
    LogCapture log;
    extract_key_from_data("/" + Quote(R"({"Email": "e", "Token": "t", "Profile": )" + c.profile_json + "}"));
    EXPECT_TRUE(log.Contains(LogLevel::kInfo, "Successfully decoded the Message, profile_attr " + c.shown));
  }
}

// Hostile messages of several megabytes: each must come back with its
// answer, without exhausting the stack; the work is a fixed number of
// linear passes, so completing at this size is the point.
TEST(ExtractKeyFromData, HostileMessagesOfMegabytes) {
  constexpr size_t kDepth = 1000000;
  // Two million bytes of valid JSON. It parses, so the expected error is the one for a value that
  // is not an object, while the unclosed rows fail in the parser itself.
  const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  struct Case {
    std::string name, data;
    std::string error;
  };
  const Case kCases[] = {
      {"percent signs", "/" + std::string(4000000, '%'), "Json decode failed"},
      {"encoded percent signs", "/" + [] {
         // One decoding leaves a million bare percent signs, which a second decoding then meets as
         // invalid escapes.
         std::string s;
         for (int i = 0; i < 1000000; ++i) s += "%25";
         return s;
       }(), "Json decode failed"},
      {"unclosed nesting", "/" + std::string(3000000, '['), "Json decode failed"},
      {"deep array", "/" + deep, "Decode failed"},
      {"encoded unclosed objects", "/" + Quote(std::string(kDepth, '{')), "Json decode failed"},
      {"huge invalid UTF-8", "/" + std::string(3000000, '\xFF'), "Json decode failed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(kFailure, extract_key_from_data(c.data));
    EXPECT_THAT(log.Messages(LogLevel::kError), ElementsAre(c.error));
  }

  // A deep value in a valid message comes back whole, and the success line
  // shows it.
  LogCapture log;
  // Quote triples the brackets, so about six million bytes go in for this one Profile.
  const LoginToken token =
      extract_key_from_data("/" + Quote(R"({"Email": "e", "Token": "t", "Profile": )" + deep + "}"));
  EXPECT_EQ("e", token.email);
  EXPECT_TRUE(token.profile.is_array());
  // Nested empty arrays are written to the log just as they appear in the JSON, so the input text
  // can be searched for directly.
  EXPECT_TRUE(log.Contains(LogLevel::kInfo, "profile_attr " + deep));
}

// Only the descriptor is built and compared, so no process starts and every family can be checked
// on one host.
TEST(OpenFileDescriptor, CommandOfEachFamily) {
  struct Case {
    PlatformFamily family;
    std::string fname;
    // Either a shell line or a list of arguments. In a shell line an apostrophe closes the single
    // quotes, appears inside double quotes and reopens them: it's becomes 'it'"'"'s'.
    tasks::CommandText cmd;
    uint32_t creation_flags;
  };
  const Case kCases[] = {
      {PlatformFamily::kLinux, "/tmp/my file.txt", "gedit '/tmp/my file.txt'", 0},
      {PlatformFamily::kLinux, "/tmp/plain.txt", "gedit /tmp/plain.txt", 0},
      {PlatformFamily::kLinux, "/tmp/it's $(id).txt", R"(gedit '/tmp/it'"'"'s $(id).txt')", 0},
      {PlatformFamily::kBsd, "/tmp/my file.txt", "gedit '/tmp/my file.txt'", 0},
      {PlatformFamily::kOther, "", "gedit ''", 0},
      {PlatformFamily::kMacOS, "/tmp/my file.txt", "open -a TextEdit '/tmp/my file.txt'", 0},
      // A name that looks like an option stays a name.
      {PlatformFamily::kLinux, "--new-window", "gedit ./--new-window", 0},
      {PlatformFamily::kMacOS, "-n", "open -a TextEdit ./-n", 0},
      // Windows: no command interpreter, so %VAR% stays as it is.
      {PlatformFamily::kWindows, "C:\\Users\\me\\my %USERNAME% file.txt",
       std::vector<std::string>{"notepad", "C:\\Users\\me\\my %USERNAME% file.txt"}, CREATE_NEW_CONSOLE},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(common::FamilyName(c.family)) + " " + c.fname);
    tasks::CommandDescriptor expected;
    expected.cmd = c.cmd;
    // The shell flag follows from the kind of command: a string needs a shell, an argument list
    // must run without one. Fields not set here keep their defaults.
    expected.shell = std::holds_alternative<std::string>(c.cmd);
    expected.creation_flags = c.creation_flags;
    EXPECT_EQ(expected, OpenFileDescriptor(c.fname, c.family)) << "an asynchronous command, nothing more";
  }
}

// Runs open_file_gui against stand-in editors first on PATH, which write
// the arguments they received to a file; no real editor ever starts.
class OpenFileGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The out directory must exist before a script runs, because the shell's redirection creates
    // the file but not its directory. It also keeps each output file apart from the script of the
    // same name.
    std::filesystem::create_directory(bin_.path() / "out");
    for (const char* editor : {"gedit", "open", "notepad"}) {
      const std::string script = bin_.File(editor);
      // The quoted "$@" keeps each argument whole and printf puts it on its own line, so a name
      // that was split at a space would show up as several lines.
      WriteFile(script, "#!/bin/sh\nfor arg in \"$@\"; do printf '%s\\n' \"$arg\"; done > '" +
                            bin_.File(std::string("out/") + editor) + "'\n");
      ::chmod(script.c_str(), 0700);
    }
  }
  // Runs before the fixture's members are destroyed, so no waiter is left working while the
  // directories and the log capture go away.
  void TearDown() override { tasks::JoinWaiterThreads(); }

  // The arguments one stand-in received, once every started editor ended.
  std::string ArgumentsOf(const std::string& editor) {
    // The editor runs asynchronously; reading before the join could find the file missing or half
    // written.
    tasks::JoinWaiterThreads();
    return ReadFile(bin_.File("out/" + editor));
  }

  TempDir bin_;
  TempDir files_;
  ScopedEnv path_{"PATH", bin_.path().string() + ":/usr/bin:/bin"};
  LogCapture log_;
};

TEST_F(OpenFileGuiTest, StartsTheEditorOfEachFamilyWithTheNameAsOneWord) {
  // Holds an apostrophe, both forms of command substitution and spaces. If a shell expanded any of
  // it, the recorded argument would change and a pwned file could appear.
  const std::string hostile = files_.File("it's $(touch pwned) `touch pwned2` my file.txt");
  struct Case {
    PlatformFamily family;
    std::string fname, editor, arguments;
  };
  const Case kCases[] = {
      {PlatformFamily::kLinux, hostile, "gedit", hostile + "\n"},
      {PlatformFamily::kBsd, hostile, "gedit", hostile + "\n"},
      {PlatformFamily::kMacOS, hostile, "open", "-a\nTextEdit\n" + hostile + "\n"},
      // The Windows line goes through this host's shell here; only a plain
      // name survives that the same way.
      {PlatformFamily::kWindows, files_.File("my file.txt"), "notepad", files_.File("my file.txt") + "\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(common::FamilyName(c.family));
    ScopedPlatformForTesting platform(c.family);
    // Linux and BSD both use gedit, so without this the output of the first case could satisfy the
    // second. Removing a file that does not exist is not an error.
    std::filesystem::remove(bin_.path() / "out" / c.editor);
    EXPECT_GT(open_file_gui(c.fname, true), 1);
    EXPECT_EQ(c.arguments, ArgumentsOf(c.editor));
  }
  // The touch commands use relative names, so their files would land in the working directory; the
  // check on files_ also shows that the named file itself was not created.
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  EXPECT_FALSE(std::filesystem::exists("pwned2"));
  EXPECT_TRUE(std::filesystem::is_empty(files_.path())) << "nothing was created by the name";
  // The log shows the name in its shell-quoted form, hence the expanded apostrophe.
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "Trying to open '" + files_.File("it'\"'\"'s")));
}

TEST_F(OpenFileGuiTest, MissingEditorStillStartsTheShell) {
  ScopedEnv path("PATH", files_.path().string());
  ScopedPlatformForTesting platform(PlatformFamily::kLinux);
  EXPECT_GT(open_file_gui(files_.File("x.txt")), 1) << "the shell starts; the editor's absence is logged by its waiter";
  // The waiter logs the message, so it must have finished before the log is searched.
  tasks::JoinWaiterThreads();
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "not found"));
}

// The pattern is the example cut after the first occurrence of the template, plus "*":
// "/tmp/abXYZ12" gives "/tmp/abXYZ*". If the template does not occur it is appended first, and if
// either input is empty there is no pattern.
TEST(GetAllTempfilesWithPattern, Table) {
  struct Case {
    std::string example, name_template;
    std::optional<std::string> pattern;
  };
  const Case kCases[] = {
      {"", "XYZ", std::nullopt},
      {"/tmp/abXYZ12", "", std::nullopt},
      {"/tmp/abXYZ12", "XYZ", "/tmp/abXYZ*"},
      {"/tmp/other", "XYZ", "/tmp/otherXYZ*"},
      {"/tmp/XYZaXYZb", "XYZ", "/tmp/XYZ*"},
      {"XYZ", "XYZ", "XYZ*"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.example + " " + c.name_template);
    EXPECT_EQ(c.pattern, get_all_tempfiles_with_pattern(c.example, c.name_template));
  }
}

// The argument varies between rows but never shows in the expected path. APPDATA matters on
// Windows alone, where its absence gives an empty path.
TEST(GetTmpFile, ByPlatform) {
  struct Case {
    PlatformFamily family;
    std::optional<std::string> appdata;
    std::string argument, path;
  };
  const Case kCases[] = {
      {PlatformFamily::kLinux, "C:\\AppData", "", ".passfile.txt"},
      {PlatformFamily::kLinux, std::nullopt, "/etc/other.txt", ".passfile.txt"},
      {PlatformFamily::kMacOS, std::nullopt, "", ".passfile.txt"},
      {PlatformFamily::kBsd, std::nullopt, "", ".passfile.txt"},
      {PlatformFamily::kWindows, "C:\\Users\\me\\AppData\\Roaming", "x",
       "C:\\Users\\me\\AppData\\Roaming\\passfile.txt"},
      {PlatformFamily::kWindows, std::nullopt, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(common::FamilyName(c.family)) + " " + c.appdata.value_or("-"));
    ScopedPlatformForTesting platform(c.family);
    // Set for every row, so that an APPDATA of the host cannot decide the Windows row that expects
    // an empty path.
    ScopedEnv appdata("APPDATA", c.appdata);
    EXPECT_EQ(c.path, get_tmp_file(c.argument));
  }
}

}  // namespace
}  // namespace client
