#include "common/socket.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <cerrno>
#include <algorithm>
#include <climits>
#include <mutex>
#include <vector>

namespace common {
namespace {

void StartSockets() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    // Failure shows in the first socket call (WSANOTINITIALISED).
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

SOCKET Raw(int socket) { return socket < 0 ? INVALID_SOCKET : static_cast<SOCKET>(socket); }
int Held(SOCKET socket) { return socket == INVALID_SOCKET ? -1 : static_cast<int>(socket); }

// Children started with inheritable handles (OpenVPN's pipes) must not
// take the command port's sockets along.
void KeepFromChildren(SOCKET socket) { ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0); }

bool SetNonBlocking(SOCKET socket) {
  u_long on = 1;
  return ::ioctlsocket(socket, FIONBIO, &on) == 0;
}

// The socket made non-blocking and held; closed, with its error kept for
// SocketError(), when that fails.
int HeldNonBlocking(SOCKET socket) {
  if (SetNonBlocking(socket)) return Held(socket);
  const int code = ::WSAGetLastError();
  ::closesocket(socket);
  ::WSASetLastError(code);
  return -1;
}

SOCKET NewTcpSocket() {
  StartSockets();
  return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

int MapError(int code) {
  switch (code) {
    case WSAEWOULDBLOCK: return EAGAIN;
    case WSAEINTR: return EINTR;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAECONNRESET: return ECONNRESET;
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAEMFILE: return EMFILE;
    case WSAENOBUFS: return ENOBUFS;
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEACCES: return EACCES;
    case WSAETIMEDOUT: return ETIMEDOUT;
    case WSAENOTCONN: return ENOTCONN;
    case WSAEINVAL: return EINVAL;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    case WSAESHUTDOWN: return EPIPE;
    default: return code;
  }
}

std::error_code LastError() { return std::error_code(::WSAGetLastError(), std::system_category()); }

}  // namespace

void CloseSocket(int socket) { ::closesocket(Raw(socket)); }

int PollSockets(SocketPoll* entries, size_t count, int timeout_ms) {
  // WSAPoll takes only real sockets, and its read bit is two bits; entries
  // left out (below zero) stay out of the call.
  std::vector<WSAPOLLFD> fds;
  std::vector<size_t> index;
  for (size_t i = 0; i < count; ++i) {
    entries[i].revents = 0;
    if (entries[i].socket < 0) continue;
    short events = 0;
    if (entries[i].events & kSocketReadable) events |= POLLRDNORM;
    if (entries[i].events & kSocketWritable) events |= POLLWRNORM;
    fds.push_back({Raw(entries[i].socket), events, 0});
    index.push_back(i);
  }
  if (fds.empty()) {
    ::Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    return 0;
  }
  const int ready = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms);
  if (ready <= 0) return ready < 0 ? -1 : 0;
  for (size_t k = 0; k < fds.size(); ++k) {
    short found = 0;
    if (fds[k].revents & (POLLRDNORM | POLLRDBAND)) found |= kSocketReadable;
    if (fds[k].revents & POLLWRNORM) found |= kSocketWritable;
    if (fds[k].revents & POLLHUP) found |= kSocketHangUp;
    if (fds[k].revents & (POLLERR | POLLNVAL)) found |= kSocketFailed;
    entries[index[k]].revents = found;
  }
  return ready;
}

int SocketError() { return MapError(::WSAGetLastError()); }

void ClearSocketError() { ::WSASetLastError(0); }

std::string SocketErrorText(int error) {
  // Mapped codes are errno values; the rest are still Winsock's own.
  return error >= WSABASEERR ? std::system_category().message(error) : std::generic_category().message(error);
}

