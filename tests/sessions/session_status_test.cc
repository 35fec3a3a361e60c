#include "sessions/session_status.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sessions {
namespace {

SessionStatus Applied(const std::vector<std::string>& lines) {
  SessionStatus status;
  status.session = 1;
  for (const std::string& line : lines) ApplyManagementLine(status, line + "\r\n");
  return status;
}

// The "state on all" and "log on all" answers that a watch which connected
// late reads first: nothing counts until both have ended.
std::vector<std::string> Histories(const std::vector<std::string>& states, const std::vector<std::string>& logs) {
  std::vector<std::string> lines = {">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info",
                                    "SUCCESS: real-time state notification set to ON"};
  lines.insert(lines.end(), states.begin(), states.end());
  lines.push_back("END");
  lines.push_back("SUCCESS: real-time log notification set to ON");
  lines.insert(lines.end(), logs.begin(), logs.end());
  lines.push_back("END");
  lines.push_back("SUCCESS: bytecount interval changed");
  return lines;
}

std::vector<std::string> EventTexts(const SessionStatus& status) {
  std::vector<std::string> texts;
  for (const SessionEvent& event : status.events) {
    texts.push_back(event.phase.empty() ? "failed: " + event.detail + " #" + std::to_string(event.attempt) + " " +
                                              event.remote
                                        : event.phase + (event.remote.empty() ? "" : " " + event.remote));
  }
  return texts;
}

TEST(SessionStatus, FollowsAConnectionThroughItsStates) {
  const SessionStatus status = Applied(Histories(
      {"1700000000,CONNECTING,,,,,,"},
      {"1700000000,I,UDPv4 link remote: [AF_INET]192.0.2.1:1194"}));
  EXPECT_EQ("connecting", status.phase);
  EXPECT_EQ("192.0.2.1:1194/udp", status.remote);

  SessionStatus connected = status;
  for (const char* line : {">STATE:1700000001,WAIT,,,,,,", ">STATE:1700000001,AUTH,,,,,,",
                           ">STATE:1700000002,GET_CONFIG,,,,,,", ">STATE:1700000002,ASSIGN_IP,,10.8.0.2,,,,,fd00::2",
                           ">STATE:1700000002,ADD_ROUTES,,,,,,",
                           ">STATE:1700000002,CONNECTED,SUCCESS,10.8.0.2,192.0.2.1,1194,,,fd00::2",
                           ">BYTECOUNT:1234,5678"}) {
    ApplyManagementLine(connected, line);
  }
  EXPECT_EQ("connected", connected.phase);
  EXPECT_EQ("", connected.phase_detail) << "a whole connection has nothing to add";
  EXPECT_EQ("10.8.0.2", connected.tunnel_ipv4);
  EXPECT_EQ("fd00::2", connected.tunnel_ipv6);
  EXPECT_EQ("192.0.2.1:1194/udp", connected.remote);
  EXPECT_EQ(1234u, connected.bytes_in);
  EXPECT_EQ(5678u, connected.bytes_out);
  EXPECT_EQ(0, connected.failed_attempts);
  // The history's log line of the same second comes first: the server is
  // known when the connecting is shown.
  EXPECT_EQ((std::vector<std::string>{"connecting 192.0.2.1:1194/udp", "tls_handshake 192.0.2.1:1194/udp",
                                      "authenticating 192.0.2.1:1194/udp",
                                      "getting_configuration 192.0.2.1:1194/udp",
                                      "assigning_address 192.0.2.1:1194/udp", "adding_routes 192.0.2.1:1194/udp",
                                      "connected 192.0.2.1:1194/udp"}),
            EventTexts(connected));
}

// Each attempt counts once, with its first cause; a restart that no line
// explained counts with OpenVPN's word for it.
TEST(SessionStatus, CountsEachFailedAttemptOnceWithItsCause) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    int attempts;
    std::string last;
  };
  const Case kCases[] = {
      {"nobody listens (UDP): at the first refusal, not at the restart a minute later",
       {">STATE:1700000000,CONNECTING,,,,,,", ">LOG:1700000000,I,UDPv4 link remote: [AF_INET]192.0.2.1:1199",
        ">LOG:1700000001,N,read UDPv4 [ECONNREFUSED]: Connection refused (fd=3,code=111)",
        ">LOG:1700000003,N,read UDPv4 [ECONNREFUSED]: Connection refused (fd=3,code=111)"},
       1,
       "connection refused"},
      {"a server certificate from another CA, twice",
       {">STATE:1700000000,WAIT,,,,,,",
        ">LOG:1700000000,N,VERIFY ERROR: depth=1, error=self-signed certificate in certificate chain: CN=ca",
        ">LOG:1700000000,N,TLS Error: TLS handshake failed",
        ">STATE:1700000000,RECONNECTING,tls-error,,,,,", ">STATE:1700000005,WAIT,,,,,,",
        ">LOG:1700000005,N,VERIFY ERROR: depth=1, error=self-signed certificate in certificate chain: CN=ca",
        ">STATE:1700000005,RECONNECTING,tls-error,,,,,"},
       2,
       "server certificate not trusted"},
      {"a restart without a line",
       {">STATE:1700000000,CONNECTED,SUCCESS,10.8.0.2,192.0.2.1,1194,,,",
        ">STATE:1700000060,RECONNECTING,ping-restart,,,,,"},
       1,
       "the server stopped answering"},
      {"histories of a late watch, in the order it happened",
       Histories({"1700000000,WAIT,,,,,,", "1700000000,RECONNECTING,tls-error,,,,,", "1700000005,WAIT,,,,,,"},
                 {"1700000000,N,VERIFY ERROR: depth=1, error=unable to get local issuer certificate"}),
       1,
       "server certificate not trusted"},
      {"the server refuses the credentials",
       {">STATE:1700000000,AUTH,,,,,,", ">LOG:1700000001,N,AUTH: Received control message: AUTH_FAILED",
        ">STATE:1700000001,EXITING,auth-failure,,,,,"},
       1,
       "authentication failed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const SessionStatus status = Applied(c.lines);
    EXPECT_EQ(c.attempts, status.failed_attempts);
    EXPECT_EQ(c.last, status.last_failure);
  }
}

