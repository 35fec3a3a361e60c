/*
 * Checks how FIPSImpl finds its OpenSSL payload, builds the environment for it and decides from
 * the tool's provider listing whether the FIPS provider is active. The listing pattern and the
 * paths per platform are checked as plain tables. The fixture then lays out a payload in a
 * temporary folder and writes a shell script as the openssl tool, so that a probe starts a real
 * child whose arguments and environment end up in files. Platform family and FIPS switch are
 * overridden by scoped objects, which must outlive the FIPSImpl calls that depend on them.
 */
#include "sessions/fips_impl.h"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/platform.h"
#include "sessions/fips_env.h"
#include "tests/support/fake_windows_calls.h"
#include "tests/support/linux_fips_payload.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_group.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace sessions {
namespace {

namespace fs = std::filesystem;
using common::PlatformFamily;
using common::ScopedPlatformForTesting;
using host::LogLevel;
using test_support::LogCapture;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

// The fips status stands below a name and a version line, so a match must step over other keys to
// reach it.
constexpr char kActiveBlock[] =
    "Providers:\n"
    "  base\n"
    "    name: OpenSSL Base Provider\n"
    "    version: 3.0.9\n"
    "    status: active\n"
    "  fips\n"
    "    name: OpenSSL FIPS Provider\n"
    "    version: 3.0.9\n"
    "    status: active\n";

TEST(ProviderListing, ActivePatternCases) {
  struct Case {
    const char* name;
    std::string listing;
    bool active;
  };
  // The rows fix the pattern: exactly two blanks before a lower-case fips that stands alone on its
  // line, then key lines whose keys hold no blank, then a status whose value is the whole word
  // active. A hyphen ends a word, so active-ish counts, while actived and active_x go on with the
  // word and do not.
  const Case kCases[] = {
      {"fips active after name and version", kActiveBlock, true},
      {"status directly after the name line", "  fips\n    status: active\n", true},
      {"blank after fips and after status:", "  fips  \t\n    status:   active\n", true},
      {"line break after status:", "  fips\n    status:\n active\n", true},
      {"fips inactive", "  fips\n    name: OpenSSL FIPS Provider\n    status: inactive\n", false},
      {"only base and default active",
       "  base\n    status: active\n  default\n    name: OpenSSL Default Provider\n    status: active\n", false},
      {"key with a blank before status",
       "  fips\n    name: OpenSSL FIPS Provider\n    build info: 3.0\n    status: active\n", false},
      {"three leading blanks", "   fips\n    status: active\n", false},
      {"fips-extra", "  fips-extra\n    status: active\n", false},
      {"upper case FIPS", "  FIPS\n    status: active\n", false},
      {"active followed by a hyphen", "  fips\n    status: active-ish\n", true},
      {"actived", "  fips\n    status: actived\n", false},
      {"active_x", "  fips\n    status: active_x\n", false},
      {"Windows line ends",
       "Providers:\r\n  fips\r\n    name: OpenSSL FIPS Provider\r\n    version: 3.0.9\r\n    status: active\r\n",
       true},
      {"empty", "", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.active, ProviderListingShowsFipsActive(c.listing)) << c.name;
  }
}

TEST(FipsPaths, PerPlatform) {
  test_support::FakeWindowsCalls windows;
  windows.program_folder = R"(C:\Program Files\Kovra)";
  common::ScopedWindowsCallsForTesting use_fake(&windows);
  const std::string cwd = fs::current_path().string();
  struct Case {
    PlatformFamily family;
    // What the five path methods must return, in the order in which the loop asks for them.
    std::string res, module_dir, module, cli, cnf;
  };
  // On Linux the payload has a fixed folder and does not follow the resource path; in the other
  // rows it lies below that path. The resource path ends with a separator, so bin can be appended
  // directly.
  const Case kCases[] = {
      {PlatformFamily::kLinux, cwd + "/", "/usr/bin/KOVRA_bin/ossl-modules", "fips.so", "/usr/bin/KOVRA_bin/openssl",
       "/usr/bin/KOVRA_bin/openssl.cnf"},
      // No application under /Applications here: the working directory.
      {PlatformFamily::kMacOS, cwd + "/", cwd + "/bin/mac/ossl-modules", "fips.dylib", cwd + "/bin/mac/openssl",
       cwd + "/bin/mac/openssl.cnf"},
      {PlatformFamily::kBsd, cwd + "/", cwd + "/bin/win/ossl-modules", "fips.so", cwd + "/bin/win/openssl.exe",
       cwd + "/bin/win/openssl.cnf"},
      {PlatformFamily::kWindows, R"(C:\Program Files\Kovra\)", R"(C:\Program Files\Kovra\bin\win\ossl-modules)",
       "fips.dll", R"(C:\Program Files\Kovra\bin\win\openssl.exe)", R"(C:\Program Files\Kovra\bin\win\openssl.cnf)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(common::FamilyName(c.family));
    // Set before the FIPSImpl is made and kept until its last path call, so the row's family holds
    // throughout.
    ScopedPlatformForTesting platform(c.family);
    FIPSImpl fips;
    EXPECT_EQ(c.res, fips._res_path());
    EXPECT_EQ(c.module_dir, fips._module_dir());
    EXPECT_EQ(c.module, fips._module_name());
    EXPECT_EQ(c.cli, fips._openssl_cli());
    EXPECT_EQ(c.cnf, fips._openssl_cnf());
  }
  // A development run on Windows has no program folder: the working one.
  windows.program_folder = "";
  // The loop's override ended with its scope, so the family is set again. The separator follows
  // the faked family: a backslash even after this host's own path.
  ScopedPlatformForTesting platform(PlatformFamily::kWindows);
  EXPECT_EQ(cwd + "\\", FIPSImpl()._res_path());
}

// A resource folder laid out as on macOS, with a stand-in OpenSSL tool.
class FipsPayloadTest : public ::testing::Test {
 protected:
  // Leaves out the openssl tool, which a test adds when it needs one. The contents are mere
  // fillers: an empty openssl.cnf is enough to count as present.
  void SetUp() override {
    fs::create_directories(bin_ / "ossl-modules");
    WriteFile((bin_ / "ossl-modules" / "fips.dylib").string(), "module");
    WriteFile((bin_ / "openssl.cnf").string(), "");
  }

  // The tool prints `listing`, records its arguments and environment, and
  // ends with `status`.
  void WriteTool(const std::string& listing, int status = 0) {
    // The tool prints the listing from a file, so bytes such as \xff reach the pipe without
    // passing through shell quoting.
    WriteFile(listing_.string(), listing);
    const std::string tool = (bin_ / "openssl").string();
    // The arguments are joined by blanks and end with a line break, so a call with list and
    // -providers is recorded as "list -providers\n".
    WriteFile(tool, "#!/bin/sh\n"
                    "printf '%s\\n' \"$*\" > '" + res_ + "/args'\n"
                    "env > '" + res_ + "/env'\n"
                    "cat '" + listing_.string() + "'\n"
                    "exit " + std::to_string(status) + "\n");
    // Without the execute bit the probe could not start the script.
    fs::permissions(tool, fs::perms::owner_all);
  }

  std::string Env() const { return ReadFile(res_ + "/env"); }

  // dir_ comes first because the three paths below are built from it during construction.
  TempDir dir_;
  std::string res_ = dir_.path().string() + "/";
  fs::path bin_ = dir_.path() / "bin" / "mac";
  fs::path listing_ = dir_.path() / "listing";
  ScopedPlatformForTesting platform_{PlatformFamily::kMacOS};
  ScopedFipsBuildForTesting fips_build_{true};
  LogCapture log_;
};

TEST_F(FipsPayloadTest, EnvironmentPointsAtThePayload) {
  const std::optional<FipsEnvironment> environment = FIPSImpl().fips_env_vars(res_);
  const std::string cnf = (bin_ / "openssl.cnf").string();
  // The order is compared too, as the environment is a sequence of pairs.
  const FipsEnvironment expected = {
      {"OPENSSL_CONF", cnf}, {"OPENSSL_MODULES", (bin_ / "ossl-modules").string()}, {"OPENSSL_CONF_INCLUDE", bin_.string()}};
  EXPECT_EQ(expected, environment);
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "FIPS: OPENSSL_CONF=" + cnf + " OPENSSL_MODULES="));
}

