#include "service/serve_loop.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "common/version.h"
#include "log/log.h"

namespace service {
namespace {

using Clock = std::chrono::steady_clock;

// After the answer, how long and how much we read and discard before the
// close: closing a socket with unread input makes the kernel send a reset,
// which can destroy the answer before the peer has read it.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr size_t kMaxLingerBytes = 64 * 1024;
// A read of this size at most per call.
constexpr size_t kReadChunk = 16 * 1024;
// When the process has no descriptor left to accept with, the listener is
// left out of the poll this long instead of spinning on it.
constexpr std::chrono::milliseconds kAcceptPause{100};

class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(common::UniqueSocket socket) : socket_(std::move(socket)) {}

  int fd() const override { return socket_.get(); }
  IoStatus Handshake() override { return IoStatus::kOk; }

  IoResult Read(char* buffer, size_t size) override { return ReadSocket(socket_.get(), buffer, size); }

  IoResult Write(const char* data, size_t size) override {
    for (;;) {
      // A peer that went away must not raise SIGPIPE: SendSome sees to it.
      const long n = common::SendSome(socket_.get(), data, size);
      if (n >= 0) return {static_cast<size_t>(n), IoStatus::kOk, {}};
      const int error = common::SocketError();
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) return {0, IoStatus::kWantWrite, {}};
      return {0, IoStatus::kFailed, common::SocketErrorText(error)};
    }
  }

  void Shutdown() override { common::ShutdownSending(socket_.get()); }

 private:
  common::UniqueSocket socket_;
};

std::string HttpDate() {
  const std::tm utc = fmt::gmtime(std::time(nullptr));
  char text[64];
  size_t size = std::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(text, size);
}

// The HTTP layer's own answer to a request it does not serve.
std::string ErrorAnswer(int status, std::string_view reason, std::string_view body) {
  return ResponseHead(status, reason) +
         fmt::format("Connection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
                     "Content-Length: {}\r\n\r\n{}",
                     body.size(), body);
}

}  // namespace

struct ServeLoop::Connection final : ResponseSink {
  enum class Phase { kHandshake, kHead, kBody, kDrain, kLinger, kDone };

  std::unique_ptr<Transport> transport;
  Phase phase = Phase::kHandshake;
  Clock::time_point deadline;
  short events = common::kSocketReadable;  // what the transport waits for
  std::string in;         // head bytes read so far
  size_t head_scanned = 0;  // where the search for the head's end resumes
  Request request;
  size_t body_length = 0;
  std::string out;  // answer bytes not yet taken by the socket
  size_t discarded = 0;
  tasks::Caller peer = tasks::Caller::Remote();  // what the peer check said about the peer

  bool Reading() const { return phase == Phase::kHandshake || phase == Phase::kHead || phase == Phase::kBody; }
  // Request bytes held while reading; a head kept after its request was
  // dispatched is bounded by kMaxHeadBytes and not counted.
  size_t Pending() const { return Reading() ? in.size() + request.body.size() : 0; }

  std::string Send(std::string_view bytes) override {
    if (phase == Phase::kDone) return "connection closed";
    out.append(bytes);
    return FlushNow();
  }

  // Writes queued bytes until the socket stops taking them. Returns why the
  // peer cannot be written to, or an empty text.
  std::string FlushNow() {
    size_t sent = 0;
    std::string failure;
    while (sent < out.size()) {
      IoResult result = transport->Write(out.data() + sent, out.size() - sent);
      if (result.status == IoStatus::kOk) {
        sent += result.bytes;
        continue;
      }
      if (result.status == IoStatus::kWantRead || result.status == IoStatus::kWantWrite) {
        events = result.status == IoStatus::kWantRead ? common::kSocketReadable : common::kSocketWritable;
        break;
      }
      failure = result.status == IoStatus::kClosed ? "connection closed by the peer" : result.error;
      phase = Phase::kDone;
      break;
    }
    out.erase(0, sent);
    return failure;
  }
};

IoResult ReadSocket(int fd, char* buffer, size_t size) {
  for (;;) {
    const long n = common::ReceiveSome(fd, buffer, size);
    if (n > 0) return {static_cast<size_t>(n), IoStatus::kOk, {}};
    if (n == 0) return {0, IoStatus::kClosed, {}};
    const int error = common::SocketError();
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) return {0, IoStatus::kWantRead, {}};
    return {0, IoStatus::kFailed, common::SocketErrorText(error)};
  }
}