TEST(SessionStatus, OpenvpnsWordsAreEscapedAndBounded) {
  const SessionStatus status =
      Applied({">STATE:1700000000,RECONNECTING,x\x1b[2Jy,,,,,", ">FATAL:" + std::string(1000, 'a')});
  EXPECT_EQ("x\\x1b[2Jy", status.phase_detail);
  EXPECT_EQ(kStatusTextBytes + 3, status.last_failure.size());
  // A line that is no part of the interface's grammar changes nothing.
  const SessionStatus before = Applied({">STATE:1700000000,CONNECTING,,,,,,"});
  SessionStatus after = before;
  for (const char* line : {">STATE:x,CONNECTED,SUCCESS,10.0.0.1,,,,", ">STATE:1700000000,NOT_A_STATE,,,,",
                           ">BYTECOUNT:1,x", ">PASSWORD:Need 'Auth' username/password", "1700000000"}) {
    ApplyManagementLine(after, line);
  }
  EXPECT_EQ(StatusJson(before), StatusJson(after));
}

TEST(SessionStatus, KeepsTheLatestEventsNumbered) {
  SessionStatus status = Applied({});
  for (int i = 0; i < 40; ++i) {
    ApplyManagementLine(status, ">STATE:1700000000,WAIT,,,,,,");
    ApplyManagementLine(status, ">STATE:1700000000,RECONNECTING,tls-error,,,,,");
  }
  ASSERT_EQ(kKeptEvents, status.events.size());
  EXPECT_EQ(status.events_seen, status.events.back().number);
  EXPECT_EQ(status.events_seen - kKeptEvents + 1, status.events.front().number);
}

