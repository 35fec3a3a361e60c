// tasks::Spawn and tasks::ChildProcess on Windows, with real children: the
// command interpreter and the helper programs built beside this test.

#include "tasks/process.h"

#include <windows.h>
// After <windows.h>, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/unique_handle.h"
#include "common/wide_text.h"
#include "tasks/command_descriptor.h"
#include "tasks/command_exec.h"
#include "tests/win32/test_support.h"

namespace tasks {
namespace {

using ::testing::HasSubstr;
using win32_test::HelperPath;
using win32_test::KillIfStuck;

// Equality of std::error_code covers the category as well as the number, so a test passes only if
// Spawn reports the Win32 code in the system category; the matching std::errc value would not
// compare equal.
std::error_code SystemError(DWORD code) { return {static_cast<int>(code), std::system_category()}; }

std::string ChildTool() { return HelperPath("child_tool.exe"); }

// One element is one argument, the first being the program. The command member takes a list, as
// here, or a single string, as in Shell().
SpawnRequest Direct(std::vector<std::string> arguments) {
  SpawnRequest request;
  request.command = std::move(arguments);
  request.shell = false;
  return request;
}

SpawnRequest Shell(std::string line) {
  SpawnRequest request;
  request.command = std::move(line);
  request.shell = true;
  return request;
}

// When started is false, output is still at its defaults and error holds the reason, so tests
// assert started before they look at output.
struct RunResult {
  std::error_code error;
  bool started = false;
  ChildOutput output;
};

// Starts the request and collects everything, guarded against a hang.
RunResult RunChild(const SpawnRequest& request) {
  RunResult result;
  std::unique_ptr<ChildProcess> child = win32_test::SpawnStarted(request, result.error);
  if (!child) return result;
  result.started = true;
  // Set up before Communicate(), which has no limit here and would otherwise block the whole test
  // run on a child that never ends.
  KillIfStuck guard(static_cast<int>(child->pid()));
  result.output = child->Communicate();
  EXPECT_FALSE(guard.Stop()) << "the child had to be ended by the guard";
  return result;
}

// The NUL-terminated entries of one list that "child_tool args" printed.
std::vector<std::string> SplitNulTerminated(const std::string& text) {
  std::vector<std::string> entries;
  size_t start = 0;
  // Empty entries are kept and text after the last NUL is dropped: "a\0\0b\0" gives "a" (0 to 1),
  // "" (2 to 2) and "b" (3 to 4), then the search from 5 finds nothing and ends the loop.
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    entries.push_back(text.substr(start, end - start));
  }
  return entries;
}

// Our own environment, as UTF-8 names and values.
Environment OwnEnvironment() {
  Environment environment;
  wchar_t* block = ::GetEnvironmentStringsW();
  // The block is a run of NUL-terminated strings closed by an empty one, so each step skips the
  // text and its NUL.
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    const std::string text = common::Utf8FromWide(entry);
    const size_t equals = text.find('=', 1);  // "=C:=C:\..." entries start with '='
    // For "=C:=C:\dir" the search from 1 finds the '=' at 3, which would store a variable named
    // "=C:"; the leading '=' therefore has to be tested by itself.
    if (text.starts_with("=") || equals == std::string::npos) continue;
    // Only the first '=' found separates, so "A=b=c" becomes A with the value "b=c".
    environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  ::FreeEnvironmentStringsW(block);
  return environment;
}

TEST(Win32Spawn, ShellRunsTheLineThroughTheCommandInterpreter) {
  RunResult result = RunChild(Shell("echo hello from cmd"));
  ASSERT_TRUE(result.started) << result.error.message();
  // The interpreter's own echo ends its line with CR-LF, and the expected text shows that the
  // pipe's bytes arrive untranslated; the helper program's lines below end in a bare LF.
  EXPECT_EQ("hello from cmd\r\n", result.output.out);
  EXPECT_EQ("", result.output.err);
  EXPECT_EQ(0, result.output.exit_code);
}

TEST(Win32Spawn, ShellReportsTheLinesExitCode) {
  RunResult result = RunChild(Shell("exit /b 7"));
  ASSERT_TRUE(result.started) << result.error.message();
  EXPECT_EQ(7, result.output.exit_code);
}

// The line holds four quotes. The interpreter may drop the first and last quote of a line that
// begins with one, which would leave the program path without its opening quote and the argument
// without its closing one.
TEST(Win32Spawn, ShellLineKeepsItsOwnQuotes) {
  // A quoted program path followed by a quoted argument: the interpreter
  // must see the line exactly as written.
  RunResult result = RunChild(Shell("\"" + ChildTool() + "\" echo \"two words\""));
  ASSERT_TRUE(result.started) << result.error.message();
  EXPECT_EQ("two words\n", result.output.out);
  EXPECT_EQ(0, result.output.exit_code);
}

TEST(Win32Spawn, ShellListQuotesTheFurtherEntries) {
  SpawnRequest request;
  // The interpreter's echo prints its text raw, so the added quotes show up in the expected
  // output. Without them "x" and "injected" would come out as the results of two commands.
  request.command = std::vector<std::string>{"echo", "x&echo injected"};
  request.shell = true;
  RunResult result = RunChild(request);
  ASSERT_TRUE(result.started) << result.error.message();
  // Quoted, "&" is text for echo rather than a second command.
  EXPECT_EQ("\"x&echo injected\"\r\n", result.output.out);
}

TEST(Win32Spawn, ArgumentListRoundTripsThroughBothParsers) {
  const std::vector<std::string> arguments = {
      "plain",        "with blank",    "",
      "quote\"inside", "trailing\\",   "back\\\\slashes\\\"q",
      "tab\there",    "  lead",        "a\\\\b c\\",
      "\\\"",         "ünïcødé €",     "C:\\Program Files\\Kovra\\",
  };
  std::vector<std::string> command = {ChildTool(), "args"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  RunResult result = RunChild(Direct(command));
  ASSERT_TRUE(result.started) << result.error.message();
  // The helper prints the list twice, once per parser, with this line between. No test argument
  // contains it, so the first match is the separator.
  const size_t separator = result.output.out.find("\n--\n");
  ASSERT_NE(std::string::npos, separator) << result.output.out;
  EXPECT_EQ(arguments, SplitNulTerminated(result.output.out.substr(0, separator))) << "C runtime's argv";
  // The 4 is the length of "\n--\n", which puts the start on the first entry of the second list.
  EXPECT_EQ(arguments, SplitNulTerminated(result.output.out.substr(separator + 4))) << "CommandLineToArgvW";
}

TEST(Win32Spawn, ProgramPathWithBlanksAndNonAscii) {
  // Both the folder and the file name hold blanks and non-ASCII letters, so the path survives only
  // if it is quoted and converted from UTF-8 to wide characters.
  win32_test::TempDir folder(L"kovra prögram dir");
  const std::filesystem::path copy = folder.path() / L"child tool ü.exe";
  ASSERT_TRUE(::CopyFileW(common::WideFromUtf8(ChildTool())->c_str(), copy.c_str(), FALSE));
  RunResult result = RunChild(Direct({common::Utf8FromWide(copy.wstring()), "echo", "found"}));
  ASSERT_TRUE(result.started) << result.error.message();
  EXPECT_EQ("found\n", result.output.out);
}

TEST(Win32Spawn, CommandLineWithoutShellNamesTheProgramAlone) {
  SpawnRequest request;
  // A plain string with the shell off, the remaining combination beside Direct() and Shell(). The
  // helper gets no arguments and answers 100.
  request.command = ChildTool();
  request.shell = false;
  RunResult result = RunChild(request);
  ASSERT_TRUE(result.started) << result.error.message();
  EXPECT_EQ(100, result.output.exit_code);  // no mode given
}

TEST(Win32Spawn, MissingProgramIsAnErrorNotAChild) {
  RunResult result = RunChild(Direct({"kovra-no-such-program.exe", "x"}));
  EXPECT_FALSE(result.started);
  EXPECT_EQ(SystemError(ERROR_FILE_NOT_FOUND), result.error) << result.error.message();
}

TEST(Win32Spawn, RefusesWhatCannotBePassedFaithfully) {
  struct Case {
    const char* label;
    SpawnRequest request;
    DWORD error;
  };
  SpawnRequest empty_list = Direct({});
  // The explicit length 3 keeps the text after the NUL; built from the literal alone, the string
  // would stop at "a" and be a valid argument.
  SpawnRequest nul_argument = Direct({ChildTool(), std::string("a\0b", 3)});
  SpawnRequest bad_utf8 = Direct({ChildTool(), "\xff\xfe"});
  // The first word of a Windows command line has no escape for a quote, unlike the arguments after
  // it, so such a program name cannot be expressed.
  SpawnRequest quoted_program = Direct({"child\"tool.exe"});
  SpawnRequest bad_name = Direct({ChildTool(), "exit", "0"});
  // In the block this would read "A=B=1", which the child would take for a variable A with the
  // value "B=1".
  bad_name.environment = Environment{{"A=B", "1"}};
  SpawnRequest case_twins = Direct({ChildTool(), "exit", "0"});
  // Environment keeps both keys apart, but Windows looks names up without regard to case, so the
  // child could see only one of the two values.
  case_twins.environment = Environment{{"Path", "a"}, {"PATH", "b"}};
  const Case cases[] = {
      {"empty list", empty_list, ERROR_INVALID_PARAMETER},
      {"NUL in an argument", nul_argument, ERROR_INVALID_PARAMETER},
      {"ill-formed UTF-8", bad_utf8, ERROR_NO_UNICODE_TRANSLATION},
      {"quote in the program", quoted_program, ERROR_INVALID_PARAMETER},
      {"'=' in a variable name", bad_name, ERROR_INVALID_PARAMETER},
      {"names differing only in case", case_twins, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so a code left by the case before cannot satisfy the comparison.
    std::error_code error;
    EXPECT_EQ(nullptr, Spawn(c.request, error)) << c.label;
    EXPECT_EQ(SystemError(c.error), error) << c.label << ": " << error.message();
  }
}

TEST(Win32Spawn, CollectsLargeOutputOnBothStreams) {
  // Far beyond the pipes' buffers: a reader that drained one stream only
  // would leave the child blocked on the other.
  constexpr size_t kBytes = 3 * 1024 * 1024 + 17;
  // That is 3145745 bytes on each stream; the extra 17 keep the total from being a multiple of a
  // round buffer size, so a lost short last read would show in the counts.
  RunResult result = RunChild(Direct({ChildTool(), "flood", std::to_string(kBytes)}));
  ASSERT_TRUE(result.started) << result.error.message();
  EXPECT_EQ(0, result.output.exit_code);
  ASSERT_EQ(kBytes, result.output.out.size());
  ASSERT_EQ(kBytes, result.output.err.size());
  // Searching for a foreign byte checks the whole content without a failure printing megabytes of
  // text.
  EXPECT_EQ(std::string::npos, result.output.out.find_first_not_of('o'));
  EXPECT_EQ(std::string::npos, result.output.err.find_first_not_of('e'));
}

TEST(Win32Spawn, CommunicateClosesInputAtOnce) {
  // The helper copies its input until end of file. Were the write end of its input left open, it
  // would never finish and the guard would have to end it.
  RunResult result = RunChild(Direct({ChildTool(), "cat"}));
  ASSERT_TRUE(result.started) << result.error.message();
  EXPECT_EQ("", result.output.out);
  EXPECT_EQ(0, result.output.exit_code);
}

TEST(Win32Spawn, ExitCodes) {
  // 70000 shows that the code is not cut to 8 or 16 bits, and the last value lies above the range
  // of a signed int.
  for (unsigned long code : {0ul, 3ul, 255ul, 70000ul, 0xC000013Aul}) {
    RunResult result = RunChild(Direct({ChildTool(), "exit", std::to_string(code)}));
    ASSERT_TRUE(result.started) << result.error.message();
    // The same 32 bits are read as signed: 3221225786 is expected back as 3221225786 - 4294967296
    // = -1073741510.
    EXPECT_EQ(static_cast<int>(static_cast<DWORD>(code)), result.output.exit_code) << code;
  }
}

TEST(Win32Spawn, EnvironmentAdditionsReachTheChild) {
  // A given environment replaces ours instead of adding to it, so the request starts from a full
  // copy.
  Environment environment = OwnEnvironment();
  // Environment keys are case-sensitive while the system may spell the name either way, hence both
  // lookups.
  ASSERT_TRUE(environment.count("PATH") || environment.count("Path"));
  environment["KOVRA_ADDED"] = "välue with blanks";
  SpawnRequest request = Direct({ChildTool(), "env", "KOVRA_ADDED", "PATH"});
  request.environment = environment;
  RunResult result = RunChild(request);
  ASSERT_TRUE(result.started) << result.error.message();
  EXPECT_THAT(result.output.out, HasSubstr("KOVRA_ADDED=välue with blanks\n"));
  EXPECT_THAT(result.output.out, HasSubstr("PATH="));  // ours, passed on
}

TEST(Win32Spawn, GivenEnvironmentReplacesOursSortedWithoutRegardToCase) {
  SpawnRequest request = Direct({ChildTool(), "env-names"});
  // Plain byte order puts capitals first (Beta, GAMMA, alpha, zeta), whereas Windows wants the
  // block sorted without regard to case (alpha, Beta, GAMMA, zeta). The mixed spelling tells the
  // two orders apart.
  request.environment = Environment{{"zeta", "1"}, {"Beta", "2"}, {"alpha", "3"}, {"GAMMA", "4"}};
  RunResult result = RunChild(request);
  ASSERT_TRUE(result.started) << result.error.message();
  // Wine appends variables of its own (WINE*, SystemRoot, SystemDrive)
  // after the block it was given; ours come first, in the system's order.
  EXPECT_THAT(result.output.out, ::testing::StartsWith("alpha\nBeta\nGAMMA\nzeta\n"));
  // Names from our own environment must be absent, which shows that the given one was not merged
  // with it.
  EXPECT_THAT(result.output.out, ::testing::Not(HasSubstr("PATH\n")));
  EXPECT_THAT(result.output.out, ::testing::Not(HasSubstr("TEMP\n")));
}

TEST(Win32Spawn, ExecutorMergesEnvironmentAdditions) {
  // One of our own values that the ANSI code page cannot hold: the copy
  // must come from the wide environment.
  ::SetEnvironmentVariableW(L"KOVRA_OWN", L"J\u00fcrgen \u20ac \u4e2d");
  CommandDescriptor descriptor;
  descriptor.env_extra = {{"OPENSSL_CONF", "C:\\Kovra\\openssl.cnf"}};
  // Has to run while KOVRA_OWN is set. The variable is removed straight afterwards, so the child
  // can get it only through the merged copy.
  std::optional<Environment> merged = BaseCommandExec::_merged_env(descriptor);
  ::SetEnvironmentVariableW(L"KOVRA_OWN", nullptr);
  ASSERT_TRUE(merged.has_value());
  // The system's "=C:=C:\..." entries, if split at their first '=', would leave an empty name
  // here.
  EXPECT_EQ(0u, merged->count(""));
  SpawnRequest request = Direct({ChildTool(), "env", "OPENSSL_CONF", "KOVRA_OWN", "SystemRoot"});
  request.environment = merged;
  RunResult result = RunChild(request);
  ASSERT_TRUE(result.started) << result.error.message();
  EXPECT_THAT(result.output.out, HasSubstr("OPENSSL_CONF=C:\\Kovra\\openssl.cnf\n"));
  EXPECT_THAT(result.output.out, HasSubstr("KOVRA_OWN=Jürgen € 中\n"));
  // The helper reports a missing variable as "NAME unset", so the absence of that text shows that
  // SystemRoot was carried over.
  EXPECT_THAT(result.output.out, ::testing::Not(HasSubstr("SystemRoot unset")));
}

TEST(Win32Spawn, HiddenWindowReachesTheChildsStartupInformation) {
  SpawnRequest hidden = Direct({ChildTool(), "startup"});
  hidden.hide_window = true;
  RunResult result = RunChild(hidden);
  ASSERT_TRUE(result.started) << result.error.message();
  // The flags are 1 | 256 and SW_HIDE is 0, so the expected line is "flags=257 show=0".
  EXPECT_EQ("flags=" + std::to_string(STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES) + " show=" +
                std::to_string(SW_HIDE) + "\n",
            result.output.out);

  result = RunChild(Direct({ChildTool(), "startup"}));
  ASSERT_TRUE(result.started) << result.error.message();
  // Without hiding only 256 remains. The blank closes the number, and the show value is left
  // unchecked because it has no meaning without its flag.
  EXPECT_THAT(result.output.out, HasSubstr("flags=" + std::to_string(STARTF_USESTDHANDLES) + " "));
}

// The suspend count of the one thread of process `pid`: ResumeThread
// answers the count it found, so 1 means the process was created suspended
// (and now runs).
DWORD ResumeOnlyThread(DWORD pid) {
  // A thread snapshot covers the whole system whatever process id is passed, so the loop below has
  // to filter by owner.
  common::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  THREADENTRY32 entry{};
  // Thread32First fails unless the structure's size is filled in beforehand.
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Thread32First(snapshot.get(), &entry); more; more = ::Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID != pid) continue;
    common::UniqueHandle thread(::OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID));
    return ::ResumeThread(thread.get());
  }
  // ResumeThread also answers this value on failure, so a missing thread and a failed call both
  // miss the expected count of 1.
  return static_cast<DWORD>(-1);
}

