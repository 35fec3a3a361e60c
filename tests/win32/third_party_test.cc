// The third-party libraries of the Windows build (OpenSSL, PCRE2 and
// libcurl, cross-built from Debian's sources by tools/win-deps.sh) doing on
// Windows what the programs need of them: TLS 1.3 with certificates made
// here, regular expressions, and HTTPS requests.

// Winsock before anything that includes <windows.h>; <windows.h> before
// OpenSSL, whose headers undo the wincrypt.h macros that clash with its
// type names (X509_NAME and others).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

// As the sources that use PCRE2 define it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// --- OpenSSL -----------------------------------------------------------------

struct OpenSslFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* cert) const { X509_free(cert); }
  void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  void operator()(SSL* ssl) const { SSL_free(ssl); }
  void operator()(BIO* bio) const { BIO_free(bio); }
};
template <typename T>
using Owned = std::unique_ptr<T, OpenSslFree>;

// What OpenSSL's error queue holds (and empties it), for failure messages.
std::string OpenSslErrors() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(code, line, sizeof(line));
    text += line;
    text += '\n';
  }
  return text;
}

// A key pair and its certificate.
struct Identity {
  Owned<EVP_PKEY> key;
  Owned<X509> cert;
};

// A fresh P-256 key and a certificate for `name`: a CA's, self-signed, when
// `issuer` is null; otherwise a server's for the DNS name `name`, signed by
// `issuer`. Null members when OpenSSL refused a step.
Identity MakeIdentity(const std::string& name, const Identity* issuer) {
  static int serial = 0;
  Identity made;
  made.key.reset(EVP_EC_gen("P-256"));
  made.cert.reset(X509_new());
  X509* cert = made.cert.get();
  if (!made.key || !cert) return {};
  X509* signer = issuer ? issuer->cert.get() : cert;
  EVP_PKEY* signer_key = issuer ? issuer->key.get() : made.key.get();
  bool ok = X509_set_version(cert, X509_VERSION_3) && ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial) &&
            X509_gmtime_adj(X509_getm_notBefore(cert), -3600) &&
            X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600) &&
            X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0) &&
            X509_set_issuer_name(cert, X509_get_subject_name(signer)) && X509_set_pubkey(cert, made.key.get());
  const std::string alt_name = "DNS:" + name;
  const std::vector<std::pair<int, const char*>> extensions =
      issuer ? std::vector<std::pair<int, const char*>>{{NID_basic_constraints, "critical,CA:FALSE"},
                                                         {NID_key_usage, "critical,digitalSignature"},
                                                         {NID_ext_key_usage, "serverAuth"},
                                                         {NID_subject_alt_name, alt_name.c_str()}}
             : std::vector<std::pair<int, const char*>>{{NID_basic_constraints, "critical,CA:TRUE"},
                                                         {NID_key_usage, "critical,keyCertSign,cRLSign"}};
  X509V3_CTX context;
  X509V3_set_ctx(&context, signer, cert, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    Owned<X509_EXTENSION> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    ok = ok && extension && X509_add_ext(cert, extension.get(), -1);
  }
  if (!ok || !X509_sign(cert, signer_key, EVP_sha256())) return {};
  return made;
}

// A server context for `server` and a client context that trusts `ca`
// only, both limited to TLS 1.3, the client checking the server.
struct Contexts {
  Owned<SSL_CTX> server;
  Owned<SSL_CTX> client;
};

Contexts MakeContexts(const Identity& server, const Identity& ca) {
  Contexts made{Owned<SSL_CTX>(SSL_CTX_new(TLS_server_method())), Owned<SSL_CTX>(SSL_CTX_new(TLS_client_method()))};
  if (!made.server || !made.client) return {};
  const bool ok = SSL_CTX_set_min_proto_version(made.server.get(), TLS1_3_VERSION) &&
                  SSL_CTX_use_certificate(made.server.get(), server.cert.get()) &&
                  SSL_CTX_use_PrivateKey(made.server.get(), server.key.get()) &&
                  SSL_CTX_check_private_key(made.server.get()) &&
                  SSL_CTX_set_min_proto_version(made.client.get(), TLS1_3_VERSION) &&
                  X509_STORE_add_cert(SSL_CTX_get_cert_store(made.client.get()), ca.cert.get());
  if (!ok) return {};
  SSL_CTX_set_verify(made.client.get(), SSL_VERIFY_PEER, nullptr);
  return made;
}

// One step of `ssl`'s handshake: true once it is done, false while it waits
// for the other end, nullopt when it failed.
std::optional<bool> HandshakeStep(SSL* ssl) {
  const int rc = SSL_do_handshake(ssl);
  if (rc == 1) return true;
  const int error = SSL_get_error(ssl, rc);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return false;
  return std::nullopt;
}

