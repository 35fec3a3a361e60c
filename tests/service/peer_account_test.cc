// Who owns the peer's end of a loopback connection, as the kernel tells it,
// for peers that the wire tests cannot arrange: an IPv6 socket speaking to
// the v4-mapped address, and a peer that has closed its end already.

#include "service/peer_account.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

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

// The check fails closed: a connection whose owner cannot be told is an
// outsider's unless every account is let in.
TEST(PeerAccountCheck, AnOwnerThatCannotBeToldIsRefused) {
  int pair[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
  common::UniqueFd ours(pair[0]), theirs(pair[1]);
  EXPECT_EQ(std::nullopt, LoopbackPeerUid(ours.get()));
  EXPECT_EQ(std::nullopt, MakePeerAccountCheck(true)(ours.get()));
  const std::optional<tasks::Caller> untold = MakePeerAccountCheck(false)(ours.get());
  ASSERT_TRUE(untold.has_value());
  EXPECT_EQ("an account that cannot be told", untold->text);
  EXPECT_EQ(std::nullopt, untold->uid);
}

// Who counts as a member, from account and group files of this test's own
// mount namespace: the group's member list, or the account's primary
// group. A uid without an account, or a group that does not exist, is no
// member.
TEST(PeerAccountCheck, RootAndMembersByListOrPrimaryGroup) {
  test_support::TempDir dir;
  test_support::WriteFile(dir.File("passwd"),
                          "root:x:0:0:root:/root:/bin/sh\n"
                          "primary:x:5001:64990::/nonexistent:/usr/sbin/nologin\n"
                          "listed:x:5002:5002::/nonexistent:/usr/sbin/nologin\n"
                          "outsider:x:5003:5003::/nonexistent:/usr/sbin/nologin\n");
  test_support::WriteFile(dir.File("group"), "root:x:0:\nkovra:x:64990:listed\nlisted:x:5002:\n");
  for (const char* file : {"passwd", "group"}) {
    std::filesystem::permissions(dir.File(file), std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::group_read |
                                                     std::filesystem::perms::others_read);
    ASSERT_EQ(0, ::mount(dir.File(file).c_str(), ("/etc/" + std::string(file)).c_str(), nullptr, MS_BIND, nullptr));
  }
  struct Case {
    const char* name;
    std::uint32_t uid;
    const char* group;
    bool member;
  };
  const Case kCases[] = {
      {"root", 0, "kovra", true},
      {"by primary group", 5001, "kovra", true},
      {"listed in the group", 5002, "kovra", true},
      {"an outsider", 5003, "kovra", false},
      {"a uid without an account", 5999, "kovra", false},
      {"a group that does not exist", 5002, "no-such-group", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.member, IsRootOrMember(c.uid, c.group));
  }
  EXPECT_EQ("uid 5001 (primary)", DescribeAccount(5001));
  EXPECT_EQ("uid 5999", DescribeAccount(5999));
  for (const char* file : {"/etc/passwd", "/etc/group"}) EXPECT_EQ(0, ::umount(file));
}

// Members only unless the setting is "0"; a setting that exists but
// cannot be read asks for members only.
TEST(PeerAccountCheck, MembersOnlyUnlessTheSettingSaysZero) {
  test_support::TempDir dir;
  test_support::ScopedEnv settings("KOVRA_SETTINGS_DIR", dir.path().string());
  const std::string setting = dir.File(kPeerMembersOnlySetting);
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file; "/": a folder in its place
    bool members_only;
  };
  const Case kCases[] = {
      {"no setting", std::nullopt, true},
      {"zero", "0\n", false},
      {"zero, blanks and a CR LF", "0 \r\n", false},
      {"one", "1\n", true},
      {"empty", "", true},
      {"cannot be read", "/", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(setting);
    if (c.content == "/") {
      std::filesystem::create_directory(setting);
    } else if (c.content) {
      test_support::WriteFile(setting, *c.content);
    }
    EXPECT_EQ(c.members_only, MembersOnlyWanted());
  }
}

}  // namespace
}  // namespace service
