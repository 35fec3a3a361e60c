// The fault suite: the real service, the real OpenVPN and the test server,
// and one fault at a time of those that a service running as root for
// months meets: its own death at any moment, a full disk, a DNS tool that
// hangs or fails, no OpenVPN or no tun device, a start-up where things are
// already wrong. Each row is the fault, what the service must do, and the
// same demand afterwards: nothing left behind (no session file, DNS note,
// OpenVPN, tunnel or zombie), and the service still serving.

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/command_server.h"
#include "tests/service/footprint.h"
#include "tests/service/openvpn_e2e_fixture.h"
#include "tests/service/wire_client.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using e2e::Background;
using e2e::Eventually;
using e2e::Quote;
using test_support::ReadFile;
using test_support::RunShell;
using test_support::WriteFile;
constexpr auto npos = std::string::npos;

constexpr char kSecureFolder[] = "/var/lib/kovra";
constexpr char kLogFolder[] = "/var/log/BrenvikVPNS";
constexpr char kResolvconfLog[] = "/tmp/kovra-stand-ins/resolvconf.log";

// The whole text of a process's /proc/PID/cmdline, NULs as blanks.
std::string CommandLineOf(const std::string& pid) {
  std::string line = ReadFile("/proc/" + pid + "/cmdline");
  for (char& c : line) c = c == '\0' ? ' ' : c;
  return line;
}

class FaultSuite : public e2e::OpenvpnSessionTest {
 public:
  void TearDown() override {
    if (service_) {
      EXPECT_TRUE(Eventually([this] { return LeftBehind().empty(); }, std::chrono::seconds(20)))
          << "left behind: " << LeftBehind() << "\n"
          << wire::ServerLog();
      EXPECT_EQ(0, Ctl("status").status) << "still serving";
    }
    for (const std::string& mount : mounts_) ::umount2(mount.c_str(), MNT_DETACH);
    e2e::OpenvpnSessionTest::TearDown();
  }

  // --- The rows -----------------------------------------------------------

  // kill -9 of the service (an OOM kill, a crash) under a connected session:
  // the next start ends the OpenVPN it left, takes back its DNS and removes
  // its files, one line each.
  void ServiceKilledWhileConnected() {
    UseResolvconf();
    const int pid = Connect();
    ASSERT_TRUE(Eventually([&] { return ReadFile(kResolvconfLog).find("-a tun0.openvpn") != npos; }))
        << ReadFile("/var/log/BrenvikVPNS/bnkopenvpn.log");
    KillService();
    ASSERT_EQ(0, ::kill(pid, 0)) << "OpenVPN outlived its service";
    EXPECT_TRUE(TunnelCarriesPing());

    StartService();
    EXPECT_NE(0, ::kill(pid, 0)) << "the orphan still runs";
    const std::string log = wire::ServerLog();
    EXPECT_NE(npos, log.find("OpenVPN " + std::to_string(pid) +
                             " was left running by an earlier run of the service: ending it"))
        << log;
    EXPECT_NE(npos, ReadFile(kResolvconfLog).find("-d tun0.openvpn")) << ReadFile(kResolvconfLog);
    ExpectNextSessionWorks();
  }

  // kill -9 of the service while its OpenVPN still tries to reach a server.
  void ServiceKilledWhileConnecting() {
    std::string profile = ReadFile(this->profile());
    profile.replace(profile.find("remote 10.99.0.2 1194"), 21, "remote 10.99.0.2 1199");
    WriteFile(dir_.File("nobody.ovpn"), profile);
    const int pid = Connect(dir_.File("nobody.ovpn"));
    ASSERT_TRUE(Eventually([] { return ReadFile("/var/log/BrenvikVPNS/bnkopenvpn.log").find("Connection refused") != npos; }))
        << ReadFile("/var/log/BrenvikVPNS/bnkopenvpn.log");
    KillService();
    ASSERT_EQ(0, ::kill(pid, 0));
    StartService();
    EXPECT_NE(0, ::kill(pid, 0)) << "the orphan still runs";
    ExpectNextSessionWorks();
  }

