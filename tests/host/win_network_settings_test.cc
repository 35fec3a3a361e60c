/*
 * Checks the socket buffer settings for the platform families and the metric that VPN adapters get
 * on Windows. Registry calls go to a fake that records them, and started Windows programs are
 * noted in started_ and replaced by printf with prepared text. A test therefore sets listing_ and
 * netsh_answers_ before the call and reads started_ and log_ after it. The Linux and macOS
 * branches are seen through a log file at a fixed path, which has to be deleted between steps.
 */
#include "host/win_network_settings.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "common/platform.h"
#include "tests/support/fake_windows_calls.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace host {
namespace {

using common::PlatformFamily;
using common::ScopedPlatformForTesting;
using test_support::LogCapture;
using test_support::ReadFile;
using Args = std::vector<std::string>;
using Write = test_support::FakeWindowsCalls::RegistryWrite;

constexpr char kSysctlLog[] = "/tmp/kovra-stand-ins/sysctl.log";  // see namespace_main.cc

class NetworkSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is the same for the tests of this fixture, so a log from an earlier one would spoil
    // the exact comparisons.
    std::filesystem::remove(kSysctlLog);
    // Windows programs are recorded, and a shell stand-in prints what the
    // test wants them to print.
    SetProcessStarterForTesting([this](const tasks::SpawnRequest& request, std::error_code& error) {
      const Args args = std::get<Args>(request.command);
      started_.push_back(args);
      // Whatever is not openvpn.exe is taken for netsh, whose sixth argument is the adapter name.
      // A shorter command throws from at(), and a name without a prepared answer gets empty
      // output.
      const std::string output = args.front().ends_with("openvpn.exe") ? listing_ : netsh_answers_[args.at(5)];
      tasks::SpawnRequest stand_in;
      // The separate %s keeps a percent sign or backslash in the prepared text from being
      // interpreted by printf.
      stand_in.command = Args{"printf", "%s", output};
      stand_in.shell = false;
      return tasks::Spawn(stand_in, error);
    });
  }
  // The starter lambda holds this fixture's address, so it has to be taken out before the fixture
  // is destroyed.
  void TearDown() override { SetProcessStarterForTesting(nullptr); }

  test_support::FakeWindowsCalls windows_;
  // Declared after windows_, which it points to, so it is destroyed first.
  common::ScopedWindowsCallsForTesting use_fake_{&windows_};
  LogCapture log_;
  std::vector<Args> started_;
  std::string listing_;
  std::map<std::string, std::string> netsh_answers_;
};

TEST_F(NetworkSettingsTest, SocketBuffersPerPlatform) {
  {
    ScopedPlatformForTesting linux_family(PlatformFamily::kLinux);
    SetSocketBufferSizes();
    EXPECT_EQ("-w net.core.rmem_max=16000000\n-w net.core.rmem_default=16000000\n", ReadFile(kSysctlLog));
  }
  std::filesystem::remove(kSysctlLog);
  {
    ScopedPlatformForTesting mac(PlatformFamily::kMacOS);
    SetSocketBufferSizes();
    EXPECT_EQ("-w kern.ipc.maxsockbuf=8388608\n", ReadFile(kSysctlLog));
    EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "set macos socket buffer 8388608"));
  }
  std::filesystem::remove(kSysctlLog);
  for (PlatformFamily family : {PlatformFamily::kBsd, PlatformFamily::kOther}) {
    ScopedPlatformForTesting platform(family);
    LogCapture quiet;
    SetSocketBufferSizes();
    EXPECT_FALSE(std::filesystem::exists(kSysctlLog));
    EXPECT_TRUE(quiet.records().empty());
  }
  {
    ScopedPlatformForTesting windows(PlatformFamily::kWindows);
    LogCapture log;
    SetSocketBufferSizes();
    const std::string tcpip = R"(SYSTEM\CurrentControlSet\Services\Tcpip\Parameters)";
    const std::string afd = R"(SYSTEM\CurrentControlSet\Services\AFD\Parameters)";
    EXPECT_EQ((std::vector<Write>{{tcpip, "GlobalMaxTcpWindowSize", "REG_DWORD", "16000000"},
                                  {afd, "DefaultReceiveWindow", "REG_DWORD", "16000000"},
                                  {afd, "DefaultSendWindow", "REG_DWORD", "16000000"}}),
              windows_.registry_writes);
    EXPECT_EQ((std::vector<std::string>{"GlobalMaxTcpWindowSize=16000000", "DefaultReceiveWindow=16000000",
                                        "DefaultSendWindow=16000000"}),
              log.Messages(LogLevel::kInfo));

    // A key that cannot be opened: nothing more is written, one error line.
    windows_.registry_writes.clear();
    // This key comes first in the order above, so failing it must also keep the two AFD values
    // from being written.
    windows_.failing_keys[tcpip] = std::error_code(5, std::system_category());
    LogCapture failing;
    set_win_buffer_size();
    EXPECT_TRUE(windows_.registry_writes.empty());
    EXPECT_EQ(1u, failing.Messages(LogLevel::kError).size());
  }
}

