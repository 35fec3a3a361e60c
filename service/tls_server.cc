#include "service/tls_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <stdexcept>

namespace service {
namespace {

// The queued OpenSSL errors as one text, oldest first; the queue is
// emptied so that a later call starts clean.
std::string TakeSslErrors() {
  std::string text;
  unsigned long code;
  while ((code = ERR_get_error()) != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof(buffer));
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "unknown TLS error" : text;
}

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what + ": " + TakeSslErrors()); }

class TlsTransport final : public Transport {
 public:
  TlsTransport(SSL_CTX* context, common::UniqueSocket socket) : socket_(std::move(socket)), ssl_(SSL_new(context)) {
    if (ssl_ != nullptr) SSL_set_fd(ssl_, socket_.get());
  }
  ~TlsTransport() override { SSL_free(ssl_); }

  int fd() const override { return socket_.get(); }

  IoStatus Handshake() override {
    if (ssl_ == nullptr) {
      failed_ = true;
      return IoStatus::kFailed;
    }
    ERR_clear_error();
    int result = SSL_accept(ssl_);
    if (result == 1) return IoStatus::kOk;
    IoResult status = Status(result);
    failed_ = status.status == IoStatus::kFailed || status.status == IoStatus::kClosed;
    if (status.status == IoStatus::kFailed) handshake_failure_ = std::move(status.error);
    return status.status;
  }

  std::string HandshakeFailure() const override { return handshake_failure_; }

  IoResult Read(char* buffer, size_t size) override {
    // After a failed handshake only the socket's own bytes are left.
    if (failed_) return ReadSocket(socket_.get(), buffer, size);
    ERR_clear_error();
    size_t done = 0;
    int result = SSL_read_ex(ssl_, buffer, size, &done);
    if (result == 1) return {done, IoStatus::kOk, {}};
    return Status(result);
  }

  IoResult Write(const char* data, size_t size) override {
    ERR_clear_error();
    size_t done = 0;
    int result = SSL_write_ex(ssl_, data, size, &done);
    if (result == 1) return {done, IoStatus::kOk, {}};
    return Status(result);
  }

  void Shutdown() override {
    if (failed_) {
      common::ShutdownSending(socket_.get());  // the alert is out; no TLS is left to end
      return;
    }
    // One close_notify; whether the peer answers it is of no interest.
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }

 private:
  IoResult Status(int result) {
    switch (SSL_get_error(ssl_, result)) {
      case SSL_ERROR_WANT_READ:
        return {0, IoStatus::kWantRead, {}};
      case SSL_ERROR_WANT_WRITE:
        return {0, IoStatus::kWantWrite, {}};
      case SSL_ERROR_ZERO_RETURN:
        return {0, IoStatus::kClosed, {}};
      default:
        return {0, IoStatus::kFailed, TakeSslErrors()};
    }
  }

  common::UniqueSocket socket_;
  SSL* ssl_;
  bool failed_ = false;
  std::string handshake_failure_;
};

}  // namespace

void SslContextDeleter::operator()(SSL_CTX* context) const { SSL_CTX_free(context); }

SslContextPtr MakeServerContext(const std::string& chain_file, const std::string& key_file,
                                const std::string& client_ca_file) {
  ERR_clear_error();
  SslContextPtr context(SSL_CTX_new(TLS_server_method()));
  if (!context) Fail("cannot create a TLS context");
  SSL_CTX* ctx = context.get();
  // TLS 1.2 and 1.3 only: the floor, and the older versions switched off by
  // option as well.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) Fail("cannot set the TLS floor");
  SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
  // The serve loop hands SSL_write what is left of its buffer, which moves
  // as bytes go out.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(ctx, chain_file.c_str()) != 1) {
    Fail("cannot load the certificate chain " + chain_file);
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    Fail("cannot load the private key " + key_file);
  }
  if (SSL_CTX_check_private_key(ctx) != 1) Fail("the private key does not match the certificate");
  if (SSL_CTX_load_verify_locations(ctx, client_ca_file.c_str(), nullptr) != 1) {
    Fail("cannot load the client CA " + client_ca_file);
  }
  // Tell peers which CA we accept, so a client with several certificates
  // can pick the right one.
  if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(client_ca_file.c_str())) {
    SSL_CTX_set_client_CA_list(ctx, names);
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // Required for resuming sessions of verified peers; without it OpenSSL
  // refuses such a resumption.
  static const unsigned char kSessionContext[] = "kovra-rp";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof(kSessionContext) - 1);
  // Resumed sessions stay in this process's memory (TLS 1.3 then sends
  // the session's id as its ticket): resuming one is a table lookup instead
  // of decrypting a ticket and parsing the client certificate again, which
  // more than halves the cost of a resumed request. Under TLS 1.3 each id
  // is good for one resumption and the answer brings a fresh one. The
  // desktop program keeps one session at a time, so a small table suffices
  // and bounds the memory.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(ctx, 32);
  SSL_CTX_set_num_tickets(ctx, 1);
  return context;
}

TransportFactory MakeTlsTransportFactory(SSL_CTX* context) {
  return [context](common::UniqueSocket socket) -> std::unique_ptr<Transport> {
    return std::make_unique<TlsTransport>(context, std::move(socket));
  };
}

}  // namespace service