TEST(Win32Spawn, CreationFlagsArePassedToTheSystem) {
  // A suspended start is a creation flag whose effect a test can see.
  SpawnRequest request = Direct({ChildTool(), "exit", "5"});
  request.creation_flags = CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW;
  std::error_code error;
  std::unique_ptr<ChildProcess> child = win32_test::SpawnStarted(request, error);
  ASSERT_NE(nullptr, child) << error.message();
  KillIfStuck guard(static_cast<int>(child->pid()));
  // Must come before Communicate(): a child left suspended could never exit, and the wait would
  // last until the guard ended it.
  EXPECT_EQ(1u, ResumeOnlyThread(static_cast<DWORD>(child->pid())));
  EXPECT_EQ(5, child->Communicate().exit_code);
}

// True once the Ctrl-C delivered into `pid` has been handled, dropped, or
// has ended the process.
bool DeliverCtrlC(int pid) {
  common::UniqueHandle thread = win32_test::StartConsoleEventIn(pid, CTRL_C_EVENT);
  // The thread's handle is signalled when the thread ends, also when the whole process ends with
  // it, so both outcomes count as delivered. An invalid handle or 60 seconds without an end gives
  // false.
  return thread.valid() && ::WaitForSingleObject(thread.get(), 60000) == WAIT_OBJECT_0;
}

