/*
 * Launches real programs and shell lines through the command executor and judges it by three
 * things: the number it returns, the records it logs and what the child left behind. Most tests
 * fill a descriptor, hand it to Popen(), execute() or decode_and_execute(), join the waiter
 * threads where the launch was asynchronous, and only then read the log. State outside the
 * executor is shared by the whole process: `request_no`, `disconnected`, the stored OpenVPN pid,
 * the installed session tasks and the default executor. A test that depends on one of these sets
 * it first, and installed tasks are taken out again at the end because they refer to the test's
 * local variables.
 */
#include "tasks/command_exec.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/platform.h"
#include "common/windows_calls.h"
#include "log/log.h"
#include "tasks/waiter_threads.h"
#include "tests/support/fake_windows_calls.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_group.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tasks {
namespace {

using host::LogLevel;
using nlohmann::json;
using test_support::LogCapture;
using test_support::ReadFile;
using test_support::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The line goes to a shell, so a program that is missing shows up as the shell's exit status and
// not as a failed launch. With `threaded` false Popen() waits for the end and gives 1; with true
// it gives the process id at once.
CommandDescriptor Shell(std::string line, bool threaded = true) {
  CommandDescriptor descriptor;
  descriptor.cmd = std::move(line);
  descriptor.threaded = threaded;
  return descriptor;
}

// Starts argv[0] itself, with no shell between: blanks and quotes in an argument need no escaping,
// and a missing program fails the launch itself.
CommandDescriptor Direct(std::vector<std::string> argv, bool threaded = true) {
  CommandDescriptor descriptor;
  descriptor.cmd = std::move(argv);
  descriptor.shell = false;
  descriptor.threaded = threaded;
  return descriptor;
}

// Every test leaves no waiter thread behind for the next.
class ExecutorTest : public ::testing::Test {
 protected:
  // Runs before the fixture's members are destroyed, also after a failed ASSERT, so a waiter
  // thread still finds the executor and the capture alive.
  void TearDown() override { JoinWaiterThreads(); }

  LocalExec executor_;
  // Captures for the whole test. A test that must tell one round of a loop from the next makes a
  // second LogCapture inside the loop, since this one keeps the records of all rounds.
  LogCapture log_;
};

// The result tells how the launch went, not how the command ended: "exit 3" run synchronously
// gives 1 just as "true" does. Nothing to run gives -1. A missing program gives 1 when synchronous
// but -1 when asynchronous, each with its own error line.
TEST_F(ExecutorTest, ResultOfEachKindOfLaunch) {
  struct Case {
    std::string name;
    CommandDescriptor descriptor;
    int result;  // 0: any process id
    std::string error_line;
  };
  const Case kCases[] = {
      {"no command", CommandDescriptor{}, -1, ""},
      {"empty line", Shell(""), -1, ""},
      {"empty list", Direct({}), -1, ""},
      {"sync", Shell("true", false), 1, ""},
      {"sync failing", Shell("exit 3", false), 1, ""},
      {"sync missing program", Direct({"/nonexistent/program"}, false), 1, "No such file or directory"},
      {"async missing program", Direct({"/nonexistent/program"}), -1, "Failed with OSError"},
      {"async", Direct({"true"}), 0, ""},
      {"async shell, missing program", Shell("/nonexistent/program"), 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int result = executor_.Popen(c.descriptor);
    // Zero only marks the cases whose process id can't be known beforehand. Asking for more than 1
    // also tells an id from the 1 of a synchronous command.
    if (c.result == 0) {
      EXPECT_GT(result, 1);
    } else {
      EXPECT_EQ(c.result, result);
    }
    if (!c.error_line.empty()) {
      EXPECT_TRUE(log_.Contains(LogLevel::kError, c.error_line));
    }
  }
  EXPECT_TRUE(log_.Contains(LogLevel::kError, "Command"));
  // The waiter writes its line once the shell has ended, so the log can be read for it only after
  // the join. 127 is the status a shell gives for a command it can't find.
  JoinWaiterThreads();
  // The shell started, so the missing program shows in its waiter's line.
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "C: 127"));
}

