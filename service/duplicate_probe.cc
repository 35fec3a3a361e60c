#include "service/duplicate_probe.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "common/ascii_text.h"
#include "common/constants.h"
#include "common/socket.h"
#include "log/log.h"
#include "service/cert.h"
#include "tasks/command_exec.h"

namespace service {
namespace {

// An answer longer than this is not our banner; the probe stops reading.
constexpr size_t kMaxProbeBody = 64 * 1024;
// To connect, and for each wait for data.
constexpr int kWaitMs = 3000;

// How one read or write of the probe went.
enum class Io { kOk, kEnd, kTimeout, kError };

// A blocking connection to 127.0.0.1:port whose reads and writes give up
// after kWaitMs; invalid when nothing accepted it in time.
common::UniqueSocket ConnectWithin(int port) {
  int error = 0;
  common::UniqueSocket socket = common::ConnectLoopback(static_cast<std::uint16_t>(port), kWaitMs, error);
  if (socket.valid()) common::SetBlockingWithTimeouts(socket.get(), kWaitMs);
  return socket;
}

// Windows reports a read's time limit as ETIMEDOUT.
bool TimedOut(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT; }

// The probe's connection: plain, or TLS presenting a client certificate.
class ProbeConnection {
 public:
  explicit ProbeConnection(common::UniqueSocket fd) : fd_(std::move(fd)) {}
  ~ProbeConnection() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    ERR_clear_error();
  }
  ProbeConnection(const ProbeConnection&) = delete;
  ProbeConnection& operator=(const ProbeConnection&) = delete;

  // The TLS handshake. The server is not verified: whatever answers on the
  // port is the finding.
  Io StartTls(const std::string& client_auth_file) {
    context_ = SSL_CTX_new(TLS_client_method());
    if (context_ == nullptr ||
        SSL_CTX_use_certificate_chain_file(context_, client_auth_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_, client_auth_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      return Io::kError;
    }
    SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(context_);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_.get()) != 1) return Io::kError;
    common::ClearSocketError();
    const int result = SSL_connect(ssl_);
    return result == 1 ? Io::kOk : Failure(result);
  }

  Io Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      size_t done = 0;
      if (ssl_ != nullptr) {
        common::ClearSocketError();
        const int result = SSL_write_ex(ssl_, bytes.data() + sent, bytes.size() - sent, &done);
        if (result != 1) return Failure(result);
      } else {
        const long n = common::SendSome(fd_.get(), bytes.data() + sent, bytes.size() - sent);
        if (n < 0) return TimedOut(common::SocketError()) ? Io::kTimeout : Io::kError;
        done = static_cast<size_t>(n);
      }
      sent += done;
    }
    return Io::kOk;
  }

  // Appends what arrives next to `into`; kEnd when the peer has closed.
  Io Receive(std::string& into) {
    char buffer[4096];
    size_t done = 0;
    if (ssl_ != nullptr) {
      common::ClearSocketError();
      const int result = SSL_read_ex(ssl_, buffer, sizeof(buffer), &done);
      if (result != 1) return Failure(result);
    } else {
      const long n = common::ReceiveSome(fd_.get(), buffer, sizeof(buffer));
      if (n < 0) return TimedOut(common::SocketError()) ? Io::kTimeout : Io::kError;
      if (n == 0) return Io::kEnd;
      done = static_cast<size_t>(n);
    }
    into.append(buffer, done);
    return Io::kOk;
  }

 private:
  Io Failure(int result) {
    const int saved = common::SocketError();
    switch (SSL_get_error(ssl_, result)) {
      case SSL_ERROR_ZERO_RETURN:
        return Io::kEnd;
      case SSL_ERROR_WANT_READ:  // the socket's time limit passed (EAGAIN)
      case SSL_ERROR_WANT_WRITE:
        return Io::kTimeout;
      case SSL_ERROR_SYSCALL:
        // No close_notify: a peer that just closes ends its answer so too.
        if (ERR_peek_error() == 0 && saved == 0) return Io::kEnd;
        return TimedOut(saved) ? Io::kTimeout : Io::kError;
      case SSL_ERROR_SSL:
        if (ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return Io::kEnd;
        return Io::kError;
      default:
        return Io::kError;
    }
  }

  common::UniqueSocket fd_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
};

// The value of the first header called `name` (any letter case) in an
// answer's head, or an empty text.
std::string_view HeaderValue(std::string_view head, std::string_view name) {
  for (size_t line = head.find("\r\n"); line != std::string_view::npos;) {
    const size_t start = line + 2;
    line = head.find("\r\n", start);
    const std::string_view text = head.substr(start, line == std::string_view::npos ? line : line - start);
    const size_t colon = text.find(':');
    if (colon != std::string_view::npos && common::EqualsIgnoreCase(text.substr(0, colon), name)) {
      const size_t value = text.find_first_not_of(" \t", colon + 1);
      return value == std::string_view::npos ? std::string_view() : text.substr(value);
    }
  }
  return {};
}

