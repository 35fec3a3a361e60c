/*
 * Follows a VPN session from connect to exit. func_connect_openvpn turns JSON arguments into a
 * command descriptor and a pair of session files, SessionLaunched ties the started process to that
 * pair, and ProcessThreadCE waits for the process, removes the pair and notifies the desktop
 * program over HTTP. ConnectTest looks at the first step without running an OpenVPN;
 * ExitWatcherTest adds shell scripts that stand in for one. The steps share state that outlives a
 * test, such as VPNCfgMgr, RunningSessions, Tasks::openvpn_pid and the OpenVPN state, so the
 * fixture resets part of it and tests undo the rest themselves. The session directory and the
 * notification port are fixed, so two runs must not share them.
 */
#include "sessions/openvpn_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/constants.h"
#include "common/platform.h"
#include "common/unique_fd.h"
#include "log/log.h"
#include "sessions/disconnect.h"
#include "sessions/fips_env.h"
#include "sessions/running_sessions.h"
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

constexpr char kSecureDir[] = "/var/lib/kovra";  // on this test's own tmpfs
// Holds no credentials block, no certificate and no Windows option, so a plain connect adds no
// argument on their account. It ends with a line break, which lets tests append further lines or
// blocks.
constexpr char kProfile[] = "client\ndev tun\nproto udp\nremote 10.99.0.2 1194\nnobind\nverb 3\n";
// A profile whose inline certificate is rendered with its extensions.
constexpr char kProfileWithClientCert[] =
    "client\ndev tun\nremote 10.99.0.2 1194\n<cert>\n"
    "        X509v3 Extended Key Usage:\n            TLS Web Client Authentication\n"
    "        X509v3 Key Usage:\n            Digital Signature\n"
    "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n</cert>\n";

// Stands in for the host actions of a connect and records them in call order. The kill also
// samples whether the running session's end was already asked for, because a look after the
// connect could not tell which of the two came first.
class RecordingHostCalls final : public ConnectHostCalls {
 public:
  void kill_win_openvpn() override {
    calls.push_back("kill_win_openvpn");
    // Zero means that the test has no session to watch.
    if (running_session != 0) end_asked_at_kill = RunningSessions::Instance().WasEndAsked(running_session);
  }
  void prioritize_vpn_adapter() override { calls.push_back("prioritize_vpn_adapter"); }
  std::vector<std::string> calls;
  // A session that runs while the kill happens: was its end already noted?
  uint64_t running_session = 0;
  bool end_asked_at_kill = false;
};

// Gives each test a fresh file manager, OpenVPN state and Windows version, with the FIPS switch
// off and the host actions recorded. RunningSessions and Tasks::openvpn_pid are not reset here, so
// a test that sets them has to clear them itself.
class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VPNCfgMgr::ResetForTesting();
    ResetOpenvpnStateForTesting();
    ResetWinPlatformVersionForTesting();
    // The hook is a bare pointer to a member of this fixture, so TearDown takes it back before the
    // member is destroyed.
    SetConnectHostCalls(&host_calls_);
    {
      // The session files live in /var/lib/kovra (this test's own tmpfs)
      // whatever family a test then sets.
      ScopedPlatformForTesting linux_family(PlatformFamily::kLinux);
      files().initialize();
    }
  }
  void TearDown() override {
    SetConnectHostCalls(nullptr);
    VPNCfgMgr::ResetForTesting();
    ResetOpenvpnStateForTesting();
    ResetWinPlatformVersionForTesting();
  }

  static VPNCfgMgr& files() { return VPNCfgMgr::Instance(); }
  // The files in the secure directory, by name.
  static std::vector<std::string> Listing() {
    // The names come in directory order, which is unspecified. Callers check the count or
    // emptiness, or compare two listings of a directory that should not have changed.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(kSecureDir)) names.push_back(entry.path().filename().string());
    return names;
  }

  // The argument list of a connect that must succeed; `names_` then holds
  // the pair it made.
  Args Connect(const json& args) {
    std::optional<CommandDescriptor> descriptor = func_connect_openvpn(args);
    // An ASSERT cannot be used in a function that returns a value, so a refusal is recorded as a
    // failure and an empty list is returned.
    if (!descriptor) {
      ADD_FAILURE() << "refused";
      return {};
    }
    EXPECT_FALSE(descriptor->shell);
    EXPECT_TRUE(descriptor->callback);
    EXPECT_TRUE(descriptor->permission_fix);
    EXPECT_TRUE(descriptor->threaded);
    // Cleared first, so that a token matching no pair leaves session 0 for the check below to
    // catch.
    names_ = {};
    // Earlier connects of the same test may have left their pairs, so the right one is picked by
    // the session number that the descriptor carries as its callback token.
    for (const SessionFileNames& names : files().session_files()) {
      if (names.session == descriptor->callback_token) names_ = names;
    }
    EXPECT_NE(0u, names_.session) << "the descriptor names its own pair";
    // Throws if the command is a single string instead of a list. A list needs no shell, so names
    // with blanks stay whole arguments.
    return std::get<Args>(descriptor->cmd);
  }

  // The order of the members matters: systemroot_ takes its value from temp_, and use_fake_ refers
  // to windows_. Destruction in reverse order ends each use before the thing it refers to is gone.
  test_support::TempDir temp_;
  test_support::ScopedEnv systemroot_{"systemroot", temp_.path().string()};
  test_support::FakeWindowsCalls windows_;
  common::ScopedWindowsCallsForTesting use_fake_{&windows_};
  // With the switch off a connect needs no FIPS provider; the FIPS tests lay their own override
  // over this one.
  ScopedFipsBuildForTesting fips_off_{false};
  RecordingHostCalls host_calls_;
  LogCapture log_;
  SessionFileNames names_;
};

