#pragma once

// Who is at the other end of a loopback connection (Linux; the other
// systems' builds take every connection that holds the client key). Holding the client key
// proves only that the peer can read it; the kernel also knows which
// account owns the peer's socket, and the service can insist that it be
// root or a member of the group that the client key is meant for.

#include <cstdint>
#include <optional>
#include <string>

#include "service/serve_loop.h"

namespace service {

// The setting that decides whether accounts outside the group are refused:
// "0" lets every account that holds the client key in, anything else (or
// no such setting) refuses them. Linux only; elsewhere the owner of a
// loopback socket is not looked up.
inline constexpr char kPeerMembersOnlySetting[] = "PEER_MEMBERS_ONLY";
// The group whose members may send requests, besides root.
inline constexpr char kPeerGroup[] = "kovra";

// The account that owns the peer's end of the connected TCP socket `fd`
// (IPv4 on this side; the peer's socket may be an IPv6 one speaking to a
// v4-mapped address), as the kernel's socket diagnostics report it;
// nullopt when it cannot be told (not IPv4, the peer's socket is closed or
// gone, no such interface).
std::optional<std::uint32_t> LoopbackPeerUid(int fd);

// "uid 1000 (alice)", or "uid 1000" for an account without a name.
std::string DescribeAccount(std::uint32_t uid);

// Root, or an account whose primary group is `group` or that the group
// lists as a member. False when the group does not exist.
bool IsRootOrMember(std::uint32_t uid, const std::string& group);

// Whether the settings ask for members only (see kPeerMembersOnlySetting).
// A setting that cannot be read counts as asking for them. False where
// accounts are not looked up.
bool MembersOnlyWanted();

// The serve loop's peer check: every connection's account for the request
// lines and, with `members_only`, a refusal of any other account, logged
// at most once a second with the number held back since (a local flood of
// connections must not rotate the other lines out of the log). Empty
// (every connection taken) where accounts are not looked up.
PeerCheck MakePeerAccountCheck(bool members_only);

}  // namespace service
