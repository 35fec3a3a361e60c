#pragma once

// The serve loop of the command port: a small event loop on the request
// thread. Connections are advanced as their bytes arrive (non-blocking
// sockets and poll), so a slow or silent peer holds no one else up; each
// complete request is dispatched, run and answered on this same thread,
// one at a time.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/socket.h"
#include "service/http_request.h"
#include "tasks/caller.h"

namespace service {

// From accept to a complete request; the same again to deliver the answer.
inline constexpr std::chrono::milliseconds kRequestDeadline{5000};
// Connections held at once; beyond this the oldest is dropped.
inline constexpr size_t kMaxPendingConnections = 64;
// Request bytes (heads and bodies still being read) held at once across
// the pending connections; beyond this the oldest incomplete request is
// dropped. Without it, every pending connection could hold a body of
// kMaxBodyBytes, a gigabyte in all.
inline constexpr size_t kMaxPendingBytes = 64 * 1024 * 1024;
// Lines about dropped connections, at most one in this time.
inline constexpr std::chrono::seconds kDropReportInterval{1};

enum class IoStatus { kOk, kWantRead, kWantWrite, kClosed, kFailed };

struct IoResult {
  size_t bytes = 0;
  IoStatus status = IoStatus::kOk;
  std::string error;  // the reason, for kFailed
};

// The byte stream of one accepted connection: plain TCP, or TLS on top of
// it. Every call is non-blocking.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual int fd() const = 0;
  // Advances the opening handshake: kOk once the stream is ready,
  // kWantRead/kWantWrite to be called again when the socket is, kFailed or
  // kClosed to drop the connection without an answer. After a failure,
  // Read discards what the socket brings and Shutdown ends our direction
  // of the socket itself, so the peer still reads the refusal (a TLS
  // alert) before the connection closes.
  virtual IoStatus Handshake() = 0;
  // Why the handshake failed, in the TLS library's words; empty when it
  // has not, or the peer simply closed.
  virtual std::string HandshakeFailure() const { return {}; }
  virtual IoResult Read(char* buffer, size_t size) = 0;
  virtual IoResult Write(const char* data, size_t size) = 0;
  // Ends our direction of the stream after the answer (best effort).
  virtual void Shutdown() = 0;
};

using TransportFactory = std::function<std::unique_ptr<Transport>(common::UniqueSocket socket)>;

// One non-blocking recv(2) on a socket, as an IoResult.
IoResult ReadSocket(int fd, char* buffer, size_t size);
std::unique_ptr<Transport> MakePlainTransport(common::UniqueSocket socket);

struct Request {
  RequestHead head;
  std::string body;
  // The peer's account, as the loop's peer check told it; without a check
  // a remote caller whose account is not known.
  tasks::Caller peer = tasks::Caller::Remote();
};

// Where a dispatched request writes its answer.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Writes what the socket takes now and queues the rest for the loop.
  // Returns an empty text, or why the peer cannot be written to.
  virtual std::string Send(std::string_view bytes) = 0;
};

// Handles one complete GET, HEAD or POST. May throw: the loop passes the
// failure to the error handler and closes the connection.
using Dispatcher = std::function<void(const Request& request, ResponseSink& sink)>;
// Reports a connection whose handling failed or was refused: the failure's
// text and its details (may be empty).
using ErrorHandler = std::function<void(std::string_view text, std::string_view details)>;

// Looks at a connection as soon as it is accepted: the peer's account (its
// text for the log: "uid 1000 (alice)"), or nullopt to close it at once,
// without a word (the check logs why).
using PeerCheck = std::function<std::optional<tasks::Caller>(int fd)>;

// Status line and the headers every answer carries (server, date), without
// the blank line that ends the head.
std::string ResponseHead(int status, std::string_view reason);

// The log lines about connections dropped before their answer. One line
// per drop would let any local account rotate every other line out of the
// log files within minutes, so the first drop after a quiet second is
// logged at once and those that follow within the second are only
// counted; the count goes out with the next line. Reasons are our own
// texts, never the peer's bytes. Used by the loop's thread only.
class DropReport {
 public:
  using Clock = std::chrono::steady_clock;

  void Dropped(std::string_view reason, Clock::time_point now);
  // Writes the count held back once its second is over, or at once when
  // `ending` (the loop is stopping and would never write it).
  void Flush(Clock::time_point now, bool ending = false);
  // When Flush has a count to write; time_point::max() while none is held.
  Clock::time_point due() const { return held_ == 0 ? Clock::time_point::max() : quiet_until_; }

 private:
  Clock::time_point quiet_until_ = Clock::time_point::min();  // no line before this
  size_t held_ = 0;  // drops since the last line
};

class ServeLoop {
 public:
  // `listener` is a bound, listening, non-blocking socket.
  // `max_pending_bytes` is kMaxPendingBytes but in tests.
  ServeLoop(common::UniqueSocket listener, TransportFactory transports, Dispatcher dispatcher,
            ErrorHandler on_error, size_t max_pending_bytes = kMaxPendingBytes);
  ~ServeLoop();
  ServeLoop(const ServeLoop&) = delete;
  ServeLoop& operator=(const ServeLoop&) = delete;

  // Serves until `wake_fd` becomes readable (its bytes are left for the
  // caller). Throws std::system_error when the loop itself cannot go on.
  void Run(int wake_fd);

  int listener_fd() const { return listener_.get(); }
  // Set before Run; without one every connection is taken.
  void SetPeerCheck(PeerCheck check) { peer_check_ = std::move(check); }

  struct Connection;

 private:
  // False when the process ran out of descriptors.
  bool AcceptAll();
  void Advance(Connection& connection);
  void ReadRequest(Connection& connection);
  bool TakeHead(Connection& connection);
  void DispatchRequest(Connection& connection);
  void StartAnswer(Connection& connection, std::string bytes);
  void Flush(Connection& connection);
  void StartLinger(Connection& connection);
  void Linger(Connection& connection);
  void Refuse(Connection& connection, std::string_view reason);
  // Closes the connection without an answer; `reason` goes to the log.
  void Drop(Connection& connection, std::string_view reason);
  // Makes room for a newer connection.
  void DropOldest(std::string_view reason);
  void LimitPendingBytes();
  void DropExpired();

  common::UniqueSocket listener_;
  TransportFactory transports_;
  Dispatcher dispatcher_;
  ErrorHandler on_error_;
  PeerCheck peer_check_;
  size_t max_pending_bytes_;
  DropReport drops_;
  std::vector<std::unique_ptr<Connection>> connections_;  // oldest first
};

}  // namespace service
