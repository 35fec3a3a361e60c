/*
 * Checks the handling of OpenVPN processes and of the service path on Windows, on any host. A fake
 * supplies the process list, image paths, file attributes and registry, and a replaced process
 * starter records commands instead of running them. The scan sorts processes into own and other
 * vendors' ones, and both the kill function and the prompt text build on that result. Other
 * platforms must see no effect at all, and the post-install step is run once on the host and once
 * as Windows.
 */
#include "host/proc.h"

#include <gtest/gtest.h>

#include "common/platform.h"
#include "host/post_install.h"
#include "host/win_network_settings.h"
#include "tests/support/fake_windows_calls.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace host {
namespace {

using common::PlatformFamily;
using common::ScopedPlatformForTesting;
using test_support::LogCapture;
using Args = std::vector<std::string>;
using Write = test_support::FakeWindowsCalls::RegistryWrite;

class WindowsHygieneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProcessStarterForTesting([this](const tasks::SpawnRequest& request, std::error_code& error) {
      // std::get throws if the command is a single string, so this also demands that commands are
      // passed as argument lists.
      started_.push_back(std::get<Args>(request.command));
      tasks::SpawnRequest stand_in;
      // Runs in place of the recorded command and writes to both output streams, which lets a test
      // see where each of them ends up in the log.
      stand_in.command = Args{"sh", "-c", "echo SUCCESS; echo warn >&2"};
      stand_in.shell = false;
      return tasks::Spawn(stand_in, error);
    });
  }
  // The starter holds a pointer to this fixture, so it must be gone before the fixture is
  // destroyed.
  void TearDown() override { SetProcessStarterForTesting(nullptr); }

  // An own OpenVPN (installed layout), another vendor's, a front end and
  // one whose path cannot be read.
  void Processes() {
    windows_.processes = {{4, "System"},
                          {4242, "OpenVPN.EXE"},
                          {77, "openvpn.exe"},
                          {88, "openvpn-gui.exe"},
                          {99, "openvpn.exe"}};
    // Process 99 is left out on purpose of this map: its name matches, but its path cannot be
    // read.
    windows_.image_paths = {{4242, R"(C:\Program Files\Kovra\bin\win\openvpn.exe)"},
                            {77, R"(C:\Other VPN\openvpn.exe)"},
                            {88, R"(C:\Other VPN\openvpn-gui.exe)"}};
    // A process is taken as own when a known file lies two folders above its program. The key
    // keeps the "..\.." parts because the path is looked up in that form.
    windows_.attributes[R"(C:\Program Files\Kovra\bin\win\..\..\KOVRA.exe)"] = 0x20;
  }

  test_support::FakeWindowsCalls windows_;
  // Must stay below windows_, whose address it takes: members are built in this order and
  // destroyed in reverse.
  common::ScopedWindowsCallsForTesting use_fake_{&windows_};
  ScopedPlatformForTesting windows_family_{PlatformFamily::kWindows};
  LogCapture log_;
  std::vector<Args> started_;
};

TEST_F(WindowsHygieneTest, ServicePathQuoting) {
  struct Case {
    std::optional<std::string> stored;
    std::vector<Write> writes;
    const char* info;
    size_t errors;
  };
  const std::string quoted = R"("C:\Program Files\nssm\nssm.exe")";
  // Only an unquoted path leads to a write. A missing value and an empty one both give one error
  // and leave the registry alone.
  const Case kCases[] = {
      {quoted, {}, "It does not need to apply quote for nssm", 0},
      {R"(C:\Program Files\nssm\nssm.exe)", {{kServiceKey, "ImagePath", "REG_EXPAND_SZ", quoted}},
       "It needs to apply quote for nssm", 0},
      {R"("C:\half quoted.exe)", {{kServiceKey, "ImagePath", "REG_EXPAND_SZ", R"(""C:\half quoted.exe")"}},
       "It needs to apply quote for nssm", 0},
      {std::nullopt, {}, nullptr, 1},  // no service key: started outside the service manager
      {"", {}, nullptr, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.stored.value_or("(missing)"));
    // Without this the case for a missing value would still find the path stored by the case
    // before it.
    windows_.registry.clear();
    windows_.registry_writes.clear();
    if (c.stored) windows_.registry[{kServiceKey, "ImagePath"}] = *c.stored;
    // A new capture for each case, so that the error count starts at zero.
    LogCapture log;
    patch_unquoted_service_path();
    EXPECT_EQ(c.writes, windows_.registry_writes);
    if (c.info != nullptr) {
      EXPECT_TRUE(log.Contains(LogLevel::kInfo, c.info));
    }
    EXPECT_EQ(c.errors, log.Messages(LogLevel::kError).size());
  }
}

