#pragma once

// Who is at the other end of a loopback connection. Holding the client key
// proves only that the peer can read it; the kernel also knows which
// account owns the peer's socket, and the service can insist that it be
// root or a member of the group that the client key is meant for.

#include <sys/types.h>

#include <optional>
#include <string>

namespace service {

// The setting that decides whether accounts outside the group are refused:
// "0" lets every account that holds the client key in, anything else (or
// no such setting) refuses them. Linux only; elsewhere the owner of a
// loopback socket is not looked up.
inline constexpr char kPeerMembersOnlySetting[] = "PEER_MEMBERS_ONLY";
// The group whose members may send requests, besides root.
inline constexpr char kPeerGroup[] = "kovra";

// The account that owns the peer's end of the connected TCP socket `fd`
// (IPv4), as the kernel's socket diagnostics report it; nullopt when it
// cannot be told (not IPv4, the peer's socket is gone, no such interface).
std::optional<uid_t> LoopbackPeerUid(int fd);

// "uid 1000 (alice)", or "uid 1000" for an account without a name.
std::string DescribeAccount(uid_t uid);

// Root, or an account whose primary group is `group` or that the group
// lists as a member. False when the group does not exist.
bool IsRootOrMember(uid_t uid, const std::string& group);

// Whether the settings ask for members only (see kPeerMembersOnlySetting).
// A setting that cannot be read counts as asking for them.
bool MembersOnlyWanted();

}  // namespace service
