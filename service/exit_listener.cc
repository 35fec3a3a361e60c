#include "service/exit_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "common/constants.h"

namespace service {
namespace {

constexpr size_t kMaxHead = 8192;

// The head of one request, read with a time limit so that a silent peer
// cannot hold the listener.
std::string ReadHead(int fd) {
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  std::string head;
  char buffer[1024];
  while (head.size() < kMaxHead && head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n > 0) {
      head.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return head;
}

}  // namespace

std::optional<int> ParseExitNotification(std::string_view head) {
  constexpr std::string_view kStart = "GET /?propid=";
  if (!head.starts_with(kStart)) return std::nullopt;
  head.remove_prefix(kStart.size());
  int pid = 0;
  const auto [end, error] = std::from_chars(head.data(), head.data() + head.size(), pid);
  if (error != std::errc() || end == head.data() || pid <= 0) return std::nullopt;
  if (end != head.data() + head.size() && *end != ' ' && *end != '&' && *end != '\r') return std::nullopt;
  return pid;
}

std::optional<ExitNotificationListener> ExitNotificationListener::Listen(std::string& error) {
  common::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(common::DEF_HTTP_PORT);
  ::inet_pton(AF_INET, common::TCP_IP, &where.sin_addr);
  int one = 1;
  if (!socket.valid() || ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
      ::bind(socket.get(), reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0 ||
      ::listen(socket.get(), 8) != 0) {
    error = std::generic_category().message(errno);
    return std::nullopt;
  }
  return ExitNotificationListener(std::move(socket));
}

bool ExitNotificationListener::WaitFor(int pid) {
  for (;;) {
    common::UniqueFd peer(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer.valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return false;
    }
    const std::optional<int> ended = ParseExitNotification(ReadHead(peer.get()));
    constexpr std::string_view kAnswer = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
    [[maybe_unused]] ssize_t ignored = ::send(peer.get(), kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
    if (ended == pid) return true;
  }
}

}  // namespace service