  // What a service killed between writing a session's files and starting
  // its OpenVPN leaves: the pair (credentials in it), and a management
  // socket of an OpenVPN that died with it. The next start removes each,
  // naming it.
  void ServiceKilledBetweenFilesAndOpenvpn() {
    StopService();
    const std::vector<std::string> left = {"kjnsdfBSDFBq1w2e3", "sdfvSDFVGvq1w2e3", "kjnsdfBSDFBq1w2e3.mgmt"};
    for (const std::string& name : left) {
      WriteFile(std::string(kSecureFolder) + "/" + name, "client\nalice\n" + std::string(e2e::kPassword) + "\n");
      ::chmod((std::string(kSecureFolder) + "/" + name).c_str(), 0600);
    }
    StartService();
    for (const std::string& name : left) {
      EXPECT_FALSE(fs::exists(std::string(kSecureFolder) + "/" + name)) << name;
      EXPECT_NE(npos, wire::ServerLog().find("Removed a session file that an earlier run left: " +
                                              std::string(kSecureFolder) + "/" + name + " \n"))
          << wire::ServerLog();
    }
    ExpectNextSessionWorks();
  }

  // `kovra-rp credentials generate` killed at every moment of its run:
  // afterwards the folder holds the old set whole (or none), never a mix,
  // and the next run leaves no staging folder with keys in it.
  void CredentialsGenerateKilledPartWay() {
    const std::string parent = dir_.File("settings-parent");
    const std::string settings = parent + "/settings";
    fs::create_directories(parent);
    const std::string generate =
        std::string(KOVRA_RP_PATH) + " credentials generate --group root --dir " + Quote(settings);
    ASSERT_EQ(0, RunShell(generate).status);
    const std::string old_key = ReadFile(settings + "/BACK_KEY_CONTENT");
    // The key and the certificate of the service come from one run.
    auto one_set = [&] {
      const std::string cert_key =
          RunShell("openssl x509 -noout -pubkey -in " + Quote(settings + "/BACK_SERVER_CERT_ONLY")).output;
      return !cert_key.empty() &&
             cert_key == RunShell("openssl pkey -pubout -in " + Quote(settings + "/BACK_KEY_CONTENT")).output &&
             fs::exists(settings + "/CL_AUTH_CA_INTER") && fs::exists(settings + "/LOCALHOST_ADDR");
    };
    for (int delay_ms = 0; delay_ms < 3000; delay_ms += 40) {
      SCOPED_TRACE("killed after " + std::to_string(delay_ms) + " ms");
      Background run(generate + " --force", dir_.File("generate.txt"));
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      RunShell("pkill -KILL -f -- " + Quote("credentials generate --group root --dir " + settings));
      run.Wait(std::chrono::seconds(10));
      ASSERT_TRUE(one_set()) << "a mix of two runs, or a half set";
      if (ReadFile(settings + "/BACK_KEY_CONTENT") != old_key) break;  // this run got to the end
    }
    ASSERT_EQ(0, RunShell(generate + " --force").status);
    for (const auto& entry : fs::directory_iterator(parent)) {
      EXPECT_EQ("settings", entry.path().filename().string()) << "a staging folder stayed";
    }
  }

  // /var/lib/kovra full: the connect is refused with the reason, nothing
  // of the pair is left, and the next connect, once there is room, works.
  void SecureFolderFull() {
    Mount("tmpfs", kSecureFolder, "size=64k,mode=0700");
    RunShell(std::string("dd if=/dev/zero of=") + kSecureFolder + "/filler bs=4k count=100 2>/dev/null");
    ExpectConnectRefused("the session files could not be written: No space left on device");
    EXPECT_NE(npos, wire::ServerLog().find("Refusing the VPN connect: the session files could not be written: cannot "
                                           "write /var/lib/kovra/"))
        << wire::ServerLog();
    EXPECT_EQ("filler ", SecureFolderEntries()) << "nothing of the pair";
    fs::remove(std::string(kSecureFolder) + "/filler");
    ExpectNextSessionWorks();
  }