// Without the log flag a command's line is written only if it failed or wrote to standard error:
// "exit 0" leaves none, "exit 1" and "echo oops >&2" do. The ignored error text with status 128
// leaves none even when the flag is set.
TEST_F(ExecutorTest, OutputLineFollowsTheLogFlagAndIgnoredErrors) {
  struct Case {
    std::string line;
    bool log;
    bool written;
  };
  // The single quotes hand the text to echo as one argument, so the shell doesn't interpret
  // anything in it.
  const std::string ignored = std::string("echo '") + IGNORED_ERRORS + "' >&2; exit 128";
  const Case kCases[] = {
      {"exit 0", false, false},
      {"exit 1", false, true},
      {"echo oops >&2", false, true},
      {"echo fine", true, true},
      {ignored, true, false},
      {ignored, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line + (c.log ? " (log)" : " (no log)"));
    // A fresh capture for each case: the counter goes back to 700 every time, so every command is
    // number 701 and a line from an earlier case would otherwise be taken for this one's.
    LogCapture capture;
    request_no = 700;
    CommandDescriptor descriptor = Shell(c.line, false);
    descriptor.log = c.log;
    executor_.execute(descriptor);
    std::vector<std::string> lines = capture.Messages(LogLevel::kInfo);
    const bool found = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("RN701, R:");
    });
    EXPECT_EQ(c.written, found);
    // A record must stay on one line although echo ends its output with a line feed.
    for (const std::string& l : lines) {
      if (l.starts_with("RN701")) {
        EXPECT_EQ(std::string::npos, l.find("\n")) << l;
      }
    }
  }
}

// OPENSSL_CONF is unset in this process first, so the value the child prints can come from
// `env_extra` only. KOVRA_INHERITED shows that the extra entries are added to the inherited
// environment and don't replace it.
TEST_F(ExecutorTest, ExtraEnvironmentReachesOnlyTheChild) {
  TempDir dir;
  test_support::ScopedEnv inherited("KOVRA_INHERITED", "from-service");
  test_support::ScopedEnv absent("OPENSSL_CONF", std::nullopt);
  const std::string out = dir.File("env.txt");
  CommandDescriptor descriptor = Shell("printf '%s|%s' \"$OPENSSL_CONF\" \"$KOVRA_INHERITED\" > " + out, false);
  descriptor.env_extra = {{"OPENSSL_CONF", "/opt/fips/openssl.cnf"}};
  EXPECT_EQ(1, executor_.Popen(descriptor));
  EXPECT_EQ("/opt/fips/openssl.cnf|from-service", ReadFile(out));
  EXPECT_EQ(nullptr, std::getenv("OPENSSL_CONF"));

  // With no extra entries there is no merged environment at all (nullopt), and the child still
  // inherits ours. OPENSSL_CONF is then unset in the child, hence nothing before the bar.
  descriptor.env_extra.clear();
  EXPECT_EQ(std::nullopt, BaseCommandExec::_merged_env(descriptor));
  EXPECT_EQ(1, executor_.Popen(descriptor));
  EXPECT_EQ("|from-service", ReadFile(out));
}

// Three million bytes on each stream are far more than a pipe holds. The child fills standard
// output first and standard error after, so a parent that waited for the exit before reading, or
// read standard error to its end first, would hang here. The one output line must carry both
// streams in full, hence more than 6000000 characters.
TEST_F(ExecutorTest, LargeOutputOnBothStreamsDoesNotBlock) {
  CommandDescriptor descriptor =
      Shell("head -c 3000000 /dev/zero | tr '\\0' o; head -c 3000000 /dev/zero | tr '\\0' e >&2; exit 4", false);
  EXPECT_EQ(1, executor_.Popen(descriptor));
  std::vector<std::string> lines = log_.Messages(LogLevel::kInfo);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), HasSubstr(" C: 4"));
  EXPECT_GT(lines.back().size(), 6000000u);
}