TEST_F(FipsPayloadTest, MissingPayloadFilesGiveNothing) {
  fs::remove(bin_ / "openssl.cnf");
  EXPECT_EQ(std::nullopt, FIPSImpl().fips_env_vars(res_));
  EXPECT_TRUE(log_.Contains(LogLevel::kError, "FIPS: openssl.cnf not found at " + (bin_ / "openssl.cnf").string()));
  // With both files gone the module must still be reported, so a missing configuration does not
  // hide a missing module.
  fs::remove(bin_ / "ossl-modules" / "fips.dylib");
  EXPECT_EQ(std::nullopt, FIPSImpl().fips_env_vars(res_));
  EXPECT_TRUE(log_.Contains(LogLevel::kError, "FIPS: provider module not found at " +
                                                  (bin_ / "ossl-modules" / "fips.dylib").string()));
  EXPECT_FALSE(FIPSImpl().check_fips_env_ready("connect_openvpn", true, res_));
}

TEST_F(FipsPayloadTest, ProbeRunsTheToolUnderThePayloadEnvironment) {
  WriteTool(kActiveBlock);
  // A differing value of our own shows two things: the child gets the payload's value instead, and
  // the probe does not write to this process's environment.
  test_support::ScopedEnv ours("OPENSSL_CONF", "/etc/ssl/openssl.cnf");
  EXPECT_TRUE(FIPSImpl().check_fips_env_ready("connect_openvpn", true, res_));
  EXPECT_EQ("list -providers\n", ReadFile(res_ + "/args"));
  EXPECT_NE(std::string::npos, Env().find("OPENSSL_CONF=" + (bin_ / "openssl.cnf").string() + "\n"));
  EXPECT_NE(std::string::npos, Env().find("OPENSSL_CONF_INCLUDE=" + bin_.string() + "\n"));
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "FIPS provider ACTIVE"));
  EXPECT_STREQ("/etc/ssl/openssl.cnf", std::getenv("OPENSSL_CONF")) << "our own environment is left alone";
}

