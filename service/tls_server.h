#pragma once

// The TLS side of the command port: the server context and the transport
// that the serve loop drives without blocking.

#include <memory>
#include <string>

#include "service/serve_loop.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace service {

struct SslContextDeleter {
  void operator()(SSL_CTX* context) const;
};
using SslContextPtr = std::unique_ptr<SSL_CTX, SslContextDeleter>;

// A server context for TLS 1.2 and 1.3 only, presenting the chain in
// `chain_file` with the key in `key_file`, and requiring a peer certificate
// that chains to the CAs in `client_ca_file` (the only trust anchors: no
// system CAs). Throws std::runtime_error with OpenSSL's reason when a file
// is missing, unreadable, or the key does not match the certificate.
SslContextPtr MakeServerContext(const std::string& chain_file, const std::string& key_file,
                                const std::string& client_ca_file);

// Wraps each accepted socket in TLS, server side. `context` must outlive
// every transport made.
TransportFactory MakeTlsTransportFactory(SSL_CTX* context);

}  // namespace service
