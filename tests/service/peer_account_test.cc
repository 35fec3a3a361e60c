// Who owns the peer's end of a loopback connection, as the kernel tells it,
// for peers that the wire tests cannot arrange: an IPv6 socket speaking to
// the v4-mapped address, and a peer that has closed its end already.

#include "service/peer_account.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <optional>

#include <gtest/gtest.h>

#include "common/unique_fd.h"

namespace service {
namespace {

constexpr uid_t kNobody = 65534;

// A listener on 127.0.0.1 at a port of the kernel's choice.
common::UniqueFd Listen(in_port_t& port) {
  common::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (!listener.valid() || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener.get(), 4) != 0 || ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return common::UniqueFd();
  }
  port = address.sin_port;
  return listener;
}

// In a child running as "nobody": connects to 127.0.0.1:`port` from an
// IPv6 socket (::ffff:127.0.0.1) or an IPv4 one, then either waits for the
// parent to close the connection or closes its end at once.
pid_t ConnectAsNobody(in_port_t port, bool ipv6, bool close_at_once) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
  int fd = -1;
  int connected = -1;
  if (ipv6) {
    fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = port;
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } else {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = port;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  }
  if (connected != 0) ::_exit(3);
  if (!close_at_once) {
    char byte;
    while (::read(fd, &byte, 1) > 0) {
    }
  }
  ::close(fd);
  ::_exit(0);
}

TEST(LoopbackPeerUid, TellsTheOwnerOrNothing) {
  struct Case {
    const char* name;
    bool ipv6;
    bool peer_closed;
    std::optional<std::uint32_t> uid;
  };
  const Case kCases[] = {
      {"an IPv4 peer", false, false, kNobody},
      {"an IPv6 peer on the v4-mapped address", true, false, kNobody},
      // The kernel reports a socket nobody holds as uid 0: never root.
      {"an IPv4 peer that closed", false, true, std::nullopt},
      {"an IPv6 peer that closed", true, true, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    in_port_t port = 0;
    common::UniqueFd listener = Listen(port);
    ASSERT_TRUE(listener.valid());
    const pid_t child = ConnectAsNobody(port, c.ipv6, c.peer_closed);
    common::UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.valid());
    if (c.peer_closed) {
      int status = 0;
      ASSERT_EQ(child, ::waitpid(child, &status, 0));
      ASSERT_EQ(0, status);
    }
    EXPECT_EQ(c.uid, LoopbackPeerUid(accepted.get()));
    accepted.reset();
    if (!c.peer_closed) {
      int status = 0;
      ASSERT_EQ(child, ::waitpid(child, &status, 0));
      EXPECT_EQ(0, status);
    }
  }
}

}  // namespace
}  // namespace service