TEST_F(FipsPayloadTest, ProbeOutcomes) {
  struct Case {
    const char* name;
    std::string listing;
    int status;
    bool ready;
  };
  // The listing alone decides: exit status 1 with an active block is ready, and exit status 0
  // without one is not. Stray bytes around the block must not break the reading of it.
  const Case kCases[] = {
      {"active, failing exit", kActiveBlock, 1, true},
      {"inactive", "  fips\n    status: inactive\n", 0, false},
      {"not UTF-8 around an active block", "\xff\xfe  fips\n    status: active\n\xc3", 0, true},
      {"nothing printed", "", 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteTool(c.listing, c.status);
    EXPECT_EQ(c.ready, FIPSImpl().check_fips_env_ready("connect_openvpn", true, res_));
    EXPECT_TRUE(log_.Contains(LogLevel::kInfo, c.ready ? "FIPS provider ACTIVE" : "FIPS provider NOT active"));
  }
}

TEST_F(FipsPayloadTest, ToolMissingOrNotRunnable) {
  EXPECT_FALSE(FIPSImpl().check_fips_env_ready("connect_openvpn", true, res_));
  EXPECT_TRUE(log_.Contains(LogLevel::kError, "FIPS: openssl CLI not found at " + (bin_ / "openssl").string()));
  WriteFile((bin_ / "openssl").string(), "not a program");
  // No execute bit for anyone, so the start itself fails, even for root.
  fs::permissions(bin_ / "openssl", fs::perms::owner_read);
  EXPECT_FALSE(FIPSImpl().check_fips_env_ready("connect_openvpn", true, res_));
  EXPECT_TRUE(log_.Contains(LogLevel::kError, "FIPS provider probe failed: "));
}

TEST_F(FipsPayloadTest, HangingToolIsEndedAndNotReady) {
  // Hangs with a descendant on our pipes, having written down both ids.
  const std::string tool = (bin_ / "openssl").string();
  // The background sleep inherits the tool's output pipe. Ending just the shell would leave that
  // pipe open, and a reader waiting for its end would hang for up to 300 s.
  WriteFile(tool, "#!/bin/sh\nsleep 300 &\necho $$ $! > '" + res_ + "/pids'\nsleep 300\n");
  fs::permissions(tool, fs::perms::owner_all);
  // The short limit is given to the constructor to keep the test quick; the tool would run for 300
  // s.
  EXPECT_FALSE(FIPSImpl(std::chrono::milliseconds(1000)).check_fips_env_ready("connect_openvpn", true, res_));
  const std::string command = tasks::CommandForLog(std::vector<std::string>{tool, "list", "-providers"});
  // The whole list is compared, so the time limit is the one error logged.
  EXPECT_EQ(std::vector<std::string>{"Command ran over its 1000 ms limit and was ended: " + command},
            log_.Messages(LogLevel::kError));
  const std::vector<pid_t> pids = test_support::Pids(ReadFile(res_ + "/pids"));
  ASSERT_EQ(2u, pids.size());
  // Both the shell and its background sleep must be gone, not just the process that was started
  // directly.
  EXPECT_TRUE(test_support::AllEnd(pids.front(), pids));
}

// The real OpenSSL tool, with no FIPS provider installed on this system.
TEST_F(FipsPayloadTest, RealOpensslSaysNotActive) {
  // Needs /usr/bin/openssl on the test host. It runs with the fixture's empty openssl.cnf, which
  // activates no FIPS provider.
  fs::create_symlink("/usr/bin/openssl", bin_ / "openssl");
  EXPECT_FALSE(FIPSImpl().check_fips_env_ready("connect_openvpn", true, res_));
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "FIPS provider NOT active"));
}