TEST_F(ConnectTest, ArgumentListsPerFamily) {
  // The BSD executable is looked up on PATH, so the search path is fixed to make /usr/sbin/openvpn
  // the expected result.
  test_support::ScopedEnv path("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
  // Script and options form one argument of --up; OpenVPN splits it itself when it runs the
  // script.
  const std::string mac_up = "scripts/up.sh -9 -d -f -m -w -ptADGNWradsgnw";
  const std::string mac_down = "scripts/down.sh -9 -d -f -m -w -ptADGNWradsgnw";
  const std::string folder = kSecureDir;
  const Args tag = {"--setenv", "IV_GUI_VER", "KOVRA-3.0.2", "--push-peer-info"};
  struct Case {
    PlatformFamily family;
    // The first item is the executable and goes to the front of the expected list; the remaining
    // ones follow the credentials.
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
    // Drops the state built for the previous row's family, so that executable and options are
    // worked out again for this one.
    ResetOpenvpnStateForTesting();
    const Args args = Connect(json::array({kProfile, "user\npass\n", false}));
    ASSERT_TRUE(names_.credentials);
    // The order is part of the check: executable, profile, credentials, platform options, version
    // tag, options after the tag, management socket and last the log.
    Args expected = {c.platform[0], "--config", names_.profile, "--auth-user-pass", *names_.credentials};
    expected.insert(expected.end(), c.platform.begin() + 1, c.platform.end());
    expected.insert(expected.end(), tag.begin(), tag.end());
    expected.insert(expected.end(), c.after_tag.begin(), c.after_tag.end());
    if (c.family != PlatformFamily::kWindows) {
      // Every question OpenVPN could ask goes to the service.
      expected.insert(expected.end(),
                      {"--management", names_.profile + ".mgmt", "unix", "--management-query-passwords"});
    }
    expected.insert(expected.end(), {"--log", host::get_openvpn_log_name()});
    EXPECT_EQ(expected, args);
    if (c.family != PlatformFamily::kWindows) {  // Windows writes CR LF line ends
      EXPECT_EQ(kProfile, ReadFile(names_.profile));
      EXPECT_EQ("user\npass\n", ReadFile(*names_.credentials));
    }
  }
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "openvpn_path: openvpn"));
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "Started for profile"));
  EXPECT_TRUE(log_.Contains(LogLevel::kDebug, "command is "));
  // The command is logged at this level, so this is where a password would show up.
  for (const std::string& line : log_.Messages(LogLevel::kDebug)) {
    EXPECT_EQ(std::string::npos, line.find("pass\n")) << "credentials never logged: " << line;
  }
}

// A connect first takes back the DNS that a killed OpenVPN left behind (its
// note names a device that is gone), before the new OpenVPN starts.
TEST_F(ConnectTest, StaleDnsIsTakenBackBeforeTheNewOpenvpn) {
  ScopedPlatformForTesting platform(PlatformFamily::kLinux);
  test_support::TempDir folder;  // the working folder, with a platform script that records its call
  fs::create_directory(folder.File("scripts"));
  // OpenVPN sets script_type and dev for the scripts it runs. Here no OpenVPN runs, so the connect
  // has to supply both itself. The script removes the note as its last step.
  WriteFile(folder.File("scripts/linux.sh"),
            "#!/bin/sh\necho \"$script_type $dev\" >>" + folder.File("ran") + "\nrm -f /var/lib/kovra/dns.$dev\n");
  fs::permissions(folder.File("scripts/linux.sh"), fs::perms::owner_all);
  // The note's name carries the device, kovra-gone7, which does not exist on the test host.
  WriteFile(std::string(kSecureDir) + "/dns.kovra-gone7", "resolvconf\n");
  const fs::path before = fs::current_path();
  // This test binary is not an installed program, so the script is found by its relative name,
  // scripts/linux.sh, from the working folder.
  fs::current_path(folder.path());
  Connect(json::array({kProfile, "user\npass\n", false}));
  // Put back before the checks, since the folder is removed at the end of the test.
  fs::current_path(before);
  // One line in all: a single call, for down, with the device taken from the note.
  EXPECT_EQ("down kovra-gone7\n", ReadFile(folder.File("ran")));
  EXPECT_TRUE(log_.Contains(LogLevel::kWarning, "DNS settings of kovra-gone7 are left from an OpenVPN that did not end "
                                                "cleanly: taking them back"));
  files().cleanup_session_files(names_.session);
}

// An <auth-user-pass> block with a user name only: OpenVPN would ask for
// the password on the console (inline credentials never reach the
// management interface). Refused unless the connect sends credentials,
// which take the block's place.
TEST_F(ConnectTest, InlineUserWithoutPasswordNeedsCredentials) {
  ScopedPlatformForTesting platform(PlatformFamily::kLinux);
  const std::string profile = std::string(kProfile) + "<auth-user-pass>\nalice\n</auth-user-pass>\n";
  EXPECT_EQ(std::nullopt, func_connect_openvpn(json::array({profile, nullptr, false})));
  EXPECT_TRUE(log_.Contains(LogLevel::kError, "Refusing the VPN connect: the profile's <auth-user-pass> block gives no "
                                              "password, and the connect sent no credentials (credentials_needed)"));
  // The refusal comes before any session file is written.
  EXPECT_THAT(Listing(), ::testing::IsEmpty());
  Connect(json::array({profile, "alice\nsecret", false}));
  files().cleanup_session_files(names_.session);
  // A block with both lines is complete, so this connect may leave out the credentials.
  const std::string whole = std::string(kProfile) + "<auth-user-pass>\nalice\nsecret\n</auth-user-pass>\n";
  Connect(json::array({whole, nullptr, false}));
  files().cleanup_session_files(names_.session);
}

// A profile made for Windows: elsewhere OpenVPN is told, before the
// profile, to skip the Windows options it does not know (and only those
// the profile holds); on Windows they stay as they are.
TEST_F(ConnectTest, OptionsOfOpenvpnForWindowsAreSkippedElsewhere) {
  // Covers leading blanks, a CR LF line end, a commented option and one behind setenv opt, which
  // OpenVPN already skips by itself when unknown. The commented option, the setenv line and
  // route-method are not in the list expected below.
  const std::string profile = std::string(kProfile) +
                              "block-outside-dns\n  register-dns\r\nroute-method exe\ntap-sleep 2\n"
                              "# ip-win32 dynamic\nsetenv opt windows-driver wintun\n";
  for (PlatformFamily family : {PlatformFamily::kLinux, PlatformFamily::kBsd, PlatformFamily::kWindows}) {
    SCOPED_TRACE(common::FamilyName(family));
    ScopedPlatformForTesting platform(family);
    ResetOpenvpnStateForTesting();
    const Args args = Connect(json::array({profile, "user\npass\n", false}));
    // The checks below reach up to the sixth argument.
    ASSERT_GE(args.size(), 6u);
    if (family == PlatformFamily::kWindows) {
      EXPECT_EQ("--config", args[1]);
    } else {
      // One --ignore-unknown-option takes all the names, in the order of the profile and stripped
      // of blanks and CR.
      EXPECT_EQ((Args{"--ignore-unknown-option", "block-outside-dns", "register-dns", "tap-sleep", "--config"}),
                Args(args.begin() + 1, args.begin() + 6));
      EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "The profile holds options of OpenVPN for Windows (block-outside-dns "
                                                 "register-dns tap-sleep): OpenVPN here skips them"));
    }
    files().cleanup_session_files(names_.session);
  }
}