std::unique_ptr<Transport> MakePlainTransport(common::UniqueSocket socket) {
  return std::make_unique<PlainTransport>(std::move(socket));
}

std::string ResponseHead(int status, std::string_view reason) {
  return fmt::format("HTTP/1.0 {} {}\r\nServer: KovraRP/{}\r\nDate: {}\r\n", status, reason,
                     common::kVersion, HttpDate());
}

void DropReport::Dropped(std::string_view reason, Clock::time_point now) {
  if (now < quiet_until_) {
    ++held_;
    return;
  }
  if (held_ == 0) {
    host::LogInfo("Connection dropped: %s", reason);
  } else {
    host::LogInfo("Connection dropped: %s (and %s more since the last one logged)", reason, held_);
  }
  held_ = 0;
  quiet_until_ = now + kDropReportInterval;
}

void DropReport::Flush(Clock::time_point now, bool ending) {
  if (held_ == 0 || (now < quiet_until_ && !ending)) return;
  host::LogInfo("Connections dropped since the last one logged: %s", held_);
  held_ = 0;
  quiet_until_ = now + kDropReportInterval;
}

ServeLoop::ServeLoop(common::UniqueSocket listener, TransportFactory transports, Dispatcher dispatcher,
                     ErrorHandler on_error, size_t max_pending_bytes)
    : listener_(std::move(listener)),
      transports_(std::move(transports)),
      dispatcher_(std::move(dispatcher)),
      on_error_(std::move(on_error)),
      max_pending_bytes_(max_pending_bytes) {}

ServeLoop::~ServeLoop() = default;

