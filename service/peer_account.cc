#include "service/peer_account.h"

#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "common/ascii_text.h"
#include "common/settings.h"
#include "common/unique_fd.h"
#include "log/log.h"

namespace service {
namespace {

static_assert(sizeof(uid_t) == sizeof(std::uint32_t));

// See MakePeerAccountCheck.
class PeerAccountCheck {
 public:
  explicit PeerAccountCheck(bool members_only) : members_only_(members_only) {}

  std::optional<tasks::Caller> operator()(int fd) {
    const std::optional<std::uint32_t> uid = LoopbackPeerUid(fd);
    if (!uid) {
      if (!members_only_) return tasks::Caller::Remote(std::nullopt, "an account that cannot be told");
      Refuse("the account that owns it cannot be told");
      return std::nullopt;
    }
    std::string who = common::EscapeControlCharacters(DescribeAccount(*uid));
    if (members_only_ && !IsRootOrMember(*uid, kPeerGroup)) {
      Refuse(who + ", neither root nor a member of the group \"" + kPeerGroup + "\"");
      return std::nullopt;
    }
    return tasks::Caller::Remote(uid, std::move(who));
  }

 private:
  using Clock = std::chrono::steady_clock;

  void Refuse(const std::string& why) {
    const Clock::time_point now = Clock::now();
    if (now < quiet_until_) {
      ++held_;
      return;
    }
    if (held_ == 0) {
      host::LogError("SECURITY: refusing a connection from %s", why);
    } else {
      host::LogError("SECURITY: refusing a connection from %s (and %s more refused since the last line)", why, held_);
    }
    held_ = 0;
    quiet_until_ = now + std::chrono::seconds(1);
  }

  bool members_only_;
  Clock::time_point quiet_until_ = Clock::time_point::min();
  size_t held_ = 0;
};

// Whether the address words of a socket diagnostics answer are the IPv4
// address `v4` (network order): as it is in an IPv4 answer, or inside the
// v4-mapped form (::ffff:a.b.c.d) in the answer for an IPv6 socket, which a
// dual-stack client uses to reach 127.0.0.1.
bool IsAddress(std::uint8_t family, const std::uint32_t (&words)[4], std::uint32_t v4) {
  if (family == AF_INET) return words[0] == v4;
  return family == AF_INET6 && words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffff) && words[3] == v4;
}

// What getpwuid_r and getgrnam_r need: grown while they say it is short.
template <typename Entry, typename Lookup>
bool LookUp(Entry& entry, std::vector<char>& buffer, Lookup lookup) {
  for (buffer.resize(4096); buffer.size() <= (1u << 20); buffer.resize(buffer.size() * 4)) {
    Entry* found = nullptr;
    const int error = lookup(&entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE) continue;
    return error == 0 && found != nullptr;
  }
  return false;
}

}  // namespace

std::optional<std::uint32_t> LoopbackPeerUid(int fd) {
  sockaddr_in local{}, remote{};
  socklen_t size = sizeof(local);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.sin_family != AF_INET) {
    return std::nullopt;
  }
  size = sizeof(remote);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &size) != 0 || remote.sin_family != AF_INET) {
    return std::nullopt;
  }
  common::UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag.valid()) return std::nullopt;
  // The kernel answers at once; the bound only keeps a broken kernel
  // interface from holding the serve loop.
  timeval limit{1, 0};
  ::setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));

  // One socket asked for by its exact address pair: the peer's end, whose
  // source is our remote address and whose destination is our own.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof(query);
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  query.request.id.idiag_sport = remote.sin_port;
  query.request.id.idiag_dport = local.sin_port;
  query.request.id.idiag_src[0] = remote.sin_addr.s_addr;
  query.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char answer[8192];
  ssize_t received;
  do received = ::recv(diag.get(), answer, sizeof(answer), 0);
  while (received < 0 && errno == EINTR);
  if (received <= 0) return std::nullopt;
  auto left = static_cast<unsigned int>(received);
  for (auto* header = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // NLMSG_ERROR: no such socket
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    if (found->id.idiag_sport != remote.sin_port || found->id.idiag_dport != local.sin_port ||
        !IsAddress(found->idiag_family, found->id.idiag_src, remote.sin_addr.s_addr) ||
        !IsAddress(found->idiag_family, found->id.idiag_dst, local.sin_addr.s_addr)) {
      continue;
    }
    // A socket that no process holds any more (the peer closed it, or
    // what is left of it is a time-wait remnant) is reported with uid 0:
    // it has no owner to tell, and must never pass for root.
    if (found->idiag_inode == 0 || found->idiag_state == TCP_TIME_WAIT) return std::nullopt;
    return static_cast<uid_t>(found->idiag_uid);
  }
  return std::nullopt;
}

std::string DescribeAccount(std::uint32_t uid) {
  std::string text = "uid " + std::to_string(uid);
  passwd entry{};
  std::vector<char> buffer;
  if (LookUp(entry, buffer, [uid](passwd* e, char* b, size_t n, passwd** f) { return ::getpwuid_r(uid, e, b, n, f); })) {
    text += std::string(" (") + entry.pw_name + ")";
  }
  return text;
}

bool IsRootOrMember(std::uint32_t uid, const std::string& group) {
  if (uid == 0) return true;
  passwd account{};
  std::vector<char> account_buffer;
  if (!LookUp(account, account_buffer,
              [uid](passwd* e, char* b, size_t n, passwd** f) { return ::getpwuid_r(uid, e, b, n, f); })) {
    return false;
  }
  struct group members {};
  std::vector<char> group_buffer;
  if (!LookUp(members, group_buffer, [&group](struct group* e, char* b, size_t n, struct group** f) {
        return ::getgrnam_r(group.c_str(), e, b, n, f);
      })) {
    return false;
  }
  if (account.pw_gid == members.gr_gid) return true;
  for (char** member = members.gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (std::strcmp(*member, account.pw_name) == 0) return true;
  }
  return false;
}

bool MembersOnlyWanted() {
  try {
    std::string value = common::ReadOptionalSetting(kPeerMembersOnlySetting);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ')) value.pop_back();
    return value != "0";
  } catch (const common::SettingError&) {
    return true;
  }
}

PeerCheck MakePeerAccountCheck(bool members_only) { return PeerAccountCheck(members_only); }

}  // namespace service
