#include "service/command_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/platform.h"
#include "common/settings.h"
#include "common/windows_calls.h"
#include "log/log.h"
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

// A plain socket whose writes go as `script` says, one entry per call
// (kOk: to the socket itself), and to the socket once it is used up.
class ScriptedWrites final : public Transport {
 public:
  ScriptedWrites(common::UniqueFd socket, std::vector<IoStatus> script)
      : plain_(MakePlainTransport(std::move(socket))), script_(std::move(script)) {}

  int fd() const override { return plain_->fd(); }
  IoStatus Handshake() override { return plain_->Handshake(); }
  IoResult Read(char* buffer, size_t size) override { return plain_->Read(buffer, size); }
  IoResult Write(const char* data, size_t size) override {
    const IoStatus next = writes_ < script_.size() ? script_[writes_] : IoStatus::kOk;
    ++writes_;
    if (next == IoStatus::kOk) return plain_->Write(data, size);
    return {0, next, next == IoStatus::kFailed ? "Broken pipe" : ""};
  }
  void Shutdown() override { plain_->Shutdown(); }

 private:
  std::unique_ptr<Transport> plain_;
  std::vector<IoStatus> script_;
  size_t writes_ = 0;
};

// A GET is answered in two writes, the head and then the body; whichever
// fails, the failure is logged exactly once.
TEST(CHTTPServer, AFailedWriteIsLoggedOnce) {
  struct Case {
    const char* name;
    std::vector<IoStatus> writes;
    LogLevel level;
    std::string line;
  };
  const Case kCases[] = {
      {"the head fails", {IoStatus::kFailed}, LogLevel::kInfo, "cannot send the response head: Broken pipe"},
      {"the body fails", {IoStatus::kOk, IoStatus::kFailed}, LogLevel::kError, "Exception at SendResponse Broken pipe"},
      {"the head waits for the socket, then the body fails",
       {IoStatus::kWantWrite, IoStatus::kFailed},
       LogLevel::kError,
       "Exception at SendResponse Broken pipe"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    tasks::disconnected = false;
    std::error_code error;
    common::UniqueFd listener = BindListener("127.0.0.1", 0, error);
    ASSERT_TRUE(listener.valid()) << error.message();
    sockaddr_in where{};
    socklen_t size = sizeof(where);
    ASSERT_EQ(0, ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&where), &size));
    CHTTPServer server(
        std::move(listener),
        [&c](common::UniqueFd socket) { return std::make_unique<ScriptedWrites>(std::move(socket), c.writes); }, {});
    WakePipe wake;
    std::thread serving([&server, &wake] { server.loop().Run(wake.read_fd()); });

    common::UniqueFd peer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const char request[] = "GET / HTTP/1.0\r\n\r\n";
    if (::connect(peer.get(), reinterpret_cast<sockaddr*>(&where), sizeof(where)) == 0) {
      EXPECT_EQ(static_cast<ssize_t>(sizeof(request) - 1), ::send(peer.get(), request, sizeof(request) - 1, 0));
      // Closed by the loop once the answer has failed (the head may have
      // come first).
      pollfd readable{peer.get(), POLLIN, 0};
      char buffer[4096];
      bool closed = false;
      while (!closed && ::poll(&readable, 1, 10'000) == 1) closed = ::recv(peer.get(), buffer, sizeof(buffer), 0) <= 0;
      EXPECT_TRUE(closed) << "still open 10 s after the request";
    } else {
      ADD_FAILURE() << "cannot connect: " << std::strerror(errno);
    }
    wake.Notify('s');
    serving.join();

    std::vector<std::string> about_it;
    for (const auto& record : log.records()) {
      if (record.message.find("Broken pipe") != std::string::npos) about_it.push_back(record.message);
    }
    EXPECT_EQ(std::vector<std::string>{c.line}, about_it);
    EXPECT_TRUE(log.Contains(c.level, c.line));
  }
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