// Order matters here: Popen() stores the pid and returns, the test compares it, and only then
// `checked` lets the watcher wait for the child and reset the pid. Without that hold a quick child
// could have the pid back at 0 before the comparison. The watcher must run on a thread other than
// Popen's caller, or it would wait for a promise that is kept only after Popen() returns.
TEST_F(ExecutorTest, CallbackGetsTheChildAndThePidIsStoredFirst) {
  Tasks::openvpn_pid = 0;
  std::promise<int> watched;
  std::promise<void> checked;  // holds the watcher until the test has looked
  std::shared_future<void> may_reset = checked.get_future().share();
  // `watched` is captured by reference and stays valid because the test body waits on its future
  // before it ends. The shared future is copied, since a LaunchCallback must be copyable.
  LaunchCallback watcher = [&watched, may_reset](std::unique_ptr<ChildProcess> child, const json& number,
                                                 bool log, uint64_t token) {
    EXPECT_EQ(json(42), number);
    EXPECT_FALSE(log);
    EXPECT_EQ(7u, token);
    may_reset.wait();
    int code = child->Wait();
    // Reset comes before set_value(), so whoever has got the exit code also sees the pid cleared.
    Tasks::ResetOpenvpnPid(child->pid());
    watched.set_value(code);
  };
  // 5 only from a session of its own (the id of its session is its own),
  // reading /dev/null: no terminal it could prompt on.
  CommandDescriptor descriptor = Direct({"sh", "-c",
                                         "[ \"$(cut -d ' ' -f 6 /proc/$$/stat)\" = $$ ] && "
                                         "[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] && exit 5; exit 1"});
  descriptor.pipe = false;
  descriptor.callback = true;
  // The log flag, the number 42 and the token 7 have no effect on the child; they are there for
  // the watcher to find unchanged in its arguments.
  descriptor.log = false;
  descriptor.request_no = 42;
  descriptor.callback_token = 7;
  int pid = executor_.Popen(descriptor, watcher);
  EXPECT_GT(pid, 1);
  EXPECT_EQ(pid, Tasks::openvpn_pid.load()) << "stored before Popen returned";
  checked.set_value();
  EXPECT_EQ(5, watched.get_future().get());
  // That no RN42 line exists means something only once no waiter thread is left that could still
  // write it.
  JoinWaiterThreads();
  EXPECT_EQ(0, Tasks::openvpn_pid.load());
  EXPECT_FALSE(log_.Contains(LogLevel::kInfo, "RN42")) << "the watcher, not LocalCommunicate, waited";
}

// The `exit` flag has no effect on a launch that works: this process lives on past the join. Only
// a launch that fails ends the process, with status 0.
TEST_F(ExecutorTest, ExitEndsTheProcessOnlyAfterAFailedLaunch) {
  CommandDescriptor started = Direct({"true"});
  started.exit = true;
  EXPECT_GT(executor_.Popen(started), 1);
  JoinWaiterThreads();  // still here

  // The executor uses threads, and a plain fork would carry only the calling one into the child.
  // This style starts the test binary afresh for the death test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The two statuses tell the outcomes apart: 0 comes from the `exit` flag, 9 would mean that the
  // process outlived the join.
  EXPECT_EXIT(
      {
        CommandDescriptor failing = Direct({"/nonexistent/program"});
        failing.exit = true;
        LocalExecutor().Popen(failing);
        JoinWaiterThreads();
        std::_Exit(9);  // not reached: the exit thread ends the process first
      },
      ::testing::ExitedWithCode(0), "");
}

// execute() raises the counter before it uses it and writes the number into the caller's
// descriptor, so 500 becomes 501 and then 502. Each command gives exactly two info records, one
// naming the calling place and one with the output, and ElementsAre allows no others.
TEST_F(ExecutorTest, ConsecutiveNumbersInTheCallerAndOutputLines) {
  request_no = 500;
  CommandDescriptor first = Shell("echo one", false);
  CommandDescriptor second = Shell("echo two", false);
  // Must stay directly above the two execute() calls: the first is expected on the next source
  // line and the second on the one after it, so a line put between them breaks the expected text.
  const int line = __LINE__ + 1;
  executor_.execute(first);
  executor_.execute(second);
  EXPECT_EQ(json(501), first.request_no);
  EXPECT_EQ(json(502), second.request_no);
  std::vector<std::string> lines = log_.Messages(LogLevel::kInfo);
  const std::string function = "TestBody";
  EXPECT_THAT(lines, ::testing::ElementsAre(
                         "Local Exec 501 command_exec_test.cc " + std::to_string(line) + " " + function,
                         "RN501, R: one E:  C: 0",
                         "Local Exec 502 command_exec_test.cc " + std::to_string(line + 1) + " " + function,
                         "RN502, R: two E:  C: 0"));
}

