/*
 * Opens a loopback TCP connection without blocking in connect itself: the non-blocking socket
 * starts the handshake, poll bounds the wait, and the socket's pending error tells the outcome.
 */
#include "common/loopback_connect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/constants.h"

namespace common {

UniqueFd ConnectLoopback(std::uint16_t port, int timeout_ms, int& error) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) {
    error = errno;
    return socket;
  }
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  ::inet_pton(AF_INET, TCP_IP, &where.sin_addr);
  // An immediate connection leaves `error` untouched, so callers must judge success by the
  // socket's validity.
  if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&where), sizeof(where)) == 0) return socket;
  if (errno != EINPROGRESS) {
    error = errno;
    return UniqueFd();
  }
  pollfd entry{socket.get(), POLLOUT, 0};
  int ready;
  do ready = ::poll(&entry, 1, timeout_ms);
  while (ready < 0 && errno == EINTR);
  if (ready <= 0) {
    error = ready == 0 ? ETIMEDOUT : errno;
    return UniqueFd();
  }
  // A failed handshake also ends the poll, so a ready socket is not yet a connected one.
  socklen_t size = sizeof(error);
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  return error == 0 ? std::move(socket) : UniqueFd();
}

}  // namespace common
