/*
 * Checks the table that turns operation names into command descriptors, then tries the kill
 * commands on live processes. The table tests choose a platform family with a scoped override,
 * fetch an operation or call its function directly, and compare the descriptor or command text
 * without running it; Windows calls go to a fake that records them. The last test spawns real
 * processes and needs root, perl and setpriv. The role singleton, the installed session operations
 * and the stored process id are shared by the whole binary, so the tests that change them also
 * reset them.
 */
#include "tasks/base_tasks.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/platform.h"
#include "common/windows_calls.h"
#include "tasks/app_role.h"
#include "tasks/process.h"
#include "tests/support/fake_windows_calls.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tasks {
namespace {

using common::PlatformFamily;
using common::ScopedPlatformForTesting;
using nlohmann::json;

// Flattens a descriptor to text so that one string comparison covers three outcomes: a shell line,
// a refusal (no descriptor), and a descriptor whose `cmd` holds something other than a string. The
// two markers in angle brackets cannot be mistaken for an expected command.
std::string CommandLine(const std::optional<CommandDescriptor>& descriptor) {
  if (!descriptor) return "<refused>";
  const auto* line = std::get_if<std::string>(&descriptor->cmd);
  return line ? *line : "<not a line>";
}

// The role folder follows the platform and the environment of the moment.
class TaskTableTest : public ::testing::Test {
 protected:
  void SetUp() override { AppRole::ResetForTesting(); }
  void TearDown() override { AppRole::ResetForTesting(); }

  // As a fixture member this is set before SetUp() and restored after TearDown(), so both role
  // resets run with the test's TEMP in place.
  test_support::ScopedEnv temp_{"TEMP", "C:\\Windows\\TEMP"};
};

TEST_F(TaskTableTest, ProcessCommandsOnEachFamily) {
  // pkill -f matches this against the full command line. The `^` with an optional path free of
  // blanks means that openvpn must be the program itself: "/usr/bin/KOVRA_bin/openvpn --config
  // ..." matches, while "sh -c openvpn --config ..." does not, because a blank comes before the
  // name. The pattern ends within the profile's file name, so any suffix after the fixed prefix
  // matches. The single quotes keep the shell from reading the parentheses and `*`.
  const std::string kOurs = "'^([^ ]*/)?openvpn --config /var/lib/kovra/kjnsdfBSDFB'";
  struct Case {
    PlatformFamily family;
    std::string operation, command;
  };
  // Only the signal and the directory vary: init_openvpn and force_killall_openvpn both send KILL,
  // killall_openvpn leaves pkill its default TERM, and macOS alone has another directory. Its
  // blanks need no escaping inside the single quotes.
  const Case kCases[] = {
      {PlatformFamily::kLinux, "init_openvpn", "pkill -KILL -U 0 -f " + kOurs},
      {PlatformFamily::kLinux, "killall_openvpn", "pkill -U 0 -f " + kOurs},
      {PlatformFamily::kLinux, "force_killall_openvpn", "pkill -KILL -U 0 -f " + kOurs},
      {PlatformFamily::kMacOS, "killall_openvpn",
       "pkill -U 0 -f '^([^ ]*/)?openvpn --config /Library/Application Support/Brenvik VPN Client/private/"
       "kjnsdfBSDFB'"},
      {PlatformFamily::kBsd, "force_killall_openvpn", "pkill -KILL -U 0 -f " + kOurs},
      {PlatformFamily::kOther, "init_openvpn", "pkill -KILL -U 0 -f " + kOurs},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(common::FamilyName(c.family)) + " " + c.operation);
    ScopedPlatformForTesting platform(c.family);
    Tasks tasks;
    const TaskFunction* task = tasks.FindTask(c.operation);
    ASSERT_NE(nullptr, task);
    // The arguments are not read: any list gives the same command.
    for (const json& args : {json::array(), json::array({"x", 1, nullptr})}) {
      std::optional<CommandDescriptor> descriptor = (*task)(args);
      EXPECT_EQ(c.command, CommandLine(descriptor));
      ASSERT_TRUE(descriptor);
      // Starts from a default descriptor and sets only `cmd`, so the comparison also fails if the
      // operation changes some other field that equality covers.
      CommandDescriptor expected;
      expected.cmd = c.command;
      EXPECT_EQ(expected, *descriptor) << "a shell line, asynchronous, nothing else set";
    }
  }
}