TEST(Win32Spawn, OwnSessionLeadsAProcessGroupThatTheConsolesCtrlCMisses) {
  if (win32_test::SystemCtrlRoutine() == nullptr) GTEST_SKIP() << "kernel32 exports no CtrlRoutine here";
  // The round in our own group is the control: it shows that the event does end this child,
  // without which surviving it in the other round would prove nothing.
  for (const bool own_session : {false, true}) {
    SCOPED_TRACE(own_session ? "own session" : "our group");
    SpawnRequest request = Direct({HelperPath("openvpn.exe"), "--wait"});
    // Windows turns Ctrl-C off for a process that starts a new process group. In this mode the
    // helper installs no handler, so elsewhere the default action ends it.
    request.own_session = own_session;
    std::error_code error;
    std::unique_ptr<ChildProcess> child = win32_test::SpawnStarted(request, error);
    ASSERT_NE(nullptr, child) << error.message();
    KillIfStuck guard(static_cast<int>(child->pid()));
    ASSERT_TRUE(DeliverCtrlC(static_cast<int>(child->pid())));
    if (own_session) {
      // Dropped in a group of its own: the child still runs, until ended.
      EXPECT_TRUE(child->stopper()->Stop(true)) << "the Ctrl-C ended the child";
    }
    // In our group the same event ends it by itself: the delivery works.
    child->Communicate();
    EXPECT_FALSE(guard.Stop()) << "the child had to be ended by the guard";
  }
}