TEST(SessionStatusBoard, ReportsTheLatestSessionAndHowItEnded) {
  SessionStatusBoard& board = SessionStatusBoard::Instance();
  board.Begin(7, 700, "uid 1000 (alice)");
  board.Line(7, ">STATE:1700000000,CONNECTED,SUCCESS,10.8.0.2,192.0.2.1,1194,,,");
  board.Line(6, ">STATE:1700000000,RECONNECTING,tls-error,,,,,");  // an older session's watch
  nlohmann::json report = board.Report();
  EXPECT_EQ(700, report["pid"]);
  EXPECT_EQ("connected", report["phase"]);
  EXPECT_EQ("uid 1000 (alice)", report["owner"]);
  EXPECT_FALSE(report.contains("end"));

  board.End(7, "disconnected", "ended on request", "uid 1003 (carol)", "");
  board.Line(7, ">STATE:1700000000,RECONNECTING,tls-error,,,,,");  // too late to count
  report = board.Report();
  EXPECT_EQ("ended", report["phase"]);
  EXPECT_EQ(0, report["failed_attempts"]);
  EXPECT_EQ("disconnected", report["end"]["reason"]);
  EXPECT_EQ("uid 1003 (carol)", report["end"]["asked_by"]);

  const std::optional<tasks::CommandDescriptor> answered = func_session_status(nlohmann::json::array());
  ASSERT_TRUE(answered && answered->answer);
  EXPECT_EQ(report, nlohmann::json::parse(*answered->answer));
}

}  // namespace
}  // namespace sessions

namespace sessions {
namespace {

// What the platform script did with DNS, from its own lines in OpenVPN's
// log; the latest counts.
TEST(DnsStateOf, ReadsThePlatformScriptsLines) {
  struct Case {
    const char* name;
    const char* log;
    const char* state;
    bool failed;
  };
  const Case kCases[] = {
      {"systemd-resolved",
       "2026-12-18 05:51:13 scripts/linux.sh tun0 1500 0 10.8.0.2 255.255.255.0 init\n"
       "linux.sh: resolvectl dns tun0 10.8.0.1 fd00::1\nlinux.sh: resolvectl domain tun0 vpn.test ~corp.test\n"
       "2026-12-18 05:51:13 Initialization Sequence Completed\n",
       "10.8.0.1, fd00::1; search vpn.test, ~corp.test via systemd-resolved", false},
      {"resolvconf", "linux.sh: DNS settings of tun0 given to resolvconf as tun0.openvpn\n", "applied via resolvconf",
       false},
      {"no DNS tool",
       "linux.sh: neither systemd-resolved nor resolvconf is available; DNS left alone\n"
       "linux.sh: error: the DNS settings that the server pushed for tun0 could not be applied (neither "
       "systemd-resolved nor resolvconf is available); names are resolved outside the tunnel\n",
       "not applied: the DNS settings that the server pushed for tun0 could not be applied (neither systemd-resolved "
       "nor resolvconf is available); names are resolved outside the tunnel",
       true},
      {"the tool refused",
       "linux.sh: resolvectl dns tun0 10.8.0.1 failed\nlinux.sh: error: the DNS settings that the server pushed for "
       "tun0 could not be applied (resolvectl dns failed); names are resolved outside the tunnel\n",
       "not applied: the DNS settings that the server pushed for tun0 could not be applied (resolvectl dns failed); "
       "names are resolved outside the tunnel",
       true},
      {"taken back at the end",
       "linux.sh: resolvectl dns tun0 10.8.0.1\nlinux.sh: resolvectl revert tun0\n", "taken back", false},
      {"applied again after a failure",
       "linux.sh: error: the DNS settings that the server pushed for tun0 could not be applied (x); y\n"
       "linux.sh: resolvectl dns tun0 10.8.0.1\n",
       "10.8.0.1 via systemd-resolved", false},
      {"none pushed", "linux.sh: the server pushed no DNS settings\n", "none pushed", false},
      {"a line of the profile's own text is not the script's",
       "2026-12-18 05:51:13 linux.sh: resolvectl dns tun0 6.6.6.6\nx linux.sh: resolvectl dns tun0 6.6.6.6\n", "",
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    bool failed = !c.failed;
    EXPECT_EQ(c.state, DnsStateOf(c.log, failed));
    EXPECT_EQ(c.failed, failed);
  }
}

}  // namespace
}  // namespace sessions
