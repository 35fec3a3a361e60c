// What the person at the keyboard sees of a session, with the real OpenVPN
// against the throw-away server: its steps while `connect --wait` waits,
// `status`, failed attempts at once with their causes, --give-up-after,
// and a session that belongs to the member who connected it.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "service/exit_listener.h"
#include "tests/service/openvpn_e2e_fixture.h"
#include "tests/service/wire_client.h"

namespace {

namespace fs = std::filesystem;
using e2e::Background;
using e2e::Eventually;
using e2e::OpenvpnSessionTest;
using e2e::Quote;
using test_support::ReadFile;
using test_support::RunShell;
using test_support::WriteFile;

constexpr auto npos = std::string::npos;

int PidIn(const std::string& output) {
  int pid = 0;
  return std::sscanf(output.c_str(), "%d", &pid) == 1 ? pid : 0;
}

// Where each of `lines` first appears in `text` after the one before it;
// fails the test naming the first that is missing or out of order.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& lines) {
  size_t from = 0;
  for (const std::string& line : lines) {
    const size_t at = text.find(line, from);
    ASSERT_NE(npos, at) << "\"" << line << "\" missing, or before what should precede it:\n" << text;
    from = at + line.size();
  }
}

struct AtEnd {
  std::function<void()> undo;
  ~AtEnd() { undo(); }
};

class SessionStatusTest : public OpenvpnSessionTest {};

TEST_F(SessionStatusTest, AMembersSessionShowsItsStepsAndBelongsToThem) {
  ASSERT_NO_FATAL_FAILURE(AddMembers());
  const AtEnd members{[this] { TearDownMembers(); }};
  const std::string connect_line =
      "connect " + Quote(MemberFile("client.ovpn")) + " --credentials " + Quote(MemberFile("credentials"));
  Background connect(AsMember(kAlice, connect_line + " --wait"), dir_.File("connect.txt"));
  ASSERT_TRUE(Eventually([&] { return connect.Output().find("kovra-ctl: connected to ") != npos; }))
      << connect.Output() << wire::ServerLog();
  const int pid = PidIn(connect.Output());
  ASSERT_GT(pid, 1) << connect.Output();
  // Each step once, in the order OpenVPN took them, with the server in use
  // and the tunnel's address: all of it once only in OpenVPN's root-only log.
  ExpectInOrder(connect.Output(), {"kovra-ctl: connecting", "kovra-ctl: TLS handshake with 10.99.0.2:1194/udp",
                                   "kovra-ctl: authenticating", "kovra-ctl: setting up the tunnel",
                                   "kovra-ctl: connected to 10.99.0.2:1194/udp as 10.8.0.",
                                   "; DNS 10.8.0.1; search vpn.test via systemd-resolved\n"});

  const test_support::CommandResult status = RunShell(AsMember(kAlice, "status"));
  EXPECT_EQ(0, status.status) << status.output;
  ExpectInOrder(status.output, {"session: OpenVPN " + std::to_string(pid) + ", connected by uid 61001 (alice)\n",
                                "phase: connected\n", "server: 10.99.0.2:1194/udp\n", "tunnel: 10.8.0.",
                                "DNS 10.8.0.1; search vpn.test via systemd-resolved\n", "traffic: "});
  // Any member may look; the report is a JSON object.
  const test_support::CommandResult json = RunShell(AsMember(kCarol, "status --json"));
  ASSERT_EQ(0, json.status) << json.output;
  const nlohmann::json report = nlohmann::json::parse(json.output, nullptr, false);
  ASSERT_TRUE(report.is_object()) << json.output;
  EXPECT_EQ(pid, report.value("pid", 0));
  EXPECT_EQ("connected", report.value("phase", ""));
  EXPECT_EQ("uid 61001 (alice)", report.value("owner", ""));

  // Another member can neither end nor replace alice's session.
  for (const std::string& arguments : {std::string("disconnect"), std::string("killall"),
                                       std::string("force-killall"), std::string("init"), connect_line}) {
    SCOPED_TRACE(arguments);
    const test_support::CommandResult refused = RunShell(AsMember(kCarol, arguments));
    EXPECT_EQ(1, refused.status) << refused.output;
    EXPECT_NE(npos, refused.output.find("-1\n")) << refused.output;
  }
  EXPECT_NE(npos, RunShell(AsMember(kCarol, "disconnect"))
                      .output.find("kovra-ctl: the service refused: OpenVPN " + std::to_string(pid) +
                                   " belongs to uid 61001 (alice), who connected it"));
  EXPECT_NE(npos, wire::ServerLog().find("SECURITY: refusing disconnect_openvpn from uid 61003 (carol): OpenVPN " +
                                         std::to_string(pid) + " belongs to uid 61001 (alice)"))
      << wire::ServerLog();
  EXPECT_NE(npos, wire::ServerLog().find("SECURITY: refusing connect_openvpn from uid 61003 (carol)"));
  EXPECT_NE(npos, wire::ServerLog().find("SECURITY: refusing force_killall_openvpn from uid 61003 (carol)"));
  EXPECT_TRUE(TunnelCarriesPing()) << "alice's tunnel still runs";

  const test_support::CommandResult disconnect = RunShell(AsMember(kAlice, "disconnect"));
  EXPECT_EQ(0, disconnect.status) << disconnect.output;
  EXPECT_EQ(0, connect.Wait()) << connect.Output();
  EXPECT_NE(npos, connect.Output().find("has ended: ended on request of uid 61001 (alice) (disconnected)"))
      << connect.Output();
  const test_support::CommandResult after = Ctl("status");
  ExpectInOrder(after.output, {"no session\n", "last session: OpenVPN " + std::to_string(pid),
                               "ended: ended on request (disconnected) by uid 61001 (alice)\n"});

  // Root may end anybody's session, and is named as the one who asked.
  std::string error;
  std::optional<service::ExitNotificationListener> listener = service::ExitNotificationListener::Listen(error);
  ASSERT_TRUE(listener.has_value()) << error;
  const test_support::CommandResult again = RunShell(AsMember(kAlice, connect_line));
  ASSERT_EQ(0, again.status) << again.output << wire::ServerLog();
  const int second = PidIn(again.output);
  ASSERT_EQ(0, Ctl("disconnect").status);
  EXPECT_EQ("disconnected", AwaitEnd(*listener, second));
  EXPECT_NE(npos, Ctl("status").output.find("by uid 0 (root)")) << Ctl("status").output;
  EXPECT_EQ("", SessionFiles());
}