TEST_F(FipsPayloadTest, NotAFipsBuildDoesNothing) {
  // Overrides the fixture's switch for the rest of this test.
  ScopedFipsBuildForTesting off(false);
  // This tool would report an active provider, so a refusal can come from nothing but the switch.
  WriteTool(kActiveBlock);
  EXPECT_EQ(std::nullopt, FIPSImpl().fips_env_vars(res_));
  EXPECT_FALSE(FIPSImpl().check_fips_env_ready("connect_openvpn", true, res_));
  EXPECT_FALSE(fs::exists(res_ + "/args")) << "no probe started";
  EXPECT_TRUE(log_.records().empty());
}

TEST(FipsLinux, LibraryPathComesFirst) {
  test_support::ScopedLinuxFipsPayload payload;
  // Linux looks in the fixed /usr/bin/KOVRA_bin, so the payload has to be put there and not in a
  // temporary folder.
  ASSERT_TRUE(payload.mounted()) << std::strerror(errno);

  ScopedPlatformForTesting platform(PlatformFamily::kLinux);
  ScopedFipsBuildForTesting fips_build(true);
  // Unset, empty and set. An empty value must count as unset: a trailing colon would make the
  // loader search the working directory as well.
  for (const std::optional<std::string>& ours : {std::optional<std::string>(), std::optional<std::string>(""),
                                                 std::optional<std::string>("/opt/lib")}) {
    test_support::ScopedEnv env("LD_LIBRARY_PATH", ours);
    std::optional<FipsEnvironment> environment = FIPSImpl().fips_env_vars();
    ASSERT_TRUE(environment.has_value());
    // The three OPENSSL variables and, last, the library path.
    ASSERT_EQ(4u, environment->size());
    EXPECT_EQ("LD_LIBRARY_PATH", environment->back().first);
    EXPECT_EQ(ours.value_or("").empty() ? "/usr/bin/KOVRA_bin" : "/usr/bin/KOVRA_bin:/opt/lib",
              environment->back().second);
  }
}

}  // namespace
}  // namespace sessions
