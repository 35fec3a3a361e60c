#include "sessions/openvpn_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/constants.h"
#include "common/platform.h"
#include "common/unique_fd.h"
#include "host/log.h"
#include "sessions/disconnect.h"
#include "sessions/fips_env.h"
#include "sessions/vpn_cfg_mgr.h"
#include "tasks/base_tasks.h"
#include "tests/support/fake_windows_calls.h"
#include "tests/support/linux_fips_payload.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace sessions {
namespace {

namespace fs = std::filesystem;
using common::PlatformFamily;
using common::ScopedPlatformForTesting;
using host::LogLevel;
using json = nlohmann::json;
using tasks::CommandDescriptor;
using test_support::LogCapture;
using test_support::ReadFile;
using test_support::WriteFile;
using Args = std::vector<std::string>;

constexpr char kProfile[] = "client\ndev tun\nproto udp\nremote 10.99.0.2 1194\nnobind\nverb 3\n";
// A profile whose inline certificate is rendered with its extensions.
constexpr char kProfileWithClientCert[] =
    "client\ndev tun\nremote 10.99.0.2 1194\n<cert>\n"
    "        X509v3 Extended Key Usage:\n            TLS Web Client Authentication\n"
    "        X509v3 Key Usage:\n            Digital Signature\n"
    "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n</cert>\n";

class RecordingHostCalls final : public ConnectHostCalls {
 public:
  void kill_win_openvpn() override { calls.push_back("kill_win_openvpn"); }
  void prioritize_vpn_adapter() override { calls.push_back("prioritize_vpn_adapter"); }
  std::vector<std::string> calls;
};

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VPNCfgMgr::ResetForTesting();
    ResetOpenvpnStateForTesting();
    ResetWinPlatformVersionForTesting();
    SetConnectHostCalls(&host_calls_);
    {
      // The session files live in /var/lib/kovra (this test's own tmpfs)
      // whatever family a test then sets.
      ScopedPlatformForTesting linux_family(PlatformFamily::kLinux);
      files().initialize();
    }
    std::tie(profile_path_, credentials_path_) = Names();
  }
  void TearDown() override {
    SetConnectHostCalls(nullptr);
    VPNCfgMgr::ResetForTesting();
    ResetOpenvpnStateForTesting();
    ResetWinPlatformVersionForTesting();
  }

  static VPNCfgMgr& files() { return VPNCfgMgr::Instance(); }
  static std::pair<std::string, std::string> Names() {
    auto [profile, credentials] = files().get_ovpn_cfg_file_names();
    return {profile.value_or(""), credentials.value_or("")};
  }

  // The argument list of a connect that must succeed.
  Args Connect(const json& args) {
    std::optional<CommandDescriptor> descriptor = func_connect_openvpn(args);
    if (!descriptor) {
      ADD_FAILURE() << "refused";
      return {};
    }
    EXPECT_FALSE(descriptor->shell);
    EXPECT_TRUE(descriptor->callback);
    EXPECT_TRUE(descriptor->permission_fix);
    EXPECT_TRUE(descriptor->threaded);
    EXPECT_EQ(files().content_generation(), descriptor->callback_token);
    return std::get<Args>(descriptor->cmd);
  }

  test_support::TempDir temp_;
  test_support::ScopedEnv systemroot_{"systemroot", temp_.path().string()};
  test_support::FakeWindowsCalls windows_;
  common::ScopedWindowsCallsForTesting use_fake_{&windows_};
  ScopedFipsBuildForTesting fips_off_{false};
  RecordingHostCalls host_calls_;
  LogCapture log_;
  std::string profile_path_, credentials_path_;
};