TEST_F(WindowsHygieneTest, ScanSortsOpenvpnProcesses) {
  Processes();
  // A second marker file, for a program run from a source tree, also makes a process an own one.
  windows_.attributes[R"(D:\dev\tree\bin\win\..\..\kovra_client_main.cc)"] = 0x20;
  windows_.processes.push_back({5, "openvpn"});
  windows_.image_paths[5] = R"(D:\dev\tree\bin\win\openvpn)";
  // Names match in any letter case and with or without ".exe", so OpenVPN.EXE and openvpn are
  // found. openvpn-gui.exe is a different name and lands in neither map, as does process 99.
  const auto [own, others] = get_win_openvpn_proc();
  EXPECT_EQ((ProcessMap{{"4242", R"(C:\Program Files\Kovra\bin\win\openvpn.exe)"}, {"5", R"(D:\dev\tree\bin\win\openvpn)"}}),
            own);
  EXPECT_EQ((ProcessMap{{"77", R"(C:\Other VPN\openvpn.exe)"}}), others);
  EXPECT_EQ(2u, log_.Messages(LogLevel::kWarning).size()) << "the unreadable process is passed over";
  EXPECT_TRUE(log_.Contains(
      LogLevel::kInfo, R"(Bnk openvpn.exe: {'4242': 'C:\\Program Files\\Kovra\\bin\\win\\openvpn.exe', )"
                       R"('5': 'D:\\dev\\tree\\bin\\win\\openvpn'} )"
                       "\nOther vendors' openvpn.exe: {'77': 'C:\\\\Other VPN\\\\openvpn.exe'}"));
}

TEST_F(WindowsHygieneTest, KillEndsOwnProcessesFirst) {
  Processes();
  kill_win_openvpn();
  // Each process alone, never its tree.
  EXPECT_EQ((std::vector<Args>{{"taskkill", "/F", "/PID", "4242"}, {"taskkill", "/F", "/PID", "77"}}), started_);
  std::vector<std::string> going;
  for (const std::string& line : log_.Messages(LogLevel::kInfo)) {
    if (line.starts_with("Going to kill ")) going.push_back(line);
  }
  EXPECT_EQ(2u, going.size());
  // Both streams of the finished command appear in one entry together with the command line, so
  // the function has to wait for the output before it logs.
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "result=SUCCESS\n error=warn\n for taskkill /F /PID 77"));
}

TEST_F(WindowsHygieneTest, NothingRunningMeansNoLineAndNoPrompt) {
  // System is the only process here, so both maps are empty, and then even the scan writes no log
  // line.
  windows_.processes = {{4, "System"}};
  EXPECT_EQ("", get_win_openvpn_prompt("Office"));
  kill_win_openvpn();
  EXPECT_TRUE(started_.empty());
  EXPECT_TRUE(log_.records().empty());
}