TEST(Win32Spawn, ChildInheritsOnlyItsOwnStreams) {
  // An inheritable pipe of ours that the child must not get: once we close
  // our write end, the read end sees the pipe broken only if no child
  // holds a copy.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inheritable, 0));
  common::UniqueHandle reader(read_end), writer(write_end);
  std::error_code error;
  // The child has to be one that stays alive: an exited child would have released any inherited
  // copy, and the check would pass without proving anything.
  std::unique_ptr<ChildProcess> child = win32_test::SpawnStarted(Direct({ChildTool(), "wait"}), error);
  ASSERT_NE(nullptr, child) << error.message();
  // Closed only after the start, because the handle must be open and inheritable at that moment
  // for a leak to be possible.
  writer.reset();
  DWORD available = 0;
  // Peeking never blocks, whereas a read would hang if the child held a copy. An empty pipe that
  // still has a writer makes this call succeed with 0 bytes available.
  EXPECT_FALSE(::PeekNamedPipe(reader.get(), nullptr, 0, nullptr, &available, nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_BROKEN_PIPE), ::GetLastError());
}

TEST(Win32Spawn, WithoutPipesTheChildSharesOurStreams) {
  HANDLE read_end = nullptr, write_end = nullptr;
  // Created without inheritance, so the child can write to this pipe only if the spawning code
  // makes the stream inheritable for it.
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
  common::UniqueHandle reader(read_end), writer(write_end);
  // Put back right after the start and before the first assertion can return, or the test
  // framework's own output would go into the pipe.
  HANDLE saved = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, writer.get());
  SpawnRequest request = Direct({ChildTool(), "echo", "shared"});
  request.pipe_streams = false;
  std::error_code error;
  std::unique_ptr<ChildProcess> child = win32_test::SpawnStarted(request, error);
  ::SetStdHandle(STD_OUTPUT_HANDLE, saved);
  ASSERT_NE(nullptr, child) << error.message();
  KillIfStuck guard(static_cast<int>(child->pid()));
  EXPECT_EQ(0, child->Communicate().exit_code);  // no pipes: only waits
  // The read loop ends only when the last write end is closed. The child has exited and released
  // its copy, so ours is the one left; its 7 bytes waited in the pipe's buffer.
  writer.reset();
  std::string text;
  char buffer[256];
  DWORD count = 0;
  while (::ReadFile(reader.get(), buffer, sizeof(buffer), &count, nullptr) && count > 0) text.append(buffer, count);
  EXPECT_EQ("shared\n", text);
}