TEST_F(ExecutorTest, SyncCommandOverItsLimitIsEndedWithItsGroup) {
  // Each command writes down its own id (its process group's too) and,
  // in the second, that of a descendant holding our pipes, which must go
  // as well.
  TempDir dir;
  const std::string pids_file = dir.File("pids");
  // Long enough for the shell to write its ids before it is ended, and far below the 300 seconds
  // that the commands would sleep.
  executor_.SetSyncCommandLimit(std::chrono::milliseconds(1000));
  for (const std::string& line : {"echo $$ > " + pids_file + "; exec sleep 300",
                                 "sleep 300 & echo $$ $! > " + pids_file + "; sleep 300"}) {
    SCOPED_TRACE(line);
    LogCapture capture;
    request_no = 800;
    CommandDescriptor descriptor = Shell(line, false);
    // Going over the limit shows in the error record alone; the returned 1 is the same as for a
    // command that ended by itself. No RN801 output line may follow.
    EXPECT_EQ(1, executor_.execute(descriptor)) << "what a command that cannot start gives";
    EXPECT_THAT(capture.Messages(LogLevel::kError),
                ElementsAre("Command ran over its 1000 ms limit and was ended: " + line));
    EXPECT_FALSE(capture.Contains(LogLevel::kInfo, "RN801"));
    const std::vector<pid_t> pids = test_support::Pids(ReadFile(pids_file));
    // front() on an empty list would be undefined, so stop here if the command never wrote its id.
    // The first id doubles as the group's id in the check below.
    ASSERT_FALSE(pids.empty());
    EXPECT_TRUE(test_support::AllEnd(pids.front(), pids));
  }
}

// The command sleeps 500 ms, ten times the limit, and must still finish with status 0, its output
// logged and no error record.
TEST_F(ExecutorTest, AsyncCommandsHaveNoLimit) {
  executor_.SetSyncCommandLimit(std::chrono::milliseconds(50));
  EXPECT_GT(executor_.Popen(Shell("sleep 0.5; echo late")), 1);
  JoinWaiterThreads();
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "R: late E:  C: 0"));
  EXPECT_TRUE(log_.Messages(LogLevel::kError).empty());
}

// An executor with extra entries, to reach the decoder's error paths.
class TestExec final : public BaseCommandExec {
 public:
  // One entry for each way a task can turn out: it throws, it gives a descriptor with nothing to
  // run, or it gives a command. The last is synchronous, so its output is logged by the time the
  // call returns, and it sets a request number of its own to show that the request's number wins.
  TestExec() {
    task_dict["boom"] = [](const json&) -> std::optional<CommandDescriptor> {
      throw std::runtime_error("task exploded");
    };
    task_dict["empty"] = [](const json&) { return std::optional<CommandDescriptor>(CommandDescriptor{}); };
    task_dict["echo"] = [](const json& args) {
      CommandDescriptor d;
      d.cmd = "echo " + args.dump();
      d.threaded = false;
      d.request_no = "overwritten";
      return std::optional<CommandDescriptor>(d);
    };
  }
};

// Whatever is wrong with a request, the caller gets -1 and no exception: no operation, not an
// object, a task that throws, an empty command, `args` that is text or absent, an operation that
// is not text. Only the last request is well formed; its args [1] become the command "echo [1]".
TEST_F(ExecutorTest, DecodeAndExecute) {
  TestExec executor;
  struct Case {
    json request;
    int result;
  };
  const Case kCases[] = {
      {json::object(), -1},
      {json::array(), -1},
      {{{"operation", "boom"}, {"args", json::array()}}, -1},
      {{{"operation", "empty"}, {"args", json::array()}}, -1},
      {{{"operation", "echo"}, {"args", "x"}}, -1},
      {{{"operation", "echo"}}, -1},
      {{{"operation", json::array({"echo"})}, {"args", json::array()}}, -1},
      {{{"operation", "echo"}, {"args", json::array({1})}, {"request_no", 9}}, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.request.dump());
    EXPECT_EQ(c.result, executor.decode_and_execute(c.request));
  }
  EXPECT_TRUE(log_.Contains(LogLevel::kError, "task exploded"));
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "Unsupoperation of type array"));
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "RN9, R: [1]")) << "the request's number replaces the task's";
}