// On a host without a DNS tool the pushed settings cannot be applied: the
// person is warned, the state says it, and so does the service's standard
// output (the journal under the unit), not only a root-only file.
TEST_F(SessionStatusTest, DnsThatCannotBeAppliedIsAWarning) {
  for (const char* tool : {"/usr/local/sbin/resolvectl", "/usr/local/sbin/resolvconf"}) fs::remove(tool);
  Background connect(std::string(KOVRA_CTL_PATH) + " connect " + Quote(profile()) + " --credentials " +
                         Quote(credentials()) + " --wait",
                     dir_.File("connect.txt"));
  ASSERT_TRUE(Eventually([&] { return connect.Output().find("kovra-ctl: connected to ") != npos; }))
      << connect.Output() << wire::ServerLog();
  const std::string not_applied =
      "DNS not applied: the DNS settings that the server pushed for tun0 could not be applied (neither "
      "systemd-resolved nor resolvconf is available); names are resolved outside the tunnel";
  EXPECT_NE(npos, connect.Output().find("kovra-ctl: warning: " + not_applied + "\n")) << connect.Output();
  EXPECT_NE(npos, Ctl("status").output.find(not_applied + "\n")) << Ctl("status").output;
  EXPECT_TRUE(Eventually([&] { return service_->Output().find("DNS not applied: the DNS settings") != npos; }))
      << service_->Output();
  EXPECT_EQ(0, Ctl("disconnect").status);
  EXPECT_EQ(0, connect.Wait()) << connect.Output();
}

// Attempts that OpenVPN would retry for ever: each failure is shown with
// its cause at the first attempt, and --give-up-after ends the session.
TEST_F(SessionStatusTest, FailedAttemptsShowAtOnceAndGiveUpAfterEndsTheSession) {
  ASSERT_EQ(0, RunShell("cd " + Quote(dir_.path().string()) +
                        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                        " -keyout other.key -out other.crt -days 1 -subj /CN=other 2>/dev/null")
                   .status);
  const std::string base = ReadFile(profile());
  std::string other_ca = base;
  const size_t ca_start = base.find("<ca>\n") + 5;
  other_ca.replace(ca_start, base.find("</ca>") - ca_start, ReadFile(dir_.File("other.crt")));
  std::string udp_nobody = base;
  udp_nobody.replace(udp_nobody.find("remote 10.99.0.2 1194"), 21, "remote 10.99.0.2 1199");
  std::string tcp_nobody = udp_nobody;
  tcp_nobody.replace(tcp_nobody.find("proto udp\n"), 10, "proto tcp-client\n");

  struct Case {
    const char* label;
    std::string profile;
    std::string failure;  // the first failed attempt, as kovra-ctl shows it
  };
  const Case kCases[] = {
      {"nobody listens (UDP)", udp_nobody, "failed: connection refused (attempt 1)"},
      {"nobody listens (TCP)", tcp_nobody, "to 10.99.0.2:1199/tcp failed: connection refused (attempt 1)"},
      {"a server certificate from another CA", other_ca,
       "to 10.99.0.2:1194/udp failed: server certificate not trusted (attempt 1)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    WriteFile(dir_.File("case.ovpn"), c.profile);
    Background connect(std::string(KOVRA_CTL_PATH) + " connect " + Quote(dir_.File("case.ovpn")) +
                           " --credentials " + Quote(credentials()) + " --wait --give-up-after 6",
                       dir_.File("connect.txt"));
    EXPECT_EQ(1, connect.Wait()) << connect.Output();
    // Shown before the give-up (6 s), where OpenVPN itself would have gone
    // on for a minute or for ever without a word.
    ExpectInOrder(connect.Output(), {c.failure, "kovra-ctl: no connection within 6 s",
                                     "has ended: no connection within 6 s (--give-up-after)"});
    EXPECT_EQ("", SessionFiles());
  }
}

}  // namespace
