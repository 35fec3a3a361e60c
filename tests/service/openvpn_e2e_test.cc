// A real OpenVPN tunnel through the real kovra-rp: a throw-away OpenVPN
// server in a network namespace of its own (tests/e2e/vpn_server.sh),
// joined by a veth pair to this test's namespace, where the service runs.

#include <signal.h>
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "service/exit_listener.h"
#include "tests/service/openvpn_e2e_fixture.h"
#include "tests/service/wire_client.h"
#include "tests/support/test_credentials.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using e2e::Background;
using e2e::Eventually;
using e2e::kPassword;
using e2e::OpenvpnSessionTest;
using e2e::Quote;
using test_support::ReadFile;
using test_support::RunShell;
using test_support::WriteFile;

TEST_F(OpenvpnSessionTest, ConnectPingDisconnect) {
  Background connect(std::string(KOVRA_CTL_PATH) + " connect " + Quote(profile()) + " --credentials " +
                         Quote(credentials()) + " --wait",
                     dir_.File("connect.txt"));
  int pid = 0;
  ASSERT_TRUE(Eventually([&] { return std::sscanf(connect.Output().c_str(), "%d", &pid) == 1; }))
      << connect.Output() << wire::ServerLog();
  ASSERT_GT(pid, 1);
  ASSERT_TRUE(Eventually([] { return RunShell("ip -4 addr show dev tun0 | grep -q 'inet 10\\.8\\.0\\.'").status == 0; }))
      << ReadFile("/var/log/BrenvikVPNS/bnkopenvpn.log");
  EXPECT_TRUE(Eventually(TunnelCarriesPing));
  // The up script applied the pushed DNS server and domain (through the
  // stand-in resolvectl of this namespace, see namespace_main.cc).
  const std::string resolvectl = "/tmp/kovra-stand-ins/resolvectl.log";
  EXPECT_NE(std::string::npos, ReadFile(resolvectl).find("dns tun0 10.8.0.1\n")) << ReadFile(resolvectl);
  EXPECT_NE(std::string::npos, ReadFile(resolvectl).find("domain tun0 vpn.test\n")) << ReadFile(resolvectl);
  EXPECT_NE("", SessionFiles()) << "the files hold the session while it runs";

  const test_support::CommandResult disconnect = Ctl("disconnect");
  EXPECT_EQ(0, disconnect.status);
  EXPECT_EQ("1\n", disconnect.output);
  EXPECT_EQ(0, connect.Wait()) << connect.Output();
  EXPECT_NE(std::string::npos,
            connect.Output().find("OpenVPN process " + std::to_string(pid) + " has ended: ended on request of uid 0 (root) (disconnected)"))
      << connect.Output();
  EXPECT_NE(std::string::npos, wire::ServerLog().find("OpenVPN " + std::to_string(pid) + " ended (disconnected)"));
  EXPECT_EQ("", SessionFiles());
  EXPECT_NE(std::string::npos, ReadFile(resolvectl).find("revert tun0\n")) << "the down script reverted";
  const test_support::CommandResult again = Ctl("disconnect");
  EXPECT_EQ(1, again.status);
  EXPECT_NE(std::string::npos, again.output.find("-1\n"));
  EXPECT_NE(std::string::npos, again.output.find("no OpenVPN started by the service is running"));

  // The flush runs the platform script without OpenVPN's environment.
  const test_support::CommandResult flush = Ctl("flush-dns");
  EXPECT_EQ(0, flush.status) << flush.output;
  EXPECT_TRUE(Eventually([&] { return ReadFile(resolvectl).find("flush-caches\n") != std::string::npos; }));
}

