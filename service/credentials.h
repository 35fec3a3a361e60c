#pragma once

// Per-installation credentials of the command channel, made with OpenSSL:
// three credential sets (listener, service, client authentication), each
// with its own self-signed CA, written as installation settings.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace service {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// A certificate with its private key.
struct Credential {
  PkeyPtr key;
  X509Ptr cert;
};

struct CertificateSpec {
  std::string common_name;
  int version = 3;  // 1 or 3; a version 1 certificate carries no extension
  bool is_ca = false;
  bool basic_constraints_critical = false;
  bool loopback_ip_san = false;  // subject alternative name IP:127.0.0.1
  int64_t starts_in_days = 0;    // negative: valid from that many days ago
  int64_t valid_days = 3650;
};

enum class KeyForm { kPkcs1, kPkcs8 };

// The functions below throw std::runtime_error with OpenSSL's reason.
PkeyPtr NewRsaKey();  // 2048 bits
// A certificate for `wanted` and a new key, signed with SHA-256 by `issuer`,
// or self-signed when `issuer` is null.
Credential MakeCredential(const CertificateSpec& wanted, const Credential* issuer);
std::string CertificatePem(X509* cert);
std::string KeyPem(EVP_PKEY* key, KeyForm form);

struct GenerateOptions {
  std::string dir;                   // where the settings are written
  std::optional<std::string> group;  // readers of the client-side keys; "kovra" when it exists
  int days = 3650;                   // validity of every certificate
  bool force = false;                // replace existing texts
};

// Writes all three credential sets as settings files into options.dir
// (created when missing). Certificates 0644; the service key 0600; the
// client-authentication and listener keys 0640 with the group (0600 when no
// group is given and "kovra" does not exist). No file ever has wider
// permissions than its final ones. The set appears whole or not at all: it
// is written into a folder beside options.dir and put in place with one
// rename (an existing folder is exchanged, its other entries kept).
// Nothing is written when any text exists and `force` is off. Returns an
// empty text, or what went wrong.
std::string GenerateCredentials(const GenerateOptions& options);

}  // namespace service