// Ends nothing, as for an OpenVPN stuck in the kernel.
class StuckStopper final : public tasks::ChildStopper {
 public:
  // Reports that the process did not end, whatever the argument, so a forced end fails as well.
  bool Stop(bool) override { return false; }
};

// Two OpenVPN at once would share the tunnel and the host's DNS: when the
// earlier one does not end within the limit, the connect is refused and
// writes nothing.
TEST_F(ConnectTest, RefusedWhenTheEarlierOpenvpnDoesNotEnd) {
  ScopedPlatformForTesting platform(PlatformFamily::kLinux);
  Connect(json::array({kProfile, "user\npass", false}));
  const SessionFileNames earlier = names_;
  // Registered by hand, since no process was launched; the pid is just a number here and the
  // stopper answers in its place.
  RunningSessions::Instance().Started(earlier.session, 4242, std::make_shared<StuckStopper>());
  EXPECT_EQ(std::nullopt, func_connect_openvpn(json::array({kProfile, "other\nsecret", false})));
  EXPECT_TRUE(log_.Contains(LogLevel::kError, "The earlier OpenVPN did not end; refusing to connect"));
  EXPECT_EQ(2u, Listing().size()) << "only the earlier pair";
  // No watcher runs in this test, so the session is taken out by hand. Otherwise it would stay
  // registered for later tests.
  RunningSessions::Instance().Ended(earlier.session);
  files().cleanup_session_files(earlier.session);
}

TEST_F(ConnectTest, TooFewArgumentsRefuseQuietly) {
  ScopedPlatformForTesting platform(PlatformFamily::kLinux);
  // A connect takes three arguments: profile, credentials and the DNS override switch. With two it
  // is refused without an error line.
  EXPECT_EQ(std::nullopt, func_connect_openvpn(json::array({kProfile, "user\npass"})));
  EXPECT_THAT(Listing(), ::testing::IsEmpty());
  EXPECT_TRUE(log_.Messages(LogLevel::kError).empty());
}

TEST_F(ConnectTest, WindowsTenTidiesUpBeforeLookingAtTheArguments) {
  ScopedPlatformForTesting platform(PlatformFamily::kWindows);
  windows_.version_text = "10.0.19045";
  // One argument is too few, so the connect is refused, yet both host actions have already run in
  // this order.
  EXPECT_EQ(std::nullopt, func_connect_openvpn(json::array({kProfile})));
  EXPECT_EQ((std::vector<std::string>{"kill_win_openvpn", "prioritize_vpn_adapter"}), host_calls_.calls);
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "Check and set the VPN adapter priority"));

  host_calls_.calls.clear();
  // The version is kept once it has been read, so the new text below would have no effect without
  // this reset.
  ResetWinPlatformVersionForTesting();
  windows_.version_text = "6.1.7601";
  EXPECT_EQ(std::nullopt, func_connect_openvpn(json::array({kProfile})));
  EXPECT_TRUE(host_calls_.calls.empty());
}

TEST_F(ConnectTest, WindowsTenNotesThatItEndsTheRunningSessionBeforeTheKill) {
  // The kill of every OpenVPN also ends a session of ours; its watcher
  // must find that end asked for, or the desktop program hears "failed".
  ScopedPlatformForTesting platform(PlatformFamily::kWindows);
  constexpr uint64_t kSession = 991;
  RunningSessions::Instance().Started(kSession, 4242, nullptr);
  // Makes the recorder look up this session's state in the middle of the kill.
  host_calls_.running_session = kSession;
  windows_.version_text = "10.0.19045";
  EXPECT_EQ(std::nullopt, func_connect_openvpn(json::array({kProfile})));
  EXPECT_TRUE(host_calls_.end_asked_at_kill);
  // Ends the session before its number is used again, so the second half starts without the note
  // of the first.
  RunningSessions::Instance().Ended(kSession);

  // Windows 7 kills nothing, and nothing is noted.
  ResetWinPlatformVersionForTesting();
  windows_.version_text = "6.1.7601";
  RunningSessions::Instance().Started(kSession, 4242, nullptr);
  EXPECT_EQ(std::nullopt, func_connect_openvpn(json::array({kProfile})));
  // Asked directly, because without a kill the recorder takes no sample.
  EXPECT_FALSE(RunningSessions::Instance().WasEndAsked(kSession));
  RunningSessions::Instance().Ended(kSession);
}

TEST_F(ConnectTest, CredentialsPairOnlyWhenGiven) {
  ScopedPlatformForTesting platform(PlatformFamily::kOther);
  // Null means no credentials, which is allowed: the connect goes through without the option.
  const Args without = Connect(json::array({kProfile, nullptr, false}));
  EXPECT_EQ(without.end(), std::find(without.begin(), without.end(), "--auth-user-pass"));

  // CR LF line ends are accepted and reach the file byte for byte.
  const Args with = Connect(json::array({kProfile, "user\r\npass\r\n", false}));
  auto at = std::find(with.begin(), with.end(), "--auth-user-pass");
  ASSERT_NE(with.end(), at);
  ASSERT_TRUE(names_.credentials);
  EXPECT_EQ(*names_.credentials, *(at + 1));
  EXPECT_EQ("user\r\npass\r\n", ReadFile(*names_.credentials));

  // Credentials that would make OpenVPN ask on a terminal are refused
  // before anything is written or started.
  const std::vector<std::string> before = Listing();
  // In turn: nothing at all, a user name without a line end, one with no line after it, one with
  // an empty password line, and a password with an empty user name.
  for (const char* partial : {"", "user", "user\n", "user\n\n", "\npass\n"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(partial)));
    EXPECT_EQ(std::nullopt, func_connect_openvpn(json::array({kProfile, partial, false})));
    EXPECT_EQ(before, Listing());
  }
  EXPECT_TRUE(log_.Contains(LogLevel::kError, "Refusing the VPN connect: the credentials have no password line: give "
                                              "a user-name line and a password line"));

  // A value of the wrong JSON type throws instead of being refused with nullopt, for the profile
  // as well as for the credentials.
  EXPECT_THROW(func_connect_openvpn(json::array({42, nullptr, false})), std::invalid_argument);
  EXPECT_THROW(func_connect_openvpn(json::array({kProfile, json::array({"u"}), false})), std::invalid_argument);
}