TEST_F(ConnectTest, ArgumentListsPerFamily) {
  test_support::ScopedEnv path("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
  const std::string mac_up = "scripts/up.sh -9 -d -f -m -w -ptADGNWradsgnw";
  const std::string mac_down = "scripts/down.sh -9 -d -f -m -w -ptADGNWradsgnw";
  const std::string folder = fs::path(profile_path_).parent_path().string();
  const Args tag = {"--setenv", "IV_GUI_VER", "KOVRA-3.0.2", "--push-peer-info"};
  struct Case {
    PlatformFamily family;
    Args platform;  // between the credentials and the version tag
    Args after_tag;
  };
  const Case kCases[] = {
      {PlatformFamily::kWindows, {"bin\\win\\openvpn.exe", "--setenv", "IV_PLAT", "win"}, {}},
      {PlatformFamily::kLinux,
       {"openvpn", "--script-security", "2", "--up-restart", "--up", "scripts/linux.sh", "--down",
        "scripts/linux.sh", "--setenv", "IV_PLAT", "linux"},
       {}},
      {PlatformFamily::kBsd,
       {"/usr/sbin/openvpn", "--script-security", "2", "--up-restart", "--up", "scripts/bsd.sh", "--down",
        "scripts/bsd.sh", "--setenv", "IV_PLAT", "bsd"},
       {}},
      {PlatformFamily::kMacOS,
       {"bin/mac/openvpn", "--script-security", "2", "--up", mac_up, "--down", mac_down, "--setenv", "IV_PLAT", "mac"},
       {"--setenv", "TUNNELBLICK_CONFIG_FOLDER", folder}},
      {PlatformFamily::kOther, {"openvpn"}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(common::FamilyName(c.family));
    ScopedPlatformForTesting platform(c.family);
    ResetOpenvpnStateForTesting();
    Args expected = {c.platform[0], "--config", profile_path_, "--auth-user-pass", credentials_path_};
    expected.insert(expected.end(), c.platform.begin() + 1, c.platform.end());
    expected.insert(expected.end(), tag.begin(), tag.end());
    expected.insert(expected.end(), c.after_tag.begin(), c.after_tag.end());
    expected.insert(expected.end(), {"--log", host::get_openvpn_log_name()});
    EXPECT_EQ(expected, Connect(json::array({kProfile, "user\npass\n", false})));
    if (c.family != PlatformFamily::kWindows) {  // Windows writes CR LF line ends
      EXPECT_EQ(kProfile, ReadFile(profile_path_));
      EXPECT_EQ("user\npass\n", ReadFile(credentials_path_));
    }
  }
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "openvpn_path: openvpn"));
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "Started for profile"));
  EXPECT_TRUE(log_.Contains(LogLevel::kDebug, "command is "));
  for (const std::string& line : log_.Messages(LogLevel::kDebug)) {
    EXPECT_EQ(std::string::npos, line.find("pass\n")) << "credentials never logged: " << line;
  }
}

TEST_F(ConnectTest, TooFewArgumentsRefuseQuietly) {
  ScopedPlatformForTesting platform(PlatformFamily::kLinux);
  EXPECT_EQ(std::nullopt, func_connect_openvpn(json::array({kProfile, "user\npass"})));
  EXPECT_EQ("", ReadFile(profile_path_));
  EXPECT_EQ("", ReadFile(credentials_path_));
  EXPECT_TRUE(log_.Messages(LogLevel::kError).empty());
}

TEST_F(ConnectTest, WindowsTenTidiesUpBeforeLookingAtTheArguments) {
  ScopedPlatformForTesting platform(PlatformFamily::kWindows);
  windows_.version_text = "10.0.19045";
  EXPECT_EQ(std::nullopt, func_connect_openvpn(json::array({kProfile})));
  EXPECT_EQ((std::vector<std::string>{"kill_win_openvpn", "prioritize_vpn_adapter"}), host_calls_.calls);
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "Check and set the VPN adapter priority"));

  host_calls_.calls.clear();
  ResetWinPlatformVersionForTesting();
  windows_.version_text = "6.1.7601";
  EXPECT_EQ(std::nullopt, func_connect_openvpn(json::array({kProfile})));
  EXPECT_TRUE(host_calls_.calls.empty());
}

TEST_F(ConnectTest, CredentialsPairOnlyWhenGiven) {
  ScopedPlatformForTesting platform(PlatformFamily::kOther);
  const Args without = Connect(json::array({kProfile, nullptr, false}));
  EXPECT_EQ(without.end(), std::find(without.begin(), without.end(), "--auth-user-pass"));

  const Args with_empty = Connect(json::array({kProfile, "", false}));
  auto at = std::find(with_empty.begin(), with_empty.end(), "--auth-user-pass");
  ASSERT_NE(with_empty.end(), at);
  EXPECT_EQ(credentials_path_, *(at + 1));
  EXPECT_EQ("", ReadFile(credentials_path_));

  EXPECT_THROW(func_connect_openvpn(json::array({42, nullptr, false})), std::invalid_argument);
  EXPECT_THROW(func_connect_openvpn(json::array({kProfile, json::array({"u"}), false})), std::invalid_argument);
}

