#include "service/peer_account.h"

// Systems where the owner of a loopback TCP socket is not looked up: macOS
// and the BSDs tell only a Unix socket's peer (getpeereid); Windows has the
// owning process of a TCP connection (GetExtendedTcpTable) but no account
// check is built on it. Every connection that holds the client key is
// taken, as before.

namespace service {

std::optional<std::uint32_t> LoopbackPeerUid(int) { return std::nullopt; }

std::string DescribeAccount(std::uint32_t uid) { return "uid " + std::to_string(uid); }

bool IsRootOrMember(std::uint32_t, const std::string&) { return false; }

bool MembersOnlyWanted() { return false; }

PeerCheck MakePeerAccountCheck(bool) { return {}; }

}  // namespace service