TEST_F(WindowsHygieneTest, PromptText) {
  test_support::TempDir settings;
  // The file ends in a line break, but the expected link has none: it must be trimmed before the
  // rest of the address is added.
  test_support::WriteFile(settings.File("DOCS_SITE_URL"), "https://docs.example.test\n");
  test_support::ScopedEnv settings_dir("KOVRA_SETTINGS_DIR", settings.path().string());
  const std::string closing =
      "Click \"Yes\" to disconnect the VPN connection(s) above, then create a new connection for Office.<br><br>"
      "If you still cannot connect to the VPN, please reboot your computer or contact IT for support.<br>"
      "For advanced VPN client usage without rebooting computer, please click the link below:<br> "
      "<a href=\"https://docs.example.test/HowTos/openvpn_client_faq.html"
      "#how-to-restart-brenvik-windows-client-background-service\">"
      "How to restart Brenvik Windows client background service?</a>";
  Processes();
  EXPECT_EQ("Brenvik Client has detected existing VPN connection(s):<br><br>"
            "Owned by Brenvik:<br>{'4242': 'C:\\\\Program Files\\\\Kovra\\\\bin\\\\win\\\\openvpn.exe'}<br><br>"
            "Owned by other vendor(s):<br>{'77': 'C:\\\\Other VPN\\\\openvpn.exe'}<br><br>" +
                closing,
            get_win_openvpn_prompt("Office"));
  // With no own process left, the whole section about own connections disappears, heading
  // included, instead of showing an empty map.
  windows_.processes = {{77, "openvpn.exe"}};
  EXPECT_EQ("Brenvik Client has detected existing VPN connection(s):<br><br>"
            "Owned by other vendor(s):<br>{'77': 'C:\\\\Other VPN\\\\openvpn.exe'}<br><br>" +
                closing,
            get_win_openvpn_prompt("Office"));
}

TEST(ProcessMapText, QuotesLikeTheDesktopProgram) {
  EXPECT_EQ("{}", ProcessMapText({}));
  // Backslashes are doubled in both entries. The second path contains a single quote, so it is put
  // in double quotes rather than escaped.
  EXPECT_EQ(R"({'4242': 'C:\\VPN\\bin\\win\\openvpn.exe', '7': "C:\\it's\\openvpn.exe"})",
            ProcessMapText({{"4242", R"(C:\VPN\bin\win\openvpn.exe)"}, {"7", R"(C:\it's\openvpn.exe)"}}));
}

TEST(OtherSystems, ScanKillAndPromptDoNothing) {
  test_support::FakeWindowsCalls windows;
  // This process would be reported on Windows, so the empty results come from the platform check
  // and not from an empty list.
  windows.processes = {{77, "openvpn.exe"}};
  windows.image_paths = {{77, "/usr/sbin/openvpn"}};
  common::ScopedWindowsCallsForTesting use_fake(&windows);
  for (PlatformFamily family : {PlatformFamily::kLinux, PlatformFamily::kMacOS, PlatformFamily::kBsd}) {
    ScopedPlatformForTesting platform(family);
    const auto [own, others] = get_win_openvpn_proc();
    EXPECT_TRUE(own.empty() && others.empty());
    EXPECT_EQ("", get_win_openvpn_prompt("Office"));
    kill_win_openvpn();
  }
}

TEST(PostInstall, WritesItsLogAndRepairsThePathOnWindows) {
  // Runs before the platform is overridden, so it takes the host's branch and needs the right to
  // write below /var/log.
  ASSERT_EQ(0, RunPostInstall());
  EXPECT_TRUE(std::filesystem::exists("/var/log/BrenvikVPNS/post_install.log"));

  test_support::FakeWindowsCalls windows;
  // The path has no blank and is quoted all the same: what counts is that the quotes are missing.
  windows.registry[{kServiceKey, "ImagePath"}] = R"(C:\nssm.exe)";
  common::ScopedWindowsCallsForTesting use_fake(&windows);
  test_support::TempDir root;
  test_support::ScopedEnv systemroot("systemroot", root.path().string());
  ScopedPlatformForTesting platform(PlatformFamily::kWindows);
  EXPECT_EQ(0, RunPostInstall());
  // The extra parentheses are needed because the macro would otherwise split its arguments at the
  // comma inside the braces.
  EXPECT_EQ(R"("C:\nssm.exe")", (windows.registry[{kServiceKey, "ImagePath"}]));
}

}  // namespace
}  // namespace host
