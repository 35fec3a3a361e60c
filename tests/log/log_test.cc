/*
 * Checks where logs go, the helpers that shape a record's text, the set-up of the process logger,
 * and the link and working-folder calls. One host runs the branches of the different platforms: a
 * guard overrides the platform family, and Windows calls reach a fake that answers from tables and
 * records link operations. The logger, the environment and the current folder are shared by the
 * whole process, so scoped guards save them and put them back. Console output is collected with
 * gtest's capture, which lasts until it is read back, and log files are real ones in temporary
 * folders.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/details/os.h>
#include <spdlog/logger.h>

#include "common/platform.h"
#include "common/windows_calls.h"
#include "log/log_sinks.h"
#include "tests/support/fake_windows_calls.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using common::PlatformFamily;
using common::ScopedPlatformForTesting;
using test_support::LogCapture;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

// Sets (or, with nullopt, removes) an environment variable while it lives.
class ScopedEnv {
 public:
  // The old value is copied before Set runs, because setenv may invalidate the pointer that getenv
  // returned.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    Set(value);
  }
  // With no previous value the variable is removed again, so one that was absent before does not
  // stay behind as an empty one.
  ~ScopedEnv() { Set(previous_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const std::optional<std::string>& value) {
    // No value and an empty value differ: the first removes the name, the second sets it to an
    // empty string.
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> previous_;
};

// init_logging attaches its outputs to the one logger of the process, which
// every later test shares. This puts the logger's outputs and threshold
// back as they were.
class ScopedLoggerState {
 public:
  ScopedLoggerState() : outputs_(LoggerOutputs().outputs()), level_(logger()->level()) {}
  // Everything attached by now is detached first, so outputs from init_logging go and the saved
  // ones are not added twice. They return in their old order.
  ~ScopedLoggerState() {
    DetachAll();
    for (const auto& output : outputs_) LoggerOutputs().Add(output);
    logger()->set_level(level_);
  }
  ScopedLoggerState(const ScopedLoggerState&) = delete;
  ScopedLoggerState& operator=(const ScopedLoggerState&) = delete;

  // The state before init_logging: no outputs at all.
  void DetachAll() {
    for (const auto& output : LoggerOutputs().outputs()) LoggerOutputs().Remove(output);
  }

 private:
  std::vector<std::shared_ptr<spdlog::sinks::sink>> outputs_;
  spdlog::level::level_enum level_;
};

// Restores the working directory when it goes.
class ScopedCurrentPath {
 public:
  ScopedCurrentPath() : saved_(fs::current_path()) {}
  ~ScopedCurrentPath() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// Answers the Windows calls from tables and records the link calls.
// The Windows branch on this host: the platform family, a fake for the
// system calls, and AppData / systemroot pointing into a temporary folder.
class WindowsWorld {
 public:
  // The initialisers of the private guards use dir and fake, so those two are declared ahead of
  // them. Destruction runs the other way: the environment and the platform are restored before the
  // temporary folder goes.
  WindowsWorld()
      : platform_(PlatformFamily::kWindows),
        calls_(&fake),
        app_data_("AppData", dir.File("appdata")),
        system_root_("systemroot", dir.File("root")) {
    // The log code creates a missing folder one level deep, so the bases have to be there.
    fs::create_directory(dir.File("appdata"));
    fs::create_directory(dir.File("root"));
  }
  std::string AppData() const { return dir.File("appdata"); }
  std::string SystemRoot() const { return dir.File("root"); }

  TempDir dir;
  test_support::FakeWindowsCalls fake;

 private:
  ScopedPlatformForTesting platform_;
  common::ScopedWindowsCallsForTesting calls_;
  ScopedEnv app_data_;
  ScopedEnv system_root_;
};

// --- Places ------------------------------------------------------------------

TEST(LogFolder, EachPlatformFamily) {
  ScopedEnv home("HOME", "/home/tester");
  struct Case {
    PlatformFamily family;
    std::string_view instance_type;
    std::string expected;
  };
  // The instance type ui gives the client folder and other texts the server one, even an unknown
  // word like anything. The user's home matters just to ui on Linux and macOS; BSD and other
  // systems use /var/log for both.
  const Case kCases[] = {
      {PlatformFamily::kLinux, "ui", "/home/tester/.BrenvikVPNC"},
      {PlatformFamily::kLinux, "server", "/var/log/BrenvikVPNS"},
      {PlatformFamily::kLinux, "openvpn", "/var/log/BrenvikVPNS"},
      {PlatformFamily::kMacOS, "ui", "/home/tester/Library/Logs/BrenvikVPNC"},
      {PlatformFamily::kMacOS, "post_install", "/var/log/BrenvikVPNS"},
      {PlatformFamily::kBsd, "ui", "/var/log/BrenvikVPNC"},
      {PlatformFamily::kBsd, "server", "/var/log/BrenvikVPNS"},
      {PlatformFamily::kOther, "ui", "/var/log/BrenvikVPNC"},
      {PlatformFamily::kOther, "anything", "/var/log/BrenvikVPNS"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(common::FamilyName(c.family)) + " " + std::string(c.instance_type));
    ScopedPlatformForTesting platform(c.family);
    EXPECT_EQ(c.expected, get_log_folder(c.instance_type));
  }
}

TEST(LogFolder, WindowsUsesAppDataAndCreatesLogsUnderSystemRoot) {
  WindowsWorld windows;
  // A backslash is an ordinary character on this host, so this names an entry called root\Logs
  // beside the folder root, not inside it.
  const std::string logs = windows.SystemRoot() + "\\Logs";
  ASSERT_FALSE(fs::exists(logs));

  EXPECT_EQ(windows.AppData() + "\\BrenvikVPNC", get_log_folder("ui"));
  EXPECT_FALSE(fs::exists(logs)) << "the ui folder must not create the Logs folder";
  EXPECT_EQ(logs + "\\BrenvikVPNS", get_log_folder("server"));
  EXPECT_TRUE(fs::is_directory(logs));
  // A second call finds the folder and keeps it.
  EXPECT_EQ(logs + "\\BrenvikVPNS", get_log_folder("openvpn"));
  EXPECT_TRUE(fs::is_directory(logs));
}

TEST(LogFolder, WindowsEnvironmentNamesIgnoreCase) {
  WindowsWorld windows;
  // WindowsWorld sets the exact spelling, which would answer the lookup, so it is removed for this
  // test.
  ScopedEnv exact("AppData", std::nullopt);
  for (const char* name : {"APPDATA", "appdata", "aPPdATA"}) {
    SCOPED_TRACE(name);
    // Environment names are case-sensitive on this host, so the match has to come from the code
    // itself. The guard drops the name at the end of the turn, which leaves one spelling at a
    // time.
    ScopedEnv other_case(name, "/somewhere");
    EXPECT_EQ("/somewhere\\BrenvikVPNC", get_log_folder("ui"));
  }
}

TEST(LogFolder, WindowsLogsFolderFailureOtherThanPermissionReachesCaller) {
  WindowsWorld windows;
  // Creating root\Logs fails here because no/such does not exist. That is not a permission
  // problem, so the error must not be swallowed.
  ScopedEnv missing_root("systemroot", windows.dir.File("no/such/root"));
  EXPECT_THROW(get_log_folder("server"), fs::filesystem_error);
}

TEST(LogFolder, LinuxHomeFromAccountWhenHomeUnset) {
  ScopedEnv home("HOME", std::nullopt);
  ScopedPlatformForTesting platform(PlatformFamily::kLinux);
  // The account database is the fallback; the expectation is read from it because the account
  // running the test is not known beforehand.
  const struct passwd* account = ::getpwuid(::getuid());
  ASSERT_NE(nullptr, account);
  EXPECT_EQ(std::string(account->pw_dir) + "/.BrenvikVPNC", get_log_folder("ui"));
}

TEST(LogNames, EachPlatformFamily) {
  WindowsWorld windows;  // AppData and systemroot for the Windows rows
  ScopedEnv home("HOME", "/home/tester");
  using NameFunction = std::string (*)();
  struct Case {
    PlatformFamily family;
    NameFunction name;
    std::string expected;
  };
  const std::string win_logs = windows.SystemRoot() + "\\Logs\\BrenvikVPNS\\";
  const Case kCases[] = {
      {PlatformFamily::kLinux, get_ui_log_name, "/home/tester/.BrenvikVPNC/commandlog.log"},
      {PlatformFamily::kLinux, get_server_log_name, "/var/log/BrenvikVPNS/server.log"},
      {PlatformFamily::kLinux, get_openvpn_log_name, "/var/log/BrenvikVPNS/bnkopenvpn.log"},
      {PlatformFamily::kLinux, get_post_install_log_name, "/var/log/BrenvikVPNS/post_install.log"},
      {PlatformFamily::kMacOS, get_ui_log_name, "/home/tester/Library/Logs/BrenvikVPNC/commandlog.log"},
      {PlatformFamily::kMacOS, get_server_log_name, "/var/log/BrenvikVPNS/server.log"},
      {PlatformFamily::kBsd, get_ui_log_name, "/var/log/BrenvikVPNC/commandlog.log"},
      {PlatformFamily::kWindows, get_ui_log_name, windows.AppData() + "\\BrenvikVPNC\\commandlog.log"},
      {PlatformFamily::kWindows, get_server_log_name, win_logs + "server.log"},
      {PlatformFamily::kWindows, get_openvpn_log_name, win_logs + "bnkopenvpn.log"},
      {PlatformFamily::kWindows, get_post_install_log_name, win_logs + "post_install.log"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected);
    ScopedPlatformForTesting platform(c.family);
    EXPECT_EQ(c.expected, c.name());
  }
}

TEST(AuditLogFolders, CreateOneLevelWhenMissing) {
  TempDir dir;
  ScopedPlatformForTesting platform(PlatformFamily::kLinux);
  {
    ScopedEnv home("HOME", dir.path().string());
    audit_kovra_log_folder();
    EXPECT_TRUE(fs::is_directory(dir.File(".BrenvikVPNC")));
    WriteFile(dir.File(".BrenvikVPNC/keep"), "x");
    audit_kovra_log_folder();  // an existing folder stays as it is
    EXPECT_EQ("x", ReadFile(dir.File(".BrenvikVPNC/keep")));
  }
  // The parent folder missing/home is absent as well, so creating .BrenvikVPNC alone fails. The
  // function must report that, not build the whole path.
  ScopedEnv deep_home("HOME", dir.File("missing/home"));
  EXPECT_THROW(audit_kovra_log_folder(), fs::filesystem_error);
}

TEST(AuditLogFolders, ServerFolderOnWindows) {
  WindowsWorld windows;
  audit_local_backend_log_folder();
  // On this host the Windows path is one file name with backslashes in it.
  EXPECT_TRUE(fs::is_directory(windows.SystemRoot() + "\\Logs\\BrenvikVPNS"));
}

// --- Text helpers -------------------------------------------------------------

TEST(FormatPercent, FillsPlaceholdersInOrder) {
  struct Case {
    std::string_view text;
    std::vector<std::string> args;
    std::string expected;
  };
  // With arguments, %s and %d each take the next one as text and %% becomes a single percent sign.
  // With none, the text is left alone, %% included. An unknown %x is kept and uses up no argument,
  // placeholders without an argument stay, and inserted text is not scanned again, so the argument
  // %s comes out as %s.
  const Case kCases[] = {
      {"a %s b", {"x"}, "a x b"},
      {"%s%s", {"1", "2"}, "12"},
      {"%d items", {"3"}, "3 items"},
      {"100%% of %s", {"x"}, "100% of x"},
      {"no args: %s %% kept", {}, "no args: %s %% kept"},
      {"%s and %s", {"one"}, "one and %s"},
      {"%x %s", {"v"}, "%x v"},
      {"trailing %", {"v"}, "trailing %"},
      {"%s", {"%s"}, "%s"},
      {"RN%s, R: %s E: %s C: %s", {"20001", "out", "", "0"}, "RN20001, R: out E:  C: 0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.expected, FormatPercent(c.text, c.args));
  }
}

TEST(BareFunctionName, CompilerNames) {
  struct Case {
    std::string_view pretty;
    std::string_view bare;
  };
  // The bare name is what stands before the parameter list, without return type, qualifiers and
  // template arguments. Lambdas count as their enclosing function: void
  // tasks::Cls::Run(int)::<lambda(int)>::<lambda()> loses both lambda parts, then (int), then the
  // qualifiers, and leaves Run. Blanks and :: inside angle brackets must not be taken for
  // separators, as in the Table<...>::Make row, and operator() and operator< keep their symbols.
  const Case kCases[] = {
      {"void tasks::LocalExec::execute(Descriptor&, bool)", "execute"},
      {"tasks::Foo()::<lambda()>", "Foo"},
      {"void tasks::Cls::Run(int)::<lambda(int)>::<lambda()>", "Run"},
      {"int main()", "main"},
      {"main", "main"},
      {"tasks::LocalExec::LocalExec(int)", "LocalExec"},
      {"tasks::LocalExec::~LocalExec()", "~LocalExec"},
      {"std::vector<std::__cxx11::basic_string<char> > host::Split(std::string_view, char)", "Split"},
      {"static std::map<int, int> ns::Table<std::pair<int, int> >::Make(int)", "Make"},
      {"bool host::Matcher::operator()(int) const", "operator()"},
      {"bool host::operator<(const A&, const B&)", "operator<"},
      {"void tasks::Run(F) [with F = tasks::Go()::<lambda()>]", "Run"},
      {"T tasks::Convert(const U&) [with T = int; U = long int]", "Convert"},
      {"const char* host::Name() const", "Name"},
      {"virtual void LogTest_Layout_Test::TestBody()", "TestBody"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pretty);
    EXPECT_EQ(c.bare, BareFunctionName(c.pretty));
  }
}

TEST(BareFunctionName, ThisCompilersLambda) {
  // Called on the spot, so the location carries the name that the present compiler gives a lambda,
  // beside the fixed spellings in the table.
  const auto where = [] { return std::source_location::current(); }();
  EXPECT_EQ("TestBody", BareFunctionName(where.function_name())) << where.function_name();
}

TEST(ModuleName, BaseNameWithoutExtension) {
  struct Case {
    std::string_view file;
    std::string_view module;
  };
  // Both kinds of slash separate folders. Just the last extension goes, so archive.tar.gz gives
  // archive.tar, and a dot at the very start does not begin an extension.
  const Case kCases[] = {
      {"/src/service/command_server.cc", "command_server"},
      {"base_tasks.cc", "base_tasks"},
      {"C:\\src\\host\\log.cc", "log"},
      {"/src/host/log.h", "log"},
      {"archive.tar.gz", "archive.tar"},
      {"/src/noext", "noext"},
      {".hidden", ".hidden"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(c.module, ModuleName(c.file));
  }
}

}  // namespace
}  // namespace host

namespace log_test_types {
// It lives in a named namespace because the type's name is part of the expected text; an unnamed
// namespace would add its own marker to it.
struct CustomError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
}  // namespace log_test_types

namespace host {
namespace {

TEST(DescribeCurrentException, TypeAndText) {
  struct Case {
    const char* name;
    void (*raise)();
    std::string expected;
  };
  // The int case has no what() text, so the type name stands alone, without a colon.
  const Case kCases[] = {
      {"runtime_error", [] { throw std::runtime_error("boom"); }, "std::runtime_error: boom"},
      {"custom", [] { throw log_test_types::CustomError("bad profile"); },
       "log_test_types::CustomError: bad profile"},
      {"not a std::exception", [] { throw 7; }, "int"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string description;
    try {
      c.raise();
    } catch (...) {
      // The exception is looked up as the one being handled, so the call has to come from inside
      // the catch block.
      description = DescribeCurrentException();
    }
    EXPECT_EQ(c.expected, description);
  }
  EXPECT_EQ("", DescribeCurrentException()) << "outside a catch block";
}

// --- Records through the logger ---------------------------------------------

TEST(Logger, BeforeSetUpOnlyWarningsAndErrorsReachStandardError) {
  ScopedLoggerState state;
  state.DetachAll();
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  LogDebug("debug lost");
  LogInfo("info lost");
  LogWarning("warning %s", 1);
  LogError("error text");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ("warning 1\nerror text\n", err);
  EXPECT_EQ("", out);
}

TEST(Logger, ArgumentsAreNotFormattedBelowThreshold) {
  // ToLogText would call fmt on the argument; a debug record must not.
  int formatted = 0;
  struct CountingText {
    int* count;
    operator std::string_view() const {
      ++*count;
      return "x";
    }
  };
  ScopedLoggerState state;
  // At this threshold a debug call must return before it touches its arguments, so the count stays
  // 0.
  logger()->set_level(spdlog::level::info);
  LogDebug("value %s", CountingText{&formatted});
  EXPECT_EQ(0, formatted);
  LogCapture capture;  // lowers the threshold to debug
  LogDebug("value %s", CountingText{&formatted});
  EXPECT_EQ(1, formatted);
  EXPECT_EQ(std::vector<std::string>{"value x"}, capture.Messages(LogLevel::kDebug));
}

TEST(LogCapture, RecordsLevelTextPlaceAndDetails) {
  LogCapture capture;
  LogInfo("%s %s %s", true, 42, std::string("text"));
  LogDebug("debug kept");
  LogWithDetails(LogLevel::kError, "std::runtime_error: boom", "failed %s", "connect");

  const auto records = capture.records();
  ASSERT_EQ(3u, records.size());
  EXPECT_EQ(LogLevel::kInfo, records[0].level);
  // A bool is written as True, with a capital, not in the C++ spelling.
  EXPECT_EQ("True 42 text", records[0].message);
  // Module and function come from the place of the LogInfo call: this source file without its
  // extension and gtest's generated TestBody.
  EXPECT_EQ("log_test", records[0].module);
  EXPECT_EQ("TestBody", records[0].function);
  EXPECT_EQ("", records[0].details);
  EXPECT_EQ(LogLevel::kDebug, records[1].level);
  EXPECT_EQ(LogLevel::kError, records[2].level);
  EXPECT_EQ("failed connect", records[2].message);
  EXPECT_EQ("std::runtime_error: boom", records[2].details);
  EXPECT_TRUE(capture.Contains(LogLevel::kError, "connect"));
  EXPECT_FALSE(capture.Contains(LogLevel::kInfo, "connect"));
}

TEST(LogCapture, SeesOtherThreadsAndRestoresThreshold) {
  const auto before = logger()->level();
  {
    LogCapture capture;
    std::thread waiter([] { LogInfo("from waiter %s", 3); });
    // Joined first, so the record has already arrived when WaitFor looks; what is checked is that
    // a capture sees records of other threads.
    waiter.join();
    EXPECT_TRUE(capture.WaitFor(LogLevel::kInfo, "from waiter 3"));
    // Text and level must both match: the text is there, but at info level.
    EXPECT_FALSE(capture.WaitFor(LogLevel::kError, "from waiter", 0));
  }
  EXPECT_EQ(before, logger()->level());
  LogCapture later;
  LogInfo("after");
  EXPECT_EQ(1u, later.records().size()) << "an ended capture must not linger in the outputs";
}

// --- Set-up -------------------------------------------------------------------

// Each test starts from the logger's state and puts it back.
class InitLoggingTest : public testing::Test {
 protected:
  std::string LogPath() const { return dir_.File("server.log"); }

  // Declared first and so destroyed last: state_ detaches the file output before the folder goes.
  // The variable is unset because a value in the surrounding environment would put a suffix on the
  // lines.
  TempDir dir_;
  ScopedLoggerState state_;
  ScopedEnv process_info_{"PROCESS_INFO", std::nullopt};
};

// "2024-03-05 06:07:08,009 <pid> <thread> INFO log_test TestBody <line> message "
const char kLinePattern[] =
    R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} (\d+) (\d+) ([A-Z]+) (\w+) (\w+) (\d+) (.*)$)";

// Splits at the given line end. Text after the last one is returned with a marker, so a missing
// final line end shows up as a failed comparison. With \r\n as line end, a lone \n stays inside
// its line.
std::vector<std::string> Lines(const std::string& text, const std::string& line_end = "\n") {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find(line_end, start)) != std::string::npos; start = end + line_end.size()) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start) + "<unterminated>");
  return lines;
}

TEST_F(InitLoggingTest, RecordLayoutAndProcessInfoSuffix) {
  struct Case {
    const char* name;
    std::optional<std::string> process_info;
    std::string tail;  // what follows the line number
  };
  // Unset and empty give the same tail: the blank that separates message and suffix is written
  // even if no suffix follows.
  const Case kCases[] = {
      {"unset", std::nullopt, "hello world "},
      {"empty", "", "hello world "},
      {"set", "svc-7", "hello world [svc-7]"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Detaches the outputs of this turn at its end; left attached, they would repeat the next
    // turn's text on the console.
    ScopedLoggerState state;
    ScopedEnv process_info("PROCESS_INFO", c.process_info);
    ASSERT_NE(nullptr, init_logging(dir.File("server.log")));
    testing::internal::CaptureStdout();
    // Must stay directly above the log call, whose line number it predicts.
    const int line = __LINE__ + 1;
    LogInfo("hello %s", "world");
    EXPECT_EQ("hello world\n", testing::internal::GetCapturedStdout());

    const auto lines = Lines(ReadFile(dir.File("server.log")));
    ASSERT_EQ(1u, lines.size());
    std::smatch m;
    // The groups are, in order, process id, thread id, level, module, function, line, and the
    // message with its suffix.
    ASSERT_TRUE(std::regex_match(lines[0], m, std::regex(kLinePattern))) << lines[0];
    EXPECT_EQ(std::to_string(::getpid()), m[1]);
    EXPECT_EQ(std::to_string(spdlog::details::os::thread_id()), m[2]);
    EXPECT_EQ("INFO", m[3]);
    EXPECT_EQ("log_test", m[4]);
    EXPECT_EQ("TestBody", m[5]);
    EXPECT_EQ(std::to_string(line), m[6]);
    EXPECT_EQ(c.tail, m[7]);
  }
}

TEST_F(InitLoggingTest, DebugNowhereOtherLevelsInBothOutputs) {
  ASSERT_NE(nullptr, init_logging(LogPath()));
  testing::internal::CaptureStdout();
  LogDebug("quiet");
  LogInfo("loud");
  LogWarning("careful");
  LogError("broken");
  const std::string console = testing::internal::GetCapturedStdout();

  EXPECT_EQ("loud\ncareful\nbroken\n", console);
  {
    // A capture lowers the logger's threshold; the outputs keep theirs.
    LogCapture capture;
    testing::internal::CaptureStdout();
    LogDebug("captured only");
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ(std::vector<std::string>{"captured only"}, capture.Messages(LogLevel::kDebug));
  }
  // Three lines and not four: the debug record seen by the capture did not reach the file either.
  const auto lines = Lines(ReadFile(LogPath()));
  ASSERT_EQ(3u, lines.size());
  const std::vector<std::pair<std::string, std::string>> kExpected = {
      {"INFO", "loud "}, {"WARNING", "careful "}, {"ERROR", "broken "}};
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, std::regex(kLinePattern)));
    EXPECT_EQ(kExpected[i].first, m[3]);
    EXPECT_EQ(kExpected[i].second, m[7]);
  }
}

TEST_F(InitLoggingTest, DetailsFollowTheFirstLineInBothOutputs) {
  ScopedEnv process_info("PROCESS_INFO", "p");
  ASSERT_NE(nullptr, init_logging(LogPath()));
  testing::internal::CaptureStdout();
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    // The details are the exception's description plus a second line, closed by a line feed that
    // must not produce an empty line in either output.
    LogWithDetails(LogLevel::kError, DescribeCurrentException() + "\nat command_exec.cc:12\n", "failed %s",
                   "run");
  }
  const std::string console = testing::internal::GetCapturedStdout();

  EXPECT_EQ("failed run\nstd::runtime_error: boom\nat command_exec.cc:12\n", console);
  const auto lines = Lines(ReadFile(LogPath()));
  ASSERT_EQ(3u, lines.size());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, std::regex(kLinePattern))) << lines[0];
  EXPECT_EQ("ERROR", m[3]);
  EXPECT_EQ("failed run [p]", m[7]);
  EXPECT_EQ("std::runtime_error: boom", lines[1]);
  EXPECT_EQ("at command_exec.cc:12", lines[2]);
}

TEST_F(InitLoggingTest, WindowsLinesEndWithCarriageReturn) {
  WindowsWorld windows;
  // The Windows family has to be in force already, as the file's line end is chosen during set-up.
  ASSERT_NE(nullptr, init_logging(LogPath()));
  testing::internal::CaptureStdout();
  LogWithDetails(LogLevel::kError, "first\nsecond", "windows");
  // The console keeps plain line feeds even on Windows; the carriage returns belong to the file.
  EXPECT_EQ("windows\nfirst\nsecond\n", testing::internal::GetCapturedStdout());

  const std::string text = ReadFile(LogPath());
  const auto lines = Lines(text, "\r\n");
  ASSERT_EQ(3u, lines.size()) << text;
  EXPECT_TRUE(lines[0].ends_with(" windows ")) << lines[0];
  EXPECT_EQ("first", lines[1]);
  EXPECT_EQ("second", lines[2]);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(text.begin(), text.end(), '\r'))
      << "every line feed belongs to a CR LF";
}

TEST_F(InitLoggingTest, UnopenableFileAttachesNothing) {
  struct Case {
    const char* name;
    std::string path;
  };
  fs::create_directory(dir_.File("a_folder"));
  const Case kCases[] = {
      {"missing folder", dir_.File("missing/server.log")},
      {"directory at the path", dir_.File("a_folder")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Outputs and threshold are compared afterwards, since a failed set-up must leave the logger
    // as it was.
    const auto outputs_before = LoggerOutputs().outputs();
    const auto level_before = logger()->level();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, init_logging(c.path));
    // Checks that no console output was attached: nothing of this may appear on standard output.
    LogInfo("after a failed set-up");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ(outputs_before, LoggerOutputs().outputs());
    EXPECT_EQ(level_before, logger()->level());
    EXPECT_NE(std::string::npos, err.find(c.path)) << "the reason goes to standard error: " << err;
  }
  EXPECT_FALSE(fs::exists(dir_.File("missing")));
  EXPECT_TRUE(fs::is_empty(dir_.File("a_folder")));
}

TEST_F(InitLoggingTest, PlantedSymlinkIsRemovedAndItsTargetUntouched) {
  ScopedPlatformForTesting platform(PlatformFamily::kLinux);
  WriteFile(dir_.File("target"), "precious\n");
  // A set-up that followed this link would append its records to the target.
  fs::create_symlink(dir_.File("target"), LogPath());

  testing::internal::CaptureStdout();
  ASSERT_NE(nullptr, init_logging(LogPath()));
  LogInfo("record");
  EXPECT_EQ("record\n", testing::internal::GetCapturedStdout());

  EXPECT_EQ("precious\n", ReadFile(dir_.File("target")));
  // symlink_status looks at the entry itself; following a link would report a regular file for its
  // target as well.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(LogPath())));
  EXPECT_TRUE(ReadFile(LogPath()).ends_with(" record \n"));
}

TEST_F(InitLoggingTest, AppendsToEarlierContent) {
  WriteFile(LogPath(), "earlier run\n");
  ASSERT_NE(nullptr, init_logging(LogPath()));
  testing::internal::CaptureStdout();
  LogInfo("this run");
  // Ends the capture; the text itself is not needed here.
  testing::internal::GetCapturedStdout();
  const auto lines = Lines(ReadFile(LogPath()));
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("earlier run", lines[0]);
  EXPECT_TRUE(lines[1].ends_with(" this run "));
}

// --- Links on POSIX systems -----------------------------------------------------

class PosixLinkTest : public testing::Test {
 protected:
  ScopedPlatformForTesting platform_{PlatformFamily::kLinux};
  TempDir dir_;
};

TEST_F(PosixLinkTest, SymlinkCreatesLinkSilently) {
  fs::create_directory(dir_.File("server_logs"));
  testing::internal::CaptureStdout();
  // Calls host's own function, which takes the target first and then the link's name. The system
  // call of the same name is written ::symlink below.
  symlink(dir_.File("server_logs"), dir_.File("server"));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  ASSERT_TRUE(fs::is_symlink(dir_.File("server")));
  EXPECT_EQ(dir_.File("server_logs"), fs::read_symlink(dir_.File("server")).string());
}

TEST_F(PosixLinkTest, SymlinkFailuresAreReported) {
  WriteFile(dir_.File("taken"), "x");
  const std::string src = dir_.File("src");
  struct Case {
    const char* name;
    std::string dst;
    std::string report;
  };
  std::vector<Case> cases = {
      {"existing entry", dir_.File("taken"), "Failed symlink(" + src + " " + dir_.File("taken") + "): File exists\n"},
      {"missing folder", dir_.File("no/link"),
       "Failed symlink(" + src + " " + dir_.File("no/link") + "): No such file or directory\n"},
  };
  // Even root may not add entries to sysfs; use it when this host agrees.
  const std::string sys_link = "/sys/kovra-log-test-link";
  // Tries the system call first to learn whether this host refuses with one of the permission
  // errors. If it does not, the row is left out and a link that was made is removed again.
  if (::symlink(src.c_str(), sys_link.c_str()) != 0 && (errno == EPERM || errno == EACCES)) {
    cases.push_back({"no permission", sys_link, "no permission symlink(" + src + " " + sys_link + ")\n"});
  } else {
    ::unlink(sys_link.c_str());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    symlink(src, c.dst);
    EXPECT_EQ(c.report, testing::internal::GetCapturedStdout());
  }
  EXPECT_EQ("x", ReadFile(dir_.File("taken")));
}

TEST_F(PosixLinkTest, ReportsGoToUiLogWhenGiven) {
  WriteFile(dir_.File("taken"), "x");
  LogCapture capture;
  testing::internal::CaptureStdout();
  // With a logger given, the report becomes an info record without the final line feed, and
  // standard output stays quiet.
  symlink(dir_.File("src"), dir_.File("taken"), logger().get());
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  const auto records = capture.records();
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(LogLevel::kInfo, records[0].level);
  EXPECT_EQ("Failed symlink(" + dir_.File("src") + " " + dir_.File("taken") + "): File exists", records[0].message);
  EXPECT_EQ("log", records[0].module);
  EXPECT_EQ("symlink", records[0].function);
}

TEST_F(PosixLinkTest, RemoveSymlinkRemovesOnlyLinks) {
  WriteFile(dir_.File("file"), "content");
  fs::create_directory(dir_.File("folder"));
  fs::create_symlink(dir_.File("file"), dir_.File("to_file"));
  fs::create_symlink(dir_.File("folder"), dir_.File("to_folder"));
  // The target does not exist, so a check that follows links would take this one for missing and
  // leave it.
  fs::create_symlink(dir_.File("gone"), dir_.File("dangling"));
  struct Case {
    const char* name;
    bool removed;
  };
  const Case kCases[] = {
      {"to_file", true}, {"to_folder", true}, {"dangling", true},
      {"file", false},   {"folder", false},   {"missing", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // symlink_status does not follow links, so the dangling one counts as existing.
    const bool existed = fs::exists(fs::symlink_status(dir_.File(c.name)));
    testing::internal::CaptureStdout();
    remove_symlink(dir_.File(c.name));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    // An entry must remain exactly if it was there and is no link: file gives true && !false and
    // stays, to_file gives true && !true and is gone, missing was not there before and must not
    // appear.
    EXPECT_EQ(existed && !c.removed, fs::exists(fs::symlink_status(dir_.File(c.name))));
  }
  EXPECT_EQ("content", ReadFile(dir_.File("file")));
  EXPECT_TRUE(fs::is_directory(dir_.File("folder")));
}

TEST_F(PosixLinkTest, RemoveSymlinkReportsDeniedUnlink) {
  // /proc/self/cwd is a link that not even root may remove.
  const std::string link = "/proc/self/cwd";
  if (!fs::is_symlink(link)) GTEST_SKIP() << "no /proc on this host";
  testing::internal::CaptureStdout();
  remove_symlink(link);
  EXPECT_EQ("no permission unlink /proc/self/cwd\n", testing::internal::GetCapturedStdout());
}

// --- Links on Windows, through the fake system calls ----------------------------

TEST(WindowsLink, IsWinLinkNeedsDirectoryAndReparseBit) {
  WindowsWorld windows;
  fs::create_directory(windows.dir.File("linked"));
  fs::create_directory(windows.dir.File("plain"));
  fs::create_directory(windows.dir.File("unreadable"));
  WriteFile(windows.dir.File("file"), "x");
  // A directory link needs the bits 0x10 and 0x400 together: 0x410 has both, 0x10 lacks the
  // reparse bit and 0x420 the directory bit. The table alone does not decide: missing has 0x410
  // but no entry on disk, and unreadable is on disk without attributes here; both count as no
  // link.
  windows.fake.attributes = {
      {windows.dir.File("linked"), 0x410},
      {windows.dir.File("plain"), 0x10},
      {windows.dir.File("file"), 0x420},
      {windows.dir.File("missing"), 0x410},
  };
  struct Case {
    const char* name;
    bool expected;
  };
  const Case kCases[] = {
      {"linked", true}, {"plain", false}, {"unreadable", false}, {"file", false}, {"missing", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, is_win_link(windows.dir.File(c.name)));
  }
}

TEST(WindowsLink, SymlinkOnlyForAnExistingFolder) {
  WindowsWorld windows;
  WriteFile(windows.dir.File("file"), "x");
  LogCapture capture;
  testing::internal::CaptureStdout();
  // The source decides: neither a missing path nor a plain file is linked, and that is passed over
  // in silence, with a logger given or without.
  symlink(windows.dir.File("missing"), "C:\\client\\server");
  symlink(windows.dir.File("file"), "C:\\client\\server", logger().get());
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_TRUE(windows.fake.created.empty());
  EXPECT_TRUE(capture.records().empty());
}

TEST(WindowsLink, SymlinkLinksTheFolderDirectly) {
  WindowsWorld windows;
  const std::string src = windows.dir.File("Logs folder");
  fs::create_directory(src);
  const std::string dst = "C:\\Users\\a\" & calc & \"\\server";  // hostile, but only a name here
  {
    LogCapture capture;
    testing::internal::CaptureStdout();
    symlink(src, dst, logger().get());
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    ASSERT_EQ(1u, windows.fake.created.size());
    // Both names reach the system call as separate values, source first, so quotes and ampersands
    // in them are plain characters.
    EXPECT_EQ(src, windows.fake.created[0].first);
    EXPECT_EQ(dst, windows.fake.created[0].second);
    // This command text is just logged. It follows mklink's order, the link before its target, the
    // reverse of the call's.
    EXPECT_EQ(std::vector<std::string>{"mklink /D \"" + dst + "\" \"" + src + "\""},
              capture.Messages(LogLevel::kInfo));
  }
  struct Case {
    const char* name;
    std::error_code result;
    std::string report;
  };
  const Case kCases[] = {
      {"denied", std::make_error_code(std::errc::permission_denied),
       "no permission symlink(" + src + " " + dst + ")\n"},
      {"other failure", std::make_error_code(std::errc::file_exists),
       "Failed symlink(" + src + " " + dst + "): File exists\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    windows.fake.create_result = c.result;
    testing::internal::CaptureStdout();
    symlink(src, dst);  // no uilog: no command text, the report on standard output
    EXPECT_EQ(c.report, testing::internal::GetCapturedStdout());
  }
  // One success above and two failures here: the fake records attempts that fail too.
  EXPECT_EQ(3u, windows.fake.created.size());
}

TEST(WindowsLink, RemoveSymlinkRemovesOnlyDirectoryLinks) {
  struct Case {
    const char* name;
    uint32_t attributes;
    std::error_code result;
    bool removal_expected;
    std::string report;  // "{}" stands for the path
  };
  // A removal is expected for the denied and failing rows as well, because the fake notes the
  // attempt and the report then tells of its failure. For a plain folder no attempt may be made.
  const Case kCases[] = {
      {"directory link", 0x410, {}, true, ""},
      {"plain folder", 0x10, {}, false, ""},
      {"denied", 0x410, std::make_error_code(std::errc::permission_denied), true, "no permission unlink {}\n"},
      {"other failure", 0x410, std::make_error_code(std::errc::io_error), true,
       "Failed to unlink {}: Input/output error\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Made anew for the row, so removed starts empty and the path differs, which is why the table
    // writes {} for it.
    WindowsWorld windows;
    const std::string path = windows.dir.File("entry");
    fs::create_directory(path);
    windows.fake.attributes[path] = c.attributes;
    windows.fake.remove_result = c.result;
    testing::internal::CaptureStdout();
    remove_symlink(path);
    std::string report = c.report;
    if (size_t at = report.find("{}"); at != std::string::npos) report.replace(at, 2, path);
    EXPECT_EQ(report, testing::internal::GetCapturedStdout());
    EXPECT_EQ(c.removal_expected ? std::vector<std::string>{path} : std::vector<std::string>{},
              windows.fake.removed);
  }
}

TEST(WindowsLink, FileLinkIsLeftInPlace) {
  WindowsWorld windows;
  WriteFile(windows.dir.File("file"), "x");
  fs::create_symlink(windows.dir.File("file"), windows.dir.File("link"));
  // Lacks the directory bit, so on Windows even a real link to a file is not removed.
  windows.fake.attributes[windows.dir.File("link")] = 0x420;
  remove_symlink(windows.dir.File("link"));
  EXPECT_TRUE(fs::is_symlink(windows.dir.File("link")));
  EXPECT_TRUE(windows.fake.removed.empty());
}

// --- Working folder ----------------------------------------------------------

TEST(WorkingFolder, ParentWhenCodeLiesInAnArchive) {
  struct Case {
    std::string folder;
    std::string expected;
  };
  const Case kCases[] = {
      {"C:\\Program Files\\Brenvik", "C:\\Program Files\\Brenvik"},
      {"C:\\app\\library.zip", "C:\\app"},
      {"C:\\app\\library.zip\\inner", "C:\\app\\library.zip"},
      {"/opt/app/lib.zip/", "/opt/app"},
      {"C:\\app.zip", "C:\\"},
      {"/base.zip", "/"},
      {"lib.zip", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(c.expected, WorkingFolderForProgram(c.folder));
  }
}

TEST(WorkingFolder, MoveToProgramFolderOnWindowsOnly) {
  WindowsWorld windows;
  ScopedCurrentPath restore;  // goes first, before the temporary folder
  fs::create_directories(windows.dir.File("bin"));
  fs::create_directories(windows.dir.File("code.zip"));
  const fs::path start = fs::current_path();
  struct Case {
    PlatformFamily family;
    std::string program_folder;
    fs::path expected;
  };
  const Case kCases[] = {
      {PlatformFamily::kLinux, windows.dir.File("bin"), start},
      {PlatformFamily::kWindows, windows.dir.File("bin"), windows.dir.File("bin")},
      {PlatformFamily::kWindows, windows.dir.File("code.zip"), windows.dir.path()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.program_folder);
    // Each turn starts from the same place, so a move made by the turn before cannot pass for this
    // one's.
    fs::current_path(start);
    ScopedPlatformForTesting platform(c.family);
    windows.fake.program_folder = c.program_folder;
    MoveToProgramFolder();
    // current_path returns a path without links, so the expected one is resolved as well before
    // they are compared.
    EXPECT_EQ(fs::canonical(c.expected), fs::current_path());
  }
}

}  // namespace
}  // namespace host
