// The FIPS build with a real OpenSSL 3 FIPS provider: a payload laid out by
// tools/fips-payload.sh (named by KOVRA_FIPS_PAYLOAD) is copied to
// /usr/bin/KOVRA_bin in this test's own mount namespace, and the service of
// a -DENABLE_FIPS=ON build connects through it to the throw-away server.
// Anywhere else (a plain build, a machine that could not build the
// provider) every test skips and says why.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "service/exit_listener.h"
#include "sessions/fips_env.h"
#include "tests/service/openvpn_e2e_fixture.h"
#include "tests/service/wire_client.h"
#include "tests/support/linux_fips_payload.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using e2e::Eventually;
using e2e::Quote;
using test_support::ReadFile;
using test_support::RunShell;
using test_support::ScopedLinuxFipsPayload;
using test_support::WriteFile;

constexpr char kPayload[] = "/usr/bin/KOVRA_bin";
constexpr char kRefusal[] = "FIPS required but provider not ready; refusing to connect";

// Why this machine has no payload to test with, or "" when it has one.
std::string MissingPayload() {
  if (!sessions::FipsBuild()) {
    return "not a FIPS build: these tests run in a build configured with -DENABLE_FIPS=ON "
           "(tools/test.sh runs them in build-fips)";
  }
  const char* skip = std::getenv("KOVRA_FIPS_SKIP");
  if (skip != nullptr && *skip != '\0') return skip;
  const char* folder = std::getenv("KOVRA_FIPS_PAYLOAD");
  if (folder == nullptr || *folder == '\0') {
    return "KOVRA_FIPS_PAYLOAD names no FIPS payload (tools/fips-payload.sh DIR lays one out)";
  }
  if (!fs::is_regular_file(fs::path(folder) / "ossl-modules" / "fips.so")) {
    // The test's /tmp is an empty one of its own: a payload there is not seen.
    return std::string("no provider module in KOVRA_FIPS_PAYLOAD=") + folder + " (as this test sees it)";
  }
  return "";
}

class FipsSessionTest : public e2e::OpenvpnSessionTest {
 protected:
  void SetUp() override {
    const std::string missing = MissingPayload();
    if (!missing.empty()) GTEST_SKIP() << missing;
    // Before the service starts: its start-up probe already looks there.
    payload_.emplace(ScopedLinuxFipsPayload::Folder{std::getenv("KOVRA_FIPS_PAYLOAD")});
    ASSERT_TRUE(payload_->mounted()) << "the payload could not be put at " << kPayload;
    OpenvpnSessionTest::SetUp();
  }

  // The value of `name` in the environment that process `pid` started with.
  static std::optional<std::string> EnvironmentOf(int pid, const std::string& name) {
    const std::string environ = ReadFile("/proc/" + std::to_string(pid) + "/environ");
    for (size_t start = 0, end; start < environ.size(); start = end + 1) {
      end = environ.find('\0', start);
      if (end == std::string::npos) end = environ.size();
      const std::string entry = environ.substr(start, end - start);
      if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
    }
    return std::nullopt;
  }

  static std::string OpenvpnLog() { return ReadFile("/var/log/BrenvikVPNS/bnkopenvpn.log"); }

  std::optional<ScopedLinuxFipsPayload> payload_;
};

TEST_F(FipsSessionTest, ConnectsThroughTheActiveProvider) {
  EXPECT_NE(std::string::npos, wire::ServerLog().find("FIPS provider startup check: ready")) << wire::ServerLog();
  std::string error;
  std::optional<service::ExitNotificationListener> listener = service::ExitNotificationListener::Listen(error);
  ASSERT_TRUE(listener.has_value()) << error;

  const test_support::CommandResult started = Ctl("connect " + Quote(profile()) + " --credentials " + Quote(credentials()));
  ASSERT_EQ(0, started.status) << started.output << wire::ServerLog();
  const int pid = std::stoi(started.output);
  // Once the tunnel is up OpenVPN has long replaced the service's child
  // (the answer may come before that child has run the program).
  ASSERT_TRUE(Eventually(TunnelCarriesPing)) << OpenvpnLog();
  EXPECT_EQ(std::string(kPayload) + "/openvpn", fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string());
  const struct {
    const char* name;
    std::string value;
  } kEnvironment[] = {
      {"OPENSSL_CONF", std::string(kPayload) + "/openssl.cnf"},
      {"OPENSSL_MODULES", std::string(kPayload) + "/ossl-modules"},
      {"OPENSSL_CONF_INCLUDE", kPayload},
  };
  for (const auto& variable : kEnvironment) {
    EXPECT_EQ(variable.value, EnvironmentOf(pid, variable.name).value_or("(unset)")) << variable.name;
  }
  EXPECT_TRUE(EnvironmentOf(pid, "LD_LIBRARY_PATH").value_or("").starts_with(kPayload));

  // The provider is loaded in OpenVPN itself, not only in the probe.
  EXPECT_NE(std::string::npos,
            ReadFile("/proc/" + std::to_string(pid) + "/maps").find(std::string(kPayload) + "/ossl-modules/fips.so"));
  // The client sends "KOVRA-3.0.2 FIPS 140-3"; the server, for which peer
  // information is untrusted text, turns its blanks into underscores.
  const std::string server_log = server_dir() + "/server.log";
  EXPECT_TRUE(Eventually([&] {
    return ReadFile(server_log).find("peer info: IV_GUI_VER=KOVRA-3.0.2_FIPS_140-3\n") != std::string::npos;
  })) << ReadFile(server_log);

  EXPECT_EQ("1\n", Ctl("disconnect").output);
  EXPECT_EQ("disconnected", AwaitEnd(*listener, pid));
  EXPECT_TRUE(SessionFilePaths().empty());
}

