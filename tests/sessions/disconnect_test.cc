/*
 * Checks how the disconnect code turns the platform, the Windows version and a global process id
 * into a CommandDescriptor, and how the DNS flush command is chosen. The tests compare returned
 * descriptors with expected ones instead of running them. Version text comes from a fake Windows
 * layer, and log output is captured for checking. The cached version, the OpenVPN state and the
 * process id outlive a single test, so the fixture resets them around each one.
 */
#include "sessions/disconnect.h"

#include <gtest/gtest.h>

#include "common/platform.h"
#include "sessions/openvpn_session.h"
#include "tasks/base_tasks.h"
#include "tests/support/fake_windows_calls.h"
#include "tests/support/log_capture.h"

namespace sessions {
namespace {

using common::PlatformFamily;
using common::ScopedPlatformForTesting;
using host::LogLevel;
using json = nlohmann::json;
using tasks::CommandDescriptor;

class DisconnectTest : public ::testing::Test {
 protected:
  // The id 4242 reappears in the expected commands; it must be positive, since 0 and -1 mean there
  // is nothing to disconnect.
  void SetUp() override {
    ResetWinPlatformVersionForTesting();
    tasks::Tasks::openvpn_pid = 4242;
  }
  void TearDown() override {
    ResetWinPlatformVersionForTesting();
    ResetOpenvpnStateForTesting();
    tasks::Tasks::openvpn_pid = 0;
  }