// With `win_kill` the command text is not run but read as a process id: "4321" makes one console
// event for 4321. `disconnected` is set even when sending the event fails and the error is thrown
// to the caller.
TEST_F(ExecutorTest, SoftDisconnectSendsTheConsoleEvent) {
  test_support::FakeWindowsCalls console;
  common::ScopedWindowsCallsForTesting calls(&console);
  CommandDescriptor soft = Shell("4321", false);
  soft.win_kill = true;

  disconnected = false;
  EXPECT_EQ(1, executor_.Popen(soft));
  EXPECT_EQ(std::vector<int>{4321}, console.ctrl_breaks);
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "Stopped 4321"));
  EXPECT_TRUE(disconnected);

  disconnected = false;
  console.ctrl_break_result = std::make_error_code(std::errc::permission_denied);
  EXPECT_THROW(executor_.Popen(soft), std::system_error);
  EXPECT_TRUE(disconnected) << "set before the event, so the error handler stays quiet";

  // Text that is not wholly a number is refused before any event is sent. The count stays at 2,
  // one from the success and one from the failed attempt, so 12 was never signalled.
  soft.cmd = "12; shutdown";
  EXPECT_THROW(executor_.Popen(soft), std::invalid_argument);
  EXPECT_EQ(2u, console.ctrl_breaks.size());
  disconnected = false;
}

// The end of the service's own OpenVPN runs nothing: the session subsystem
// ends its processes through the handles it keeps. The answer is 1, as
// for a synchronous command, whether or not a subsystem is installed.
TEST_F(ExecutorTest, EndOfOwnOpenvpnGoesToTheSessionSubsystem) {
  std::vector<EndOpenvpn> ended;
  struct Case {
    const char* name;
    json request;
    EndOpenvpn which;  // what reaches the subsystem
  };
  // In the expected value 0 names no particular process, unlike the 4242 further down. The second
  // member is true for the delete and the forced killall and false for the plain killall.
  const Case kCases[] = {
      {"delete", {{"operation", "init_openvpn"}, {"args", json::array()}}, {0, true}},
      {"killall", {{"operation", "killall_openvpn"}, {"args", json::array()}}, {0, false}},
      {"force killall", {{"operation", "force_killall_openvpn"}, {"args", json::array()}}, {0, true}},
  };
  common::ScopedPlatformForTesting windows(common::PlatformFamily::kWindows);
  for (bool installed : {true, false}) {
    SessionTasks session;
    if (installed) session.end_openvpn = [&ended](const EndOpenvpn& which) { ended.push_back(which); };
    InstallSessionTasks(session);
    LocalExec executor;
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (installed ? "" : " (nothing installed)"));
      // `ended` is shared by all rounds, so what the case before reported must go first.
      ended.clear();
      LogCapture log;
      EXPECT_EQ(1, executor.decode_and_execute(c.request));
      if (installed) {
        EXPECT_THAT(ended, ElementsAre(c.which));
      } else {
        EXPECT_THAT(ended, ::testing::IsEmpty());
        EXPECT_TRUE(log.Contains(LogLevel::kInfo, "No OpenVPN was started here: nothing to end"));
      }
    }
  }
  // A descriptor that names one process, as a forced disconnect builds it:
  // its command text, should it have any, is never run.
  SessionTasks session;
  session.end_openvpn = [&ended](const EndOpenvpn& which) { ended.push_back(which); };
  InstallSessionTasks(session);
  ended.clear();
  // Threaded, so an ordinary launch would return a process id. The expected 1 shows that
  // `end_openvpn` takes precedence over the command.
  CommandDescriptor one = Shell("touch /tmp/kovra-must-not-exist", true);
  one.end_openvpn = EndOpenvpn{4242, true};
  EXPECT_EQ(1, executor_.Popen(one));
  EXPECT_THAT(ended, ElementsAre(EndOpenvpn{4242, true}));
  // Had the command been started after all, the join lets it finish, so the file would be there
  // for the check that follows.
  JoinWaiterThreads();
  EXPECT_FALSE(std::filesystem::exists("/tmp/kovra-must-not-exist"));
  // The installed function refers to the local `ended`, so it must be gone before this test
  // returns.
  InstallSessionTasks({});
}