// Windows has no command line that reaches only the service's own OpenVPN:
// the three operations end what the session subsystem started, through the
// handles it keeps, and run nothing.
TEST_F(TaskTableTest, WindowsEndsOnlyTheOpenvpnItStarted) {
  struct Case {
    std::string operation;
    bool force;
  };
  // The force flags mirror the signals used elsewhere: init_openvpn ends processes by force just
  // as force_killall_openvpn does, and only killall_openvpn asks.
  const Case kCases[] = {{"init_openvpn", true}, {"killall_openvpn", false}, {"force_killall_openvpn", true}};
  ScopedPlatformForTesting platform(PlatformFamily::kWindows);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.operation);
    Tasks tasks;
    for (const json& args : {json::array(), json::array({"x", 1, nullptr})}) {
      std::optional<CommandDescriptor> descriptor = (*tasks.FindTask(c.operation))(args);
      ASSERT_TRUE(descriptor);
      // `cmd` keeps its default here, so a descriptor that carried a command line beside the
      // request to end processes would not compare equal.
      CommandDescriptor expected;
      expected.threaded = false;
      expected.end_openvpn = EndOpenvpn{0, c.force};
      EXPECT_EQ(expected, *descriptor) << "every process the service started, no command";
    }
  }
}

TEST_F(TaskTableTest, TableHoldsExactlyTheEightNames) {
  Tasks tasks;
  for (const char* name : {"delete", "init_openvpn", "disconnect_openvpn", "connect_openvpn", "flush_dns",
                           "killall_openvpn", "force_killall_openvpn", "symlink"}) {
    EXPECT_NE(nullptr, tasks.FindTask(name)) << name;
  }
  // Near misses in case, a trailing blank or line feed, a shortened name and the empty name: the
  // lookup has to be exact, with no trimming or case folding.
  for (const char* name : {"Delete", "DELETE", "delete ", "", "kill", "symlink\n"}) {
    EXPECT_EQ(nullptr, tasks.FindTask(name)) << name;
  }
}

TEST_F(TaskTableTest, SessionOperationsRefuseUntilInstalled) {
  Tasks before;
  for (const char* name : {"connect_openvpn", "disconnect_openvpn", "flush_dns"}) {
    EXPECT_FALSE((*before.FindTask(name))(json::array({"a", "b", true}))) << name;
  }
  // Only flush_dns is filled in. The other two members stay empty, which lets the test show that
  // installing one operation does not make connect_openvpn answer.
  SessionTasks installed;
  installed.flush_dns = [](const json&) {
    CommandDescriptor d;
    d.cmd = "flush";
    return std::optional<CommandDescriptor>(d);
  };
  InstallSessionTasks(installed);
  Tasks after;
  EXPECT_EQ("flush", CommandLine((*after.FindTask("flush_dns"))(json::array())));
  EXPECT_FALSE((*after.FindTask("connect_openvpn"))(json::array()));
  // The installation is global, so it is replaced by an empty set for the tests that follow. The
  // checks above are EXPECTs, which do not return early, so a failed one does not skip this line.
  InstallSessionTasks({});
}