// The module configuration holds the module's checksum: once it no longer
// fits, the provider cannot load, and the connect's own probe (nothing is
// cached from the start-up check) refuses before anything is written.
TEST_F(FipsSessionTest, ABrokenModuleChecksumRefusesTheConnect) {
  const std::string module_cnf = std::string(kPayload) + "/fipsmodule.cnf";
  std::string cnf = ReadFile(module_cnf);
  const size_t mac = cnf.find("module-mac");
  ASSERT_NE(std::string::npos, mac) << cnf;
  const size_t digit = cnf.find_first_of("0123456789ABCDEF", cnf.find('=', mac));
  ASSERT_NE(std::string::npos, digit) << cnf;
  cnf[digit] = cnf[digit] == '0' ? '1' : '0';
  WriteFile(module_cnf, cnf);

  const test_support::CommandResult refused = Ctl("connect " + Quote(profile()) + " --credentials " + Quote(credentials()));
  EXPECT_EQ(1, refused.status);
  EXPECT_NE(std::string::npos, refused.output.find("-1\n")) << refused.output;
  const std::string log = wire::ServerLog();
  EXPECT_NE(std::string::npos, log.find("FIPS provider NOT active")) << log;
  EXPECT_NE(std::string::npos, log.find(kRefusal)) << log;
  EXPECT_EQ(std::string::npos, log.find("Started for profile")) << log;
  EXPECT_TRUE(fs::is_empty("/var/lib/kovra")) << "nothing reaches the disk";
  EXPECT_NE(0, RunShell("pgrep -P " + std::to_string(service_->pid()) + " openvpn").status) << "nothing is started";
}

// A server that offers only BF-CBC would take a client that falls back to
// it: the FIPS provider has no such cipher, so OpenVPN must end instead.
TEST_F(FipsSessionTest, ACipherOutsideTheProviderEndsTheSession) {
  StopServer();
  ASSERT_NO_FATAL_FAILURE(StartServer("--option 'providers legacy default' --option 'data-ciphers BF-CBC'"));
  ASSERT_EQ(std::string::npos, ReadFile(server_dir() + "/server.log").find("Unsupported cipher"))
      << "the server itself offers BF-CBC";
  WriteFile(dir_.File("bf.ovpn"), ReadFile(profile()) + "cipher BF-CBC\ndata-ciphers BF-CBC\n");
  std::string error;
  std::optional<service::ExitNotificationListener> listener = service::ExitNotificationListener::Listen(error);
  ASSERT_TRUE(listener.has_value()) << error;

  const test_support::CommandResult started =
      Ctl("connect " + Quote(dir_.File("bf.ovpn")) + " --credentials " + Quote(credentials()));
  ASSERT_EQ(0, started.status) << started.output << wire::ServerLog();
  const int pid = std::stoi(started.output);
  EXPECT_EQ("config_error", AwaitEnd(*listener, pid)) << OpenvpnLog();
  EXPECT_NE(std::string::npos, OpenvpnLog().find("Unsupported cipher in --data-ciphers: BF-CBC")) << OpenvpnLog();
  EXPECT_EQ(std::string::npos, OpenvpnLog().find("Initialization Sequence Completed")) << OpenvpnLog();
  EXPECT_NE(0, RunShell("ip link show tun0 >/dev/null 2>&1").status) << "no tunnel ever came up";
  EXPECT_TRUE(SessionFilePaths().empty());
}

}  // namespace