// A profile made for Windows connects here: OpenVPN skips the Windows
// options that it does not know instead of stopping at them.
TEST_F(OpenvpnSessionTest, AProfileMadeForWindowsConnects) {
  WriteFile(dir_.File("windows.ovpn"), ReadFile(profile()) +
                                           "block-outside-dns\r\nregister-dns\r\nip-win32 dynamic 0 3600\r\n"
                                           "windows-driver wintun\r\ndhcp-renew\r\ndhcp-release\r\ntap-sleep 1\r\n"
                                           "route-method exe\r\n");
  std::string error;
  std::optional<service::ExitNotificationListener> listener = service::ExitNotificationListener::Listen(error);
  ASSERT_TRUE(listener.has_value()) << error;
  const test_support::CommandResult started =
      Ctl("connect " + Quote(dir_.File("windows.ovpn")) + " --credentials " + Quote(credentials()));
  ASSERT_EQ(0, started.status) << started.output << wire::ServerLog();
  const int pid = std::stoi(started.output);
  EXPECT_TRUE(Eventually([] { return RunShell("ip -4 addr show dev tun0 | grep -q 'inet 10\\.8\\.0\\.'").status == 0; }))
      << ReadFile("/var/log/BrenvikVPNS/bnkopenvpn.log");
  EXPECT_TRUE(Eventually(TunnelCarriesPing));
  EXPECT_NE(std::string::npos, wire::ServerLog().find("The profile holds options of OpenVPN for Windows"));
  EXPECT_EQ(0, Ctl("disconnect").status);
  EXPECT_EQ("disconnected", AwaitEnd(*listener, pid));
}

