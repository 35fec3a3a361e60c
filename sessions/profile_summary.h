#pragma once
// One line that tells a person what an accepted profile will do: which
// servers, how it authenticates, how TLS is wrapped, whether all traffic
// goes through the tunnel, and where DNS comes from. Printed by the profile
// checks of kovra-ctl and kovra-rp; never holds a key, a password or a
// block's content.

#include <string>
#include <string_view>

namespace sessions {

// "servers vpn.example.com 1194/udp, backup.example.com 443/tcp;
// authenticates with a certificate and a user name and password; TLS
// wrapped with tls-crypt; all traffic through the tunnel; DNS as the
// server pushes it". Meant for a profile that the check accepted.
std::string ProfileSummary(std::string_view profile);

}  // namespace sessions