// The ends of every OpenVPN ask the subsystem whether the request's caller
// may: refused, nothing is ended or run.
TEST_F(ExecutorTest, TheKillallsEndNothingThatTheCallerMayNotEnd) {
  std::vector<EndOpenvpn> ended;
  std::vector<std::string> asked;  // operation and caller, as the subsystem saw them
  bool may = false;
  SessionTasks session;
  session.end_openvpn = [&ended](const EndOpenvpn& which) { ended.push_back(which); };
  // Records the caller at the moment of the question, which shows that CurrentCaller() is already
  // set when permission is asked for. It reads `may` by reference, so the test can change the
  // answer later without installing again.
  session.may_end_all = [&](std::string_view operation) {
    asked.push_back(std::string(operation) + " " + CurrentCaller().text);
    return may;
  };
  InstallSessionTasks(session);
  common::ScopedPlatformForTesting windows(common::PlatformFamily::kWindows);
  const Caller carol = Caller::Remote(1003u, "uid 1003 (carol)");
  LocalExec executor;
  for (const char* operation : {"init_openvpn", "killall_openvpn", "force_killall_openvpn"}) {
    EXPECT_EQ(-1, executor.decode_and_execute({{"operation", operation}, {"args", json::array()}}, {}, carol));
  }
  EXPECT_THAT(asked, ElementsAre("init_openvpn uid 1003 (carol)", "killall_openvpn uid 1003 (carol)",
                                 "force_killall_openvpn uid 1003 (carol)"));
  EXPECT_THAT(ended, ::testing::IsEmpty());
  EXPECT_EQ("", CurrentCaller().text) << "the caller is the request's only while it is served";
  // The same caller and operation now pass, so the earlier -1 came from the permission alone.
  may = true;
  EXPECT_EQ(1, executor.decode_and_execute({{"operation", "killall_openvpn"}, {"args", json::array()}}, {}, carol));
  EXPECT_THAT(ended, ElementsAre(EndOpenvpn{0, false}));
  InstallSessionTasks({});
}

// A report that a task gives instead of a command is the request's answer.
TEST_F(ExecutorTest, AReportIsTheAnswer) {
  // The descriptor has an answer and no command. An empty descriptor gives -1, but the answer
  // makes this one a success with 1. The unknown operation afterwards must leave answer() empty
  // and not repeat the earlier report.
  SessionTasks session;
  session.session_status = [](const json&) {
    CommandDescriptor descriptor;
    descriptor.answer = R"({"session":null})";
    return std::optional<CommandDescriptor>(descriptor);
  };
  InstallSessionTasks(session);
  LocalExec executor;
  EXPECT_EQ(1, executor.decode_and_execute({{"operation", kSessionStatusOperation}, {"args", json::array()}}));
  EXPECT_EQ(R"({"session":null})", executor.answer());
  EXPECT_EQ(-1, executor.decode_and_execute({{"operation", "no_such"}, {"args", json::array()}}));
  EXPECT_EQ("", executor.answer()) << "an answer belongs to its own request";
  InstallSessionTasks({});
}

// A refusal's reason waits for the caller who was refused (the answer on
// the wire is only -1), until that caller's next request succeeds; a
// report does not count as one.
TEST_F(ExecutorTest, ARefusalsReasonWaitsForItsCaller) {
  SessionTasks session;
  // One operation that can go both ways: empty args are refused with a reason, and any others run
  // "true". The test can thus refuse and then satisfy the same caller without installing other
  // tasks.
  session.flush_dns = [](const json& args) -> std::optional<CommandDescriptor> {
    if (args.empty()) {
      SetRefusalReason("no DNS here");
      return std::nullopt;
    }
    return Shell("true", false);
  };
  session.session_status = [](const json&) {
    CommandDescriptor report;
    report.answer = "{}";
    return std::optional<CommandDescriptor>(report);
  };
  InstallSessionTasks(session);
  const Caller alice = Caller::Remote(1000u, "uid 1000 (alice)");
  const Caller carol = Caller::Remote(1003u, "uid 1003 (carol)");
  LocalExec executor;
  const json refused = {{"operation", "flush_dns"}, {"args", json::array()}};
  EXPECT_EQ(-1, executor.decode_and_execute(refused, {}, alice));
  EXPECT_EQ("refused: no DNS here", executor.refusal());
  // Ends the test here if nothing was kept, since the next lines dereference the optional.
  ASSERT_TRUE(LastRefusalOf(alice).has_value());
  EXPECT_EQ("flush_dns", LastRefusalOf(alice)->operation);
  EXPECT_EQ("no DNS here", LastRefusalOf(alice)->reason);
  EXPECT_FALSE(LastRefusalOf(carol).has_value()) << "another account's refusal is not carol's to read";

  EXPECT_EQ(1, executor.decode_and_execute({{"operation", kSessionStatusOperation}, {"args", json::array()}}, {},
                                           alice));
  EXPECT_TRUE(LastRefusalOf(alice).has_value()) << "asking for the reason keeps it";
  EXPECT_EQ(1, executor.decode_and_execute({{"operation", "flush_dns"}, {"args", json::array({1})}}, {}, alice));
  EXPECT_FALSE(LastRefusalOf(alice).has_value()) << "gone with the next request that succeeded";
  JoinWaiterThreads();
  InstallSessionTasks({});
}