TEST_F(TaskTableTest, DeleteAcceptsOnlyTheFiveNames) {
  struct Case {
    PlatformFamily family;
    json args;
    std::string command;  // "<refused>" for a refusal
  };
  // A braced list becomes a JSON array: {42} is [42], and the row with json::array() inside it is
  // [["claca.crt"]], refused because its first element is no string. Accepted are two files in the
  // role folder and three bare names, compared character by character. So "./claca.crt" is refused
  // although it names the same file, and so is the lower-case Windows path although Windows
  // ignores case. A second argument changes nothing.
  const Case kCases[] = {
      {PlatformFamily::kLinux, {"/tmp/bnkserver.crt"}, "rm -rf /tmp/bnkserver.crt"},
      {PlatformFamily::kLinux, {"/tmp/bnkserver.key"}, "rm -rf /tmp/bnkserver.key"},
      {PlatformFamily::kLinux, {"bgserver.crt"}, "rm -rf bgserver.crt"},
      {PlatformFamily::kLinux, {"bgserver.key", "ignored"}, "rm -rf bgserver.key"},
      {PlatformFamily::kLinux, {"claca.crt"}, "rm -rf claca.crt"},
      {PlatformFamily::kLinux, {"/tmp/bnkca.crt"}, "<refused>"},
      {PlatformFamily::kLinux, {"/tmp/bnkbgca.crt"}, "<refused>"},
      {PlatformFamily::kLinux, {"./claca.crt"}, "<refused>"},
      {PlatformFamily::kLinux, {"CLACA.CRT"}, "<refused>"},
      {PlatformFamily::kLinux, {"/etc/passwd"}, "<refused>"},
      {PlatformFamily::kLinux, {"bgserver.key; reboot"}, "<refused>"},
      {PlatformFamily::kLinux, json::array(), "<refused>"},
      {PlatformFamily::kLinux, {42}, "<refused>"},
      {PlatformFamily::kLinux, {json::array({"claca.crt"})}, "<refused>"},
      {PlatformFamily::kMacOS, {"/tmp/bnkserver.key"}, "rm -rf /tmp/bnkserver.key"},
      {PlatformFamily::kWindows, {"C:\\Windows\\TEMP\\bnkserver.crt"}, "del /f \"C:\\Windows\\TEMP\\bnkserver.crt\""},
      {PlatformFamily::kWindows, {"claca.crt"}, "del /f \"claca.crt\""},
      {PlatformFamily::kWindows, {"/tmp/bnkserver.crt"}, "<refused>"},
      {PlatformFamily::kWindows, {"c:\\windows\\temp\\bnkserver.crt"}, "<refused>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(common::FamilyName(c.family)) + " " + c.args.dump());
    ScopedPlatformForTesting platform(c.family);
    // Every row may switch the platform, and with it the role folder that the accepted paths are
    // compared to, so the singleton starts afresh under the new platform.
    AppRole::ResetForTesting();
    EXPECT_EQ(c.command, CommandLine(func_delete_file(c.args)));
  }
}

TEST_F(TaskTableTest, SymlinkLinksOnlyIntoAPlainLocalFolderOnWindows) {
  test_support::TempDir dir;
  test_support::ScopedEnv systemroot("systemroot", dir.path().string());
  test_support::FakeWindowsCalls fake;
  common::ScopedWindowsCallsForTesting calls(&fake);
  // The link is made only to a service log folder that exists (on this host
  // the Windows path is one odd name in /tmp, a tmpfs of this test's own).
  const std::string service_folder = dir.path().string() + "\\Logs\\BrenvikVPNS";
  // Backslashes are ordinary characters on this host, so this makes a single directory beside
  // `dir` whose name contains them, not a tree inside it.
  std::filesystem::create_directories(service_folder);
  // The desktop program's folder, and a junction beside it.
  const std::string folder = R"(C:\Users\alice\AppData\Roaming\BrenvikVPNC)";
  const std::string junction = R"(C:\Users\alice\AppData\Roaming\Elsewhere)";
  // The fake's view of the disk, one entry for each folder on the way down. The folder bit is
  // 0x10; the junction's 0x410 adds 0x400, the reparse-point bit, and that alone sets it apart
  // from `folder`. A path without an entry, such as `folder` + "\missing", counts as missing.
  fake.attributes = {{R"(C:\)", 0x16},  // a drive's root: hidden, system, folder
                     {R"(C:\Users)", 0x11},
                     {R"(C:\Users\alice)", 0x10},
                     {R"(C:\Users\alice\AppData)", 0x12},
                     {R"(C:\Users\alice\AppData\Roaming)", 0x10},
                     {folder, 0x10},
                     {junction, 0x410}};
  struct Case {
    PlatformFamily family;
    json args;
    std::string refusal;  // the error line's reason; empty when linked or silently refused
    bool linked;
  };
  // An empty reason with `linked` false means a refusal without an error line: another platform,
  // no argument, or one that is not a string. The rows with a reason each break one rule. In the
  // ".." row the path would lead to the junction, but the reason expected is the name that ends in
  // a dot.
  const Case kCases[] = {
      {PlatformFamily::kLinux, {folder}, "", false},
      {PlatformFamily::kMacOS, {folder}, "", false},
      {PlatformFamily::kBsd, {folder}, "", false},
      {PlatformFamily::kWindows, json::array(), "", false},
      {PlatformFamily::kWindows, {7}, "", false},
      {PlatformFamily::kWindows, {folder}, "", true},
      {PlatformFamily::kWindows, {folder + "\\missing"}, "missing or cannot be read", false},
      {PlatformFamily::kWindows, {junction}, "is a link (reparse point)", false},
      {PlatformFamily::kWindows, {R"(\\host\share)"}, "not a full path on a drive", false},
      {PlatformFamily::kWindows, {folder + ":x"}, "alternate data stream", false},
      {PlatformFamily::kWindows, {folder + "\\..\\Elsewhere"}, "ends in a dot", false},
      {PlatformFamily::kWindows, {folder + "\\`x`"}, "not allowed in a name", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(common::FamilyName(c.family)) + " " + c.args.dump());
    ScopedPlatformForTesting platform(c.family);
    // The fake is shared by all rows, so a link recorded by an earlier row would otherwise be
    // counted again here.
    fake.created.clear();
    // Built anew for each row, so `errors` below holds only what this row logged.
    test_support::LogCapture log;
    // The return value is empty even when the link is made, so success can be told only from the
    // calls that the fake recorded.
    EXPECT_FALSE(func_symlink(c.args)) << "the request always answers -1";
    std::vector<std::pair<std::string, std::string>> expected;
    // The existing service folder comes first and the new link second; the link is named "server"
    // and lies inside the folder passed in.
    if (c.linked) expected.emplace_back(service_folder, folder + "\\server");
    EXPECT_EQ(expected, fake.created);
    const std::vector<std::string> errors = log.Messages(host::LogLevel::kError);
    if (c.refusal.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      // ASSERT leaves the test when the count is wrong, so errors[0] below is not read from an
      // empty list.
      ASSERT_EQ(1u, errors.size());
      EXPECT_THAT(errors[0], ::testing::StartsWith("SECURITY: refusing to link the service log folder into '" +
                                                   c.args[0].get<std::string>() + "': "));
      EXPECT_THAT(errors[0], ::testing::HasSubstr(c.refusal));
    }
  }
}

// The argument holds a line feed, a carriage return and the byte 1. The line must show them as the
// visible texts \n, \r and \x01, since a raw line feed would make the rest look like a log record
// of its own. Comparing the whole list also proves that exactly one error was written. The fake
// has no folder entries here, yet the reason given is the control character and not a missing
// folder.
TEST_F(TaskTableTest, SymlinkRefusalLineShowsControlCharactersEscaped) {
  test_support::FakeWindowsCalls fake;
  common::ScopedWindowsCallsForTesting calls(&fake);
  ScopedPlatformForTesting platform(PlatformFamily::kWindows);
  test_support::LogCapture log;
  EXPECT_FALSE(func_symlink(json::array({"C:\\x\nSECURITY: forged\r\x01"})));
  EXPECT_EQ(std::vector<std::string>{"SECURITY: refusing to link the service log folder into "
                                     "'C:\\x\\nSECURITY: forged\\r\\x01': a control character"},
            log.Messages(host::LogLevel::kError));
  EXPECT_TRUE(fake.created.empty());
}

// The exit of a replaced process may be noticed after its successor has started. Clearing the
// stored id only when it equals the ended one keeps that late notice from wiping the new process:
// with 200 stored, a reset for 100 returns false and leaves 200, and a reset for 200 returns true
// and stores 0.
TEST(OpenvpnPid, ResetOnlyClearsTheProcessThatEnded) {
  Tasks::openvpn_pid = 100;
  Tasks::openvpn_pid = 200;  // a second launch replaces the first
  EXPECT_FALSE(Tasks::ResetOpenvpnPid(100));
  EXPECT_EQ(200, Tasks::openvpn_pid.load());
  EXPECT_TRUE(Tasks::ResetOpenvpnPid(200));
  EXPECT_EQ(0, Tasks::openvpn_pid.load());
}

}  // namespace
}  // namespace tasks