TEST_F(ConnectTest, RemoteCertTlsIsDecidedPerConnect) {
  ScopedPlatformForTesting platform(PlatformFamily::kOther);
  auto pairs = [](const Args& args) { return std::count(args.begin(), args.end(), "--remote-cert-tls"); };
  for (int i = 0; i < 2; ++i) {
    const Args args = Connect(json::array({kProfileWithClientCert, nullptr, false}));
    EXPECT_EQ(1, pairs(args));
    EXPECT_EQ("server", *(std::find(args.begin(), args.end(), "--remote-cert-tls") + 1));
  }
  const Args own = Connect(json::array({std::string(kProfileWithClientCert) + "remote-cert-tls server\n", nullptr, false}));
  EXPECT_EQ(0, pairs(own));
  EXPECT_EQ(0, pairs(Connect(json::array({kProfile, nullptr, false}))));
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "remote_cert_tls_str:  --remote-cert-tls server"));
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "remote_cert_tls_str: None"));
}

TEST_F(ConnectTest, MacOverrideSwitchFollowsEachConnect) {
  ScopedPlatformForTesting platform(PlatformFamily::kMacOS);
  const Args on = Connect(json::array({kProfile, nullptr, true}));
  EXPECT_EQ(1, std::count(on.begin(), on.end(), "scripts/up.sh -9 -d -f -m -o -w -ptADGNWradsgnw"));
  EXPECT_EQ(1, std::count(on.begin(), on.end(), "scripts/down.sh -9 -d -f -m -o -w -ptADGNWradsgnw"));
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "Override of manually set DNS is enabled"));
  const Args off = Connect(json::array({kProfile, nullptr, false}));
  EXPECT_EQ(1, std::count(off.begin(), off.end(), "scripts/up.sh -9 -d -f -m -w -ptADGNWradsgnw"));
  EXPECT_EQ(1, std::count(off.begin(), off.end(), "scripts/down.sh -9 -d -f -m -w -ptADGNWradsgnw"));
  EXPECT_EQ(fs::path(profile_path_).parent_path().string(), OpenvpnState().TUNNELBLICK_CONFIG_FOLDER);
}

TEST_F(ConnectTest, RefusedProfileLeavesBothFilesEmpty) {
  ScopedPlatformForTesting platform(PlatformFamily::kLinux);
  for (const char* profile : {"client\nup /tmp/evil.sh\n", ""}) {
    SCOPED_TRACE(profile);
    EXPECT_EQ(std::nullopt, func_connect_openvpn(json::array({profile, "user\npass", false})));
    EXPECT_EQ("", ReadFile(profile_path_));
    EXPECT_EQ("", ReadFile(credentials_path_));
  }
  EXPECT_TRUE(log_.Contains(LogLevel::kError,
                            "SECURITY: refusing VPN connect due to dangerous/unsupported parameters in ovpn profile: "
                            "up /tmp/evil.sh"));
  // Not UTF-8: no verdict at all, and the credentials go all the same.
  EXPECT_EQ(std::nullopt, func_connect_openvpn(json::array({"client\n\xff\n", "user\npass", false})));
  EXPECT_EQ("", ReadFile(credentials_path_));
}

TEST_F(ConnectTest, SecureDirectoryUnavailable) {
  ScopedPlatformForTesting platform(PlatformFamily::kLinux);
  VPNCfgMgr::ResetForTesting();
  fs::remove_all("/var/lib/kovra");
  WriteFile("/var/lib/kovra", "");
  EXPECT_EQ(std::nullopt, func_connect_openvpn(json::array({kProfile, "user\npass", false})));
  EXPECT_TRUE(log_.Contains(LogLevel::kError, "SECURITY: refusing VPN connect because secure config dir is unavailable: "));
  fs::remove("/var/lib/kovra");
}

