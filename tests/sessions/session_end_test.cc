#include "sessions/session_end.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace sessions {
namespace {

// The ends of OpenVPN 2.6's own logs, as a client writes them for each way
// a session fails (time stamps dropped; the reader does not need them).
TEST(OpenvpnLogCause, ReadsWhyFromOpenvpnsOwnWords) {
  struct Case {
    const char* name;
    const char* log;
    std::optional<SessionEnd> cause;
  };
  const Case kCases[] = {
      {"wrong password",
       "VERIFY OK: depth=0, CN=server\n"
       "[server] Peer Connection Initiated with [AF_INET]10.99.0.2:1194\n"
       "AUTH: Received control message: AUTH_FAILED\n"
       "SIGTERM[soft,auth-failure] received, process exiting\n",
       SessionEnd::kAuthFailed},
      {"no credentials to ask for",
       "OpenVPN 2.6.14 x86_64-pc-linux-gnu\n"
       "neither stdin nor stderr are a tty device and you have neither a controlling tty nor systemd - can't ask "
       "for 'Enter Auth Username:'.\n"
       "Exiting due to fatal error\n",
       SessionEnd::kCredentialsNeeded},
      {"server certificate of another authority",
       "VERIFY ERROR: depth=1, error=self-signed certificate in certificate chain: CN=kovra-e2e-ca\n"
       "OpenSSL: error:0A000086:SSL routines::certificate verify failed:\n"
       "TLS_ERROR: BIO read tls_read_plaintext error\n"
       "TLS Error: TLS object -> incoming plaintext read error\n"
       "TLS Error: TLS handshake failed\n"
       "SIGUSR1[soft,tls-error] received, process restarting\n"
       "All connections have been connect-retry-max (1) times unsuccessful, exiting\n"
       "Exiting due to fatal error\n",
       SessionEnd::kTlsFailed},
      {"nobody on the UDP port",
       "read UDPv4 [ECONNREFUSED]: Connection refused (fd=3,code=111)\n"
       "TLS Error: TLS key negotiation failed to occur within 5 seconds (check your network connectivity)\n"
       "TLS Error: TLS handshake failed\n"
       "SIGUSR1[soft,tls-error] received, process restarting\n"
       "All connections have been connect-retry-max (1) times unsuccessful, exiting\n"
       "Exiting due to fatal error\n",
       SessionEnd::kUnreachable},
      {"TCP refused",
       "TCP: connect to [AF_INET]10.99.0.2:1199 failed: Connection refused\n"
       "SIGUSR1[connection failed(soft),connection-failed] received, process restarting\n"
       "All connections have been connect-retry-max (1) times unsuccessful, exiting\n",
       SessionEnd::kUnreachable},
      {"name that does not resolve",
       "RESOLVE: Cannot resolve host address: no-such-host.invalid:1194 (Temporary failure in name resolution)\n"
       "Could not determine IPv4/IPv6 protocol\n"
       "All connections have been connect-retry-max (1) times unsuccessful, exiting\n"
       "Exiting due to fatal error\n",
       SessionEnd::kUnreachable},
      {"options error",
       "Unsupported cipher in --data-ciphers: NOPE-NOPE\n"
       "Options error: --data-ciphers list contains unsupported ciphers or is too long.\n"
       "Use --help for more information.\n",
       SessionEnd::kConfigError},
      {"device that cannot be opened",
       "ERROR: Cannot open TUN/TAP dev /dev/net/tun: No such file or directory (errno=2)\n"
       "Exiting due to fatal error\n",
       SessionEnd::kConfigError},
      {"terminated from outside",
       "Initialization Sequence Completed\n"
       "SIGTERM[hard,] received, process exiting\n",
       SessionEnd::kKilled},
      // A connection that came up forgets the failed attempts before it.
      {"failures, then connected, then it ended",
       "TLS Error: TLS key negotiation failed to occur within 60 seconds (check your network connectivity)\n"
       "TLS Error: TLS handshake failed\n"
       "Initialization Sequence Completed\n"
       "Closing TUN/TAP interface\n",
       std::nullopt},
      {"the last attempt's cause counts",
       "TCP: connect to [AF_INET]10.99.0.2:1199 failed: Connection refused\n"
       "SIGUSR1[connection failed(soft),connection-failed] received, process restarting\n"
       "VERIFY ERROR: depth=0, error=certificate has expired: CN=server\n"
       "TLS Error: TLS handshake failed\n",
       SessionEnd::kTlsFailed},
      {"an empty log", "", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    OpenvpnLogCause cause;
    cause.Text(c.log);
    EXPECT_EQ(c.cause, cause.cause());
  }
}

// The line shown to the caller: the one that first named the last cause
// (what OpenVPN logs after it about the same failure says less), none
// after a connection that succeeded.
TEST(OpenvpnLogCause, TheLineShownIsTheFirstOfTheLastCause) {
  struct Case {
    const char* name;
    const char* log;
    const char* line;
  };
  const Case kCases[] = {
      {"the first line of the cause",
       "VERIFY ERROR: depth=1, error=unable to get local issuer certificate\n"
       "TLS_ERROR: BIO read tls_read_plaintext error\n"
       "TLS Error: TLS handshake failed\n",
       "VERIFY ERROR: depth=1, error=unable to get local issuer certificate"},
      {"a new cause replaces it",
       "TCP: connect to [AF_INET]10.99.0.2:1199 failed: Connection refused\n"
       "AUTH: Received control message: AUTH_FAILED\n",
       "AUTH: Received control message: AUTH_FAILED"},
      {"no tun device: the line that names it, not the fatal error after it",
       "ERROR: Cannot open TUN/TAP dev /dev/net/tun: No such file or directory (errno=2)\n"
       "Exiting due to fatal error\n",
       "ERROR: Cannot open TUN/TAP dev /dev/net/tun: No such file or directory (errno=2)"},
      {"gone once connected",
       "read UDPv4 [ECONNREFUSED]: Connection refused (fd=3,code=111)\n"
       "Initialization Sequence Completed\n",
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    OpenvpnLogCause cause;
    cause.Text(c.log);
    EXPECT_EQ(c.line, cause.line());
  }
}

TEST(DecideSessionEnd, WhatWasAskedForComesFirstThenTheSignalThenTheLog) {
  struct Case {
    bool asked;
    int exit_code;
    std::optional<SessionEnd> cause;
    SessionEnd end;
  };
  const Case kCases[] = {
      {true, 0, SessionEnd::kKilled, SessionEnd::kDisconnected},  // the disconnect's own SIGTERM
      {true, -9, std::nullopt, SessionEnd::kDisconnected},        // forced after the grace
      {false, -9, SessionEnd::kAuthFailed, SessionEnd::kKilled},
      {false, 1, SessionEnd::kUnreachable, SessionEnd::kUnreachable},
      {false, 0, SessionEnd::kAuthFailed, SessionEnd::kAuthFailed},
      {false, 1, std::nullopt, SessionEnd::kFailed},
      {false, 0, std::nullopt, SessionEnd::kExited},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.end, DecideSessionEnd(c.asked, c.exit_code, c.cause)) << c.asked << " " << c.exit_code;
  }
}

TEST(SessionEnd, EveryEndHasATokenThatNamesItAgain) {
  for (SessionEnd end : {SessionEnd::kAuthFailed, SessionEnd::kCredentialsNeeded, SessionEnd::kTlsFailed,
                         SessionEnd::kUnreachable, SessionEnd::kConfigError, SessionEnd::kDisconnected,
                         SessionEnd::kKilled, SessionEnd::kFailed, SessionEnd::kExited}) {
    const std::string_view token = EndToken(end);
    EXPECT_EQ(std::string_view::npos, token.find_first_not_of("abcdefghijklmnopqrstuvwxyz_")) << token;
    EXPECT_EQ(end, EndFromToken(token)) << token;
    EXPECT_FALSE(EndText(end).empty());
    EXPECT_EQ(end == SessionEnd::kDisconnected, EndWasAsked(end)) << token;
  }
  EXPECT_EQ(std::nullopt, EndFromToken("Disconnected"));
  EXPECT_EQ(std::nullopt, EndFromToken(""));
}

TEST(ReadLogTail, StartsAtAWholeLine) {
  test_support::TempDir dir;
  const std::string path = dir.File("bnkopenvpn.log");
  std::string log(100, 'x');
  log += "\nAUTH: Received control message: AUTH_FAILED\n";
  test_support::WriteFile(path, log);
  EXPECT_EQ(log, ReadLogTail(path));
  // A tail that starts inside the first line drops that line's piece.
  EXPECT_EQ("AUTH: Received control message: AUTH_FAILED\n", ReadLogTail(path, log.size() - 50));
  EXPECT_EQ("", ReadLogTail(dir.File("missing")));
}

// What OpenVPN prints before its own log takes over reaches root's log as
// one escaped line, without the words of the profile's inline blocks.
TEST(ShownOpenvpnOutput, EscapedAndWithoutBlockContent) {
  const std::string profile =
      "client\nremote vpn.example.com\n<peer-fingerprint>\n"
      "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89\n</peer-fingerprint>\n"
      "<key>\n-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----\n</key>\n"
      "<auth-user-pass>\nalice\nhunter2\n</auth-user-pass>\n";
  struct Case {
    const char* name;
    std::string output;
    std::string shown;
  };
  const Case kCases[] = {
      {"terminal escapes from a member's option",
       "Options error: Unrecognized option or missing or extra parameter(s) in /var/lib/kovra/p:3: proto udp\x1b[2K"
       "\x1b[1GSECURITY: forged (2.6.14)\nUse --help for more information.\n",
       "Options error: Unrecognized option or missing or extra parameter(s) in /var/lib/kovra/p:3: proto "
       "udp\\x1b[2K\\x1b[1GSECURITY: forged (2.6.14)\\nUse --help for more information.\\n"},
      {"a fingerprint line quoted",
       "Options error: format error in hash fingerprint: AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89\n",
       "Options error: format error in hash fingerprint: [block content]\\n"},
      {"key words quoted, bracketed, after a name",
       "x 'MIIEvQIBADANBgkqhkiG9w0BAQEFAASC' [MIIEvQIBADANBgkqhkiG9w0BAQEFAASC] key:MIIEvQIBADANBgkqhkiG9w0BAQEFAASC",
       "x [block content] [block content] [block content]"},
      {"a password line", "bad password hunter2.", "bad password [block content]"},
      {"words of the options stay", "Options error: block-outside-dns", "Options error: block-outside-dns"},
      {"nothing", "", ""},
      {"more than the bound", std::string(5000, 'a'), std::string(kShownOutputBytes, 'a') + "..."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.shown, ShownOpenvpnOutput(c.output, profile));
  }
}

}  // namespace
}  // namespace sessions
