#include "tasks/base_tasks.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "common/platform.h"
#include "common/windows_calls.h"
#include "tasks/app_role.h"
#include "tests/support/fake_windows_calls.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tasks {
namespace {

using common::PlatformFamily;
using common::ScopedPlatformForTesting;
using nlohmann::json;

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

  test_support::ScopedEnv temp_{"TEMP", "C:\\Windows\\TEMP"};
};

TEST_F(TaskTableTest, ProcessCommandsOnEachFamily) {
  struct Case {
    PlatformFamily family;
    std::string operation, command;
  };
  const Case kCases[] = {
      {PlatformFamily::kLinux, "init_openvpn", "killall -9 openvpn"},
      {PlatformFamily::kLinux, "killall_openvpn", "killall openvpn"},
      {PlatformFamily::kLinux, "force_killall_openvpn", "killall -9 openvpn"},
      {PlatformFamily::kMacOS, "killall_openvpn", "killall openvpn"},
      {PlatformFamily::kBsd, "force_killall_openvpn", "killall -9 openvpn"},
      {PlatformFamily::kOther, "init_openvpn", "killall -9 openvpn"},
      {PlatformFamily::kWindows, "init_openvpn", "taskkill /f /im openvpn.exe"},
      {PlatformFamily::kWindows, "killall_openvpn", "TASKKILL /IM openvpn.exe"},
      {PlatformFamily::kWindows, "force_killall_openvpn", "TASKKILL /F /IM openvpn.exe"},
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
      CommandDescriptor expected;
      expected.cmd = c.command;
      EXPECT_EQ(expected, *descriptor) << "a shell line, asynchronous, nothing else set";
    }
  }
}

TEST_F(TaskTableTest, TableHoldsExactlyTheEightNames) {
  Tasks tasks;
  for (const char* name : {"delete", "init_openvpn", "disconnect_openvpn", "connect_openvpn", "flush_dns",
                           "killall_openvpn", "force_killall_openvpn", "symlink"}) {
    EXPECT_NE(nullptr, tasks.FindTask(name)) << name;
  }
  for (const char* name : {"Delete", "DELETE", "delete ", "", "kill", "symlink\n"}) {
    EXPECT_EQ(nullptr, tasks.FindTask(name)) << name;
  }
}

TEST_F(TaskTableTest, SessionOperationsRefuseUntilInstalled) {
  Tasks before;
  for (const char* name : {"connect_openvpn", "disconnect_openvpn", "flush_dns"}) {
    EXPECT_FALSE((*before.FindTask(name))(json::array({"a", "b", true}))) << name;
  }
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
  InstallSessionTasks({});
}

TEST_F(TaskTableTest, DeleteAcceptsOnlyTheFiveNames) {
  struct Case {
    PlatformFamily family;
    json args;
    std::string command;  // "<refused>" for a refusal
  };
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
    AppRole::ResetForTesting();
    EXPECT_EQ(c.command, CommandLine(func_delete_file(c.args)));
  }
}

TEST_F(TaskTableTest, SymlinkLinksTheServiceLogFolderOnWindowsOnly) {
  test_support::TempDir dir;
  test_support::ScopedEnv systemroot("systemroot", dir.path().string());
  test_support::FakeWindowsCalls fake;
  common::ScopedWindowsCallsForTesting calls(&fake);
  const std::string folder = dir.path().string();
  const std::string service_folder = folder + "\\Logs\\BrenvikVPNS";
  // Exists, so only the backtick refuses it.
  std::filesystem::create_directory(folder + "/`x`");
  // The link is made only to a service log folder that exists (on this host
  // the Windows path is one odd name in /tmp, a tmpfs of this test's own).
  std::filesystem::create_directories(service_folder);
  struct Case {
    PlatformFamily family;
    json args;
    bool linked;
  };
  const Case kCases[] = {
      {PlatformFamily::kLinux, {folder}, false},
      {PlatformFamily::kMacOS, {folder}, false},
      {PlatformFamily::kBsd, {folder}, false},
      {PlatformFamily::kWindows, json::array(), false},
      {PlatformFamily::kWindows, {folder + "/missing"}, false},
      {PlatformFamily::kWindows, {folder + "/`x`"}, false},
      {PlatformFamily::kWindows, {7}, false},
      {PlatformFamily::kWindows, {folder}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(common::FamilyName(c.family)) + " " + c.args.dump());
    ScopedPlatformForTesting platform(c.family);
    fake.created.clear();
    EXPECT_FALSE(func_symlink(c.args)) << "the request always answers -1";
    std::vector<std::pair<std::string, std::string>> expected;
    if (c.linked) expected.emplace_back(service_folder, folder + "\\server");
    EXPECT_EQ(expected, fake.created);
  }
}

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
