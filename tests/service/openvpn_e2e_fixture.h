#pragma once

// The fixture of the end-to-end sessions: a real OpenVPN tunnel through the
// real kovra-rp, to a throw-away OpenVPN server in a network namespace of
// its own (tests/e2e/vpn_server.sh), joined by a veth pair to the test's
// namespace, where the service runs. KOVRA_SOURCE_DIR, KOVRA_RP_PATH and
// KOVRA_CTL_PATH come from the test binary's build.

#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/exit_listener.h"
#include "tests/service/wire_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_credentials.h"

namespace e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test_support::ReadFile;
using test_support::RunShell;
using test_support::WriteFile;

inline constexpr char kPassword[] = "correct horse";
inline constexpr char kServerTunnelAddress[] = "10.8.0.1";

inline std::string Quote(const std::string& text) { return "'" + text + "'"; }

// A shell command running in the background, its output in a file.
class Background {
 public:
  Background(const std::string& command, const std::string& output) : output_(output) {
    const std::string line = command + " >" + Quote(output) + " 2>&1";
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(line.c_str()), nullptr};
    if (::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Background() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status, or -1 when it did not end within `limit`.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }
  std::string Output() const { return ReadFile(output_); }

 private:
  std::string output_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

inline bool Eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return condition();
}

class OpenvpnSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // The service finds its platform scripts under its working directory,
    // as an installed service does under its installation folder.
    fs::create_directories(service_dir());
    fs::create_directory_symlink(fs::path(KOVRA_SOURCE_DIR) / "scripts", fs::path(service_dir()) / "scripts");
    service_ = std::make_unique<wire::ServiceProcess>(service_dir());
    ASSERT_TRUE(service_->WaitUntilServing()) << service_->Output();
  }

  void TearDown() override {
    if (service_) {
      // An OpenVPN that a failed test left running would hold the service
      // (it waits for its children) and this namespace.
      RunShell("pkill -TERM -P " + std::to_string(service_->pid()) + " openvpn");
      service_->Signal(SIGINT);
      EXPECT_EQ(0, service_->WaitForExit(std::chrono::seconds(30))) << service_->Output();
      // Credentials never reach the service's log or its standard output.
      EXPECT_EQ(std::string::npos, wire::ServerLog().find(kPassword));
      EXPECT_EQ(std::string::npos, service_->Output().find(kPassword));
    }
    StopServer();
  }

  // Starts the server, with `options` of vpn_server.sh start; it writes a
  // new PKI and profile each time.
  void StartServer(const std::string& options = "") {
    const test_support::CommandResult started = RunShell(std::string(KOVRA_SOURCE_DIR) +
                                                         "/tests/e2e/vpn_server.sh start " + Quote(server_dir()) +
                                                         (options.empty() ? "" : " " + options));
    ASSERT_EQ(0, started.status) << started.output;
  }
  void StopServer() {
    RunShell(std::string(KOVRA_SOURCE_DIR) + "/tests/e2e/vpn_server.sh stop " + Quote(server_dir()));
  }

  std::string server_dir() const { return dir_.File("server"); }
  std::string service_dir() const { return dir_.File("service"); }
  std::string profile() const { return dir_.File("server/client.ovpn"); }
  std::string credentials() const { return dir_.File("server/credentials"); }

  static test_support::CommandResult Ctl(const std::string& arguments) {
    return RunShell(std::string(KOVRA_CTL_PATH) + " " + arguments);
  }

  // The session files in the secure folder: everything but the up script's
  // notes of its DNS changes (dns.DEVICE).
  // The regular files only: a running OpenVPN's management socket lies
  // beside its session files.
  static std::vector<fs::path> SessionFilePaths() {
    std::vector<fs::path> paths;
    for (const auto& entry : fs::directory_iterator("/var/lib/kovra")) {
      if (entry.is_regular_file() && !entry.path().filename().string().starts_with("dns.")) {
        paths.push_back(entry.path());
      }
    }
    return paths;
  }
  // Their names, for a failure's message.
  static std::string SessionFileNames() {
    std::string names;
    for (const auto& entry : fs::directory_iterator("/var/lib/kovra")) names += entry.path().filename().string() + " ";
    return names;
  }
  // The session files' contents, both together.
  static std::string SessionFiles() {
    std::string all;
    for (const fs::path& path : SessionFilePaths()) all += ReadFile(path.string());
    return all;
  }

  // The session files that a running OpenVPN was given.
  struct SessionArguments {
    std::string config, credentials;
  };
  static SessionArguments ArgumentsOf(int pid) {
    const std::string cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    for (size_t start = 0, end; start < cmdline.size(); start = end + 1) {
      end = cmdline.find('\0', start);
      if (end == std::string::npos) end = cmdline.size();
      args.push_back(cmdline.substr(start, end - start));
    }
    SessionArguments found;
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--config") found.config = args[i + 1];
      if (args[i] == "--auth-user-pass") found.credentials = args[i + 1];
    }
    EXPECT_NE("", found.config) << "not an OpenVPN of the service: " << pid << "\n"
                                << ReadFile("/var/log/BrenvikVPNS/bnkopenvpn.log") << wire::ServerLog();
    return found;
  }

  // The reason that the exit notification about `pid` gives; fails the
  // test, without hanging it, when the process has not ended within 60 s.
  static std::string AwaitEnd(service::ExitNotificationListener& listener, int pid) {
    const service::ExitWait waited = listener.WaitFor(pid, std::chrono::seconds(60));
    EXPECT_EQ(service::ExitWait::Status::kEnded, waited.status)
        << "OpenVPN " << pid << " did not end within 60 s\n" << wire::ServerLog();
    return waited.reason;
  }

  // Two members of the group "kovra", alice and carol, who may send
  // requests: accounts of this test's mount namespace only (copies of
  // /etc/passwd and /etc/group mounted over the machine's), with the
  // channel's client settings readable by the group, and the profile and
  // credentials copied where they can read them. Undone with the namespace.
  static constexpr uid_t kAlice = 61001;
  static constexpr uid_t kCarol = 61003;
  static constexpr gid_t kMembers = 61000;
  static constexpr char kMemberFolder[] = "/tmp/kovra-members";
  void AddMembers() {
    fs::create_directories(std::string(kMemberFolder) + "/settings");
    fs::permissions(kMemberFolder, fs::perms(0755));
    fs::permissions(std::string(kMemberFolder) + "/settings", fs::perms(0755));
    std::string passwd = ReadFile("/etc/passwd"), group;
    passwd += "alice:x:61001:61000::/tmp:/bin/sh\ncarol:x:61003:61000::/tmp:/bin/sh\n";
    // The machine's own group of that name (a package installed here) gives
    // way to this one.
    std::string machine_groups = ReadFile("/etc/group");
    for (size_t start = 0, end; start < machine_groups.size(); start = end + 1) {
      end = machine_groups.find('\n', start);
      if (end == std::string::npos) end = machine_groups.size();
      const std::string line = machine_groups.substr(start, end - start);
      if (!line.starts_with("kovra:") && !line.empty()) group += line + "\n";
    }
    group += "kovra:x:61000:alice,carol\n";
    WriteFile(std::string(kMemberFolder) + "/passwd", passwd);
    WriteFile(std::string(kMemberFolder) + "/group", group);
    for (const char* name : {"passwd", "group"}) {
      fs::permissions(std::string(kMemberFolder) + "/" + name, fs::perms(0644));
      ASSERT_EQ(0, ::mount((std::string(kMemberFolder) + "/" + name).c_str(), (std::string("/etc/") + name).c_str(),
                           nullptr, MS_BIND, nullptr));
    }
    for (const auto& entry : fs::directory_iterator(test_support::TestCredentialsDir())) {
      if (!entry.is_regular_file()) continue;
      const fs::path copy = fs::path(kMemberFolder) / "settings" / entry.path().filename();
      fs::copy_file(entry.path(), copy, fs::copy_options::overwrite_existing);
      fs::permissions(copy, fs::perms(0644));
    }
    const std::string key = std::string(kMemberFolder) + "/settings/CL_AUTH_KEY_CONTENT";
    ASSERT_EQ(0, ::chown(key.c_str(), 0, kMembers));
    fs::permissions(key, fs::perms(0640));
    for (const char* name : {"client.ovpn", "credentials"}) {
      const fs::path copy = fs::path(kMemberFolder) / name;
      fs::copy_file(fs::path(server_dir()) / name, copy, fs::copy_options::overwrite_existing);
      ASSERT_EQ(0, ::chown(copy.c_str(), 0, kMembers));
      fs::permissions(copy, fs::perms(0640));
    }
  }
  void TearDownMembers() {
    ::umount("/etc/passwd");
    ::umount("/etc/group");
  }
  // kovra-ctl `arguments` as the member `uid`, as a shell command line.
  static std::string AsMember(uid_t uid, const std::string& arguments) {
    return "env HOME=/tmp KOVRA_SETTINGS_DIR=" + std::string(kMemberFolder) + "/settings setpriv --reuid " +
           std::to_string(uid) + " --regid " + std::to_string(kMembers) + " --groups " + std::to_string(kMembers) +
           " " + KOVRA_CTL_PATH + " " + arguments;
  }
  static std::string MemberFile(const std::string& name) { return std::string(kMemberFolder) + "/" + name; }

  static bool TunnelCarriesPing() {
    return RunShell(std::string("ping -c 1 -W 2 ") + kServerTunnelAddress + " >/dev/null").status == 0;
  }

  test_support::TempDir dir_;
  std::unique_ptr<wire::ServiceProcess> service_;
};

}  // namespace e2e
