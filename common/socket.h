#pragma once

// TCP sockets on POSIX and on Windows behind one small interface, for the
// loops that serve the command port and wake on a stop. A socket is an int
// on every system: a descriptor, or a Winsock SOCKET, which is a kernel
// handle and as such kept within 32 bits by Windows itself. Errors are
// errno values everywhere (Winsock's codes are mapped where the callers
// decide on them), so the logic above reads the same on both.

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "common/unique_fd.h"

namespace common {

#ifdef _WIN32
void CloseSocket(int socket);

// Owns one socket and closes it when it goes.
class UniqueSocket {
 public:
  explicit UniqueSocket(int socket = -1) : socket_(socket) {}
  UniqueSocket(UniqueSocket&& other) noexcept : socket_(std::exchange(other.socket_, -1)) {}
  UniqueSocket& operator=(UniqueSocket other) noexcept {
    std::swap(socket_, other.socket_);
    return *this;
  }
  ~UniqueSocket() {
    if (socket_ >= 0) CloseSocket(socket_);
  }

  int get() const { return socket_; }
  bool valid() const { return socket_ >= 0; }
  int release() { return std::exchange(socket_, -1); }
  void reset() { *this = UniqueSocket(); }

 private:
  int socket_;
};
#else
// A socket is a descriptor like any other.
using UniqueSocket = UniqueFd;
#endif

// What a poll waits for and finds, with poll(2)'s meaning on every system.
inline constexpr short kSocketReadable = 0x1;
inline constexpr short kSocketWritable = 0x4;
// Found only: the peer hung up, or the socket failed.
inline constexpr short kSocketHangUp = 0x10;
inline constexpr short kSocketFailed = 0x8;

struct SocketPoll {
  int socket = -1;  // below zero: left out, as poll(2) does
  short events = 0;
  short revents = 0;
};

// Waits like poll(2): the number of ready entries, 0 at the timeout (-1
// waits for ever), or -1 with SocketError() set.
int PollSockets(SocketPoll* entries, size_t count, int timeout_ms);

// The error of the calling thread's last failed socket call, as an errno
// value: EAGAIN for "would block", EINTR, ECONNABORTED, EMFILE, ENFILE,
// ECONNRESET... A Winsock code without an errno counterpart stays as it is.
int SocketError();
// Clears what SocketError() reports, for calls (TLS reads) that leave it
// untouched when they fail for another reason.
void ClearSocketError();
// The error's text, for the log.
std::string SocketErrorText(int error);

// A listening, non-blocking TCP socket on `address`:`port` (0: any free
// port), never inherited by children, with address reuse for a quick
// restart. Invalid with `error` set when any step fails.
UniqueSocket ListenTcp(const char* address, int port, int backlog, std::error_code& error);
// The port a bound socket has, or 0.
int LocalPort(int socket);
// Accepts one waiting connection as a non-blocking socket that children do
// not inherit; -1 with SocketError() set (EAGAIN: nobody waits).
int AcceptTcp(int listener);
// Sends what the socket takes now; never raises SIGPIPE. The number of
// bytes, or -1 with SocketError() set.
long SendSome(int socket, const char* data, size_t size);
// Receives what is there; 0 when the peer has closed, -1 with
// SocketError() set.
long ReceiveSome(int socket, char* buffer, size_t size);
// Ends our direction of the stream (best effort).
void ShutdownSending(int socket);
// Makes the socket blocking, with each read and each write giving up after
// `timeout_ms` (SocketError() then EAGAIN or ETIMEDOUT).
void SetBlockingWithTimeouts(int socket, int timeout_ms);
// Small writes go out at once (TCP_NODELAY).
void SetNoDelay(int socket);

// A connected, non-blocking socket to 127.0.0.1:`port` that children do
// not inherit, or an invalid one with `error` set: the errno of the
// socket, the connect or the connection's own failure (ECONNREFUSED...),
// or ETIMEDOUT when no connection came within `timeout_ms`.
UniqueSocket ConnectLoopback(std::uint16_t port, int timeout_ms, int& error);

// Waits until `socket` is ready for `events` or `timeout_ms` has passed
// (retrying on EINTR): 1 when ready, 0 at the timeout, -1 on failure.
int WaitForSocket(int socket, short events, int timeout_ms);

// Two connected, non-blocking sockets that children do not inherit: a byte
// sent on `writer` makes `reader` readable for PollSockets. Sending is
// safe from a signal handler on POSIX and from a console handler on
// Windows. Throws std::system_error when the pair cannot be made.
void MakeSocketPair(UniqueSocket& reader, UniqueSocket& writer);

}  // namespace common