TEST(AdapterListing, Parse) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> adapters;
  };
  // The heading is matched whatever its letter case, and without it no name is taken. A closing
  // quote ends a name; without one it runs up to the brace, so Plain Name {X} gives "Plain Name "
  // with its blank.
  const Case kCases[] = {
      {"not a listing", "'Ethernet' {11111111-2222}\n", {}},
      {"two single-quoted names",
       "Available TAP-WIN32 adapters [name, GUID]:\r\n'Local Area Connection 2' {AAAA-1}\r\n'VPN two' {BBBB-2}\r\n",
       {"Local Area Connection 2", "VPN two"}},
      {"double quotes", "available tap adapters\n\"Quoted Name\" {X}\n", {"Quoted Name"}},
      {"no quotes keep the blank", "available TAP adapters\nPlain Name {X}\n", {"Plain Name "}},
      {"unclosed quote runs to the brace", "available tap\n'Open {X}\n", {"Open "}},
      {"lines without both braces", "available tap\n'a' {X\n'b' X}\nno braces\n", {}},
  };
  for (const Case& c : kCases) {
    LogCapture log;
    EXPECT_EQ(c.adapters, ParseAdapterListing(c.output)) << c.name;
    // The message belongs to a missing heading, not to an empty result: the last case has the
    // heading, yields no names and must stay silent. Leaving out the first letter lets the search
    // match both Available and available.
    EXPECT_EQ(c.adapters.empty() && c.output.find("vailable") == std::string::npos,
              log.Contains(LogLevel::kInfo, "Failed to list the win network adapters."))
        << c.name;
  }
}

TEST_F(NetworkSettingsTest, PrioritizeGivesEveryAdapterTheMetric) {
  ScopedPlatformForTesting windows(PlatformFamily::kWindows);
  listing_ = "Available TAP-WIN32 adapters [name, GUID]:\n'Local Area Connection 2' {AAAA}\n'VPN' {CCCC}\n";
  netsh_answers_["Local Area Connection 2"] = "Ok.\n";
  // An empty answer from netsh counts as a failure and Ok. as success, so this one run must log
  // both outcomes and still reach both adapters.
  netsh_answers_["VPN"] = "";
  prioritize_vpn_adapter();
  EXPECT_EQ((std::vector<Args>{
                {"bin\\win\\openvpn.exe", "--show-adapters"},
                {"netsh", "interface", "ip", "set", "interface", "Local Area Connection 2", "metric=15"},
                {"netsh", "interface", "ip", "set", "interface", "VPN", "metric=15"},
            }),
            started_);
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo,
                            R"(set_network_metric_per_adapter: run cmd: netsh interface ip set interface "VPN" metric=15)"));
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "Changed the win network setting."));
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "Failed to change the win network setting."));
  EXPECT_EQ("VPN Adapter prioritized", log_.Messages(LogLevel::kInfo).back());
}

// The parse never yields a double quote, but a name that holds one must not
// reach netsh's command line whoever passes it.
TEST_F(NetworkSettingsTest, NameWithADoubleQuoteIsRefused) {
  ScopedPlatformForTesting windows(PlatformFamily::kWindows);
  // Set between double quotes, this name would close them after VPN and bring in a metric of its
  // own.
  EXPECT_FALSE(set_network_metric_per_adapter("VPN\" metric=1 \"x", "15"));
  EXPECT_TRUE(started_.empty());
  EXPECT_TRUE(log_.Contains(LogLevel::kError, "Refusing an adapter name with a double quote"));
}

TEST_F(NetworkSettingsTest, ListingFromTheInstallRoot) {
  ScopedPlatformForTesting windows(PlatformFamily::kWindows);
  windows_.attributes[std::filesystem::current_path().string() + "\\..\\KOVRA_RP.exe"] = 0x20;
  EXPECT_EQ("..\\", get_exe_root_path());
  listing_ = "no adapters here";
  prioritize_vpn_adapter();
  EXPECT_EQ((std::vector<Args>{{"..\\bin\\win\\openvpn.exe", "--show-adapters"}}), started_);
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "get_network_dapters: run cmd: ..\\bin\\win\\openvpn.exe --show-adapters"));
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "VPN Adapter prioritized"));
}

}  // namespace
}  // namespace host
