/*
 * Runs a table of complete profile texts through ProfileSummary and compares the returned sentence
 * as a whole, so a change in wording, order or punctuation fails here. The cases share no state,
 * and their order does not matter.
 */
#include "sessions/profile_summary.h"

#include <string>

#include <gtest/gtest.h>

namespace sessions {
namespace {

// What a person is told an accepted profile does, and never a secret.
TEST(ProfileSummary, SaysWhatTheProfileDoes) {
  struct Case {
    const char* name;
    std::string profile;
    std::string summary;
  };
  // Values on a remote line win over the profile's general ones: vpn1 names neither port nor
  // protocol and takes 443 and tcp-client, giving 443/tcp, while vpn2 keeps its own 1194/udp. With
  // neither given anywhere, 1194/udp is expected. Content of a data block must not leak into the
  // sentence: the remote inside <cert> adds no server, and alice and secret do not appear.
  const Case kCases[] = {
      {"a provider's profile",
       "client\r\nproto tcp-client\r\nport 443\r\nremote vpn1.example.com\r\nremote vpn2.example.com 1194 udp\r\n"
       "auth-user-pass\r\nredirect-gateway def1\r\n<ca>\r\nCA\r\n</ca>\r\n<tls-crypt>\r\nKEY\r\n</tls-crypt>\r\n",
       "servers vpn1.example.com 443/tcp, vpn2.example.com 1194/udp; authenticates with a user name and password; TLS "
       "wrapped with tls-crypt; all traffic through the tunnel; DNS as the server pushes it"},
      {"an appliance's PKCS#12 export, with its servers in connection blocks",
       "client\n<connection>\nremote 192.0.2.1 1194 udp4\n</connection>\n<connection>\nremote 192.0.2.1 443 "
       "tcp4-client\n</connection>\n<pkcs12>\nMIIK\n</pkcs12>\nsetenv opt remote 198.51.100.7\n"
       "dhcp-option DNS 10.0.0.53\ndns server 0 address 10.0.0.54 [fd00::53]:53\n",
       "servers 192.0.2.1 1194/udp, 192.0.2.1 443/tcp, 198.51.100.7 1194/udp; authenticates with a certificate "
       "(PKCS#12); TLS wrapped with none; routes as the server pushes them; DNS 10.0.0.53, 10.0.0.54, [fd00::53]:53"},
      {"a certificate, tls-auth, and a block's content that looks like a directive",
       "client\nremote vpn.example.com\n<cert>\nremote evil.example.com\n</cert>\n<key>\nK\n</key>\n<tls-auth>\nT\n"
       "</tls-auth>\n<auth-user-pass>\nalice\nsecret\n</auth-user-pass>\n",
       "servers vpn.example.com 1194/udp; authenticates with a certificate and a user name and password; TLS wrapped "
       "with tls-auth; routes as the server pushes them; DNS as the server pushes it"},
      {"a host name with control characters is escaped", "remote \"a\x1b[2Jb\"\n",
       "servers a\\x1b[2Jb 1194/udp; authenticates with no client certificate or user name; TLS wrapped with none; "
       "routes as the server pushes them; DNS as the server pushes it"},
  };
  for (const Case& c : kCases) {
    // EXPECT_EQ does not stop the loop, so several cases can fail in one run; the trace tells
    // which.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.summary, ProfileSummary(c.profile));
  }
}

}  // namespace
}  // namespace sessions