void ServeLoop::Run(int wake_fd) {
  std::vector<common::SocketPoll> fds;
  Clock::time_point accept_paused_until{};
  for (;;) {
    const Clock::time_point now = Clock::now();
    const bool accepting = now >= accept_paused_until;
    fds.clear();
    fds.push_back({wake_fd, common::kSocketReadable, 0});
    fds.push_back({accepting ? listener_.get() : -1, common::kSocketReadable, 0});
    // The drop count held back wakes the loop too, or a flood that ends
    // in a quiet spell would never see it logged.
    Clock::time_point wake_at = accepting ? drops_.due() : std::min(accept_paused_until, drops_.due());
    for (const auto& connection : connections_) {
      fds.push_back({connection->transport->fd(), connection->events, 0});
      wake_at = std::min(wake_at, connection->deadline);
    }
    int timeout = -1;
    if (wake_at != Clock::time_point::max()) {
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake_at - now).count();
      timeout = static_cast<int>(std::clamp<decltype(wait)>(wait, 0, 60'000));
    }
    if (common::PollSockets(fds.data(), fds.size(), timeout) < 0) {
      const int error = common::SocketError();
      if (error == EINTR) continue;
      throw std::system_error(error, std::generic_category(), "poll");
    }
    if (fds[0].revents != 0) {
      drops_.Flush(Clock::now(), /*ending=*/true);
      return;
    }
    // Only connections that were polled; Advance neither adds nor removes.
    for (size_t i = 0; i + 2 < fds.size(); ++i) {
      if (fds[i + 2].revents != 0) Advance(*connections_[i]);
    }
    if (fds[1].revents != 0 && !AcceptAll()) accept_paused_until = Clock::now() + kAcceptPause;
    DropExpired();
    drops_.Flush(Clock::now());
  }
}

bool ServeLoop::AcceptAll() {
  for (size_t accepted = 0; accepted < kMaxPendingConnections; ++accepted) {
    const int fd = common::AcceptTcp(listener_.get());
    if (fd < 0) {
      const int error = common::SocketError();
      if (error == ECONNABORTED || error == EINTR) continue;
      if (error != EMFILE && error != ENFILE && error != ENOBUFS) return true;  // EAGAIN: all accepted
      // accept() takes the descriptor before it looks for a peer, so once
      // this round has accepted one, running out says nothing of whether
      // anyone else waits; dropping a connection for it would drop the one
      // just accepted. The listener's next readiness tells.
      if (accepted > 0) return true;
      // Out of descriptors with a peer waiting (the listener was readable):
      // free one for the newer peers, as the pending bound does, and let
      // the caller pause accepting.
      if (!connections_.empty()) DropOldest("no descriptor left for a new connection");
      return false;
    }
    common::UniqueSocket socket(fd);
    tasks::Caller peer = tasks::Caller::Remote();
    if (peer_check_) {
      std::optional<tasks::Caller> allowed = peer_check_(fd);
      if (!allowed) continue;  // closed here, before a byte of TLS
      peer = std::move(*allowed);
    }
    // Status line and body go out as separate small writes; without this
    // the second would wait for the peer's delayed acknowledgement.
    common::SetNoDelay(fd);
    auto connection = std::make_unique<Connection>();
    connection->transport = transports_(std::move(socket));
    connection->deadline = Clock::now() + kRequestDeadline;
    connection->peer = std::move(peer);
    connections_.push_back(std::move(connection));
    if (connections_.size() > kMaxPendingConnections) {
      DropOldest(fmt::format("more than {} connections pending", kMaxPendingConnections));
    }
  }
  return true;
}

void ServeLoop::Advance(Connection& connection) {
  using Phase = Connection::Phase;
  switch (connection.phase) {
    case Phase::kHandshake: {
      IoStatus status = connection.transport->Handshake();
      if (status == IoStatus::kOk) {
        connection.phase = Phase::kHead;
        connection.events = common::kSocketReadable;
        // The handshake may have brought request bytes along already.
        ReadRequest(connection);
      } else if (status == IoStatus::kWantRead || status == IoStatus::kWantWrite) {
        connection.events = status == IoStatus::kWantRead ? common::kSocketReadable : common::kSocketWritable;
      } else {
        // Dropped without a word of HTTP; the lingering close lets the peer
        // read why the handshake failed. A peer without the client
        // certificate is refused here: counted with the other drops, so a
        // flood of them cannot fill the log.
        const std::string failure = connection.transport->HandshakeFailure();
        drops_.Dropped(failure.empty() ? std::string("closed during the TLS handshake")
                                       : "TLS handshake refused: " + failure,
                       Clock::now());
        StartLinger(connection);
      }
      return;
    }
    case Phase::kHead:
    case Phase::kBody:
      ReadRequest(connection);
      return;
    case Phase::kDrain:
      Flush(connection);
      return;
    case Phase::kLinger:
      Linger(connection);
      return;
    case Phase::kDone:
      return;
  }
}

void ServeLoop::ReadRequest(Connection& connection) {
  using Phase = Connection::Phase;
  char buffer[kReadChunk];
  while (connection.phase == Phase::kHead || connection.phase == Phase::kBody) {
    size_t want = sizeof(buffer);
    if (connection.phase == Phase::kBody) {
      want = std::min(want, connection.body_length - connection.request.body.size());
    }
    IoResult result = connection.transport->Read(buffer, want);
    if (result.status == IoStatus::kWantRead || result.status == IoStatus::kWantWrite) {
      connection.events = result.status == IoStatus::kWantRead ? common::kSocketReadable : common::kSocketWritable;
      return;
    }
    if (result.status != IoStatus::kOk) {
      connection.phase = Phase::kDone;  // the peer left before its request was complete
      return;
    }
    if (connection.phase == Phase::kHead) {
      connection.in.append(buffer, result.bytes);
      TakeHead(connection);
    } else {
      connection.request.body.append(buffer, result.bytes);
      if (connection.request.body.size() == connection.body_length) DispatchRequest(connection);
    }
    LimitPendingBytes();
  }
}

// Acts on the head once it is complete. Returns true when it was.
bool ServeLoop::TakeHead(Connection& connection) {
  std::optional<size_t> end = FindHeadEnd(connection.in, connection.head_scanned);
  if (!end) connection.head_scanned = HeadScanResume(connection.in.size());
  if (!end || *end > kMaxHeadBytes) {
    if (connection.in.size() > kMaxHeadBytes) Refuse(connection, "Request head over 64 KiB: connection closed");
    return false;
  }
  auto parsed = ParseHead(std::string_view(connection.in).substr(0, *end));
  if (std::holds_alternative<MalformedHead>(parsed)) {
    StartAnswer(connection, ErrorAnswer(400, "Bad Request", "Bad request\n"));
    return true;
  }
  connection.request.head = std::move(std::get<RequestHead>(parsed));
  const std::string& method = connection.request.head.method;
  if (method == "GET" || method == "HEAD") {
    DispatchRequest(connection);
    return true;
  }
  if (method != "POST") {
    StartAnswer(connection, ErrorAnswer(501, "Not Implemented", "Unsupported method\n"));
    return true;
  }
  auto length = ContentLength(connection.request.head);
  if (const auto* bad = std::get_if<BadContentLength>(&length)) {
    Refuse(connection, bad->reason);
    return true;
  }
  connection.body_length = std::get<size_t>(length);
  // Never reserved up front: the body grows only as bytes really arrive.
  connection.request.body = connection.in.substr(*end, connection.body_length);
  std::string().swap(connection.in);
  connection.phase = Connection::Phase::kBody;
  if (connection.request.body.size() == connection.body_length) DispatchRequest(connection);
  return true;
}

void ServeLoop::DispatchRequest(Connection& connection) {
  connection.phase = Connection::Phase::kDrain;
  connection.request.peer = connection.peer;
  try {
    dispatcher_(connection.request, connection);
  } catch (const std::exception& error) {
    on_error_(error.what(), host::DescribeCurrentException());
  }
  connection.request = Request{};
  connection.deadline = Clock::now() + kRequestDeadline;
  if (connection.phase == Connection::Phase::kDrain) Flush(connection);
}

void ServeLoop::StartAnswer(Connection& connection, std::string bytes) {
  connection.phase = Connection::Phase::kDrain;
  connection.deadline = Clock::now() + kRequestDeadline;
  connection.out = std::move(bytes);
  Flush(connection);
}

void ServeLoop::Flush(Connection& connection) {
  connection.FlushNow();
  if (connection.phase != Connection::Phase::kDrain || !connection.out.empty()) return;
  StartLinger(connection);
}

void ServeLoop::StartLinger(Connection& connection) {
  connection.transport->Shutdown();
  connection.phase = Connection::Phase::kLinger;
  connection.events = common::kSocketReadable;
  connection.deadline = Clock::now() + kLingerTime;
  Linger(connection);
}

void ServeLoop::Linger(Connection& connection) {
  char buffer[kReadChunk];
  while (connection.discarded <= kMaxLingerBytes) {
    IoResult result = connection.transport->Read(buffer, sizeof(buffer));
    if (result.status == IoStatus::kWantRead || result.status == IoStatus::kWantWrite) {
      connection.events = result.status == IoStatus::kWantRead ? common::kSocketReadable : common::kSocketWritable;
      return;
    }
    if (result.status != IoStatus::kOk) break;
    connection.discarded += result.bytes;
  }
  connection.phase = Connection::Phase::kDone;
}

void ServeLoop::Refuse(Connection& connection, std::string_view reason) {
  on_error_(reason, {});
  connection.phase = Connection::Phase::kDone;
}

void ServeLoop::Drop(Connection& connection, std::string_view reason) {
  drops_.Dropped(reason, Clock::now());
  connection.phase = Connection::Phase::kDone;
  // Freed now, not when the connection is erased at the end of this round.
  std::string().swap(connection.in);
  connection.request = Request{};
}

void ServeLoop::DropOldest(std::string_view reason) {
  // One that is done already goes first, and is no drop: it waits only
  // for the end of this round to be erased.
  auto done = std::find_if(connections_.begin(), connections_.end(),
                           [](const auto& c) { return c->phase == Connection::Phase::kDone; });
  if (done == connections_.end()) {
    done = connections_.begin();
    Drop(**done, reason);
  }
  connections_.erase(done);
}

// Called after each read of request bytes, so the total never passes the
// cap by more than one read. The connection just read may be the one
// dropped.
void ServeLoop::LimitPendingBytes() {
  size_t total = 0;
  for (const auto& connection : connections_) total += connection->Pending();
  for (auto& connection : connections_) {
    if (total <= max_pending_bytes_) return;
    if (connection->Pending() == 0) continue;  // dropping it would free nothing
    total -= connection->Pending();
    Drop(*connection, fmt::format("more than {} bytes of requests pending", max_pending_bytes_));
  }
}

void ServeLoop::DropExpired() {
  for (auto& connection : connections_) {
    if (connection->phase == Connection::Phase::kDone || Clock::now() < connection->deadline) continue;
    if (connection->Reading()) {
      // A last look before dropping: the time may have gone to another
      // request's command while this peer's bytes were already waiting.
      Advance(*connection);
      if (connection->Reading()) {
        Drop(*connection, fmt::format("no complete request within {} ms", kRequestDeadline.count()));
      }
    } else if (connection->phase == Connection::Phase::kDrain) {
      // A peer that does not read its answer: counted with the other drops.
      Drop(*connection, fmt::format("the answer was not read within {} ms", kRequestDeadline.count()));
    } else {
      connection->phase = Connection::Phase::kDone;  // lingering: the answer is out, nothing is lost
    }
  }
  std::erase_if(connections_, [](const auto& c) { return c->phase == Connection::Phase::kDone; });
}

}  // namespace service