  test_support::FakeWindowsCalls windows_;
  // Declared after windows_, whose address it takes: members are destroyed in reverse order, so
  // the override ends before the fake goes away.
  common::ScopedWindowsCallsForTesting use_fake_{&windows_};
  test_support::LogCapture log_;
};

TEST_F(DisconnectTest, WindowsVersionTexts) {
  ScopedPlatformForTesting platform(PlatformFamily::kWindows);
  struct Case {
    std::string text;
    double version;
    bool error_logged;
  };
  // Text after the minor number is ignored, so "10.0b" gives 10.0, and a bare "10" is enough. A
  // non-numeric major or minor, or empty text, falls back to 6.1 and logs one error.
  const Case kCases[] = {
      {"10.0.19045", 10.0, false}, {"10.0.22631", 10.0, false}, {"6.3.9600", 6.3, false},
      {"6.1.7601", 6.1, false},    {"10", 10, false},           {"10.0b", 10.0, false},
      {"x.1.2", 6.1, true},        {"10.x", 6.1, true},         {"", 6.1, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    test_support::LogCapture log;
    // Without this reset, the 10.0 cached by the first row would be returned for the later ones.
    ResetWinPlatformVersionForTesting();
    windows_.version_text = c.text;
    EXPECT_EQ(c.version, get_win_platform_version());
    EXPECT_EQ(c.error_logged ? 1u : 0u, log.Messages(LogLevel::kError).size());
  }
}

TEST_F(DisconnectTest, VersionIsCachedOnWindowsOnly) {
  {
    // Asking on Linux first shows that its empty result is not cached: the Windows call below
    // still reads the version text.
    ScopedPlatformForTesting platform(PlatformFamily::kLinux);
    EXPECT_EQ(std::nullopt, get_win_platform_version());
  }
  ScopedPlatformForTesting platform(PlatformFamily::kWindows);
  windows_.version_text = "no digits";
  EXPECT_EQ(6.1, get_win_platform_version());
  // The fallback is cached like a parsed version, so valid text arriving later changes nothing
  // until a reset.
  windows_.version_text = "10.0.19045";
  EXPECT_EQ(6.1, get_win_platform_version()) << "cached";
  EXPECT_EQ(1u, log_.Messages(LogLevel::kError).size()) << "logged once";
  EXPECT_FALSE(log_.records().front().details.empty()) << "with its trace";
}

TEST_F(DisconnectTest, WindowsModes) {
  ScopedPlatformForTesting platform(PlatformFamily::kWindows);
  struct Case {
    std::string version;
    json mode;
    bool soft;
    const char* name;
    const char* shown_version;
  };
  // Mode 0 depends on the version: 6.1 is forced, 6.3 and 10.0 are soft. Mode 1 is soft even on
  // 6.1, and mode 2 is forced even on 10.0.
  const Case kCases[] = {
      {"6.1.7601", 0, false, "Force", "6.1"},  {"6.3.9600", 0, true, "Soft", "6.3"},
      {"10.0.19045", 0, true, "Soft", "10.0"}, {"6.1.7601", 1, true, "Soft", "6.1"},
      {"10.0.19045", 2, false, "Force", "10.0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.version + " mode " + c.mode.dump());
    ResetWinPlatformVersionForTesting();
    windows_.version_text = c.version;
    test_support::LogCapture log;
    std::optional<CommandDescriptor> descriptor = func_disconnect_openvpn(json::array({c.mode}));
    ASSERT_TRUE(descriptor.has_value());
    CommandDescriptor expected;
    expected.threaded = false;
    // A soft disconnect passes the process id as text in cmd, with win_kill set.
    if (c.soft) {
      expected.cmd = "4242";
      expected.win_kill = true;
    } else {
      // No command line: the process the service started, through its handle.
      expected.end_openvpn = tasks::EndOpenvpn{4242, true};
    }
    EXPECT_EQ(expected, *descriptor);
    // The line holds both the raw text and the parsed number, as in "Platform Windows-10.0.19045
    // Disconnect Soft Ver 10.0".
    EXPECT_EQ(std::vector<std::string>{"Platform Windows-" + c.version + " Disconnect " + c.name + " Ver " +
                                       c.shown_version},
              log.Messages(LogLevel::kInfo));
  }
  // The number 7 is not a known mode, and the string "1" is not converted to a number.
  EXPECT_THROW(func_disconnect_openvpn(json::array({7})), std::invalid_argument);
  EXPECT_THROW(func_disconnect_openvpn(json::array({"1"})), std::invalid_argument);
}

TEST_F(DisconnectTest, PosixKillsWhateverTheMode) {
  struct Case {
    PlatformFamily family;
    const char* command;
  };
  for (const Case& c : {Case{PlatformFamily::kMacOS, "kill 4242"}, Case{PlatformFamily::kBsd, "kill 4242"},
                        Case{PlatformFamily::kLinux, "kill -TERM 4242"}, Case{PlatformFamily::kOther, "kill -TERM 4242"}}) {
    SCOPED_TRACE(common::FamilyName(c.family));
    ScopedPlatformForTesting platform(c.family);
    // Modes 7 and "x" are accepted here because the mode's value is not checked off Windows.
    for (const json& mode : {json(0), json(7), json("x")}) {
      std::optional<CommandDescriptor> descriptor = func_disconnect_openvpn(json::array({mode}));
      ASSERT_TRUE(descriptor.has_value());
      CommandDescriptor expected;
      expected.cmd = c.command;
      expected.threaded = false;
      EXPECT_EQ(expected, *descriptor);
    }
  }
  EXPECT_TRUE(log_.records().empty());
}

TEST_F(DisconnectTest, NothingToDisconnect) {
  for (PlatformFamily family : {PlatformFamily::kWindows, PlatformFamily::kLinux}) {
    ScopedPlatformForTesting platform(family);
    EXPECT_EQ(std::nullopt, func_disconnect_openvpn(json::array())) << "no mode";
    // Mode 1 is valid, so the empty result can only come from the process id.
    for (int none : {0, -1}) {
      tasks::Tasks::openvpn_pid = none;
      EXPECT_EQ(std::nullopt, func_disconnect_openvpn(json::array({1})));
    }
    // Restores a usable id, so the next platform's "no mode" check depends on the empty array
    // alone.
    tasks::Tasks::openvpn_pid = 4242;
  }
  EXPECT_TRUE(log_.records().empty());
}

TEST_F(DisconnectTest, FlushPerPlatform) {
  struct Case {
    PlatformFamily family;
    std::optional<std::string> folder;
    std::optional<std::string> command;
  };
  // An empty folder counts as unset. A real one becomes a variable assignment before the script,
  // single-quoted so the shell keeps a path with spaces as one word.
  const Case kCases[] = {
      {PlatformFamily::kWindows, std::nullopt, std::nullopt},
      {PlatformFamily::kLinux, std::nullopt, "scripts/linux.sh"},
      {PlatformFamily::kBsd, std::nullopt, "scripts/down.sh"},
      {PlatformFamily::kOther, std::nullopt, "scripts/down.sh"},
      {PlatformFamily::kMacOS, std::nullopt, "scripts/down.sh"},
      {PlatformFamily::kMacOS, "", "scripts/down.sh"},
      {PlatformFamily::kMacOS, "/Library/Application Support/Brenvik VPN Client/private",
       "TUNNELBLICK_CONFIG_FOLDER='/Library/Application Support/Brenvik VPN Client/private' scripts/down.sh"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(common::FamilyName(c.family));
    ScopedPlatformForTesting platform(c.family);
    ResetOpenvpnStateForTesting();
    OpenvpnState().TUNNELBLICK_CONFIG_FOLDER = c.folder;
    std::optional<CommandDescriptor> descriptor = func_flush_dns(json::array());
    if (!c.command) {
      EXPECT_EQ(std::nullopt, descriptor);
      continue;
    }
    // Unlike the disconnect descriptors, threaded keeps its default here.
    CommandDescriptor expected;
    expected.cmd = *c.command;
    EXPECT_EQ(expected, descriptor);
  }
}

}  // namespace
}  // namespace sessions