TEST_F(ConnectTest, FipsBuildMarksTheVersionAndRefusesWithoutTheProvider) {
  ScopedPlatformForTesting platform(PlatformFamily::kMacOS);
  ScopedFipsBuildForTesting fips(true);
  ResetOpenvpnStateForTesting();
  EXPECT_EQ(R"( --script-security 2 --up scripts/up.sh\ -9\ -d\ -f\ -m\ -w\ -ptADGNWradsgnw)"
            R"( --down scripts/down.sh\ -9\ -d\ -f\ -m\ -w\ -ptADGNWradsgnw --setenv IV_PLAT mac)"
            R"( --setenv IV_GUI_VER "KOVRA-3.0.2 FIPS 140-3" --push-peer-info)",
            OpenvpnState().OPENVPN_PARAMS);
  // No payload under the working directory: refused before any file is written.
  EXPECT_EQ(std::nullopt, func_connect_openvpn(json::array({kProfile, "user\npass", false})));
  EXPECT_EQ("", ReadFile(credentials_path_));
  const std::vector<std::string> errors = log_.Messages(LogLevel::kError);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ("FIPS required but provider not ready; refusing to connect", errors.back());
}

TEST_F(ConnectTest, FipsBuildStartsTheInstalledOpenvpnWithTheProviderEnvironment) {
  std::optional<CommandDescriptor> descriptor;
  {
    test_support::ScopedLinuxFipsPayload payload("#!/bin/sh\nprintf '  fips\\n    status: active\\n'\n");
    ASSERT_TRUE(payload.mounted()) << std::strerror(errno);
    ScopedPlatformForTesting platform(PlatformFamily::kLinux);
    ScopedFipsBuildForTesting fips(true);
    ResetOpenvpnStateForTesting();
    descriptor = func_connect_openvpn(json::array({kProfile, nullptr, false}));
  }
  ASSERT_TRUE(descriptor.has_value());
  const Args args = std::get<Args>(descriptor->cmd);
  EXPECT_EQ("/usr/bin/KOVRA_bin/openvpn", args.front());
  EXPECT_NE(args.end(), std::find(args.begin(), args.end(), "KOVRA-3.0.2 FIPS 140-3"));
  EXPECT_EQ("/usr/bin/KOVRA_bin/openssl.cnf", descriptor->env_extra["OPENSSL_CONF"]);
  EXPECT_EQ("/usr/bin/KOVRA_bin/ossl-modules", descriptor->env_extra["OPENSSL_MODULES"]);
  EXPECT_EQ("/usr/bin/KOVRA_bin", descriptor->env_extra["OPENSSL_CONF_INCLUDE"]);
  EXPECT_EQ(4u, descriptor->env_extra.size());
  // The connect's own lines, then the probe's.
  const std::vector<std::string> lines = log_.Messages(LogLevel::kInfo);
  EXPECT_EQ(2, std::count_if(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.starts_with("FIPS: OPENSSL_CONF="); }));
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "FIPS provider ACTIVE"));
}

TEST_F(ConnectTest, BsdWithoutOpenvpnOnThePathHasNoExecutable) {
  ScopedPlatformForTesting platform(PlatformFamily::kBsd);
  test_support::ScopedEnv path("PATH", temp_.path().string());
  ResetOpenvpnStateForTesting();
  EXPECT_EQ("", OpenvpnState().OPENVPN);
}

// --- The exit watcher and the notification --------------------------------