  // The log folder full: requests are served, a session runs, no busy loop;
  // the first record lost is said on standard error, and the gap is shown
  // in the log once it can be written again.
  void LogFolderFull() {
    StopService();
    Mount("tmpfs", kLogFolder, "size=256k,mode=0755");
    StartService();
    RunShell(std::string("dd if=/dev/zero of=") + kLogFolder + "/filler bs=4k count=100 2>/dev/null");
    const int pid = Connect();
    EXPECT_TRUE(Eventually(TunnelCarriesPing)) << "a session runs while the log folder is full";
    // The DNS went in (the stand-in resolvectl took it), and a platform
    // script whose messages cannot be written does not report it failed.
    EXPECT_TRUE(Eventually([] { return ReadFile("/tmp/kovra-stand-ins/resolvectl.log").find("dns tun0 ") != npos; }));
    EXPECT_EQ(npos, service_->Output().find("could not be applied")) << service_->Output();
    const double busy = CpuSecondsOver(service_->pid(), std::chrono::seconds(2));
    EXPECT_LT(busy, 0.5) << "the service spins on the full disk";
    EXPECT_EQ(0, Ctl("disconnect").status);
    EXPECT_TRUE(Eventually([&] { return ::kill(pid, 0) != 0; }));
    const std::string said = service_->Output();
    EXPECT_NE(npos, said.find("cannot write log file /var/log/BrenvikVPNS/server.log (records go to standard output "
                              "only until it can be written)"))
        << said;
    fs::remove(std::string(kLogFolder) + "/filler");
    ExpectNextSessionWorks();
    EXPECT_NE(npos, wire::ServerLog().find("log record(s) could not be written to this file from ")) << wire::ServerLog();
  }

  // OpenVPN's own log cannot be written (a full disk for that file alone):
  // the platform script's messages go nowhere, and the DNS change it made
  // is still not reported as failed in the service's log.
  void OpenvpnLogFull() {
    WriteFile(std::string(kLogFolder) + "/bnkopenvpn.log", "");
    Mount("/dev/full", std::string(kLogFolder) + "/bnkopenvpn.log", "", MS_BIND);
    const int pid = Connect();
    EXPECT_TRUE(Eventually(TunnelCarriesPing));
    EXPECT_TRUE(Eventually([] { return ReadFile("/tmp/kovra-stand-ins/resolvectl.log").find("dns tun0 ") != npos; }));
    EXPECT_EQ(0, Ctl("disconnect").status);
    EXPECT_TRUE(Eventually([&] { return ::kill(pid, 0) != 0; }));
    EXPECT_EQ(npos, wire::ServerLog().find("could not be applied")) << wire::ServerLog();
  }

  // A DNS tool that never returns, at up and at down: each call is ended
  // after its bound, the tunnel comes up without the DNS, the session ends
  // when asked, both failures are in the session's state and the log, and
  // the next connect works once the tool does.
  void DnsToolHangs() {
    UseResolvconf("exec sleep 1000\n");
    Background connect(std::string(KOVRA_CTL_PATH) + " connect " + Quote(profile()) + " --credentials " +
                           Quote(credentials()) + " --wait",
                       dir_.File("connect.txt"));
    ASSERT_TRUE(Eventually([&] { return connect.Output().find("kovra-ctl: connected to ") != npos; },
                           std::chrono::seconds(60)))
        << connect.Output() << ReadFile("/var/log/BrenvikVPNS/bnkopenvpn.log");
    EXPECT_NE(npos, connect.Output().find("kovra-ctl: warning: DNS not applied: the DNS settings that the server "
                                          "pushed for tun0 could not be applied (resolvconf -a tun0.openvpn failed)"))
        << connect.Output();
    EXPECT_TRUE(TunnelCarriesPing());
    EXPECT_NE(npos, ReadFile("/var/log/BrenvikVPNS/bnkopenvpn.log")
                        .find("resolvconf did not finish within 10 s and was ended"));
    EXPECT_EQ(0, Ctl("disconnect").status);
    EXPECT_EQ(0, connect.Wait(std::chrono::seconds(60))) << connect.Output() << wire::ServerLog();
    EXPECT_NE(npos, wire::ServerLog().find("the DNS settings of tun0 could not be taken back (resolvconf -d "
                                           "tun0.openvpn failed)"))
        << wire::ServerLog();
    EXPECT_TRUE(Eventually([] { return RunShell("pgrep -x sleep").output.empty(); }, std::chrono::seconds(15)))
        << "a hung tool outlived its bound";
    UseResolvconf();
    ExpectNextSessionWorks();
  }