// Started by hand, the service has the shell's umask (022), which would
// leave the OpenVPN log readable by everyone.
TEST_F(ExecutorTest, PermissionFixMakesTheOpenvpnLogOwnerOnly) {
  const std::string path = "/var/log/BrenvikVPNS/bnkopenvpn.log";
  struct Case {
    const char* name;
    std::optional<std::string> existing;  // content of a 0644 file found there
  };
  const Case kCases[] = {
      {"missing", std::nullopt},
      {"world-readable from an earlier run", "earlier run\n"},
  };
  // With this mask a file created with the usual 0666 would come out as 0644, so the 0600 expected
  // below can't be owed to a strict mask inherited from whoever runs the tests. The mask belongs
  // to the whole process, hence it is put back at the end.
  const mode_t old_mask = ::umask(022);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Clears the folder for each case, so a ".1" copy or a log from another case can't pass for
    // this one's.
    std::filesystem::remove_all("/var/log/BrenvikVPNS");
    std::filesystem::create_directories("/var/log/BrenvikVPNS");  // a tmpfs of this test's own
    if (c.existing) {
      test_support::WriteFile(path, *c.existing);
      ASSERT_EQ(0, ::chmod(path.c_str(), 0644));
    }
    LogCapture log;
    CommandDescriptor descriptor = Direct({"true"});
    descriptor.permission_fix = true;
    // The log is examined right after this returns, without a join, so the file must be ready by
    // the time Popen() gives the process id.
    EXPECT_GT(executor_.Popen(descriptor), 1);
    struct stat info {};
    ASSERT_EQ(0, ::stat(path.c_str(), &info));
    // The mask drops the file type bits and keeps the set-id and sticky bits, which must be clear
    // too.
    EXPECT_EQ(0600u, info.st_mode & 07777);
    EXPECT_EQ("", ReadFile(path)) << "a new log for the new session";
    if (c.existing) {
      // The earlier session's log stays beside it, root's only.
      EXPECT_EQ(*c.existing, ReadFile(path + ".1"));
      ASSERT_EQ(0, ::stat((path + ".1").c_str(), &info));
      EXPECT_EQ(0600u, info.st_mode & 07777);
    } else {
      EXPECT_FALSE(std::filesystem::exists(path + ".1"));
    }
    EXPECT_TRUE(log.Contains(LogLevel::kInfo, "openvpn log file created"));
    EXPECT_TRUE(log.Messages(LogLevel::kError).empty());
  }
  ::umask(old_mask);
}