UniqueSocket ListenTcp(const char* address, int port, int backlog, std::error_code& error) {
  UniqueSocket socket(Held(NewTcpSocket()));
  if (!socket.valid()) {
    error = LastError();
    return socket;
  }
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<u_short>(port));
  // SO_REUSEADDR on Windows lets another program bind the same port over
  // ours; SO_EXCLUSIVEADDRUSE is the opposite: nobody can, which is what
  // the duplicate check and the channel's owner both rely on.
  BOOL one = TRUE;
  if (::inet_pton(AF_INET, address, &where.sin_addr) != 1) {
    error = std::make_error_code(std::errc::invalid_argument);
    return UniqueSocket();
  }
  if (::setsockopt(Raw(socket.get()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
                   sizeof(one)) != 0 ||
      ::bind(Raw(socket.get()), reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0 ||
      ::listen(Raw(socket.get()), backlog) != 0 || !SetNonBlocking(Raw(socket.get()))) {
    const int code = ::WSAGetLastError();
    error = code == WSAEADDRINUSE || code == WSAEACCES
                ? std::error_code(EADDRINUSE, std::generic_category())
                : std::error_code(code, std::system_category());
    return UniqueSocket();
  }
  return socket;
}

int LocalPort(int socket) {
  sockaddr_in where{};
  int size = sizeof(where);
  if (::getsockname(Raw(socket), reinterpret_cast<sockaddr*>(&where), &size) != 0) return 0;
  return ntohs(where.sin_port);
}

int AcceptTcp(int listener) {
  SOCKET socket = ::accept(Raw(listener), nullptr, nullptr);
  if (socket == INVALID_SOCKET) return -1;
  // An accepted socket takes the listener's non-blocking mode; its
  // inheritance is set again here all the same.
  KeepFromChildren(socket);
  return HeldNonBlocking(socket);
}

long SendSome(int socket, const char* data, size_t size) {
  const int n = ::send(Raw(socket), data, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

long ReceiveSome(int socket, char* buffer, size_t size) {
  const int n = ::recv(Raw(socket), buffer, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

void ShutdownSending(int socket) { ::shutdown(Raw(socket), SD_SEND); }

void SetBlockingWithTimeouts(int socket, int timeout_ms) {
  u_long off = 0;
  ::ioctlsocket(Raw(socket), FIONBIO, &off);
  const DWORD wait = static_cast<DWORD>(timeout_ms);
  ::setsockopt(Raw(socket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait), sizeof(wait));
  ::setsockopt(Raw(socket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&wait), sizeof(wait));
}

void SetNoDelay(int socket) {
  BOOL one = TRUE;
  ::setsockopt(Raw(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
}

int NewTcpSocketForConnect() {
  SOCKET socket = NewTcpSocket();
  return socket == INVALID_SOCKET ? -1 : HeldNonBlocking(socket);
}

int StartLoopbackConnect(int socket, std::uint16_t port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(Raw(socket), reinterpret_cast<sockaddr*>(&where), sizeof(where)) == 0) return 0;
  // A non-blocking connect under way says "would block" on Windows.
  const int code = ::WSAGetLastError();
  return code == WSAEWOULDBLOCK ? EINPROGRESS : MapError(code);
}

int FinishConnect(int socket, int timeout_ms) {
  // select, not WSAPoll: before Windows 10 2004, WSAPoll never reports a
  // refused connect, which would then wait out the whole time. select puts
  // a failed connect in the exception set.
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(Raw(socket), &writable);
  FD_SET(Raw(socket), &failed);
  timeval wait{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  const int ready = ::select(0, nullptr, &writable, &failed, timeout_ms < 0 ? nullptr : &wait);
  if (ready <= 0) return ready == 0 ? ETIMEDOUT : SocketError();
  int error = 0;
  int size = sizeof(error);
  if (::getsockopt(Raw(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) {
    return SocketError();
  }
  return MapError(error);
}

void MakeSocketPair(UniqueSocket& reader, UniqueSocket& writer) {
  // Windows has no socketpair: a loopback connection to a listener of our
  // own on a free port. Another local program could connect to that port
  // first, so the accepted end must be the peer of our own connecting end.
  std::error_code error;
  UniqueSocket listener = ListenTcp("127.0.0.1", 0, 8, error);
  if (!listener.valid()) throw std::system_error(error, "socket pair: listen");
  UniqueSocket client(Held(NewTcpSocket()));
  if (!client.valid()) throw std::system_error(LastError(), "socket pair: socket");
  sockaddr_in where{};
  int size = sizeof(where);
  ::getsockname(Raw(listener.get()), reinterpret_cast<sockaddr*>(&where), &size);
  if (::connect(Raw(client.get()), reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0) {
    throw std::system_error(LastError(), "socket pair: connect");
  }
  sockaddr_in ours{};
  size = sizeof(ours);
  ::getsockname(Raw(client.get()), reinterpret_cast<sockaddr*>(&ours), &size);
  // The connect has completed, so our peer is queued already; strangers
  // ahead of it are closed. The bound keeps a flood from holding us here.
  for (int tries = 0; tries < 64; ++tries) {
    WSAPOLLFD wait{Raw(listener.get()), POLLRDNORM, 0};
    if (::WSAPoll(&wait, 1, 1000) <= 0) break;
    sockaddr_in peer{};
    int peer_size = sizeof(peer);
    UniqueSocket accepted(Held(::accept(Raw(listener.get()), reinterpret_cast<sockaddr*>(&peer), &peer_size)));
    if (!accepted.valid()) continue;
    if (peer.sin_port != ours.sin_port || peer.sin_addr.s_addr != ours.sin_addr.s_addr) continue;
    KeepFromChildren(Raw(accepted.get()));
    if (!SetNonBlocking(Raw(accepted.get())) || !SetNonBlocking(Raw(client.get()))) {
      throw std::system_error(LastError(), "socket pair: non-blocking");
    }
    SetNoDelay(client.get());
    reader = std::move(accepted);
    writer = std::move(client);
    return;
  }
  throw std::system_error(std::make_error_code(std::errc::timed_out), "socket pair: accept");
}

}  // namespace common
