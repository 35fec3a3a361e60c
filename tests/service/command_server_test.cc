#include "service/command_server.h"

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/platform.h"
#include "common/settings.h"
#include "common/windows_calls.h"
#include "host/log.h"
#include "sessions/fips_env.h"
#include "tasks/waiter_threads.h"
#include "tests/support/fake_windows_calls.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace service {
namespace {

using host::LogLevel;
using test_support::LogCapture;

TEST(ErrorHandler, QuietOnceAfterASoftDisconnect) {
  LogCapture log;
  std::error_code error;
  CHTTPServer server(BindListener("127.0.0.1", 0, error), MakePlainTransport, {});
  tasks::disconnected = true;
  server.handle_error("first failure", "details");
  EXPECT_FALSE(tasks::disconnected);
  EXPECT_FALSE(log.Contains(LogLevel::kInfo, "first failure"));
  server.handle_error("second failure", "std::runtime_error: second failure");
  EXPECT_TRUE(log.Contains(LogLevel::kInfo, "second failure"));
  ASSERT_FALSE(log.records().empty());
  EXPECT_EQ("std::runtime_error: second failure", log.records().back().details);
}

// These run in namespaces of their own, so the command port is free.
TEST(CommandServer, StartUpSwitchesTheExecutorAndServesUntilStopped) {
  LogCapture log;
  tasks::SetCommandExecutor(nullptr);
  tasks::request_no = 10000;
  CommandServer server(common::DEF_CMD_PORT, /*https_enabled=*/false);
  EXPECT_EQ(&tasks::LocalExecutor(), tasks::CommandExecutor());
  // Counted from 20000: the socket-buffer settings took 20001 and 20002,
  // through the stand-in sysctl (kernel settings belong to no namespace).
  EXPECT_EQ(20002, tasks::request_no.load());
  EXPECT_EQ("-w net.core.rmem_max=16000000\n-w net.core.rmem_default=16000000\n",
            test_support::ReadFile("/tmp/kovra-stand-ins/sysctl.log"));
  std::thread serving([&server] { EXPECT_TRUE(server.serve_forever()); });
  while (!log.Contains(LogLevel::kInfo, "Starting backend server")) std::this_thread::yield();
  server.stop();
  serving.join();
  EXPECT_FALSE(log.Contains(LogLevel::kInfo, "Backend exiting KeybInt")) << "stop() is no interrupt";
  tasks::SetCommandExecutor(nullptr);
}

// A stop that comes before the loop serves is kept: the loop ends as soon
// as it starts instead of running for ever.
TEST(CommandServer, AStopBeforeServingIsKept) {
  LogCapture log;
  tasks::SetCommandExecutor(nullptr);
  CommandServer server(common::DEF_CMD_PORT, /*https_enabled=*/false);
  server.stop();
  std::future<bool> serving = std::async(std::launch::async, [&server] { return server.serve_forever(); });
  if (serving.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the stop before serving was lost";
    server.stop();
  }
  EXPECT_TRUE(serving.get());
  EXPECT_TRUE(log.Contains(LogLevel::kInfo, "Backend stopped before it served"));
  tasks::SetCommandExecutor(nullptr);
}

// A FIPS build checks the provider once at start-up and goes on either way;
// this machine has no FIPS payload, so the answer is "NOT ready".
TEST(CommandServer, FipsBuildChecksTheProviderAtStartUp) {
  LogCapture log;
  {
    sessions::ScopedFipsBuildForTesting fips(true);
    CommandServer server(common::DEF_CMD_PORT, /*https_enabled=*/false);
  }
  std::vector<std::string> lines = log.Messages(LogLevel::kInfo);
  auto at = [&lines](std::string_view text) {
    return std::find_if(lines.begin(), lines.end(), [text](const std::string& line) { return line.starts_with(text); });
  };
  ASSERT_NE(lines.end(), at("FIPS provider startup check: NOT ready"));
  EXPECT_LT(at("Verifying duplicates"), at("FIPS provider startup check: NOT ready"));
  EXPECT_LT(at("FIPS provider startup check: NOT ready"), at("Initializing backend..Starting server"));
  tasks::SetCommandExecutor(nullptr);
}

TEST(CommandServer, RegistersTheCtrlBreakHandlerOnWindows) {
  LogCapture log;
  test_support::FakeWindowsCalls windows_calls;
  common::ScopedWindowsCallsForTesting calls(&windows_calls);
  {
    common::ScopedPlatformForTesting windows(common::PlatformFamily::kWindows);
    CommandServer server(common::DEF_CMD_PORT, /*https_enabled=*/false);
  }
  ASSERT_TRUE(windows_calls.ctrl_break_handler);
  windows_calls.ctrl_break_handler();
  EXPECT_TRUE(log.Contains(LogLevel::kInfo, "Received Ctrl Break"));
  tasks::SetCommandExecutor(nullptr);
}

TEST(CommandServer, TlsSetUpNeedsTheCredentials) {
  test_support::TempDir empty;
  test_support::ScopedEnv settings("KOVRA_SETTINGS_DIR", empty.path().string());
  EXPECT_THROW(CommandServer(common::DEF_CMD_PORT, /*https_enabled=*/true), common::SettingError);
  tasks::SetCommandExecutor(nullptr);
}

TEST(EntrySteps, TunnelblickFolderIsMadeOnMacOSOnly) {
  test_support::TempDir dir;
  for (auto family : {common::PlatformFamily::kLinux, common::PlatformFamily::kBsd,
                      common::PlatformFamily::kWindows, common::PlatformFamily::kMacOS}) {
    SCOPED_TRACE(common::FamilyName(family));
    common::ScopedPlatformForTesting platform(family);
    const std::string folder = dir.File("Application Support/Tunnelblick");
    std::filesystem::create_directory(dir.File("Application Support"));
    create_tbl_folder(folder);
    EXPECT_EQ(family == common::PlatformFamily::kMacOS, std::filesystem::is_directory(folder));
  }
}

}  // namespace
}  // namespace service
