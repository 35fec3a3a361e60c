/*
 * Carries out the socket operations directly on POSIX calls, with plain descriptors as sockets and
 * errno as the error channel. A loopback connect passes through three steps in order: a new
 * non-blocking socket, the start of the connect, and, if that is still under way, a wait that
 * collects its outcome. Errors must be read before another call can overwrite errno.
 */
#include "common/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace common {

// PollSockets passes event bits through untranslated, so these constants must equal the system's
// own.
static_assert(kSocketReadable == POLLIN && kSocketWritable == POLLOUT && kSocketHangUp == POLLHUP &&
              kSocketFailed == POLLERR);

int PollSockets(SocketPoll* entries, size_t count, int timeout_ms) {
  // Copied in and out: a few dozen entries at most, next to a system call.
  std::vector<pollfd> fds(count);
  for (size_t i = 0; i < count; ++i) fds[i] = {entries[i].socket, entries[i].events, 0};
  const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
  // At a timeout or failure the results are zeroed, so no caller acts on bits from an earlier
  // round.
  for (size_t i = 0; i < count; ++i) entries[i].revents = ready > 0 ? fds[i].revents : 0;
  return ready;
}

int SocketError() { return errno; }

void ClearSocketError() { errno = 0; }

std::string SocketErrorText(int error) { return std::generic_category().message(error); }

UniqueSocket ListenTcp(const char* address, int port, int backlog, std::error_code& error) {
  UniqueSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  int one = 1;
  errno = 0;
  if (!socket.valid() || ::inet_pton(AF_INET, address, &where.sin_addr) != 1 ||
      ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
      ::bind(socket.get(), reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0 ||
      ::listen(socket.get(), backlog) != 0) {
    // Taken before the return closes the socket, which could change errno. A malformed address
    // leaves errno at 0 and is reported as EINVAL.
    error = std::error_code(errno != 0 ? errno : EINVAL, std::generic_category());
    return UniqueSocket();
  }
  return socket;
}

int LocalPort(int socket) {
  sockaddr_in where{};
  socklen_t size = sizeof(where);
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&where), &size) != 0) return 0;
  return ntohs(where.sin_port);
}

int AcceptTcp(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }

long SendSome(int socket, const char* data, size_t size) { return ::send(socket, data, size, MSG_NOSIGNAL); }

long ReceiveSome(int socket, char* buffer, size_t size) { return ::recv(socket, buffer, size, 0); }

void ShutdownSending(int socket) { ::shutdown(socket, SHUT_WR); }

void SetBlockingWithTimeouts(int socket, int timeout_ms) {
  ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) & ~O_NONBLOCK);
  // 1500 ms becomes 1 s and 500000 µs. A value of 0 means no time limit to these options.
  const timeval wait{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
}

void SetNoDelay(int socket) {
  int one = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

int NewTcpSocketForConnect() { return ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

int StartLoopbackConnect(int socket, std::uint16_t port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(socket, reinterpret_cast<sockaddr*>(&where), sizeof(where)) == 0 ? 0 : errno;
}

// A socket turns writable once its connect has ended, whether well or badly, so readiness alone
// proves nothing and SO_ERROR decides.
int FinishConnect(int socket, int timeout_ms) {
  const int ready = WaitForSocket(socket, kSocketWritable, timeout_ms);
  if (ready <= 0) return ready == 0 ? ETIMEDOUT : errno;
  int error = 0;
  socklen_t size = sizeof(error);
  if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

void MakeSocketPair(UniqueSocket& reader, UniqueSocket& writer) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::system_error(errno, std::generic_category(), "socketpair");
  }
  // Either end could send; the roles are fixed only by this assignment, which also closes whatever
  // the caller's objects held before.
  reader = UniqueSocket(fds[0]);
  writer = UniqueSocket(fds[1]);
}

}  // namespace common
