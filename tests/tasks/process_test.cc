#include "tasks/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process_group.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace tasks {
namespace {

using common::UniqueFd;

constexpr char kMissingProgram[] = "kovra-no-such-program";

// Kills `pid` if it is still running after a generous bound, so a fault
// fails the test instead of hanging it. A guard only, never a claim about
// how fast anything is.
class KillIfStuck {
 public:
  explicit KillIfStuck(pid_t pid)
      : thread_([this, pid] {
          std::unique_lock lock(mutex_);
          if (!stopped_cv_.wait_for(lock, std::chrono::seconds(60), [this] { return stopped_; })) {
            fired_ = true;
            ::kill(pid, SIGKILL);
          }
        }) {}
  ~KillIfStuck() { Stop(); }

  // True if the child had to be killed.
  bool Stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    stopped_cv_.notify_one();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable stopped_cv_;
  bool stopped_ = false;
  bool fired_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

ChildOutput GuardedCommunicate(ChildProcess& child) {
  KillIfStuck guard(child.pid());
  ChildOutput output = child.Communicate();
  EXPECT_FALSE(guard.Stop()) << "Communicate did not return; child " << child.pid() << " was killed";
  return output;
}

int GuardedWait(ChildProcess& child) {
  KillIfStuck guard(child.pid());
  int exit_code = child.Wait();
  EXPECT_FALSE(guard.Stop()) << "Wait did not return; child " << child.pid() << " was killed";
  return exit_code;
}

struct RunResult {
  std::error_code error;
  ChildOutput output;
};

RunResult SpawnAndCollect(const SpawnRequest& request) {
  RunResult result;
  auto child = Spawn(request, result.error);
  EXPECT_EQ(child == nullptr, bool(result.error)) << result.error.message();
  if (child) result.output = GuardedCommunicate(*child);
  return result;
}

SpawnRequest Request(std::variant<std::string, std::vector<std::string>> command, bool shell) {
  SpawnRequest request;
  request.command = std::move(command);
  request.shell = shell;
  return request;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> OurEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) entries.emplace_back(*entry);
  return entries;
}

// Sets one variable of ours for the length of a test.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedVariable() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// Running, as opposed to gone or a zombie waiting for its parent.
using test_support::IsRunning;

TEST(ProcessSpawn, ShellOrArgumentList) {
  struct Case {
    const char* name;
    SpawnRequest request;
    int spawn_error;  // 0: expect it to start
    std::string out;
    int exit_code;
    std::optional<std::string> err;  // nullopt: wording is the shell's own
  };
  const Case kCases[] = {
      {"pipeline through the shell", Request("echo a b | tr a-z A-Z", true), 0, "A B\n", 0, ""},
      {"pipeline is one program name without it", Request("echo a b | tr a-z A-Z", false), ENOENT, "", 0, ""},
      {"line without shell names the program alone", Request("echo", false), 0, "\n", 0, ""},
      {"arguments arrive intact",
       Request(std::vector<std::string>{"printf", "%s|", "a b", "'q'", "\"dq\"", "$HOME", "*", "x;y", ""}, false), 0,
       "a b|'q'|\"dq\"|$HOME|*|x;y||", 0, ""},
      {"list with shell: line, then $0 and $1",
       Request(std::vector<std::string>{"echo \"$0/$1\"; echo oops >&2; exit 4", "zero", "one two"}, true), 0,
       "zero/one two\n", 4, "oops\n"},
      {"missing program without shell", Request(std::vector<std::string>{kMissingProgram}, false), ENOENT, "", 0,
       ""},
      {"missing program through the shell", Request(kMissingProgram, true), 0, "", 127, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RunResult result = SpawnAndCollect(c.request);
    EXPECT_EQ(std::error_code(c.spawn_error, std::system_category()), result.error);
    EXPECT_EQ(c.out, result.output.out);
    EXPECT_EQ(c.exit_code, result.output.exit_code);
    if (c.err) {
      EXPECT_EQ(*c.err, result.output.err);
    }
  }
}

TEST(ProcessSpawn, RefusesWhatCannotStart) {
  auto with_environment = [](Environment environment) {
    SpawnRequest request = Request(std::vector<std::string>{"true"}, false);
    request.environment = std::move(environment);
    return request;
  };
  struct Case {
    const char* name;
    SpawnRequest request;
    int error;
  };
  const Case kCases[] = {
      {"empty list", Request(std::vector<std::string>{}, false), EINVAL},
      {"empty list with shell", Request(std::vector<std::string>{}, true), EINVAL},
      {"NUL inside an argument", Request(std::vector<std::string>{"echo", std::string("a\0b", 3)}, false), EINVAL},
      {"NUL inside a line", Request(std::string("true\0; echo x", 13), true), EINVAL},
      {"'=' in a variable name", with_environment({{"A=B", "c"}}), EINVAL},
      {"empty variable name", with_environment({{"", "c"}}), EINVAL},
      {"NUL in a variable value", with_environment({{"A", std::string("b\0c", 3)}}), EINVAL},
      {"empty program name", Request("", false), ENOENT},
      {"missing program by path", Request("/nonexistent/kovra", false), ENOENT},
      {"file without execute permission", Request("/etc/passwd", false), EACCES},
      {"directory", Request("/", false), EACCES},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::error_code error;
    EXPECT_EQ(nullptr, Spawn(c.request, error));
    EXPECT_EQ(std::error_code(c.error, std::system_category()), error);
  }
}

TEST(ProcessSpawn, GivenEnvironmentIsTheChildsWholeEnvironment) {
  ScopedVariable ours("KOVRA_PROCESS_TEST_OURS", "ours");
  const std::vector<std::string> before = OurEnvironment();
  struct Case {
    const char* name;
    Environment environment;
    std::string out;
  };
  const Case kCases[] = {
      {"some variables", {{"A", "1"}, {"B", "two words"}, {"C", "x=y"}}, "A=1\nB=two words\nC=x=y\n"},
      {"nothing at all", {}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // No PATH for the child, yet `env` is found: the search uses ours.
    SpawnRequest request = Request("env", false);
    request.environment = c.environment;
    RunResult result = SpawnAndCollect(request);
    EXPECT_FALSE(result.error) << result.error.message();
    EXPECT_EQ(c.out, result.output.out);
    EXPECT_EQ(before, OurEnvironment());
  }
}

TEST(ProcessSpawn, InheritsOurEnvironmentWithoutOne) {
  ScopedVariable ours("KOVRA_PROCESS_TEST_OURS", "inherited value");
  RunResult direct = SpawnAndCollect(Request("env", false));
  ASSERT_FALSE(direct.error) << direct.error.message();
  EXPECT_EQ(OurEnvironment(), Lines(direct.output.out));
  // The shell adds variables of its own (PWD, OLDPWD, _), so only ours is looked for.
  RunResult shell = SpawnAndCollect(Request("echo \"$KOVRA_PROCESS_TEST_OURS\"", true));
  ASSERT_FALSE(shell.error) << shell.error.message();
  EXPECT_EQ("inherited value\n", shell.output.out);
}

TEST(ProcessSpawn, ChildStartsWithEmptyMaskAndDefaultSignals) {
  const int kBlocked[] = {SIGINT, SIGUSR1};
  const int kIgnored[] = {SIGPIPE, SIGHUP, SIGTERM};
  sigset_t block, old_mask;
  sigemptyset(&block);
  for (int s : kBlocked) sigaddset(&block, s);
  ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &block, &old_mask));
  struct sigaction ignore = {}, old_actions[std::size(kIgnored)];
  ignore.sa_handler = SIG_IGN;
  for (size_t i = 0; i < std::size(kIgnored); ++i) ASSERT_EQ(0, sigaction(kIgnored[i], &ignore, &old_actions[i]));

  // grep reads its own status, so what it shows is what the child got.
  RunResult result =
      SpawnAndCollect(Request(std::vector<std::string>{"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"}, false));

  for (size_t i = 0; i < std::size(kIgnored); ++i) sigaction(kIgnored[i], &old_actions[i], nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

  ASSERT_FALSE(result.error) << result.error.message();
  std::map<std::string, unsigned long long> masks;
  for (const auto& line : Lines(result.output.out)) {
    auto colon = line.find(':');
    masks[line.substr(0, colon)] = std::stoull(line.substr(colon + 1), nullptr, 16);
  }
  ASSERT_EQ(2u, masks.size()) << result.output.out;
  EXPECT_EQ(0u, masks["SigBlk"]);
  for (int s : kIgnored) {
    SCOPED_TRACE(strsignal(s));
    EXPECT_EQ(0u, masks["SigIgn"] & (1ull << (s - 1)));
  }
}

TEST(ProcessSpawn, ChildGetsOnlyItsThreeStreams) {
  // Deliberately inheritable, as a careless library might leave one.
  UniqueFd inheritable(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(inheritable.valid());
  // 3 is the directory ls itself opens to list.
  RunResult result = SpawnAndCollect(Request(std::vector<std::string>{"ls", "/proc/self/fd"}, false));
  ASSERT_FALSE(result.error) << result.error.message();
  EXPECT_EQ("0\n1\n2\n3\n", result.output.out);
}

TEST(ProcessSpawn, WithoutPipesChildSharesOurStreams) {
  std::FILE* capture = std::tmpfile();
  ASSERT_NE(nullptr, capture);
  std::fflush(stdout);
  UniqueFd saved_stdout(::dup(STDOUT_FILENO));
  ASSERT_TRUE(saved_stdout.valid());
  ::dup2(fileno(capture), STDOUT_FILENO);

  SpawnRequest request = Request("echo shared", true);
  request.pipe_streams = false;
  std::error_code error;
  auto child = Spawn(request, error);
  ChildOutput output;
  if (child) output = GuardedCommunicate(*child);

  ::dup2(saved_stdout.get(), STDOUT_FILENO);
  ASSERT_NE(nullptr, child) << error.message();
  EXPECT_EQ(ChildOutput{}, output);
  std::string captured(64, '\0');
  captured.resize(::pread(fileno(capture), captured.data(), captured.size(), 0));
  std::fclose(capture);
  EXPECT_EQ("shared\n", captured);
}

// A child of its own session has no controlling terminal to prompt on, and
// without pipes it reads /dev/null rather than the service's input.
TEST(ProcessSpawn, OwnSessionLeavesTheTerminalAndInputBehind) {
  test_support::TempDir dir;
  const std::string report = dir.File("report");
  char our_input_name[256] = {};
  ::readlink("/proc/self/fd/0", our_input_name, sizeof our_input_name - 1);
  for (const bool own_session : {false, true}) {
    SCOPED_TRACE(own_session ? "own session" : "our session");
    // The child's session id, what its input is, and its own id.
    SpawnRequest request = Request(
        std::vector<std::string>{
            "stat=$(cat /proc/$$/stat); set -- ${stat#*) }; echo \"$4 $(readlink /proc/$$/fd/0) $$\" >\"$0\"", report},
        true);
    request.pipe_streams = false;
    request.own_session = own_session;
    std::error_code error;
    auto child = Spawn(request, error);
    ASSERT_NE(nullptr, child) << error.message();
    GuardedCommunicate(*child);
    std::istringstream lines(test_support::ReadFile(report));
    std::string session, input, pid;
    lines >> session >> input >> pid;
    if (own_session) {
      EXPECT_EQ(pid, session);
      EXPECT_EQ("/dev/null", input);
    } else {
      EXPECT_EQ(std::to_string(::getsid(0)), session);
      EXPECT_EQ(std::string(our_input_name), input);
    }
  }
}

TEST(ProcessSpawn, ConcurrentSpawnsKeepTheirOwnPipes) {
  // cat ends only at EOF on its input; were our end of one child's stdin
  // leaked into a sibling started meanwhile, that cat would never end.
  constexpr int kThreads = 4, kChildrenEach = 25;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < kChildrenEach; ++i) {
        std::string token = std::to_string(t) + "/" + std::to_string(i);
        std::error_code error;
        auto child = Spawn(Request(std::vector<std::string>{"cat; printf %s \"$0\"", token}, true), error);
        if (!child || GuardedCommunicate(*child) != ChildOutput{token, "", 0}) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(0, wrong.load());
}

TEST(ChildProcess, CollectsLargeOutputOnBothStreams) {
  auto numbers = [](int from, int to) {
    std::string text;
    for (int n = from; n <= to; ++n) text += std::to_string(n) + "\n";
    return text;
  };
  const std::string kOut = numbers(1, 600000), kErr = numbers(600001, 1200000);  // about 4 MiB each
  const char* kLines[] = {
      "seq 1 600000; seq 600001 1200000 >&2",
      "seq 600001 1200000 >&2; seq 1 600000",
      "seq 1 600000 & seq 600001 1200000 >&2; wait",
  };
  for (const char* line : kLines) {
    SCOPED_TRACE(line);
    RunResult result = SpawnAndCollect(Request(line, true));
    ASSERT_FALSE(result.error) << result.error.message();
    EXPECT_EQ(0, result.output.exit_code);
    EXPECT_TRUE(kOut == result.output.out) << "stdout: " << result.output.out.size() << " bytes";
    EXPECT_TRUE(kErr == result.output.err) << "stderr: " << result.output.err.size() << " bytes";
  }
}

TEST(ChildProcess, CommunicateClosesInputAtOnce) {
  RunResult result = SpawnAndCollect(Request("cat", false));
  ASSERT_FALSE(result.error) << result.error.message();
  EXPECT_EQ(ChildOutput{}, result.output);
}

TEST(ChildProcess, ExitCodeOrMinusSignal) {
  struct Case {
    SpawnRequest request;
    int exit_code;
  };
  const Case kCases[] = {
      {Request("exit 0", true), 0},
      {Request("exit 3", true), 3},
      {Request("exit 255", true), 255},
      {Request("false", false), 1},
      {Request("kill -KILL $$", true), -SIGKILL},
      {Request("kill -TERM $$", true), -SIGTERM},
  };
  for (const auto& c : kCases) {
    for (bool communicate : {true, false}) {
      SCOPED_TRACE(::testing::PrintToString(c.request.command) + (communicate ? " Communicate" : " Wait"));
      std::error_code error;
      auto child = Spawn(c.request, error);
      ASSERT_NE(nullptr, child) << error.message();
      EXPECT_EQ(c.exit_code, communicate ? GuardedCommunicate(*child).exit_code : GuardedWait(*child));
    }
  }
}

TEST(ChildProcess, WaitClosesPipesUnread) {
  // yes never stops writing: it ends only when its reader is gone.
  std::error_code error;
  auto child = Spawn(Request("yes", false), error);
  ASSERT_NE(nullptr, child) << error.message();
  EXPECT_EQ(-SIGPIPE, GuardedWait(*child));
}

TEST(ChildProcess, DestructorKillsAndReaps) {
  for (bool pipes : {true, false}) {
    SCOPED_TRACE(pipes ? "with pipes" : "without pipes");
    SpawnRequest request = Request(std::vector<std::string>{"sleep", "300"}, false);
    request.pipe_streams = pipes;
    std::error_code error;
    auto child = Spawn(request, error);
    ASSERT_NE(nullptr, child) << error.message();
    const pid_t pid = child->pid();
    ASSERT_TRUE(IsRunning(pid));
    child.reset();
    // No longer our child: reaped, not left as a zombie.
    EXPECT_EQ(-1, ::waitpid(pid, nullptr, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
    EXPECT_NE(0, ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK));
  }
}

// The hook runs once, after the child has ended and before it is reaped:
// the id is still the child's (a zombie), so no other process can have it.
TEST(ChildProcess, BeforeReapRunsWhileTheIdIsStillTheChilds) {
  struct Case {
    const char* name;
    std::string command;
    std::function<void(ChildProcess&)> wait;
  };
  const Case kCases[] = {
      {"Communicate, streams closed at the end", "exit 3", [](ChildProcess& c) { GuardedCommunicate(c); }},
      {"Communicate, a descendant holds the streams", "sleep 30 & exit 3",
       [](ChildProcess& c) { GuardedCommunicate(c); }},
      {"Communicate with a limit", "exit 3", [](ChildProcess& c) { c.Communicate(std::chrono::seconds(30)); }},
      {"Wait", "exit 3", [](ChildProcess& c) { GuardedWait(c); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::error_code error;
    auto child = Spawn(Request(c.command, true), error);
    ASSERT_NE(nullptr, child) << error.message();
    const pid_t pid = child->pid();
    std::vector<char> states;
    child->SetBeforeReap([pid, &states] {
      const std::string stat = test_support::ReadFile("/proc/" + std::to_string(pid) + "/stat");
      const size_t paren = stat.rfind(')');
      states.push_back(paren != std::string::npos && paren + 2 < stat.size() ? stat[paren + 2] : '?');
    });
    c.wait(*child);
    EXPECT_EQ(std::vector<char>{'Z'}, states);
    EXPECT_NE(0, ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK)) << "reaped afterwards";
  }
}

TEST(ChildProcess, CommunicateWithALimit) {
  using std::chrono::milliseconds;
  struct Case {
    const char* line;
    bool pipes;
    milliseconds limit;
    std::optional<int> exit_code;  // nullopt: still running at the limit
  };
  // The commands that end get a limit far beyond their needs.
  const Case kCases[] = {
      {"echo out; exit 3", true, milliseconds(60000), 3},
      {"exec >&- 2>&-; exit 4", true, milliseconds(60000), 4},
      {"sleep 300", true, milliseconds(300), std::nullopt},
      {"exec >&- 2>&-; sleep 300", true, milliseconds(300), std::nullopt},
      {"sleep 300", false, milliseconds(300), std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.line) + (c.pipes ? "" : " (no pipes)"));
    SpawnRequest request = Request(c.line, true);
    request.pipe_streams = c.pipes;
    request.own_group = true;
    std::error_code error;
    auto child = Spawn(request, error);
    ASSERT_NE(nullptr, child) << error.message();
    KillIfStuck guard(child->pid());
    const std::optional<ChildOutput> output = child->Communicate(c.limit);
    EXPECT_FALSE(guard.Stop()) << "the limit did not end the wait";
    EXPECT_EQ(c.exit_code.has_value(), output.has_value());
    if (output) {
      EXPECT_EQ(*c.exit_code, output->exit_code);
    }
    // Reaped either way: no longer our child.
    EXPECT_EQ(-1, ::waitpid(child->pid(), nullptr, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
  }
}

TEST(ChildProcess, DescendantHoldingPipesDoesNotHoldCommunicate) {
  // Each line leaves a descendant on our pipes that outlives the child by
  // 30 s and names itself on stderr. Had Communicate waited for the pipes'
  // EOF, the descendant would be gone by the time it returned.
  const char* kLines[] = {
      "sleep 30 & echo $! >&2",
      // Writes without pause, and keeps going (ignoring EPIPE) once we stop reading.
      "timeout 30 sh -c 'trap \"\" PIPE; while :; do echo y; done' 2>/dev/null & echo $! >&2",
  };
  for (const char* line : kLines) {
    SCOPED_TRACE(line);
    RunResult result = SpawnAndCollect(Request(line, true));
    ASSERT_FALSE(result.error) << result.error.message();
    EXPECT_EQ(0, result.output.exit_code);
    const pid_t descendant = std::atoi(result.output.err.c_str());
    ASSERT_GT(descendant, 0) << result.output.err;
    EXPECT_TRUE(IsRunning(descendant));
    ::kill(descendant, SIGTERM);
  }
}

// Once its child is reaped, a stopper sends nothing: the id may belong to
// another process by then. This test's own PID namespace lets it hand the
// id to a stranger on purpose (ns_last_pid), which the stopper must leave
// alone.
TEST(ChildStopper, NeverSignalsAReapedChildsId) {
  std::error_code error;
  std::unique_ptr<ChildProcess> child = Spawn(Request(std::vector<std::string>{"true"}, false), error);
  ASSERT_TRUE(child) << error.message();
  const pid_t pid = child->pid();
  const std::shared_ptr<ChildStopper> stopper = child->stopper();
  EXPECT_EQ(0, child->Wait());
  child.reset();
  {
    std::ofstream last_pid("/proc/sys/kernel/ns_last_pid");
    last_pid << pid - 1;
  }
  const pid_t stranger = ::fork();
  if (stranger == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_EQ(pid, stranger) << "the id went elsewhere; the stopper's part is not shown";
  EXPECT_FALSE(stopper->Stop(true));
  EXPECT_FALSE(stopper->Stop(false));
  int status = 0;
  EXPECT_EQ(0, ::waitpid(stranger, &status, WNOHANG)) << "the stranger was signalled";
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, &status, 0);
}

}  // namespace
}  // namespace tasks