TEST_F(ConnectTest, RemoteCertTlsIsDecidedPerConnect) {
  ScopedPlatformForTesting platform(PlatformFamily::kOther);
  auto pairs = [](const Args& args) { return std::count(args.begin(), args.end(), "--remote-cert-tls"); };
  // Runs twice to show that the option neither piles up nor gets lost from one connect to the
  // next.
  for (int i = 0; i < 2; ++i) {
    const Args args = Connect(json::array({kProfileWithClientCert, nullptr, false}));
    EXPECT_EQ(1, pairs(args));
    EXPECT_EQ("server", *(std::find(args.begin(), args.end(), "--remote-cert-tls") + 1));
  }
  // A profile with its own remote-cert-tls line gets no second one from the command line.
  const Args own = Connect(json::array({std::string(kProfileWithClientCert) + "remote-cert-tls server\n", nullptr, false}));
  EXPECT_EQ(0, pairs(own));
  EXPECT_EQ(0, pairs(Connect(json::array({kProfile, nullptr, false}))));
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "remote_cert_tls_str:  --remote-cert-tls server"));
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "remote_cert_tls_str: None"));
  // "None" for a profile with its own check says only that nothing is added.
  const std::vector<std::string> lines = log_.Messages(LogLevel::kInfo);
  // Exactly once, for the single connect above whose profile holds the option. The plain profile
  // also adds nothing, but without this line.
  EXPECT_EQ(1, std::count(lines.begin(), lines.end(),
                          "The profile names remote-cert-tls itself; the server's certificate is checked as it says"));
}

TEST_F(ConnectTest, MacOverrideSwitchFollowsEachConnect) {
  ScopedPlatformForTesting platform(PlatformFamily::kMacOS);
  // The third argument switches the override on, which puts -o between -m and -w in the options of
  // both scripts.
  const Args on = Connect(json::array({kProfile, nullptr, true}));
  EXPECT_EQ(1, std::count(on.begin(), on.end(), "scripts/up.sh -9 -d -f -m -o -w -ptADGNWradsgnw"));
  EXPECT_EQ(1, std::count(on.begin(), on.end(), "scripts/down.sh -9 -d -f -m -o -w -ptADGNWradsgnw"));
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "Override of manually set DNS is enabled"));
  // Switched off again in the same process: the -o of the previous connect must not linger,
  // although the OpenVPN state is not reset in between.
  const Args off = Connect(json::array({kProfile, nullptr, false}));
  EXPECT_EQ(1, std::count(off.begin(), off.end(), "scripts/up.sh -9 -d -f -m -w -ptADGNWradsgnw"));
  EXPECT_EQ(1, std::count(off.begin(), off.end(), "scripts/down.sh -9 -d -f -m -w -ptADGNWradsgnw"));
  EXPECT_EQ(kSecureDir, OpenvpnState().TUNNELBLICK_CONFIG_FOLDER);
}

TEST_F(ConnectTest, ARefusedProfileNeverReachesTheDisk) {
  ScopedPlatformForTesting platform(PlatformFamily::kLinux);
  // A running session's pair, which no later connect may touch.
  Connect(json::array({kProfile, "user\npass", false}));
  const SessionFileNames running = names_;
  const std::vector<std::string> before = Listing();
  // A forbidden option, a plugin, an empty profile, bytes that are not UTF-8 and an unknown word.
  // Each carries other credentials, so an overwritten pair would show in the checks below.
  for (const char* profile :
       {"client\nwritepid /tmp/pid\n", "client\nplugin /tmp/evil.so\n", "", "client\n\xff\n", "client\njunk\n"}) {
    SCOPED_TRACE(profile);
    EXPECT_EQ(std::nullopt, func_connect_openvpn(json::array({profile, "other\nsecret", false})));
    EXPECT_EQ(before, Listing()) << "no file made, none removed";
    EXPECT_EQ(kProfile, ReadFile(running.profile));
    EXPECT_EQ("user\npass", ReadFile(*running.credentials));
  }
  EXPECT_TRUE(log_.Contains(LogLevel::kError,
                            "SECURITY: refusing VPN connect due to dangerous/unsupported parameters in ovpn profile: "
                            "line 2: \"writepid\" is not allowed: it reads or writes a file that root would open"));
  // The plugin row is refused with its option named, but its path must not appear in an error
  // line.
  for (const std::string& line : log_.Messages(LogLevel::kError)) {
    EXPECT_EQ(std::string::npos, line.find("evil.so")) << "arguments never logged: " << line;
  }
  // Plain mistakes are not worded as attacks.
  EXPECT_TRUE(log_.Contains(LogLevel::kError,
                            "Refusing VPN connect due to unsupported parameters in ovpn profile: The ovpn profile is "
                            "empty"));
  EXPECT_TRUE(log_.Contains(LogLevel::kError,
                            "Refusing VPN connect due to unsupported parameters in ovpn profile: line 2: \"junk\" is "
                            "not allowed: it is not on the allow-list"));
  // "client" and its line break take bytes 0 to 6, so the bad byte is number 7, counted from zero.
  EXPECT_TRUE(log_.Contains(LogLevel::kError, "Cannot read ovpn profile: not UTF-8 text (byte 7)"));
}

TEST_F(ConnectTest, ALaunchThatFailsTakesItsPairWithIt) {
  ScopedPlatformForTesting platform(PlatformFamily::kLinux);
  Connect(json::array({kProfile, "user\npass", false}));
  ASSERT_EQ(2u, Listing().size());
  // A null child means that the launch failed. No watcher will run for this session, so the pair
  // has to be removed right here.
  SessionLaunched(names_.session, nullptr);
  EXPECT_THAT(Listing(), ::testing::IsEmpty());
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "Cleared ovpn config/credential files: OpenVPN could not be started"));
  EXPECT_FALSE(log_.Contains(LogLevel::kInfo, "Cleared ovpn config/credential files after disconnect"))
      << "no OpenVPN ran, so nothing was disconnected";
}