// The desktop program's notification listener on 127.0.0.1:15395 (this
// test's own loopback). It answers nothing when `silent`.
class NotificationListener {
 public:
  explicit NotificationListener(bool silent = false) {
    socket_ = common::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(common::DEF_HTTP_PORT);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&where), sizeof(where)));
    EXPECT_EQ(0, ::listen(socket_.get(), 4));
    thread_ = std::thread([this, silent] {
      common::UniqueFd peer(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer.valid()) return;
      // What the session files hold the moment the notification arrives.
      auto [profile, credentials] = VPNCfgMgr::Instance().get_ovpn_cfg_file_names();
      files_at_notification_ = ReadFile(profile.value_or("")) + ReadFile(credentials.value_or(""));
      std::string head;
      char buffer[512];
      ssize_t n;
      while (head.find("\r\n\r\n") == std::string::npos && (n = ::recv(peer.get(), buffer, sizeof(buffer), 0)) > 0) {
        head.append(buffer, n);
      }
      request_.set_value(head);
      if (silent) {
        while (::recv(peer.get(), buffer, sizeof(buffer), 0) > 0) {
        }
        return;
      }
      const char answer[] = "HTTP/1.0 200 OK\r\n\r\n";
      ::send(peer.get(), answer, sizeof(answer) - 1, MSG_NOSIGNAL);
    });
  }
  ~NotificationListener() {
    ::shutdown(socket_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::string Request() { return request_.get_future().get(); }
  std::string files_at_notification_;

 private:
  common::UniqueFd socket_;
  std::promise<std::string> request_;
  std::thread thread_;
};

class ExitWatcherTest : public ConnectTest {
 protected:
  // A stand-in OpenVPN that writes and ends with `status`.
  std::unique_ptr<tasks::ChildProcess> Start(const std::string& script) {
    tasks::SpawnRequest request;
    request.command = Args{"sh", "-c", script};
    request.shell = false;
    std::error_code error;
    auto child = tasks::Spawn(request, error);
    EXPECT_TRUE(child) << error.message();
    return child;
  }
  uint64_t Fill() {
    files().set_ovpn_content(kProfile, "user\npass");
    return files().content_generation();
  }
};

TEST_F(ExitWatcherTest, EmptiesTheFilesThenNotifies) {
  NotificationListener listener;
  const uint64_t session = Fill();
  auto child = Start("echo out; echo err >&2; exit 3");
  const int pid = child->pid();
  tasks::Tasks::openvpn_pid = pid;
  ProcessThreadCE(std::move(child), json(42), true, session);
  EXPECT_TRUE(listener.Request().starts_with("GET /?propid=" + std::to_string(pid) + " HTTP/1.1\r\n"));
  EXPECT_EQ("", listener.files_at_notification_) << "emptied before the notification";
  EXPECT_EQ(0, tasks::Tasks::openvpn_pid.load());
  EXPECT_EQ("", ReadFile(credentials_path_));
  std::vector<std::string> lines = log_.Messages(LogLevel::kInfo);
  lines.erase(lines.begin(), std::find(lines.begin(), lines.end(), "in communicate thread\n"));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ("Disconnected for profile", lines.at(1));
  EXPECT_EQ("CBRN42 R: out\n E: err\n C: 3", lines.at(2));
}

TEST_F(ExitWatcherTest, NobodyListening) {
  const uint64_t session = Fill();
  auto child = Start("exit 0");
  tasks::Tasks::openvpn_pid = child->pid();
  ProcessThreadCE(std::move(child), json(7), false, session);
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "Could not send Disconnect Callback to main"));
  EXPECT_FALSE(log_.Contains(LogLevel::kInfo, "CBRN7")) << "quiet run, nothing to report";
  EXPECT_EQ("", ReadFile(profile_path_));
}

TEST_F(ExitWatcherTest, ANewerSessionKeepsItsIdAndItsFiles) {
  // A newer OpenVPN is recorded.
  uint64_t session = Fill();
  auto child = Start("exit 0");
  tasks::Tasks::openvpn_pid = 999999;
  ProcessThreadCE(std::move(child), json(1), true, session);
  EXPECT_EQ(999999, tasks::Tasks::openvpn_pid.load());
  EXPECT_EQ("user\npass", ReadFile(credentials_path_));

  // A newer connect has filled the files but not yet started its OpenVPN.
  session = Fill();
  child = Start("exit 0");
  tasks::Tasks::openvpn_pid = child->pid();
  Fill();
  ProcessThreadCE(std::move(child), json(2), true, session);
  EXPECT_EQ(0, tasks::Tasks::openvpn_pid.load());
  EXPECT_EQ("user\npass", ReadFile(credentials_path_));

  // Nothing newer: the slot already empty and the same fill.
  session = Fill();
  child = Start("exit 0");
  tasks::Tasks::openvpn_pid = 0;
  ProcessThreadCE(std::move(child), json(3), true, session);
  EXPECT_EQ("", ReadFile(credentials_path_));
}

TEST_F(ExitWatcherTest, AListenerThatNeverAnswersDoesNotHoldTheWatcher) {
  NotificationListener listener(/*silent=*/true);
  auto child = Start("exit 0");
  const int pid = child->pid();
  ProcessThreadCE(std::move(child), json(5), true, Fill());
  EXPECT_NE(std::string::npos, listener.Request().find("?propid=" + std::to_string(pid)));
  EXPECT_FALSE(log_.Contains(LogLevel::kInfo, "Could not send Disconnect Callback to main"));
}

}  // namespace
}  // namespace sessions