// Both ends' handshakes in turns, over the memory BIO pair that joins them,
// until both are done (true) or one fails (false).
bool Handshake(SSL* client, SSL* server) {
  bool client_done = false;
  bool server_done = false;
  // A TLS 1.3 handshake takes two turns; the bound only stops a fault.
  for (int turn = 0; turn < 16; ++turn) {
    for (auto [ssl, done] : {std::pair{client, &client_done}, std::pair{server, &server_done}}) {
      if (*done) continue;
      const std::optional<bool> step = HandshakeStep(ssl);
      if (!step) return false;
      *done = *step;
    }
    if (client_done && server_done) return true;
  }
  return false;
}

class OpenSsl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new Identity(MakeIdentity("kovra test CA", nullptr));
    server_ = new Identity(MakeIdentity("kovra-rp.test", ca_));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete ca_;
  }
  void SetUp() override {
    ASSERT_TRUE(ca_->cert && server_->cert) << OpenSslErrors();
  }
  static Identity* ca_;
  static Identity* server_;
};
Identity* OpenSsl::ca_ = nullptr;
Identity* OpenSsl::server_ = nullptr;

struct VerifyCase {
  const char* label;
  // The CA the client trusts: the server's issuer, a CA of another name, or
  // one that bears the issuer's name with a key of its own.
  enum { kIssuer, kOtherName, kSameName } trusted;
  const char* host;
  long verify_result;
};

TEST_F(OpenSsl, Tls13HandshakeOverMemoryChecksTheServerAgainstTheTrustedCa) {
  const Identity other_ca = MakeIdentity("another CA", nullptr);
  const Identity impostor_ca = MakeIdentity("kovra test CA", nullptr);
  ASSERT_TRUE(other_ca.cert && impostor_ca.cert) << OpenSslErrors();
  const VerifyCase cases[] = {
      {"issuer trusted", VerifyCase::kIssuer, "kovra-rp.test", X509_V_OK},
      {"another CA trusted", VerifyCase::kOtherName, "kovra-rp.test", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"same name, other key", VerifyCase::kSameName, "kovra-rp.test", X509_V_ERR_CERT_SIGNATURE_FAILURE},
      {"other host name", VerifyCase::kIssuer, "other.test", X509_V_ERR_HOSTNAME_MISMATCH},
  };
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.label);
    const Identity& trusted = c.trusted == VerifyCase::kIssuer      ? *ca_
                              : c.trusted == VerifyCase::kOtherName ? other_ca
                                                                    : impostor_ca;
    Contexts contexts = MakeContexts(*server_, trusted);
    ASSERT_TRUE(contexts.server && contexts.client) << OpenSslErrors();
    Owned<SSL> client(SSL_new(contexts.client.get()));
    Owned<SSL> server(SSL_new(contexts.server.get()));
    BIO* client_end = nullptr;
    BIO* server_end = nullptr;
    ASSERT_TRUE(client && server && BIO_new_bio_pair(&client_end, 0, &server_end, 0)) << OpenSslErrors();
    SSL_set_bio(client.get(), client_end, client_end);
    SSL_set_bio(server.get(), server_end, server_end);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());
    ASSERT_TRUE(SSL_set1_host(client.get(), c.host));

    const bool connected = Handshake(client.get(), server.get());
    EXPECT_EQ(c.verify_result, SSL_get_verify_result(client.get()));
    if (c.verify_result != X509_V_OK) {
      EXPECT_FALSE(connected);
      ERR_clear_error();
      continue;
    }
    ASSERT_TRUE(connected) << OpenSslErrors();
    EXPECT_EQ(TLS1_3_VERSION, SSL_version(client.get()));
    EXPECT_EQ(TLS1_3_VERSION, SSL_version(server.get()));
    // Application data both ways.
    char buffer[16] = {};
    ASSERT_EQ(4, SSL_write(client.get(), "ping", 4));
    ASSERT_EQ(4, SSL_read(server.get(), buffer, sizeof(buffer)));
    EXPECT_EQ("ping", std::string(buffer, 4));
    ASSERT_EQ(4, SSL_write(server.get(), "pong", 4));
    ASSERT_EQ(4, SSL_read(client.get(), buffer, sizeof(buffer)));
    EXPECT_EQ("pong", std::string(buffer, 4));
  }
}

// --- PCRE2 -------------------------------------------------------------------

struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

struct MatchCase {
  const char* pattern;
  uint32_t options;
  const char* subject;
  // The first group's text, or nullopt when the subject must not match.
  std::optional<std::string> group;
};