namespace tasks {
namespace {

// The kill operations against real processes: root's OpenVPN with a
// profile in the secure directory ends; an administrator's own OpenVPN,
// and another account's process dressed up as ours, are left alone.
TEST(OurOpenvpnKill, EndsOnlyWhatTheServiceStarted) {
  struct Process {
    const char* command_line;  // what the process shows as its command line
    bool as_root;
    bool ends;
  };
  // Each survivor fails one condition: the third has a profile elsewhere, the fourth has the right
  // command line but runs under another account, and the fifth runs as root with the right text
  // but begins with "sh -c".
  const Process kProcesses[] = {
      {"openvpn --config /var/lib/kovra/kjnsdfBSDFBabcd1234 --auth-user-pass x", true, true},
      {"/usr/bin/KOVRA_bin/openvpn --config /var/lib/kovra/kjnsdfBSDFBzz_9 --log y", true, true},
      {"openvpn --config /etc/openvpn/site-to-site.conf", true, false},
      {"openvpn --config /var/lib/kovra/kjnsdfBSDFBabcd1234", false, false},
      {"sh -c openvpn --config /var/lib/kovra/kjnsdfBSDFBabcd1234", true, false},
  };
  // Both rounds spawn their own set, because the processes that match are gone after the first.
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "force" : "ask");
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (const Process& p : kProcesses) {
      // perl shows $0 as the whole command line, as OpenVPN's would read.
      SpawnRequest request;
      // The command line is put between single quotes in a perl script, so an entry in the table
      // must not contain a single quote.
      std::vector<std::string> argv = {"perl", "-e", std::string("$0 = '") + p.command_line + "'; sleep 60"};
      // setpriv changes the ids and then executes perl in the same process, so the child's pid
      // stays the one to watch. Its user id 65534 is what `-U 0` has to exclude.
      if (!p.as_root) argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
      request.command = argv;
      // Without a shell in between, pid() is that of the process whose command line is rewritten,
      // which the /proc lookup and the signal checks below rely on.
      request.shell = false;
      std::error_code error;
      children.push_back(Spawn(request, error));
      ASSERT_TRUE(children.back()) << error.message();
    }
    // Until each shows its new command line (perl starts slowly on a loaded
    // machine). perl's own command line names "--config" too, inside its
    // script: only the rewritten one begins with the text.
    for (size_t i = 0; i < children.size(); ++i) {
      const std::string cmdline = "/proc/" + std::to_string(children[i]->pid()) + "/cmdline";
      auto shown = [&] { return test_support::ReadFile(cmdline).starts_with(kProcesses[i].command_line); };
      // At most 3000 pauses of 10 ms, about 30 seconds for each process; the check after the loop
      // reports one that still has not changed.
      for (int tries = 0; tries < 3000 && !shown(); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_TRUE(shown()) << kProcesses[i].command_line;
    }
    // Sent only once every process shows its new text: before that, a command line still begins
    // with "perl" or "setpriv", the anchored pattern would miss it, and a process that should end
    // would live on.
    SpawnRequest kill;
    kill.command = OurOpenvpnKillCommand(force);
    std::error_code error;
    std::unique_ptr<ChildProcess> killer = Spawn(kill, error);
    ASSERT_TRUE(killer) << error.message();
    // pkill exits with 0 when at least one process matched, so this also fails if the pattern
    // finds nothing at all.
    EXPECT_EQ(0, killer->Communicate().exit_code);
    for (size_t i = 0; i < children.size(); ++i) {
      SCOPED_TRACE(kProcesses[i].command_line);
      if (kProcesses[i].ends) {
        // Wait() reports death by a signal as the negated signal number, so on Linux -9 is
        // expected when forced and -15 otherwise. That tells a process ended by the right signal
        // from one whose sleep simply ran out.
        EXPECT_EQ(force ? -SIGKILL : -SIGTERM, children[i]->Wait());
      } else {
        EXPECT_EQ(0, ::kill(children[i]->pid(), 0)) << "still running";
      }
    }
  }  // the survivors are ended by their owners here
}

}  // namespace
}  // namespace tasks