// The classification of what came back, once the request is out. Until
// an HTTP head has arrived, every failure counts as nothing answering;
// after it, an answer that breaks off is a program that does not keep to
// the protocol.
ProbeOutcome ReadAnswer(ProbeConnection& connection) {
  std::string received;
  size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    if (connection.Receive(received) != Io::kOk) return ProbeOutcome::kFree;
    if (received.size() > kMaxProbeBody) return ProbeOutcome::kFree;
    head_end = received.find("\r\n\r\n");
  }
  const std::string head = received.substr(0, head_end);
  // "HTTP/1.x NNN": anything else is not an HTTP server.
  if (head.size() < 12 || head.compare(0, 7, "HTTP/1.") != 0 || head[8] != ' ' ||
      head.find_first_not_of("0123456789", 9) != 12) {
    return ProbeOutcome::kFree;
  }
  std::string body = received.substr(head_end + 4);
  const std::string_view length_text = HeaderValue(head, "Content-Length");
  std::optional<size_t> length;
  if (!length_text.empty() && length_text.size() <= 18 &&
      length_text.find_first_not_of("0123456789") == std::string_view::npos) {
    length = std::stoull(std::string(length_text));
  }
  // We asked for the connection to be closed after the answer: without a
  // length, the body ends when the peer closes.
  for (;;) {
    if (length && body.size() >= *length) {
      body.resize(*length);
      break;
    }
    if (body.size() > kMaxProbeBody) return ProbeOutcome::kOtherServer;  // too long to be ours
    const Io io = connection.Receive(body);
    if (io == Io::kEnd && !length) break;
    if (io == Io::kTimeout) return ProbeOutcome::kFree;
    if (io != Io::kOk) return ProbeOutcome::kOtherProgram;  // broke off within the body
  }
  if (body.size() > kMaxProbeBody) return ProbeOutcome::kOtherServer;
  return body.find(common::RP_RESPONSE_TEXT) != std::string::npos ? ProbeOutcome::kOurInstance
                                                                   : ProbeOutcome::kOtherServer;
}

}  // namespace

ProbeOutcome ProbeCommandPort(int port, const std::string* client_auth_file) {
  common::UniqueSocket fd = ConnectWithin(port);
  if (!fd.valid()) return ProbeOutcome::kFree;  // refused, or nothing within 3 s
  ProbeConnection connection(std::move(fd));
  if (client_auth_file != nullptr) {
    switch (connection.StartTls(*client_auth_file)) {
      case Io::kOk:
        break;
      case Io::kTimeout:
        return ProbeOutcome::kFree;  // a listener that never answers
      default:
        return ProbeOutcome::kOtherProgram;  // whatever answered does not speak TLS with us
    }
  }
  const std::string request = "GET / HTTP/1.1\r\nHost: " + std::string(common::TCP_IP) + ":" +
                              std::to_string(port) + "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  if (connection.Send(request) != Io::kOk) return ProbeOutcome::kFree;
  return ReadAnswer(connection);
}

namespace {

// Removes the probe's authentication file however the probe ends.
class ProbeAuthFile {
 public:
  explicit ProbeAuthFile(bool https) {
    if (https) path_ = create_client_auth_files(/*write_ca=*/false);
  }
  ~ProbeAuthFile() {
    if (!path_.empty()) tasks::delete_file(path_, &tasks::LocalExecutor());
  }
  ProbeAuthFile(const ProbeAuthFile&) = delete;
  ProbeAuthFile& operator=(const ProbeAuthFile&) = delete;

  const std::string* path() const { return path_.empty() ? nullptr : &path_; }

 private:
  std::string path_;
};

}  // namespace

bool verify_duplicate(int port, bool https) {
  host::LogInfo("Verifying duplicates");
  ProbeAuthFile auth_file(https);
  switch (ProbeCommandPort(port, auth_file.path())) {
    case ProbeOutcome::kFree:
      return true;
    case ProbeOutcome::kOtherProgram:
      host::LogError("Socket seems to be used by another application");
      return false;
    case ProbeOutcome::kOurInstance:
      host::LogError("Port busy for the backend. Another RPExecServer is already running");
      return false;
    case ProbeOutcome::kOtherServer:
      host::LogError("Port busy for the backend..");
      return false;
  }
  return false;
}

}  // namespace service