TEST(Win32Spawn, WaitClosesPipesUnread) {
  std::error_code error;
  // A hundred million bytes cannot fit in the pipes' buffers, so a Wait() that left the pipes open
  // and unread would leave the child blocked in a write.
  std::unique_ptr<ChildProcess> child = win32_test::SpawnStarted(Direct({ChildTool(), "flood", "100000000"}), error);
  ASSERT_NE(nullptr, child) << error.message();
  KillIfStuck guard(static_cast<int>(child->pid()));
  // Its writes fail once nobody reads, and it runs to its end.
  EXPECT_EQ(0, child->Wait());
  EXPECT_FALSE(guard.Stop());
}

TEST(Win32Spawn, DestructorEndsAndWaitsForTheChild) {
  int pid = 0;
  common::UniqueHandle watch;
  {
    std::error_code error;
    std::unique_ptr<ChildProcess> child = win32_test::SpawnStarted(Direct({ChildTool(), "wait"}), error);
    ASSERT_NE(nullptr, child) << error.message();
    pid = static_cast<int>(child->pid());
    // An open handle keeps the process object, so it can still be waited on after the child is
    // gone, and its id cannot pass to another process meanwhile.
    watch = common::UniqueHandle(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    ASSERT_TRUE(watch.valid());
    // A zero timeout only asks for the state: WAIT_TIMEOUT means still running, which makes the
    // check after the scope meaningful.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), ::WaitForSingleObject(watch.get(), 0));
  }
  // Ended, and waited for, before the destructor returned.
  EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(watch.get(), 0));
}