  // A DNS tool that fails at up and at down: the same, without the wait.
  void DnsToolFails() {
    UseResolvconf("exit 1\n");
    Background connect(std::string(KOVRA_CTL_PATH) + " connect " + Quote(profile()) + " --credentials " +
                           Quote(credentials()) + " --wait",
                       dir_.File("connect.txt"));
    ASSERT_TRUE(Eventually([&] { return connect.Output().find("kovra-ctl: connected to ") != npos; }))
        << connect.Output();
    EXPECT_NE(npos, connect.Output().find("kovra-ctl: warning: DNS not applied:")) << connect.Output();
    EXPECT_NE(npos, Ctl("status").output.find("DNS not applied:")) << Ctl("status").output;
    EXPECT_EQ(0, Ctl("disconnect").status);
    EXPECT_EQ(0, connect.Wait()) << connect.Output();
    EXPECT_NE(npos, wire::ServerLog().find("could not be taken back (resolvconf -d tun0.openvpn failed)"));
    UseResolvconf();
    ExpectNextSessionWorks();
  }

  // No OpenVPN on the service's search path.
  void OpenvpnMissing() {
    StopService();
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", "/tmp/kovra-stand-ins:/usr/local/bin:/usr/bin:/bin", 1);
    StartService();
    ::setenv("PATH", path.c_str(), 1);
    ExpectConnectRefused("openvpn could not be started (No such file or directory)");
    EXPECT_EQ("", SecureFolderEntries());
  }

  // An OpenVPN that is not executable.
  void OpenvpnNotExecutable() {
    WriteFile(dir_.File("openvpn"), "not a program\n");
    ::chmod(dir_.File("openvpn").c_str(), 0644);
    Mount(dir_.File("openvpn"), "/usr/sbin/openvpn", "", MS_BIND);
    ExpectConnectRefused("openvpn could not be started (Permission denied)");
    EXPECT_EQ("", SecureFolderEntries());
  }

  // No tun device: OpenVPN starts and ends at once; the caller reads the
  // line that names the device.
  void TunUnavailable() {
    Mount("tmpfs", "/dev/net", "mode=0755");
    Background connect(std::string(KOVRA_CTL_PATH) + " connect " + Quote(profile()) + " --credentials " +
                           Quote(credentials()) + " --wait",
                       dir_.File("connect.txt"));
    EXPECT_EQ(1, connect.Wait()) << connect.Output();
    const std::string said = connect.Output().substr(std::min(connect.Output().find("OpenVPN said: "), connect.Output().size()));
    EXPECT_NE(npos, said.find("ERROR: Cannot open TUN/TAP dev /dev/net/tun: No such file or directory"))
        << connect.Output();
    EXPECT_NE(npos, connect.Output().find("(config_error)")) << connect.Output();
  }

  // The secure folder is a file: the service starts and serves, says why
  // once, and refuses a connect with the reason.
  void StartWithSecureFolderAFile() {
    StopService();
    fs::remove_all(kSecureFolder);
    WriteFile(kSecureFolder, "not a folder\n");
    StartService();
    EXPECT_NE(npos, wire::ServerLog().find("SECURITY: refusing to initialize VPN config manager: ")) << wire::ServerLog();
    ExpectConnectRefused("the service's secure folder for session files is unavailable");
    EXPECT_EQ("not a folder\n", ReadFile(kSecureFolder)) << "what is there is not the service's to remove";
    fs::remove(kSecureFolder);
  }

