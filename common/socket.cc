#include "common/socket.h"

#include <cerrno>

namespace common {

// Each half of the socket layer: a new non-blocking TCP socket that
// children do not inherit, the start of its connect to 127.0.0.1:`port`
// (0 when connected at once, EINPROGRESS when under way, else the error),
// and the outcome of a connect that was under way, waited for up to
// `timeout_ms` (0, ETIMEDOUT, or the connection's error).
int NewTcpSocketForConnect();
int StartLoopbackConnect(int socket, std::uint16_t port);
int FinishConnect(int socket, int timeout_ms);

int WaitForSocket(int socket, short events, int timeout_ms) {
  SocketPoll entry{socket, events, 0};
  int ready;
  do ready = PollSockets(&entry, 1, timeout_ms);
  while (ready < 0 && SocketError() == EINTR);
  return ready;
}

UniqueSocket ConnectLoopback(std::uint16_t port, int timeout_ms, int& error) {
  UniqueSocket socket(NewTcpSocketForConnect());
  if (!socket.valid()) {
    error = SocketError();
    return socket;
  }
  error = StartLoopbackConnect(socket.get(), port);
  if (error == 0) return socket;
  if (error != EINPROGRESS) return UniqueSocket();
  error = FinishConnect(socket.get(), timeout_ms);
  return error == 0 ? std::move(socket) : UniqueSocket();
}

}  // namespace common