TEST_F(ConnectTest, SecureDirectoryUnavailable) {
  ScopedPlatformForTesting platform(PlatformFamily::kLinux);
  // Forgets the directory that SetUp prepared, so the connect has to prepare it again and runs
  // into the failure.
  VPNCfgMgr::ResetForTesting();
  fs::remove_all("/var/lib/kovra");
  // A plain file in its place keeps the directory from being created, even for root.
  WriteFile("/var/lib/kovra", "");
  EXPECT_EQ(std::nullopt, func_connect_openvpn(json::array({kProfile, "user\npass", false})));
  EXPECT_TRUE(log_.Contains(LogLevel::kError, "SECURITY: refusing VPN connect because secure config dir is unavailable: "));
  // Clears the way for the next test, whose SetUp needs a directory of this name.
  fs::remove("/var/lib/kovra");
}

TEST_F(ConnectTest, FipsBuildMarksTheVersionAndRefusesWithoutTheProvider) {
  ScopedPlatformForTesting platform(PlatformFamily::kMacOS);
  ScopedFipsBuildForTesting fips(true);
  // The version tag is part of the kept state, so it must be rebuilt after the switch is on.
  ResetOpenvpnStateForTesting();
  // This is the form as one string, so blanks inside an argument are escaped or quoted; the
  // argument list carries the same values without that.
  EXPECT_EQ(R"( --script-security 2 --up scripts/up.sh\ -9\ -d\ -f\ -m\ -w\ -ptADGNWradsgnw)"
            R"( --down scripts/down.sh\ -9\ -d\ -f\ -m\ -w\ -ptADGNWradsgnw --setenv IV_PLAT mac)"
            R"( --setenv IV_GUI_VER "KOVRA-3.0.2 FIPS 140-3" --push-peer-info)",
            OpenvpnState().OPENVPN_PARAMS);
  // No payload under the working directory: refused before any file is written.
  EXPECT_EQ(std::nullopt, func_connect_openvpn(json::array({kProfile, "user\npass", false})));
  EXPECT_THAT(Listing(), ::testing::IsEmpty());
  const std::vector<std::string> errors = log_.Messages(LogLevel::kError);
  ASSERT_FALSE(errors.empty());
  // The last error is the refusal itself; the lines before it may name the cause.
  EXPECT_EQ("FIPS required but provider not ready; refusing to connect", errors.back());
}

TEST_F(ConnectTest, FipsBuildStartsTheInstalledOpenvpnWithTheProviderEnvironment) {
  // Declared outside the block so that it outlives the payload: the mounted folder is needed
  // during the connect, while the checks read just the descriptor.
  std::optional<CommandDescriptor> descriptor;
  {
    // The script takes the place of the openssl tool and prints an active fips block, so the probe
    // lets the connect through.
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
  // The tag with its blanks is a single argument, with no quotes around it.
  EXPECT_NE(args.end(), std::find(args.begin(), args.end(), "KOVRA-3.0.2 FIPS 140-3"));
  EXPECT_EQ("/usr/bin/KOVRA_bin/openssl.cnf", descriptor->env_extra["OPENSSL_CONF"]);
  EXPECT_EQ("/usr/bin/KOVRA_bin/ossl-modules", descriptor->env_extra["OPENSSL_MODULES"]);
  EXPECT_EQ("/usr/bin/KOVRA_bin", descriptor->env_extra["OPENSSL_CONF_INCLUDE"]);
  // The fourth is the LD_LIBRARY_PATH that Linux adds to the three OPENSSL variables.
  EXPECT_EQ(4u, descriptor->env_extra.size());
  // The connect's own lines, then the probe's.
  const std::vector<std::string> lines = log_.Messages(LogLevel::kInfo);
  // The environment is worked out twice, once for the connect and once inside the probe, and each
  // time logs its line.
  EXPECT_EQ(2, std::count_if(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.starts_with("FIPS: OPENSSL_CONF="); }));
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "FIPS provider ACTIVE"));
}

TEST_F(ConnectTest, BsdWithoutOpenvpnOnThePathHasNoExecutable) {
  ScopedPlatformForTesting platform(PlatformFamily::kBsd);
  // An empty folder as the whole PATH. It has to be set before the reset, since the lookup happens
  // when the state is built anew.
  test_support::ScopedEnv path("PATH", temp_.path().string());
  ResetOpenvpnStateForTesting();
  EXPECT_EQ("", OpenvpnState().OPENVPN);
}

// The installed scripts are found from the program's own place, whatever
// the working directory; a program anywhere else keeps the relative name.
TEST(PlatformScriptTest, FoundBesideTheInstalledProgram) {
  test_support::TempDir root;
  namespace fs = std::filesystem;
  fs::create_directories(root.path() / "usr" / "sbin");
  fs::create_directories(root.path() / "usr" / "lib" / "kovra" / "scripts");
  test_support::WriteFile(root.File("usr/lib/kovra/scripts/linux.sh"), "#!/bin/sh\n");
  const std::string program = root.File("usr/sbin/kovra-rp");
  // From usr/sbin the way leads to usr/lib/kovra/scripts beside it. The wanted script must exist
  // there, which is why bsd.sh, never written here, gives nothing on the next line.
  EXPECT_EQ(root.File("usr/lib/kovra/scripts"), InstalledScriptsFolder(program, "linux.sh"));
  EXPECT_EQ(std::nullopt, InstalledScriptsFolder(program, "bsd.sh"));
  // A program outside sbin does not count as installed, even though the scripts folder is right
  // next to it.
  EXPECT_EQ(std::nullopt, InstalledScriptsFolder(root.File("usr/lib/kovra/kovra-rp"), "linux.sh"));
  EXPECT_EQ(std::nullopt, InstalledScriptsFolder("", "linux.sh"));
  // This test binary is no installed program.
  EXPECT_EQ("scripts/linux.sh", PlatformScript("linux.sh"));
}

// --- The exit watcher and the notification --------------------------------