TEST(Win32Spawn, CommunicateWithALimit) {
  struct Case {
    std::vector<std::string> arguments;
    bool pipes;
    std::chrono::milliseconds limit;
    std::optional<int> exit_code;  // nullopt: still running at the limit
  };
  // The child that ends gets a limit far beyond its needs.
  const Case kCases[] = {
      {{ChildTool(), "exit", "5"}, true, std::chrono::milliseconds(60000), 5},
      {{ChildTool(), "wait"}, true, std::chrono::milliseconds(300), std::nullopt},
      {{ChildTool(), "wait"}, false, std::chrono::milliseconds(300), std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.arguments[1] + (c.pipes ? "" : " (no pipes)"));
    SpawnRequest request = Direct(c.arguments);
    request.pipe_streams = c.pipes;
    std::error_code error;
    std::unique_ptr<ChildProcess> child = win32_test::SpawnStarted(request, error);
    ASSERT_NE(nullptr, child) << error.message();
    common::UniqueHandle watch(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(child->pid())));
    ASSERT_TRUE(watch.valid());
    KillIfStuck guard(static_cast<int>(child->pid()));
    const std::optional<ChildOutput> output = child->Communicate(c.limit);
    EXPECT_FALSE(guard.Stop()) << "the limit did not end the wait";
    // "exit 5" ends well within its 60 seconds and yields an output with code 5; "wait" outlasts
    // its 300 ms and yields none, with or without pipes.
    EXPECT_EQ(c.exit_code.has_value(), output.has_value());
    if (output) {
      EXPECT_EQ(*c.exit_code, output->exit_code);
    }
    // The child object still exists here, so it was Communicate() and not the destructor that
    // ended the process at the limit.
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(watch.get(), 0)) << "ended either way";
  }
}

TEST(Win32Spawn, DescendantHoldingPipesDoesNotHoldCommunicate) {
  // The child starts a process that inherits its pipes, prints that process's id on standard error
  // and exits. Waiting for end of file on the pipes would hang, and the guard in RunChild would
  // report it.
  RunResult result = RunChild(Direct({ChildTool(), "hold"}));
  ASSERT_TRUE(result.started) << result.error.message();
  EXPECT_EQ(0, result.output.exit_code);
  const int grandchild = std::atoi(result.output.err.c_str());
  // std::atoi answers 0 for text that is no number, so this also stops the calls below from acting
  // on process id 0.
  ASSERT_GT(grandchild, 0) << result.output.err;
  // The pipes' other holder must still be running, otherwise Communicate() might simply have seen
  // end of file. Being an EXPECT, a failure still lets the cleanup below run.
  EXPECT_FALSE(win32_test::HasEnded(grandchild));
  win32_test::EndProcess(grandchild);
}

}  // namespace
}  // namespace tasks