TEST(Pcre2, CompilesAndMatchesEightBitPatternsWithUnicode) {
  const MatchCase cases[] = {
      {R"(^remote\s+(\S+)\s+\d+$)", 0, "remote vpn.example.test 1194", "vpn.example.test"},
      {R"(^remote\s+(\S+)\s+\d+$)", 0, "remote vpn.example.test port", std::nullopt},
      // Multi-line, as the provider listing is searched.
      {R"(^\s*(status): active$)", PCRE2_MULTILINE, "name: default\n  status: active\n", "status"},
      // UTF-8 and the Unicode properties are built in.
      {R"(^(caf\x{e9})$)", PCRE2_UTF, "caf\xc3\xa9", "caf\xc3\xa9"},
      {R"(^(\p{Lu}))", PCRE2_UTF, "\xc3\x89t\xc3\xa9", "\xc3\x89"},
      {R"(^(\p{Lu}))", PCRE2_UTF, "\xc3\xa9t\xc3\xa9", std::nullopt},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.pattern);
    SCOPED_TRACE(c.subject);
    int error = 0;
    PCRE2_SIZE offset = 0;
    std::unique_ptr<pcre2_code, CodeFree> code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(c.pattern),
                                                             PCRE2_ZERO_TERMINATED, c.options, &error, &offset,
                                                             nullptr));
    ASSERT_TRUE(code) << "error " << error << " at " << offset;
    std::unique_ptr<pcre2_match_data, MatchDataFree> match(pcre2_match_data_create_from_pattern(code.get(), nullptr));
    ASSERT_TRUE(match);
    const int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(c.subject), std::strlen(c.subject), 0, 0,
                               match.get(), nullptr);
    if (!c.group) {
      EXPECT_EQ(PCRE2_ERROR_NOMATCH, rc);
      continue;
    }
    ASSERT_EQ(2, rc);
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
    EXPECT_EQ(*c.group, std::string(c.subject + ovector[2], ovector[3] - ovector[2]));
  }
}

TEST(Pcre2, RefusesBadPatternsWithTheirErrorAndOffset) {
  const struct {
    const char* pattern;
    uint32_t options;
    int error;
    PCRE2_SIZE offset;
  } cases[] = {
      {"(status", 0, PCRE2_ERROR_MISSING_CLOSING_PARENTHESIS, 7},
      {"a{3,1}", 0, PCRE2_ERROR_QUANTIFIER_OUT_OF_ORDER, 5},
      // Not UTF-8 where UTF-8 is asked for.
      {"ab\xff", PCRE2_UTF, PCRE2_ERROR_UTF8_ERR21, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(c.pattern), PCRE2_ZERO_TERMINATED, c.options,
                                     &error, &offset, nullptr);
    EXPECT_EQ(nullptr, code);
    pcre2_code_free(code);
    EXPECT_EQ(c.error, error);
    EXPECT_EQ(c.offset, offset);
    PCRE2_UCHAR message[256];
    EXPECT_GT(pcre2_get_error_message(error, message, sizeof(message)), 0);
  }
}

// --- libcurl -----------------------------------------------------------------

class Curl : public OpenSsl {
 protected:
  static void SetUpTestSuite() {
    OpenSsl::SetUpTestSuite();
    global_init_ = curl_global_init(CURL_GLOBAL_ALL);
  }
  static void TearDownTestSuite() {
    if (global_init_ == CURLE_OK) curl_global_cleanup();
    OpenSsl::TearDownTestSuite();
  }
  void SetUp() override {
    OpenSsl::SetUp();
    ASSERT_EQ(CURLE_OK, global_init_);
  }
  static CURLcode global_init_;
};
CURLcode Curl::global_init_ = CURLE_FAILED_INIT;

TEST_F(Curl, SpeaksHttpAndHttpsOnlyOverOpenSsl) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(nullptr, info);
  ASSERT_NE(nullptr, info->ssl_version);
  EXPECT_THAT(info->ssl_version, StartsWith("OpenSSL/3."));
  EXPECT_NE(0, info->features & CURL_VERSION_SSL);
  std::vector<std::string> protocols;
  for (const char* const* protocol = info->protocols; *protocol; ++protocol) protocols.emplace_back(*protocol);
  EXPECT_THAT(protocols, ElementsAre("http", "https"));
  // None of the optional libraries.
  EXPECT_EQ(nullptr, info->libz_version);
  EXPECT_EQ(nullptr, info->libidn);
  EXPECT_EQ(0, info->features & (CURL_VERSION_HTTP2 | CURL_VERSION_IDN | CURL_VERSION_PSL | CURL_VERSION_BROTLI |
                                 CURL_VERSION_ZSTD | CURL_VERSION_SSPI));

  CURL* easy = curl_easy_init();
  ASSERT_NE(nullptr, easy);
  // Any other scheme is refused before a connection is tried.
  EXPECT_EQ(CURLE_OK, curl_easy_setopt(easy, CURLOPT_URL, "ftp://kovra-rp.test/"));
  EXPECT_EQ(CURLE_UNSUPPORTED_PROTOCOL, curl_easy_perform(easy));
  curl_easy_cleanup(easy);
}