// The desktop program's notification listener on 127.0.0.1:15395 (this
// test's own loopback). It answers nothing when `silent`.
class NotificationListener {
 public:
  // Binds and listens before the thread starts, so a notification sent as soon as the constructor
  // returns is queued and not refused. The listener serves one connection, so a test needs a new
  // one for each exit it watches.
  explicit NotificationListener(bool silent = false) {
    socket_ = common::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Tests use the same port one after the other; without this option a connection still in
    // TIME_WAIT could make the bind fail.
    int one = 1;
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(common::DEF_HTTP_PORT);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&where), sizeof(where)));
    EXPECT_EQ(0, ::listen(socket_.get(), 4));
    thread_ = std::thread([this, silent] {
      // Fails when the destructor shuts the socket down before anyone has connected; the thread
      // then ends without fulfilling the promise.
      common::UniqueFd peer(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer.valid()) return;
      // The session files that exist the moment the notification arrives.
      files_at_notification_ = VPNCfgMgr::Instance().session_files().size();
      std::string head;
      char buffer[512];
      ssize_t n;
      // A request head ends with an empty line. A peer that closes early ends the loop too, and
      // the test then sees the part that came.
      while (head.find("\r\n\r\n") == std::string::npos && (n = ::recv(peer.get(), buffer, sizeof(buffer), 0)) > 0) {
        head.append(buffer, n);
      }
      // Set after files_at_notification_, so a test may read that field without a race once
      // Request() has returned the head.
      request_.set_value(head);
      if (silent) {
        // Keeps the connection open without a word until the other side gives up and closes it.
        while (::recv(peer.get(), buffer, sizeof(buffer), 0) > 0) {
        }
        return;
      }
      const char answer[] = "HTTP/1.0 200 OK\r\n\r\n";
      ::send(peer.get(), answer, sizeof(answer) - 1, MSG_NOSIGNAL);
    });
  }
  // The shutdown wakes a thread that still waits in accept; without it the join would block when
  // no notification came.
  ~NotificationListener() {
    ::shutdown(socket_.get(), SHUT_RDWR);
    thread_.join();
  }
  // The request head that arrived; empty, with a failure, when none came
  // within 30 s.
  std::string Request() {
    // A promise hands out its future once, and the future its value once. Both are kept, so
    // Request() can be called again.
    if (!future_.valid()) future_ = request_.get_future();
    if (future_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "no exit notification within 30 s";
      return "";
    }
    if (!head_) head_ = future_.get();
    return *head_;
  }
  size_t files_at_notification_ = 0;

 private:
  common::UniqueFd socket_;
  std::promise<std::string> request_;
  std::future<std::string> future_;
  std::optional<std::string> head_;
  std::thread thread_;
};

// Runs the exit watcher on real child processes. Start makes the process and Fill a pair of
// session files without a connect; ProcessThreadCE then gets both and, called directly, returns
// after the child has ended and the notification was tried.
class ExitWatcherTest : public ConnectTest {
 protected:
  // A stand-in OpenVPN that runs `script`.
  std::unique_ptr<tasks::ChildProcess> Start(const std::string& script) {
    tasks::SpawnRequest request;
    request.command = Args{"sh", "-c", script};
    request.shell = false;
    std::error_code error;
    auto child = tasks::Spawn(request, error);
    // Does not stop the test: if the start fails, the caller receives a null pointer.
    EXPECT_TRUE(child) << error.message();
    return child;
  }
  // If the files cannot be written, the result is an empty set of names with session 0.
  SessionFileNames Fill() { return files().set_ovpn_content(kProfile, "user\npass").value_or(SessionFileNames{}); }
};

TEST_F(ExitWatcherTest, RemovesItsFilesThenNotifies) {
  NotificationListener listener;
  const SessionFileNames session = Fill();
  // OpenVPN says why in its own log, which the watcher reads.
  host::audit_local_backend_log_folder();
  WriteFile(host::get_openvpn_log_name(),
            "2026-12-16 05:29:16 AUTH: Received control message: AUTH_FAILED\n"
            "2026-12-16 05:29:16 SIGTERM[soft,auth-failure] received, process exiting\n");
  auto child = Start("echo out; echo err >&2; exit 3");
  // Read now, because the watcher takes the child over and the pid is needed for the checks.
  const int pid = child->pid();
  tasks::Tasks::openvpn_pid = pid;
  ProcessThreadCE(std::move(child), json(42), true, session.session);
  EXPECT_TRUE(listener.Request().starts_with("GET /?propid=" + std::to_string(pid) + "&reason=auth_failed HTTP/1.1\r\n"));
  EXPECT_EQ(0u, listener.files_at_notification_) << "removed before the notification";
  EXPECT_EQ(0, tasks::Tasks::openvpn_pid.load());
  EXPECT_THAT(Listing(), ::testing::IsEmpty());
  std::vector<std::string> lines = log_.Messages(LogLevel::kInfo);
  // Drops what was logged before the watcher began, so that its first line has index 0. If that
  // line is missing nothing is left, and the size check stops the test before the indexed reads.
  lines.erase(lines.begin(), std::find(lines.begin(), lines.end(), "in communicate thread\n"));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ("Disconnected for profile", lines.at(1));
  // The token 42 follows CBRN, then come standard output, standard error and the exit status 3.
  // Line breaks are written as \n, which keeps the entry on one line.
  EXPECT_EQ("CBRN42 R: out\\n E: err\\n C: 3", lines.at(2));
  EXPECT_EQ("OpenVPN " + std::to_string(pid) + " ended (auth_failed): the server refused the user name or password",
            lines.at(3));
}

// OpenVPN prints a profile's option errors before its own log takes over;
// the watcher logs them escaped, and without the words of the profile's
// blocks that an error may quote.
TEST_F(ExitWatcherTest, OpenvpnsEarlyWordsAreEscapedAndHoldNoBlockContent) {
  // Stands in the profile's block and is repeated by the child's error text, so the watcher has to
  // recognise it as block content.
  const std::string fingerprint = "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
  const SessionFileNames session =
      files()
          .set_ovpn_content(std::string(kProfile) + "<peer-fingerprint>\n" + fingerprint + "\n</peer-fingerprint>\n",
                            "user\npass")
          .value_or(SessionFileNames{});
  // The escape sequences erase the current line and move to its start; printed raw on a terminal,
  // they would let the child's text replace what the log line began with.
  auto child = Start("printf 'proto udp\\033[2K\\033[1GSECURITY: forged\\n' >&2; "
                     "echo 'Options error: format error in hash fingerprint: " + fingerprint + "' >&2; exit 1");
  tasks::Tasks::openvpn_pid = child->pid();
  ProcessThreadCE(std::move(child), json(43), false, session.session);
  const std::vector<std::string> lines = log_.Messages(LogLevel::kInfo);
  const auto line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("CBRN43"); });
  ASSERT_NE(lines.end(), line);
  // Standard output was empty, so R: has nothing after it. Each escape character has become the
  // visible text \x1b, and the fingerprint is replaced by a marker.
  EXPECT_EQ("CBRN43 R:  E: proto udp\\x1b[2K\\x1b[1GSECURITY: forged\\nOptions error: format error in hash fingerprint: "
            "[block content]\\n C: 1",
            *line);
}