  // The log folder read-only: the service starts, says so once on standard
  // error (the journal), and serves.
  void StartWithLogFolderReadOnly() {
    StopService();
    Mount("tmpfs", kLogFolder, "mode=0755", MS_RDONLY);
    StartService();
    EXPECT_NE(npos, service_->Output().find("Cannot open log file /var/log/BrenvikVPNS/server.log: Read-only file system"))
        << service_->Output();
    EXPECT_EQ(0, Ctl("status").status);
    ::umount2(kLogFolder, MNT_DETACH);
    mounts_.pop_back();
  }

  // The settings folder missing: an exit with its own status, on which the
  // unit's restart does not spin.
  void StartWithSettingsFolderMissing() {
    StopService();
    const std::string settings = std::getenv("KOVRA_SETTINGS_DIR");
    ::setenv("KOVRA_SETTINGS_DIR", "/nonexistent/settings", 1);
    wire::ServiceProcess failing(service_dir());
    ::setenv("KOVRA_SETTINGS_DIR", settings.c_str(), 1);
    EXPECT_EQ(service::kExitSettingsMissing, failing.WaitForExit(std::chrono::seconds(30))) << failing.Output();
    const std::string unit = ReadFile(std::string(KOVRA_SOURCE_DIR) + "/packaging/kovra-rp.service");
    EXPECT_NE(npos, unit.find("\nRestartPreventExitStatus=" + std::to_string(service::kExitSettingsMissing)))
        << unit;
    StartService();
  }

 protected:
  // --- Helpers ------------------------------------------------------------

  // Whatever a session could leave: entries of the secure folder, an
  // OpenVPN of the service's, the tunnel, a zombie of the service.
  std::string LeftBehind() const {
    std::string left = SecureFolderEntries();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != npos) continue;
      const std::string line = CommandLineOf(pid);
      if (line.starts_with("openvpn ") || line.find("/openvpn ") != npos) {
        if (line.find(kSecureFolder) != npos) left += "OpenVPN " + pid + " ";
      }
    }
    for (const std::string& child : footprint::ChildrenOf(service_->pid())) {
      if (child.find(" Z ") != npos) left += "zombie " + child + " ";
    }
    if (RunShell("ip link show tun0 >/dev/null 2>&1").status == 0) left += "tun0 ";
    return left;
  }

  static std::string SecureFolderEntries() {
    std::string names;
    std::error_code error;
    if (!fs::is_directory(kSecureFolder, error)) return names;
    std::set<std::string> sorted;
    for (const auto& entry : fs::directory_iterator(kSecureFolder)) sorted.insert(entry.path().filename().string());
    for (const std::string& name : sorted) names += name + " ";
    return names;
  }

  void Mount(const std::string& source, const std::string& target, const std::string& options,
             unsigned long flags = 0) {
    if (!(flags & MS_BIND)) fs::create_directories(target);
    const char* type = flags & MS_BIND ? nullptr : "tmpfs";
    ASSERT_EQ(0, ::mount(source.c_str(), target.c_str(), type, flags, options.empty() ? nullptr : options.c_str()))
        << target << ": " << std::strerror(errno);
    mounts_.push_back(target);
  }

  // resolvectl says systemd-resolved does not run; resolvconf records its
  // arguments, then runs `then`.
  static void UseResolvconf(const std::string& then = "") {
    WriteFile("/usr/local/sbin/resolvectl", "#!/bin/sh\nexit 1\n");
    WriteFile("/usr/local/sbin/resolvconf",
              std::string("#!/bin/sh\necho \"$*\" >> ") + kResolvconfLog + "\ncat >/dev/null\n" + then);
    ::chmod("/usr/local/sbin/resolvectl", 0755);
    ::chmod("/usr/local/sbin/resolvconf", 0755);
  }

  int Connect(const std::string& profile = "") {
    const test_support::CommandResult started = Ctl("connect " + Quote(profile.empty() ? this->profile() : profile) +
                                                    " --credentials " + Quote(credentials()));
    EXPECT_EQ(0, started.status) << started.output << wire::ServerLog();
    return started.status == 0 ? std::stoi(started.output) : -1;
  }

  void KillService() {
    service_->Signal(SIGKILL);
    service_->WaitForExit(std::chrono::seconds(30));
  }
  void StopService() {
    service_->Signal(SIGINT);
    EXPECT_EQ(0, service_->WaitForExit(std::chrono::seconds(30))) << service_->Output();
  }
  void StartService() {
    service_ = std::make_unique<wire::ServiceProcess>(service_dir());
    ASSERT_TRUE(service_->WaitUntilServing()) << service_->Output();
  }

  // A connect that the service refuses, and the reason that kovra-ctl
  // prints for it.
  void ExpectConnectRefused(const std::string& reason) {
    const test_support::CommandResult refused =
        Ctl("connect " + Quote(profile()) + " --credentials " + Quote(credentials()));
    EXPECT_EQ(1, refused.status) << refused.output;
    EXPECT_NE(npos, refused.output.find("the service refused the connect: " + reason)) << refused.output;
  }

  // A whole session after the fault: connect, a ping through the tunnel,
  // disconnect.
  void ExpectNextSessionWorks() {
    const int pid = Connect();
    EXPECT_TRUE(Eventually(TunnelCarriesPing)) << ReadFile("/var/log/BrenvikVPNS/bnkopenvpn.log");
    EXPECT_EQ(0, Ctl("disconnect").status);
    EXPECT_TRUE(Eventually([&] { return ::kill(pid, 0) != 0; }));
  }

  // The CPU time (user and system) that `pid` uses over `span`.
  static double CpuSecondsOver(pid_t pid, std::chrono::seconds span) {
    auto ticks = [pid] {
      const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
      unsigned long user = 0, system = 0;
      const size_t close = stat.rfind(')');
      if (close != npos) std::sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system);
      return user + system;
    };
    const unsigned long before = ticks();
    std::this_thread::sleep_for(span);
    return static_cast<double>(ticks() - before) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  std::vector<std::string> mounts_;
};