// Serves one HTTPS request on a loopback port, with the given server
// context, and answers it with "ok". Waits on the network are bounded so
// that a client that gives up cannot hold the test.
class OneRequestServer {
 public:
  explicit OneRequestServer(SSL_CTX* context) : context_(context) {
    WSADATA data;
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof(address);
    if (listener_ == INVALID_SOCKET || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 1) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~OneRequestServer() {
    if (thread_.joinable()) thread_.join();
    if (listener_ != INVALID_SOCKET) closesocket(listener_);
    if (started_) WSACleanup();
  }
  OneRequestServer(const OneRequestServer&) = delete;
  OneRequestServer& operator=(const OneRequestServer&) = delete;

  // 0 when the port could not be opened.
  int port() const { return port_; }

 private:
  void Serve() {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(listener_, &readable);
    timeval bound{30, 0};
    if (select(0, &readable, nullptr, nullptr, &bound) != 1) return;
    const SOCKET peer = accept(listener_, nullptr, nullptr);
    if (peer == INVALID_SOCKET) return;
    const DWORD timeout_ms = 30000;
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms), sizeof(timeout_ms));
    Owned<SSL> ssl(SSL_new(context_));
    if (ssl && SSL_set_fd(ssl.get(), static_cast<int>(peer)) && SSL_accept(ssl.get()) == 1) {
      std::string request;
      char buffer[1024];
      int n = 0;
      while (request.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl.get(), buffer, sizeof(buffer))) > 0) {
        request.append(buffer, n);
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      SSL_write(ssl.get(), answer.data(), static_cast<int>(answer.size()));
      SSL_shutdown(ssl.get());
    }
    ssl.reset();
    ERR_clear_error();
    closesocket(peer);
  }

  SSL_CTX* context_;
  bool started_ = false;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::thread thread_;
};

size_t AppendBody(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// PEM text of a certificate, as a program holds its CA file's content.
std::string Pem(X509* cert) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_X509(bio.get(), cert)) return "";
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size);
}

TEST_F(Curl, HttpsRequestOverLoopbackTrustsOnlyTheGivenCa) {
  const Identity other_ca = MakeIdentity("another CA", nullptr);
  const Identity impostor_ca = MakeIdentity("kovra test CA", nullptr);
  ASSERT_TRUE(other_ca.cert && impostor_ca.cert) << OpenSslErrors();
  const struct {
    const char* label;
    const Identity* trusted;
    bool accepted;
    // The verification result curl reports, when it reports one.
    std::optional<long> verify_result;
  } cases[] = {
      {"issuer trusted", ca_, true, X509_V_OK},
      {"another CA trusted", &other_ca, false, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      // curl takes the oldest error OpenSSL queued, here the signature
      // check's, for the reason: it then answers CURLE_SSL_CONNECT_ERROR
      // and keeps no verification result. Only the refusal is certain.
      {"same name, other key", &impostor_ca, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Contexts contexts = MakeContexts(*server_, *ca_);
    ASSERT_TRUE(contexts.server) << OpenSslErrors();
    OneRequestServer server(contexts.server.get());
    ASSERT_NE(0, server.port());

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    ASSERT_TRUE(easy);
    const std::string port = std::to_string(server.port());
    const std::string url = "https://kovra-rp.test:" + port + "/status";
    // The name the certificate bears, on the loopback address.
    curl_slist* resolve = curl_slist_append(nullptr, ("kovra-rp.test:" + port + ":127.0.0.1").c_str());
    std::string ca_pem = Pem(c.trusted->cert.get());
    curl_blob ca_blob{ca_pem.data(), ca_pem.size(), CURL_BLOB_COPY};
    std::string body;
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(easy.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy.get(), CURLOPT_CAINFO_BLOB, &ca_blob);
    curl_easy_setopt(easy.get(), CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_3);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &AppendBody);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
    // A guard against a fault, not a claim about speed.
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, 60000L);
    const CURLcode result = curl_easy_perform(easy.get());
    curl_slist_free_all(resolve);
    long verify_result = -1;
    curl_easy_getinfo(easy.get(), CURLINFO_SSL_VERIFYRESULT, &verify_result);
    if (c.verify_result) {
      EXPECT_EQ(*c.verify_result, verify_result);
    }
    if (!c.accepted) {
      EXPECT_NE(CURLE_OK, result);
      EXPECT_EQ("", body);
      continue;
    }
    EXPECT_EQ(CURLE_OK, result) << curl_easy_strerror(result) << ": " << error;
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    EXPECT_EQ(200, status);
    EXPECT_EQ("ok", body);
  }
}

}  // namespace