// OpenVPN stops at an options error before its own log takes over: the
// reason is read from what it printed, and is config_error.
TEST_F(ExitWatcherTest, AnOptionsErrorBeforeTheLogIsAConfigError) {
  NotificationListener listener;
  const SessionFileNames session = Fill();
  host::audit_local_backend_log_folder();
  // An empty log leaves the child's own output as the sole source for the reason.
  WriteFile(host::get_openvpn_log_name(), "");
  auto child = Start(
      "echo 'Options error: Unrecognized option or missing or extra parameter(s) in /var/lib/kovra/x:3: "
      "block-outside-dns (2.6.14)' >&2; echo 'Use --help for more information.' >&2; exit 1");
  const int pid = child->pid();
  tasks::Tasks::openvpn_pid = pid;
  ProcessThreadCE(std::move(child), json(44), false, session.session);
  // The blank after the reason ends the query, so a longer reason with the same beginning would
  // not pass.
  EXPECT_TRUE(listener.Request().starts_with("GET /?propid=" + std::to_string(pid) + "&reason=config_error "));
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "OpenVPN " + std::to_string(pid) + " ended (config_error)"));
}

TEST_F(ExitWatcherTest, NobodyListening) {
  const SessionFileNames session = Fill();
  auto child = Start("exit 0");
  tasks::Tasks::openvpn_pid = child->pid();
  // No listener exists in this test, so the connection to the port is refused. The watcher logs
  // that and still removes the session files.
  ProcessThreadCE(std::move(child), json(7), false, session.session);
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "Could not send Disconnect Callback to main"));
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "Nobody listens for the exit notification on 127.0.0.1:15395"));
  EXPECT_FALSE(log_.Contains(LogLevel::kInfo, "CBRN7")) << "quiet run, nothing to report";
  EXPECT_FALSE(fs::exists(session.profile));
}

TEST_F(ExitWatcherTest, AnOlderSessionEndingLeavesTheNewerOneAlone) {
  const SessionFileNames older = Fill();
  const SessionFileNames newer = Fill();
  auto child = Start("exit 0");
  // Stands for a newer OpenVPN that has already taken the place of the child started above.
  tasks::Tasks::openvpn_pid = 999999;  // the newer OpenVPN
  ProcessThreadCE(std::move(child), json(1), true, older.session);
  // The watcher clears the pid when it is that of its own child and leaves another one alone.
  EXPECT_EQ(999999, tasks::Tasks::openvpn_pid.load());
  EXPECT_FALSE(fs::exists(older.profile));
  EXPECT_EQ(kProfile, ReadFile(newer.profile));
  EXPECT_EQ("user\npass", ReadFile(*newer.credentials));
  // The fixture does not reset this value, so the made-up pid must not stay behind for later
  // tests.
  tasks::Tasks::openvpn_pid = 0;
}

TEST_F(ExitWatcherTest, AListenerThatNeverAnswersDoesNotHoldTheWatcher) {
  NotificationListener listener(/*silent=*/true);
  auto child = Start("exit 0");
  const int pid = child->pid();
  // Called in the test's own thread: a wait without a limit would hang here, since the listener
  // holds the connection until the watcher closes it.
  ProcessThreadCE(std::move(child), json(5), true, Fill().session);
  EXPECT_NE(std::string::npos, listener.Request().find("?propid=" + std::to_string(pid)));
  // The request did go out, so a missing answer is not reported as a failure to send.
  EXPECT_FALSE(log_.Contains(LogLevel::kInfo, "Could not send Disconnect Callback to main"));
}

// A stand-in OpenVPN whose output cannot be read: Communicate fails as a
// broken pipe would, while the process itself runs on.
class UnreadableChild final : public tasks::ChildProcess {
 public:
  using ChildProcess::ChildProcess;
  using ChildProcess::Communicate;
  // Throws before anything is read or waited for, so the process is still running and unreaped
  // when the watcher handles the error.
  tasks::ChildOutput Communicate() override {
    throw std::system_error(EIO, std::generic_category(), "reading the output");
  }
};

// Once the output is lost the watcher must still wait for OpenVPN to end on
// its own: an owner that lets go of the process kills it, which would end
// the tunnel. The stand-in waits for the end of its standard input, which
// only that wait gives it (it closes our end first), and leaves a mark
// that it ended that way rather than by the kill.
TEST_F(ExitWatcherTest, AFailedReadStillWaitsForOpenvpn) {
  const SessionFileNames session = Fill();
  const std::string ended = temp_.File("ended");
  int input[2];
  // Close-on-exec keeps our writing end out of the child. If the child held a copy, its read would
  // not see the end of the input after we close ours.
  ASSERT_EQ(0, ::pipe2(input, O_CLOEXEC));
  common::UniqueFd child_input(input[0]);
  common::UniqueFd our_input(input[1]);
  posix_spawn_file_actions_t actions;
  ASSERT_EQ(0, posix_spawn_file_actions_init(&actions));
  // The copy made on standard input does not carry the close-on-exec flag, so it survives the
  // start of the shell.
  ASSERT_EQ(0, posix_spawn_file_actions_adddup2(&actions, child_input.get(), STDIN_FILENO));
  // read returns at the end of the input, and then the mark is written. A killed shell would leave
  // no mark.
  std::string script = "read line; echo ended > " + ended;
  std::string shell = "sh", dash_c = "-c";
  char* argv[] = {shell.data(), dash_c.data(), script.data(), nullptr};
  pid_t pid = -1;
  // Returns the error number itself and does not report through errno, hence the strerror call on
  // the result below.
  const int spawned = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(0, spawned) << std::strerror(spawned);
  child_input.reset();
  // The child object now owns our end of the pipe and can close it to let the script finish. There
  // are no output descriptors, as Communicate does not read.
  auto child = std::make_unique<UnreadableChild>(pid, std::move(our_input), common::UniqueFd(), common::UniqueFd());
  tasks::Tasks::openvpn_pid = pid;

  std::promise<void> done;
  std::future<void> finished = done.get_future();
  // Runs in a thread of its own so that the test can put a limit on it. The references stay valid
  // because the thread is joined before the function ends.
  std::thread watcher([&child, &done, &session] {
    ProcessThreadCE(std::move(child), json(9), false, session.session);
    done.set_value();
  });
  if (finished.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the watcher did not finish within 20 s of its child's input closing";
    ::kill(pid, SIGKILL);  // still unreaped, so still ours: lets the watcher go
  }
  watcher.join();

  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "Cannot read stdout on mac reading the output"));
  EXPECT_EQ("ended\n", ReadFile(ended)) << "the child was killed, not waited for";
  errno = 0;
  // With no such child left, waitpid fails with ECHILD, which proves that the watcher has reaped
  // it. A zombie would be returned by its pid instead.
  EXPECT_EQ(-1, ::waitpid(pid, nullptr, WNOHANG)) << "left unreaped";
  EXPECT_EQ(ECHILD, errno);
  EXPECT_EQ(0, tasks::Tasks::openvpn_pid.load());
  EXPECT_FALSE(fs::exists(session.profile));
}