// One row of the suite.
struct Fault {
  const char* name;
  void (FaultSuite::*run)();
};

const Fault kFaults[] = {
    {"ServiceKilledWhileConnected", &FaultSuite::ServiceKilledWhileConnected},
    {"ServiceKilledWhileConnecting", &FaultSuite::ServiceKilledWhileConnecting},
    {"ServiceKilledBetweenFilesAndOpenvpn", &FaultSuite::ServiceKilledBetweenFilesAndOpenvpn},
    {"CredentialsGenerateKilledPartWay", &FaultSuite::CredentialsGenerateKilledPartWay},
    {"SecureFolderFull", &FaultSuite::SecureFolderFull},
    {"LogFolderFull", &FaultSuite::LogFolderFull},
    {"OpenvpnLogFull", &FaultSuite::OpenvpnLogFull},
    {"DnsToolHangs", &FaultSuite::DnsToolHangs},
    {"DnsToolFails", &FaultSuite::DnsToolFails},
    {"OpenvpnMissing", &FaultSuite::OpenvpnMissing},
    {"OpenvpnNotExecutable", &FaultSuite::OpenvpnNotExecutable},
    {"TunUnavailable", &FaultSuite::TunUnavailable},
    {"StartWithSecureFolderAFile", &FaultSuite::StartWithSecureFolderAFile},
    {"StartWithLogFolderReadOnly", &FaultSuite::StartWithLogFolderReadOnly},
    {"StartWithSettingsFolderMissing", &FaultSuite::StartWithSettingsFolderMissing},
};

// Its name in the test's name, not its bytes.
void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

class Faults : public FaultSuite, public ::testing::WithParamInterface<Fault> {};

TEST_P(Faults, LeaveNothingBehind) { (this->*GetParam().run)(); }

INSTANTIATE_TEST_SUITE_P(Suite, Faults, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

}  // namespace