// Sessions that end without a disconnect, with the reasons a real OpenVPN
// gives: kovra-ctl --wait says why and fails, the service logs it, and the
// notification carries it. A secret that the connect did not give is asked
// of the service, never of a console or the host's password agents: this
// namespace looks like a host with systemd (/run/systemd/system), where
// OpenVPN would otherwise run systemd-ask-password, and a stand-in in its
// place records any call.
TEST_F(OpenvpnSessionTest, AnEndNobodyAskedForSaysWhy) {
  const std::string asked_agents = dir_.File("ask-password-ran");
  fs::create_directories("/run/systemd/system");
  WriteFile(dir_.File("systemd-ask-password"), "#!/bin/sh\necho \"$*\" >>" + asked_agents + "\nexit 1\n");
  fs::permissions(dir_.File("systemd-ask-password"), fs::perms::owner_all);
  ASSERT_EQ(0, ::mount(dir_.File("systemd-ask-password").c_str(), "/usr/bin/systemd-ask-password", nullptr, MS_BIND,
                       nullptr));
  // A certificate authority that did not sign the server's certificate.
  ASSERT_EQ(0, RunShell("cd " + Quote(dir_.path().string()) +
                        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                        " -keyout other.key -out other.crt -days 1 -subj /CN=other 2>/dev/null")
                   .status);
  const std::string base = ReadFile(profile());
  const size_t ca_start = base.find("<ca>\n") + 5;
  std::string other_ca = base;
  other_ca.replace(ca_start, base.find("</ca>") - ca_start, ReadFile(dir_.File("other.crt")));
  std::string no_server = base;
  no_server.replace(no_server.find("remote 10.99.0.2 1194"), 21, "remote 10.99.0.2 1199");
  // Each attempt fails within a few seconds, and one is all the profile allows.
  const std::string once = "hand-window 3\nconnect-retry-max 1\n";
  WriteFile(dir_.File("wrong"), "kovra-user\nnot the password\n");

  struct Case {
    const char* reason;
    std::string profile;
    std::string credentials;  // a file, or none
    const char* words;        // what kovra-ctl says
    const char* said;         // in OpenVPN's line that it shows
  };
  const Case kCases[] = {
      {"auth_failed", base + once, dir_.File("wrong"), "the server refused the user name or password", "AUTH_FAILED"},
      {"unreachable", no_server + once, credentials(), "no server could be reached", "Connection refused"},
      {"tls_failed", other_ca + once, credentials(), "the TLS handshake with the server failed", "VERIFY ERROR"},
      {"credentials_needed", base + once + "auth-user-pass\n", "", "OpenVPN asked for a user name and password",
       "could not read Auth username"},
      // An options error stops OpenVPN before its own log takes over.
      {"config_error", base + once + "persist-key extra\n", credentials(), "OpenVPN could not use the profile",
       "Options error: Unrecognized option or missing or extra parameter(s)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.reason);
    WriteFile(dir_.File("case.ovpn"), c.profile);
    Background connect(std::string(KOVRA_CTL_PATH) + " connect " + Quote(dir_.File("case.ovpn")) +
                           (c.credentials.empty() ? "" : " --credentials " + Quote(c.credentials)) + " --wait",
                       dir_.File("connect.txt"));
    EXPECT_EQ(1, connect.Wait()) << connect.Output() << ReadFile("/var/log/BrenvikVPNS/bnkopenvpn.log");
    EXPECT_NE(std::string::npos, connect.Output().find(c.words)) << connect.Output();
    EXPECT_NE(std::string::npos, connect.Output().find(std::string("(") + c.reason + ")")) << connect.Output();
    // OpenVPN's own line, which only its root-only log held before.
    EXPECT_NE(std::string::npos, connect.Output().find(std::string("OpenVPN said: ")));
    EXPECT_NE(std::string::npos, connect.Output().find(c.said)) << connect.Output();
    EXPECT_EQ(std::string::npos, connect.Output().find("(root only)")) << connect.Output();
    int pid = 0;
    ASSERT_EQ(1, std::sscanf(connect.Output().c_str(), "%d", &pid)) << connect.Output();
    EXPECT_NE(std::string::npos, wire::ServerLog().find("OpenVPN " + std::to_string(pid) + " ended (" + c.reason + ")"))
        << wire::ServerLog();
    EXPECT_EQ("", SessionFiles());
  }
  // Inline credentials never go to the management interface: a block with
  // a user name only would have OpenVPN ask on the console for the
  // password, so the connect is refused unless it sends credentials.
  WriteFile(dir_.File("case.ovpn"), base + once + "<auth-user-pass>\nkovra-user\n</auth-user-pass>\n");
  const test_support::CommandResult refused = Ctl("connect " + Quote(dir_.File("case.ovpn")));
  EXPECT_NE(0, refused.status);
  EXPECT_NE(std::string::npos, refused.output.find("holds a user name only")) << refused.output;
  EXPECT_NE(std::string::npos, refused.output.find("--credentials FILE")) << refused.output;
  EXPECT_FALSE(fs::exists(asked_agents)) << ReadFile(asked_agents);
  ::umount("/usr/bin/systemd-ask-password");
}

// A profile that names its key and certificate files, as exported ones
// often do: kovra-ctl reads them beside the profile and sends them inline;
// the service, which never opens a file that a profile names, takes it.
TEST_F(OpenvpnSessionTest, KeyFilesThatAProfileNamesAreSentInline) {
  const std::string inline_profile = ReadFile(profile());
  WriteFile(dir_.File("server/files.ovpn"), inline_profile.substr(0, inline_profile.find("<ca>")) +
                                                "ca ca.crt\ncert client.crt\nkey client.key\n");
  const test_support::CommandResult started =
      Ctl("connect " + Quote(dir_.File("server/files.ovpn")) + " --credentials " + Quote(credentials()));
  ASSERT_EQ(0, started.status) << started.output << wire::ServerLog();
  EXPECT_NE(std::string::npos, started.output.find("sent inline: ca.crt (ca), client.crt (cert), client.key (key)"))
      << started.output;
  EXPECT_TRUE(Eventually(TunnelCarriesPing)) << ReadFile("/var/log/BrenvikVPNS/bnkopenvpn.log");
  EXPECT_NE(std::string::npos, SessionFiles().find("<key>\n-----BEGIN"));
  EXPECT_EQ(0, Ctl("disconnect").status);
  EXPECT_TRUE(Eventually([] { return SessionFiles().empty(); }));
}

// An appliance's export: the client's certificate and key in a PKCS#12
// file that the profile names, with the setenv lines such exports carry.
// kovra-ctl checks it as connect sends it, then connects: the bundle goes
// inline in Base64. A bundle with a password would have OpenVPN ask for
// it: the service ends that session and says what was asked.
TEST_F(OpenvpnSessionTest, APkcs12ApplianceExportConnects) {
  const std::string base = ReadFile(profile());
  const std::string appliance = base.substr(0, base.find("<cert>")) +
                                "auth-user-pass\nsetenv FORWARD_COMPATIBLE 1\nsetenv PUSH_PEER_INFO\npkcs12 client.p12\n";
  WriteFile(dir_.File("appliance.ovpn"), appliance);
  for (const char* password : {"", "appliance"}) {
    ASSERT_EQ(0, RunShell("openssl pkcs12 -export -passout pass:" + std::string(password) + " -in " +
                          Quote(server_dir() + "/client.crt") + " -inkey " + Quote(server_dir() + "/client.key") +
                          " -out " + Quote(dir_.File("client.p12")))
                     .status);
    SCOPED_TRACE(*password ? "with a password" : "without a password");
    const test_support::CommandResult check = Ctl("check " + Quote(dir_.File("appliance.ovpn")));
    EXPECT_EQ(0, check.status) << check.output;
    EXPECT_NE(std::string::npos, check.output.find("kovra-ctl: sent inline: client.p12 (pkcs12)")) << check.output;
    EXPECT_NE(std::string::npos,
              check.output.find("accepted: servers 10.99.0.2 1194/udp; authenticates with a certificate (PKCS#12) and "
                                "a user name and password"))
        << check.output;

    Background connect(std::string(KOVRA_CTL_PATH) + " connect " + Quote(dir_.File("appliance.ovpn")) +
                           " --credentials " + Quote(credentials()) + " --wait",
                       dir_.File("connect.txt"));
    if (*password) {
      EXPECT_EQ(1, connect.Wait()) << connect.Output();
      EXPECT_NE(std::string::npos, connect.Output().find("OpenVPN asked for the private key's passphrase"))
          << connect.Output();
      continue;
    }
    EXPECT_TRUE(Eventually([&] { return connect.Output().find("kovra-ctl: connected to ") != std::string::npos; }))
        << connect.Output() << ReadFile("/var/log/BrenvikVPNS/bnkopenvpn.log");
    EXPECT_TRUE(Eventually(TunnelCarriesPing));
    EXPECT_EQ(0, Ctl("disconnect").status);
    EXPECT_EQ(0, connect.Wait()) << connect.Output();
  }
}

// What would make OpenVPN as root listen, or read a proxy's credentials
// from a file, is refused by the connect and by kovra-ctl check alike, each
// with its reason, and starts nothing.
TEST_F(OpenvpnSessionTest, ListeningAndProxyCredentialFilesAreRefusedWithTheirReasons) {
  struct Case {
    const char* line;
    const char* refusal;
  };
  const Case kCases[] = {
      {"socks-proxy 127.0.0.1 1080 auto",
       "\"socks-proxy\" is not allowed with these arguments: it reads or writes a file that root would open"},
      {"proto tcp-server",
       "\"proto\" is not allowed with these arguments: it makes OpenVPN listen for a peer on every interface"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    WriteFile(dir_.File("case.ovpn"), ReadFile(profile()) + c.line + "\n");
    const test_support::CommandResult check = Ctl("check " + Quote(dir_.File("case.ovpn")));
    EXPECT_EQ(1, check.status) << check.output;
    EXPECT_NE(std::string::npos, check.output.find(c.refusal)) << check.output;
    const test_support::CommandResult refused =
        Ctl("connect " + Quote(dir_.File("case.ovpn")) + " --credentials " + Quote(credentials()));
    EXPECT_EQ(1, refused.status) << refused.output;
    EXPECT_NE(std::string::npos, refused.output.find("kovra-ctl: the service refused the connect: the profile: "))
        << refused.output;
    EXPECT_NE(std::string::npos, refused.output.find(c.refusal)) << refused.output;
    EXPECT_TRUE(fs::is_empty("/var/lib/kovra")) << "nothing reached the disk, nothing started";
  }
}

TEST_F(OpenvpnSessionTest, RefusedProfileStartsNothing) {
  WriteFile(dir_.File("evil.ovpn"), ReadFile(profile()) + "up /tmp/evil.sh\n");
  const test_support::CommandResult refused =
      Ctl("connect " + Quote(dir_.File("evil.ovpn")) + " --credentials " + Quote(credentials()));
  EXPECT_EQ(1, refused.status);
  EXPECT_NE(std::string::npos, refused.output.find("-1\n"));
  // Why, in the service's words, which the member could not read in its
  // root-only log.
  EXPECT_NE(std::string::npos,
            refused.output.find("kovra-ctl: the service refused the connect: the profile: line 42: \"up\" is not "
                                "allowed"))
      << refused.output;
  EXPECT_NE(std::string::npos, wire::ServerLog().find("SECURITY: refusing VPN connect due to dangerous/unsupported"));
  EXPECT_EQ(std::string::npos, wire::ServerLog().find("Started for profile")) << wire::ServerLog();
  EXPECT_TRUE(fs::is_empty("/var/lib/kovra")) << "a refused profile never reaches the disk";
}

// A connect while connected, as the desktop program does it: the first
// OpenVPN ends and its notification goes out before the second starts,
// each with a pair of files of its own. Both ask for the credentials file
// again on every reconnect (auth-nocache), so the first must never see the
// second member's file.
TEST_F(OpenvpnSessionTest, ConnectWhileConnectedEndsTheFirstThenStartsTheSecond) {
  std::string error;
  std::optional<service::ExitNotificationListener> listener = service::ExitNotificationListener::Listen(error);
  ASSERT_TRUE(listener.has_value()) << error;
  WriteFile(dir_.File("nocache.ovpn"), ReadFile(profile()) + "auth-nocache\n");
  // The same account in a file of different content (no final line end).
  WriteFile(dir_.File("other"), "kovra-user\n" + std::string(kPassword));
  const std::string connect = "connect " + Quote(dir_.File("nocache.ovpn")) + " --credentials ";
  const test_support::CommandResult first = Ctl(connect + Quote(credentials()));
  ASSERT_EQ(0, first.status) << first.output;
  const int older = std::stoi(first.output);
  const SessionArguments older_files = ArgumentsOf(older);
  EXPECT_EQ(ReadFile(credentials()), ReadFile(older_files.credentials));

  const test_support::CommandResult second = Ctl(connect + Quote(dir_.File("other")));
  ASSERT_EQ(0, second.status) << second.output;
  const int newer = std::stoi(second.output);
  // Answered only once the first had ended and been notified.
  EXPECT_NE(0, ::kill(older, 0));
  EXPECT_EQ("disconnected", AwaitEnd(*listener, older));
  const SessionArguments newer_files = ArgumentsOf(newer);
  EXPECT_NE(older_files.config, newer_files.config);
  EXPECT_NE(older_files.credentials, newer_files.credentials);
  EXPECT_FALSE(fs::exists(older_files.config));
  EXPECT_FALSE(fs::exists(older_files.credentials)) << "removed, never rewritten";
  EXPECT_EQ("kovra-user\n" + std::string(kPassword), ReadFile(newer_files.credentials));
  EXPECT_EQ(2u, SessionFilePaths().size()) << SessionFileNames();
  EXPECT_NE(std::string::npos, wire::ServerLog().find("Ending the earlier OpenVPN " + std::to_string(older)));

  // The second works: its tunnel comes up, and a disconnect ends it.
  EXPECT_TRUE(Eventually(TunnelCarriesPing)) << ReadFile("/var/log/BrenvikVPNS/bnkopenvpn.log");
  EXPECT_EQ("1\n", Ctl("disconnect").output);
  EXPECT_EQ("disconnected", AwaitEnd(*listener, newer));
  EXPECT_TRUE(SessionFilePaths().empty());
}

// A refused connect held open on a second connection until an accepted
// connect has started its OpenVPN: the refused profile's directive never
// reaches that OpenVPN, whose profile file holds exactly what it was given.
TEST_F(OpenvpnSessionTest, ARefusedConnectNeverReachesARunningOpenvpn) {
  const std::string marker = dir_.File("written-by-refused-profile");
  const std::string accepted = ReadFile(profile());
  std::string refused = accepted + "writepid " + marker + "\n";
  while (refused.size() < 512 * 1024) refused += ";\n";
  const std::string refused_request = wire::PostRequest(
      nlohmann::json{{"request_no", 1}, {"args", {refused, "x\ny\n", false}}, {"operation", "connect_openvpn"}}.dump());
  const std::string accepted_request = wire::PostRequest(
      nlohmann::json{{"request_no", 2}, {"args", {accepted, ReadFile(credentials()), false}}, {"operation", "connect_openvpn"}}
          .dump());
  for (int attempt = 0; attempt < 8; ++attempt) {
    SCOPED_TRACE(attempt);
    wire::TlsPeer held(test_support::Credential("extra/client.pem"));
    ASSERT_TRUE(held.connected());
    ASSERT_TRUE(held.Send(std::string_view(refused_request).substr(0, refused_request.size() - 1)));
    const wire::Answer started = wire::ParseAnswer(wire::Exchange(accepted_request));
    const int pid = std::atoi(started.body.c_str());
    ASSERT_GT(pid, 1) << started.status_line << wire::ServerLog();
    ASSERT_TRUE(held.Send(std::string_view(refused_request).substr(refused_request.size() - 1)));
    EXPECT_EQ("-1", wire::ParseAnswer(held.ReadUntilClosed()).body);
    const SessionArguments files = ArgumentsOf(pid);
    EXPECT_EQ(accepted, ReadFile(files.config));
    // The earlier attempt's OpenVPN ended before this one started, and
    // took its tun0 with it: a tun0 now is this one's, which has long
    // read its profile (and would have written its pid file).
    ASSERT_TRUE(Eventually([] { return RunShell("ip link show tun0 >/dev/null 2>&1").status == 0; }))
        << ReadFile("/var/log/BrenvikVPNS/bnkopenvpn.log");
    EXPECT_FALSE(fs::exists(marker)) << "the refused profile's writepid ran";
    EXPECT_EQ(2u, SessionFilePaths().size()) << SessionFileNames();
  }
}

// The kill operations end the service's own OpenVPN and nothing else: an
// administrator's OpenVPN (here a process showing its command line) stays.
TEST_F(OpenvpnSessionTest, KillallEndsOnlyTheServicesOpenvpn) {
  std::string error;
  std::optional<service::ExitNotificationListener> listener = service::ExitNotificationListener::Listen(error);
  ASSERT_TRUE(listener.has_value()) << error;
  Background admins("exec perl -e '$0 = \"openvpn --config /etc/openvpn/site-to-site.conf\"; sleep 120'",
                    dir_.File("admins.txt"));
  const test_support::CommandResult started = Ctl("connect " + Quote(profile()) + " --credentials " + Quote(credentials()));
  ASSERT_EQ(0, started.status) << started.output;
  const int pid = std::stoi(started.output);
  for (const char* operation : {"killall", "force-killall", "init"}) {
    SCOPED_TRACE(operation);
    const test_support::CommandResult killed = Ctl(operation);
    EXPECT_EQ(0, killed.status) << killed.output;
  }
  EXPECT_EQ("disconnected", AwaitEnd(*listener, pid)) << "the service's own kill is an end asked for";
  EXPECT_EQ(0, RunShell("pgrep -f '^openvpn --config /etc/openvpn/site-to-site.conf' >/dev/null").status)
      << "the administrator's OpenVPN survives";
  EXPECT_TRUE(SessionFilePaths().empty());
}

// OpenVPN runs in a session of its own, out of reach of an interrupt typed
// at the service's terminal: the service's clean stop ends it, and the
// desktop program hears of it.
TEST_F(OpenvpnSessionTest, TheCleanStopEndsTheSession) {
  std::string error;
  std::optional<service::ExitNotificationListener> listener = service::ExitNotificationListener::Listen(error);
  ASSERT_TRUE(listener.has_value()) << error;
  const test_support::CommandResult started = Ctl("connect " + Quote(profile()) + " --credentials " + Quote(credentials()));
  ASSERT_EQ(0, started.status) << started.output;
  const int pid = std::stoi(started.output);
  service_->Signal(SIGINT);
  EXPECT_EQ(0, service_->WaitForExit(std::chrono::seconds(30))) << service_->Output();
  EXPECT_EQ("disconnected", AwaitEnd(*listener, pid));
  EXPECT_NE(std::string::npos, wire::ServerLog().find("Ending OpenVPN " + std::to_string(pid) + ": the service stops"))
      << wire::ServerLog();
  EXPECT_TRUE(SessionFilePaths().empty());
  service_.reset();
}

// OpenVPN killed (kill -9): its down script never runs, and resolvconf
// keeps the tunnel's DNS servers. The up script noted the change first; the
// exit watcher finds the note of a device that is gone and takes the change
// back at once, and so does the service's next start for what a service
// that died itself left.
TEST_F(OpenvpnSessionTest, DnsLeftByAKilledOpenvpnIsTakenBackAtOnce) {
  // systemd-resolved "not running": the scripts use resolvconf.
  WriteFile("/usr/local/sbin/resolvectl", "#!/bin/sh\nexit 1\n");
  const std::string resolvconf = "/tmp/kovra-stand-ins/resolvconf.log";
  const std::string note = "/var/lib/kovra/dns.tun0";
  std::string error;
  std::optional<service::ExitNotificationListener> listener = service::ExitNotificationListener::Listen(error);
  ASSERT_TRUE(listener.has_value()) << error;
  const test_support::CommandResult started = Ctl("connect " + Quote(profile()) + " --credentials " + Quote(credentials()));
  ASSERT_EQ(0, started.status) << started.output;
  const int pid = std::stoi(started.output);
  ASSERT_TRUE(Eventually([&] { return ReadFile(resolvconf).find("-a tun0.openvpn") != std::string::npos; }))
      << ReadFile("/var/log/BrenvikVPNS/bnkopenvpn.log");
  EXPECT_EQ("resolvconf\n", ReadFile(note));
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(note).permissions() & fs::perms::all);

  EXPECT_NE(std::string::npos, Ctl("status").output.find("DNS applied via resolvconf\n")) << Ctl("status").output;

  ASSERT_EQ(0, ::kill(pid, SIGKILL));
  EXPECT_EQ("killed", AwaitEnd(*listener, pid));
  EXPECT_NE(std::string::npos, Ctl("status").output.find("DNS taken back by the service")) << Ctl("status").output;
  // No down script ran; the exit watcher took the settings back before it
  // told anyone of the end.
  EXPECT_NE(std::string::npos, ReadFile(resolvconf).find("-d tun0.openvpn")) << ReadFile(resolvconf);
  EXPECT_FALSE(fs::exists(note));
  EXPECT_NE(std::string::npos, wire::ServerLog().find("DNS settings of tun0 are left from an OpenVPN that did not end "
                                                      "cleanly: taking them back"))
      << wire::ServerLog();

  // A note left by a run of the service that itself died (its watcher
  // never ran) is taken back at the next start.
  WriteFile("/var/lib/kovra/dns.tun7", "resolvconf\n");
  fs::permissions("/var/lib/kovra/dns.tun7", fs::perms::owner_read | fs::perms::owner_write);
  service_->Signal(SIGINT);
  ASSERT_EQ(0, service_->WaitForExit(std::chrono::seconds(30))) << service_->Output();
  service_ = std::make_unique<wire::ServiceProcess>(service_dir());
  ASSERT_TRUE(service_->WaitUntilServing()) << service_->Output();
  EXPECT_NE(std::string::npos, ReadFile(resolvconf).find("-d tun7.openvpn")) << ReadFile(resolvconf);
  EXPECT_FALSE(fs::exists("/var/lib/kovra/dns.tun7"));
}

}  // namespace