// One copy only: each connect keeps the log of the session just before,
// and an empty log (a session that wrote nothing) replaces nothing.
TEST_F(ExecutorTest, EachConnectKeepsThePreviousOpenvpnLog) {
  const std::string path = "/var/log/BrenvikVPNS/bnkopenvpn.log";
  std::filesystem::remove_all("/var/log/BrenvikVPNS");
  std::filesystem::create_directories("/var/log/BrenvikVPNS");
  CommandDescriptor descriptor = Direct({"true"});
  descriptor.permission_fix = true;
  // Each round puts a session's text in the log and connects again. The copy holds "first session"
  // after the first connect and "second session" after the second; the third finds an empty log
  // and leaves the copy as it is.
  for (const char* session : {"first session\n", "second session\n", ""}) {
    test_support::WriteFile(path, session);
    EXPECT_GT(executor_.Popen(descriptor), 1);
  }
  EXPECT_EQ("second session\n", ReadFile(path + ".1"));
  EXPECT_EQ("", ReadFile(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".2"));
  // A link at the log's name is not followed, nor moved: what it points
  // to keeps its text and its mode.
  test_support::WriteFile("/var/log/precious", "keep");
  ASSERT_EQ(0, ::chmod("/var/log/precious", 0644));
  // A symlink can't be created where a file already stands, and the last connect left a log there.
  std::filesystem::remove(path);
  std::filesystem::create_symlink("/var/log/precious", path);
  executor_.Popen(descriptor);
  EXPECT_EQ("second session\n", ReadFile(path + ".1"));
  EXPECT_EQ("keep", ReadFile("/var/log/precious"));
  struct stat target {};
  ASSERT_EQ(0, ::stat("/var/log/precious", &target));
  // Had the permission fix followed the link, this would be 0600.
  EXPECT_EQ(0644u, target.st_mode & 07777);
}

// The child is still asleep when Popen() returns. The marker is made by the last command of the
// line, so finding it after the join shows that the join waited for the whole line and not just
// for the launch.
TEST_F(ExecutorTest, WaiterThreadsAreJoinedAfterTheirChildEnds) {
  TempDir dir;
  const std::string marker = dir.File("done");
  EXPECT_GT(executor_.Popen(Shell("sleep 0.3; echo late; touch " + marker)), 1);
  JoinWaiterThreads();
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "R: late"));
}

class DeleteFileTest : public ExecutorTest {
 protected:
  TempDir dir_;
};

// Names that go wrong if a shell reads them unquoted: "a b" would split and take the neighbour
// "a", "it's" would leave a quote open, and "$(touch pwned)" would run. Removal is synchronous, so
// the file must be gone as soon as the call returns.
TEST_F(DeleteFileTest, LocalRemovalOfAwkwardNamesRemovesExactlyThatFile) {
  for (const std::string name : {"a b", "it's", "$(touch pwned)", "-rf"}) {
    SCOPED_TRACE(name);
    const std::string path = dir_.File(name);
    test_support::WriteFile(path, "x");
    test_support::WriteFile(dir_.File("a"), "neighbour");
    EXPECT_EQ(1, delete_file(path, &LocalExecutor(), /*threaded=*/false));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(std::filesystem::exists(dir_.File("a")));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.File("pwned")));
  // A command substitution would run in the working directory, not in the test's folder, so look
  // there as well.
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

// Without an executor of its own delete_file() uses the one set for the process. With none set it
// gives -1 and removes nothing; with the local one the request reaches the delete task, which
// refuses this name.
TEST_F(DeleteFileTest, DefaultExecutorGoesThroughTheDeleteTask) {
  const std::string outside = dir_.File("precious");
  test_support::WriteFile(outside, "x");
  SetCommandExecutor(nullptr);
  EXPECT_EQ(-1, delete_file(outside));
  SetCommandExecutor(&LocalExecutor());
  EXPECT_EQ(-1, delete_file(outside)) << "the task refuses names outside its five";
  EXPECT_TRUE(std::filesystem::exists(outside));
  SetCommandExecutor(nullptr);
}

// On the Windows family the file is removed directly and no command runs, so there is no result
// number but nullopt. A file that is already gone is no error: it leaves a debug line only, and
// nothing at info or error level.
TEST_F(DeleteFileTest, DirectRemovalOnWindowsAndItsLines) {
  common::ScopedPlatformForTesting windows(common::PlatformFamily::kWindows);
  const std::string path = dir_.File("bgserver.key");
  test_support::WriteFile(path, "x");
  EXPECT_EQ(std::nullopt, delete_file(path, &LocalExecutor()));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(log_.Contains(LogLevel::kDebug, "deleted " + path));

  _delete_file(path);
  EXPECT_TRUE(log_.Contains(LogLevel::kDebug, path + " no file name is found"));
  EXPECT_TRUE(log_.Messages(LogLevel::kError).empty());
  EXPECT_TRUE(log_.Messages(LogLevel::kInfo).empty());
}

}  // namespace
}  // namespace tasks