// A desktop program that takes the notification's connection and never
// answers holds the notification for its bound and no longer.
TEST_F(ExitWatcherTest, ANotificationWithoutAnswerGivesUpAtItsBound) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kBound = std::chrono::seconds(kDisconnectCallbackTimeoutSeconds);
  // Room for a slow machine on top of the bound, so that the upper limit fails on a real hang and
  // not on load.
  constexpr auto kGenerous = std::chrono::seconds(10);
  common::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(common::DEF_HTTP_PORT);
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(listener.get(), reinterpret_cast<sockaddr*>(&where), sizeof(where)));
  ASSERT_EQ(0, ::listen(listener.get(), 4));

  // Calls the notification alone, without a watcher or a child; 4242 is just a number to report.
  // It runs in its own thread because this one has to accept the connection meanwhile.
  std::future<Clock::duration> took = std::async(std::launch::async, [] {
    const Clock::time_point start = Clock::now();
    DisconnectCallbackCE(4242);
    return Clock::now() - start;
  });
  // Taken and held open, never answered.
  common::UniqueFd peer;
  pollfd incoming{listener.get(), POLLIN, 0};
  // Waits at most 10 s, since accept alone would block for good if the notification never
  // connected.
  if (::poll(&incoming, 1, 10'000) == 1) {
    peer = common::UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  EXPECT_TRUE(peer.valid()) << "the notification never connected";
  if (took.wait_for(kBound + kGenerous) != std::future_status::ready) {
    ADD_FAILURE() << "still waiting for an answer " << (kBound + kGenerous).count() << " s on";
    // Without this, the get() below would wait as long as the callback does.
    peer = common::UniqueFd();  // the end of the stream lets it go
  }
  const Clock::duration elapsed = took.get();
  // The slack of 100 ms allows for a timer that fires a little early.
  EXPECT_GE(elapsed, kBound - std::chrono::milliseconds(100)) << "gave up before its bound";
  EXPECT_LT(elapsed, kBound + kGenerous);
  EXPECT_TRUE(log_.Contains(LogLevel::kDebug, "Disconnect Callback: no answer in time"));
  EXPECT_FALSE(log_.Contains(LogLevel::kInfo, "Could not send Disconnect Callback to main"));
}

// A connect while an OpenVPN runs: the earlier one is ended, by force when
// it ignores the request, and its watcher has notified and removed its
// files before the new connect writes anything.
TEST_F(ExitWatcherTest, AConnectEndsTheRunningSessionFirst) {
  ScopedPlatformForTesting platform(PlatformFamily::kLinux);
  struct Case {
    const char* name;
    const char* script;
    bool forced;
  };
  // Each script creates ready once it is in its final state; in the second that is after the trap,
  // so the request to end cannot arrive too soon. Ignoring SIGTERM passes on to the sleeps as
  // well, so that one has to be ended by force.
  const Case kCases[] = {
      {"ends when asked", "touch ready; sleep 30", false},
      {"ignores SIGTERM", "trap '' TERM; touch ready; while :; do sleep 1; done", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A capture for each row, so that a warning from one row cannot count for another.
    LogCapture log;
    NotificationListener listener;
    Connect(json::array({kProfile, "user\npass", false}));
    // Copied, because the second connect overwrites names_.
    const SessionFileNames earlier = names_;
    const std::string ready = temp_.File("ready");
    // Removes the mark of the previous row, which would otherwise pass for this one's.
    fs::remove(ready);
    std::unique_ptr<tasks::ChildProcess> child = Start("cd " + temp_.path().string() + " && " + c.script);
    // Polls up to 2000 times at 5 ms, which is 10 s.
    for (int i = 0; i < 2000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(fs::exists(ready)) << "the stand-in OpenVPN did not start within 10 s";
    const int pid = child->pid();
    tasks::Tasks::openvpn_pid = pid;
    // Registers the process as the running session that the next connect has to end. It must
    // happen before the watcher thread takes over the child.
    SessionLaunched(earlier.session, child.get());
    EXPECT_TRUE(log.Contains(LogLevel::kInfo, "OpenVPN " + std::to_string(pid) + " started with the session files " +
                                                  earlier.profile + " and " + earlier.credentials.value_or("")));
    // The connect below waits for the earlier session to be reported as ended. That report comes
    // from the watcher, so the two need separate threads.
    std::thread watcher([&child, &earlier] { ProcessThreadCE(std::move(child), json(1), false, earlier.session); });

    Connect(json::array({kProfile, "other\nsecret", false}));
    EXPECT_TRUE(listener.Request().starts_with("GET /?propid=" + std::to_string(pid) + "&reason=disconnected "));
    EXPECT_EQ(0u, listener.files_at_notification_);
    // Joined before the pid is checked, so that the watcher has finished its work by then.
    watcher.join();
    EXPECT_EQ(0, tasks::Tasks::openvpn_pid.load());
    EXPECT_FALSE(fs::exists(earlier.profile));
    ASSERT_TRUE(names_.credentials);
    EXPECT_EQ("other\nsecret", ReadFile(*names_.credentials));
    // One profile and one credentials file; the watcher has removed the earlier two.
    EXPECT_EQ(2u, Listing().size()) << "only the new pair";
    EXPECT_TRUE(log.Contains(LogLevel::kInfo,
                             "Ending the earlier OpenVPN " + std::to_string(pid) + " before the new one starts"));
    // The warning must be there in the forced row and absent in the other, where the process ends
    // within the 5000 ms.
    EXPECT_EQ(c.forced, log.Contains(LogLevel::kWarning, "OpenVPN " + std::to_string(pid) +
                                                             " did not end within 5000 ms; ending it by force"));
    // The second connect wrote its files but was never launched, so no session is running now.
    EXPECT_THAT(RunningSessions::Instance().Pids(), ::testing::IsEmpty());
    // Removes the new pair, so that the next row counts from an empty directory.
    files().cleanup_session_files(names_.session);
  }
}

}  // namespace
}  // namespace sessions
