// One kovra-rp under a long mixed load: good, malformed, refused and stalled
// peers from a few client threads at once. Afterwards the service must hold
// what it held before the load: the same descriptors and threads, about the
// same memory, and no child. A leak of one descriptor or one zombie per odd
// request never shows in the short wire tests, yet a root service that runs
// for months would run out of them.

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tests/service/footprint.h"
#include "tests/service/wire_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_credentials.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test_support::Credential;
using footprint::Footprint;
using footprint::Joined;
using footprint::SteadyFootprint;
using footprint::WaitForFootprint;

constexpr char kOkStatus[] = "HTTP/1.0 200 OK";
constexpr char kBanner[] = "BrenvikRPExecServer";
constexpr char kGetBanner[] = "GET / HTTP/1.0\r\n\r\n";

// The load itself. The warm-up runs the same mix first, so that every
// lazily made table, the TLS session cache and the allocator's arenas are at
// their steady size before the baseline is read.
constexpr int kWarmUpRequests = 5000;
constexpr int kSoakRequests = 10000;
constexpr int kClientThreads = 4;
// Peers held stalled at once: few enough that, with the client threads'
// connections, they stay far below the service's 64 pending connections,
// where it would start dropping the oldest (a client thread's, maybe).
constexpr size_t kMaxStalled = 16;
// A run that is failing stops early instead of failing 10,000 times.
constexpr int kGiveUpAfter = 25;
// The service drops a peer without a complete request after 5 s; a stalled
// peer that we leave earlier goes at some point in the first 4 s.
constexpr int kEarlyLeaveSpanMs = 3800;
// How long a stalled peer may wait for the service to drop it before the
// service is deemed never to do so.
constexpr auto kDropGuard = 20s;

// ---------------------------------------------------------------------------
// TLS peers.

struct SslCtxFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct SessionFree {
  void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using ContextPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

enum class Identity { kClient, kNone, kSelfSigned };
enum class Version { kAny, kTls12 };

// A client context that trusts the test service CA and presents `identity`.
ContextPtr MakeClientContext(Identity identity, Version version) {
  ContextPtr context(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* ctx = context.get();
  SSL_CTX_load_verify_locations(ctx, Credential("BACK_CA_INTER").c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (version == Version::kTls12) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  if (identity == Identity::kClient) {
    const std::string pem = Credential("extra/client.pem");
    SSL_CTX_use_certificate_chain_file(ctx, pem.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, pem.c_str(), SSL_FILETYPE_PEM);
  } else if (identity == Identity::kSelfSigned) {
    SSL_CTX_use_certificate_chain_file(ctx, Credential("extra/self.crt").c_str());
    SSL_CTX_use_PrivateKey_file(ctx, Credential("extra/self.key").c_str(), SSL_FILETYPE_PEM);
  }
  return context;
}

// A read or handshake that gave up on the socket's time limit, rather than
// one that the service ended.
bool TimedOut(int ssl_error, int saved_errno) {
  return ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE ||
         (ssl_error == SSL_ERROR_SYSCALL && (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK));
}

// One TLS connection to the command port. Unlike wire::TlsPeer it takes a
// context that the client thread made once, as a long-running client does:
// loading the keys again for each of 15,000 connections would take the CPU
// from the service, and a session can only be resumed within one context.
class TlsConnection {
 public:
  TlsConnection(SSL_CTX* context, SSL_SESSION* resume = nullptr) : socket_(wire::Connect()) {
    if (!socket_.valid()) return;
    // A service that stops answering fails the request instead of hanging
    // the test.
    timeval limit{10, 0};
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    ssl_.reset(SSL_new(context));
    SSL_set_fd(ssl_.get(), socket_.get());
    SSL_set1_host(ssl_.get(), "127.0.0.1");
    if (resume != nullptr) SSL_set_session(ssl_.get(), resume);
    ERR_clear_error();
    errno = 0;
    const int result = SSL_connect(ssl_.get());
    connected_ = result == 1;
    if (!connected_) timed_out_ = TimedOut(SSL_get_error(ssl_.get(), result), errno);
    ERR_clear_error();
  }

  bool connected() const { return connected_; }
  // The handshake neither completed nor was refused: it hung.
  bool timed_out() const { return timed_out_; }
  bool resumed() const { return connected_ && SSL_session_reused(ssl_.get()) == 1; }
  int fd() const { return socket_.get(); }

  bool Send(std::string_view bytes) {
    size_t written = 0;
    ERR_clear_error();
    const bool sent = connected_ && SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written) == 1;
    ERR_clear_error();
    return sent;
  }

  // Everything until the service ends the connection (a close_notify, an
  // alert, an end of stream or a reset); `ended` is false when the read
  // gave up on the time limit instead.
  std::string ReadToEnd(bool& ended) {
    std::string received;
    if (!connected_) {
      ended = !timed_out_;
      return received;
    }
    char buffer[4096];
    size_t n = 0;
    ERR_clear_error();
    errno = 0;
    int result;
    while ((result = SSL_read_ex(ssl_.get(), buffer, sizeof(buffer), &n)) == 1) received.append(buffer, n);
    const int error = SSL_get_error(ssl_.get(), result);
    ended = !TimedOut(error, errno);
    ERR_clear_error();
    // The service's close_notify is answered with ours, as the desktop
    // program does: OpenSSL takes a session whose connection was left
    // without one for a broken one and will not resume it.
    if (error == SSL_ERROR_ZERO_RETURN) CloseNotify();
    return received;
  }

  // Sends a close_notify: the end of our side of the TLS stream.
  void CloseNotify() {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }

  // The session to resume next time (with the ticket that came after the
  // answer), or null.
  SessionPtr Session() const { return SessionPtr(ssl_ ? SSL_get1_session(ssl_.get()) : nullptr); }

 private:
  common::UniqueFd socket_;
  std::unique_ptr<SSL, SslFree> ssl_;
  bool connected_ = false;
  bool timed_out_ = false;
};

// After a read came back: the service has closed or reset the socket, as
// opposed to the read having given up on its time limit.
bool ClosedByService(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// ---------------------------------------------------------------------------
// The mix.

enum class Kind {
  kBanner,              // GET over TLS 1.3 or 1.2: the banner
  kResumedBanner,       // GET on a resumed session
  kTask,                // POST of a deletion the service allows: a child, and its pid
  kRefusedTask,         // POST the service refuses: -1, or no result at all
  kBadHead,             // a head it cannot parse or a method it does not serve
  kRefusedHead,         // a Content-Length or a head size it refuses: closed unanswered
  kCutBody,             // the body stops short and the peer closes
  kPlainHttp,           // HTTP without TLS on the TLS port
  kNoCertificate,       // TLS without a client certificate
  kForeignCertificate,  // a client certificate of another CA
  kStalled,             // a peer that sends nothing or part of its request and waits
  kCount
};
constexpr size_t kKindCount = static_cast<size_t>(Kind::kCount);

struct KindInfo {
  const char* name;
  int weight;  // in a round of 100
};
constexpr std::array<KindInfo, kKindCount> kKinds = {{
    {"banner", 23},
    {"resumed banner", 14},
    {"task", 18},
    {"refused task", 6},
    {"bad head", 6},
    {"refused head", 8},
    {"cut body", 6},
    {"plain HTTP", 6},
    {"no certificate", 6},
    {"foreign certificate", 6},
    {"stalled", 1},
}};
constexpr int kRound = [] {
  int sum = 0;
  for (const KindInfo& kind : kKinds) sum += kind.weight;
  return sum;
}();
static_assert(kRound == 100);

const KindInfo& Info(Kind kind) { return kKinds[static_cast<size_t>(kind)]; }

// A round with each kind as often as its weight, in an order fixed by a
// seed: the kinds interleave, and every run sends the same sequence.
std::vector<Kind> MixRound() {
  std::vector<Kind> round;
  for (size_t k = 0; k < kKindCount; ++k) round.insert(round.end(), kKinds[k].weight, static_cast<Kind>(k));
  std::shuffle(round.begin(), round.end(), std::mt19937(20261215));
  return round;
}

// The outcome of a run, shared by its threads.
struct Tally {
  std::array<std::atomic<int>, kKindCount> sent{};
  std::atomic<int> resumed{0};
  std::atomic<int> stalled_left{0};     // closed by us before the deadline
  std::atomic<int> stalled_dropped{0};  // closed by the service at its deadline
  std::atomic<int> failures{0};
  std::mutex mutex;
  std::vector<std::string> first_failures;  // guarded by mutex

  // Counts one request of `kind` and returns its ordinal within the kind,
  // which picks the variant to send.
  int Next(Kind kind) { return sent[static_cast<size_t>(kind)]++; }

  void Fail(Kind kind, int nth, const std::string& what) {
    if (++failures > 10) return;
    std::lock_guard lock(mutex);
    first_failures.push_back(std::string(Info(kind).name) + " #" + std::to_string(nth) + ": " + what);
  }

  int Total() const {
    int total = 0;
    for (const auto& count : sent) total += count;
    return total;
  }
};

std::string Printable(std::string text) {
  if (text.size() > 200) text = text.substr(0, 200) + "...";
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '.';
  }
  return "\"" + text + "\"";
}

// Peers held stalled on a thread of their own while the client threads go
// on. Each is either left by us at its time, before the service's deadline,
// or waits until the service drops it.
class StalledPeers {
 public:
  struct Peer {
    int nth = 0;
    common::UniqueFd raw;                // a peer below TLS, or
    std::unique_ptr<TlsConnection> tls;  // one inside it
    // When we leave; none: wait for the service to drop it.
    std::optional<std::chrono::milliseconds> leave_after;
    Clock::time_point since;
    int fd() const { return tls ? tls->fd() : raw.get(); }
  };

  explicit StalledPeers(Tally& tally) : tally_(tally), thread_([this] { Run(); }) {}
  ~StalledPeers() { Finish(); }

  // Waits while kMaxStalled peers are held, then holds the one that `open`
  // makes; false when it could not make one. The peer is opened only once
  // there is room, so its time runs from its connection, as the service's
  // deadline does, not from a wait for room.
  bool Hold(const std::function<Peer()>& open) {
    {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [this] { return held_ < kMaxStalled; });
      ++held_;
    }
    // From before the connection: never later than the service's own
    // start of the deadline.
    const Clock::time_point since = Clock::now();
    Peer peer = open();
    peer.since = since;
    std::lock_guard lock(mutex_);
    if (peer.fd() < 0) {
      --held_;
      return false;
    }
    incoming_.push_back(std::move(peer));
    return true;
  }

  // Returns once every peer is gone.
  void Finish() {
    {
      std::lock_guard lock(mutex_);
      finishing_ = true;
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    std::list<Peer> peers;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        for (Peer& peer : incoming_) peers.push_back(std::move(peer));
        incoming_.clear();
        if (finishing_ && peers.empty()) return;
      }
      std::vector<pollfd> fds;
      for (const Peer& peer : peers) fds.push_back({peer.fd(), POLLIN, 0});
      // A short wait: peers added meanwhile join the next round.
      ::poll(fds.data(), fds.size(), 20);
      size_t i = 0;
      for (auto it = peers.begin(); it != peers.end(); ++i) {
        if (Done(*it, fds[i].revents != 0)) {
          it = peers.erase(it);
          std::lock_guard lock(mutex_);
          --held_;
          room_.notify_all();
        } else {
          ++it;
        }
      }
    }
  }

  // Whether `peer` is finished with.
  bool Done(Peer& peer, bool readable) {
    const auto held_for = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - peer.since);
    if (peer.leave_after && held_for >= *peer.leave_after) {
      ++tally_.stalled_left;
      return true;
    }
    if (readable) {
      // Only the ticket a TLS 1.3 service sends after the handshake may
      // arrive; the stream below TLS is read and dropped.
      std::string bytes;
      char buffer[4096];
      ssize_t n;
      while ((n = ::recv(peer.fd(), buffer, sizeof(buffer), MSG_DONTWAIT)) > 0) bytes.append(buffer, n);
      const bool closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      if (!peer.tls && !bytes.empty()) {
        tally_.Fail(Kind::kStalled, peer.nth, "a stalled peer was sent " + Printable(bytes));
      }
      if (closed) {
        if (peer.leave_after) {
          tally_.Fail(Kind::kStalled, peer.nth,
                      "dropped after " + std::to_string(held_for.count()) + " ms, before its deadline");
        } else {
          ++tally_.stalled_dropped;
        }
        return true;
      }
    }
    if (!peer.leave_after && held_for > kDropGuard) {
      tally_.Fail(Kind::kStalled, peer.nth, "never dropped by the service");
      return true;
    }
    return false;
  }

  Tally& tally_;
  std::mutex mutex_;
  std::condition_variable room_;
  size_t held_ = 0;             // guarded by mutex_
  std::vector<Peer> incoming_;  // guarded by mutex_
  bool finishing_ = false;      // guarded by mutex_
  std::thread thread_;
};

// The first bytes of a TLS ClientHello, and then nothing more.
constexpr std::string_view kHalfClientHello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);

// One client thread: its contexts, its session, and one method per kind.
class ClientThread {
 public:
  ClientThread(Tally& tally, StalledPeers& stalled) : tally_(tally), stalled_(stalled) {
    for (Identity identity : {Identity::kClient, Identity::kNone, Identity::kSelfSigned}) {
      for (Version version : {Version::kAny, Version::kTls12}) {
        contexts_[Index(identity, version)] = MakeClientContext(identity, version);
      }
    }
  }

  void Send(Kind kind) {
    const int nth = tally_.Next(kind);
    switch (kind) {
      case Kind::kBanner: return Banner(nth);
      case Kind::kResumedBanner: return ResumedBanner(nth);
      case Kind::kTask: return Task(nth);
      case Kind::kRefusedTask: return RefusedTask(nth);
      case Kind::kBadHead: return BadHead(nth);
      case Kind::kRefusedHead: return RefusedHead(nth);
      case Kind::kCutBody: return CutBody(nth);
      case Kind::kPlainHttp: return PlainHttp(nth);
      case Kind::kNoCertificate: return RefusedPeer(Kind::kNoCertificate, Identity::kNone, nth);
      case Kind::kForeignCertificate: return RefusedPeer(Kind::kForeignCertificate, Identity::kSelfSigned, nth);
      case Kind::kStalled: return Stalled(nth);
      case Kind::kCount: break;
    }
  }

 private:
  static size_t Index(Identity identity, Version version) {
    return static_cast<size_t>(identity) * 2 + static_cast<size_t>(version);
  }
  SSL_CTX* Context(Identity identity, int nth) {
    // Every other connection held to TLS 1.2, whose handshake and session
    // handling take other paths in the service's TLS library.
    return contexts_[Index(identity, nth % 2 == 0 ? Version::kAny : Version::kTls12)].get();
  }

  // Sends `request` over a TLS connection with the client certificate and
  // returns the whole answer; fails the request when the service did not
  // end the connection after it.
  std::string Exchange(Kind kind, int nth, std::string_view request, TlsConnection& connection) {
    if (!connection.connected()) {
      tally_.Fail(kind, nth, "handshake failed");
      return {};
    }
    if (!connection.Send(request)) tally_.Fail(kind, nth, "send failed");
    bool ended = false;
    std::string raw = connection.ReadToEnd(ended);
    if (!ended) tally_.Fail(kind, nth, "the connection was not closed after " + Printable(raw));
    return raw;
  }

  // The answer is `status`, with `body` when given.
  void ExpectAnswer(Kind kind, int nth, const std::string& raw, std::string_view status,
                    std::optional<std::string_view> body) {
    wire::Answer answer = wire::ParseAnswer(raw);
    if (answer.status_line != status || (body && answer.body != *body)) {
      tally_.Fail(kind, nth, "answered " + Printable(raw));
    }
  }

  void Banner(int nth) {
    TlsConnection connection(Context(Identity::kClient, nth));
    ExpectAnswer(Kind::kBanner, nth, Exchange(Kind::kBanner, nth, kGetBanner, connection), kOkStatus, kBanner);
  }

  // Each resumption brings a fresh session to resume next time. Several
  // threads share the service's small session table, so a session may have
  // been pushed out meanwhile: then the handshake is a full one, which is
  // counted but no fault.
  void ResumedBanner(int nth) {
    SSL_CTX* context = contexts_[Index(Identity::kClient, Version::kAny)].get();
    TlsConnection connection(context, session_.get());
    ExpectAnswer(Kind::kResumedBanner, nth, Exchange(Kind::kResumedBanner, nth, kGetBanner, connection), kOkStatus,
                 kBanner);
    if (connection.resumed()) ++tally_.resumed;
    session_ = connection.Session();
  }

  void Task(int nth) {
    // The service removed its credential files at start-up: each deletion
    // is a short child that finds nothing to delete.
    const char* name = nth % 2 == 0 ? "bgserver.key" : "claca.crt";
    const std::string body = R"({"request_no": )" + std::to_string(10000 + nth) + R"(, "args": [")" + name +
                             R"("], "operation": "delete"})";
    TlsConnection connection(Context(Identity::kClient, nth));
    const std::string raw = Exchange(Kind::kTask, nth, wire::PostRequest(body), connection);
    wire::Answer answer = wire::ParseAnswer(raw);
    int pid = 0;
    auto [end, error] = std::from_chars(answer.body.data(), answer.body.data() + answer.body.size(), pid);
    if (answer.status_line != kOkStatus || error != std::errc() || end != answer.body.data() + answer.body.size() ||
        pid <= 1) {
      tally_.Fail(Kind::kTask, nth, "answered " + Printable(raw) + " instead of a process id");
    }
  }

  void RefusedTask(int nth) {
    struct Case {
      const char* body;
      const char* result;  // the answer's body: the service's result number,
                           // or nothing for a request it cannot read
    };
    static constexpr Case kCases[] = {
        {R"({"request_no": 10001, "args": [], "operation": "no_such_task"})", "-1"},
        {R"({"request_no": 10002, "args": ["./bgserver.key"], "operation": "delete"})", "-1"},
        {R"({"request_no": 10003, "args": [], "operation": ["delete"]})", "-1"},
        {"not json", ""},
        {R"([1, 2])", ""},
    };
    const Case& c = kCases[nth % std::size(kCases)];
    TlsConnection connection(Context(Identity::kClient, nth));
    ExpectAnswer(Kind::kRefusedTask, nth, Exchange(Kind::kRefusedTask, nth, wire::PostRequest(c.body), connection),
                 kOkStatus, c.result);
  }

  void BadHead(int nth) {
    struct Case {
      const char* request;
      const char* status;
    };
    static constexpr Case kCases[] = {
        {"\x01\x02 garbage \x7f\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"GET / HTTP/2.0\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"GET / HTTP/1.0\r\n folded: line\r\n\r\n", "HTTP/1.0 400 Bad Request"},
        {"DELETE / HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
    };
    const Case& c = kCases[nth % std::size(kCases)];
    TlsConnection connection(Context(Identity::kClient, nth));
    ExpectAnswer(Kind::kBadHead, nth, Exchange(Kind::kBadHead, nth, c.request, connection), c.status, std::nullopt);
  }

  // Refused without a word: the connection closes with no answer at all.
  void RefusedHead(int nth) {
    static const std::string kCases[] = {
        "POST / HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n{}",
        "POST / HTTP/1.1\r\nContent-Length: 1000000000000\r\n\r\n{}",
        "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n{}",
        "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}",
        "POST / HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n{}",
        "POST / HTTP/1.1\r\nHost: x\r\n\r\n{}",
        "GET / HTTP/1.1\r\nX-Filler: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
    };
    const std::string& request = kCases[nth % std::size(kCases)];
    TlsConnection connection(Context(Identity::kClient, nth));
    if (!connection.connected()) return tally_.Fail(Kind::kRefusedHead, nth, "handshake failed");
    // The over-long head is cut off by a close that may come while we
    // still write; whether the write completes is of no interest.
    connection.Send(request);
    bool ended = false;
    const std::string raw = connection.ReadToEnd(ended);
    if (!raw.empty() || !ended) tally_.Fail(Kind::kRefusedHead, nth, "answered " + Printable(raw));
  }

  // A head that announces more body than comes, and then the peer ends its
  // side: abruptly, with a close_notify, or by closing the socket outright.
  void CutBody(int nth) {
    TlsConnection connection(Context(Identity::kClient, nth));
    if (!connection.connected() ||
        !connection.Send("POST / HTTP/1.1\r\nContent-Length: 64\r\n\r\n{\"request_no\": 1")) {
      return tally_.Fail(Kind::kCutBody, nth, "could not send the start of the request");
    }
    switch (nth % 3) {
      case 0:
        ::shutdown(connection.fd(), SHUT_WR);
        break;
      case 1:
        connection.CloseNotify();
        break;
      default:
        return;  // the socket closes with `connection`; nothing to read
    }
    bool ended = false;
    const std::string raw = connection.ReadToEnd(ended);
    if (!raw.empty() || !ended) tally_.Fail(Kind::kCutBody, nth, "answered " + Printable(raw));
  }

  void PlainHttp(int nth) {
    common::UniqueFd socket = wire::Connect();
    const std::string request = nth % 2 == 0 ? kGetBanner : wire::PostRequest(R"({"args": [], "operation": "x"})");
    if (!socket.valid() || !wire::SendAll(socket.get(), request)) {
      return tally_.Fail(Kind::kPlainHttp, nth, "could not connect and send");
    }
    const std::string raw = wire::ReadUntilClosed(socket.get());
    if (raw.find("HTTP/") != std::string::npos || !ClosedByService(socket.get())) {
      tally_.Fail(Kind::kPlainHttp, nth, "answered " + Printable(raw));
    }
  }

  // The handshake fails on the service's side: with TLS 1.2 before our
  // handshake completes, with TLS 1.3 at our first read (the client's
  // certificate is checked after the client has finished). Either way no
  // HTTP comes back.
  void RefusedPeer(Kind kind, Identity identity, int nth) {
    TlsConnection connection(Context(identity, nth));
    if (connection.connected()) connection.Send(kGetBanner);
    bool ended = false;
    const std::string raw = connection.ReadToEnd(ended);
    if (!raw.empty() || !ended) tally_.Fail(kind, nth, "answered " + Printable(raw));
  }

  // A silent peer, one inside its handshake, or one inside its head; each
  // kind left by us before the deadline as often as it waits past it.
  void Stalled(int nth) {
    const bool opened = stalled_.Hold([this, nth] {
      StalledPeers::Peer peer;
      peer.nth = nth;
      switch (nth % 3) {
        case 0:
          peer.raw = wire::Connect();
          break;
        case 1:
          peer.raw = wire::Connect();
          if (!wire::SendAll(peer.raw.get(), kHalfClientHello)) peer.raw.reset();
          break;
        default:
          peer.tls = std::make_unique<TlsConnection>(Context(Identity::kClient, nth));
          if (!peer.tls->Send("POST / HTTP/1.1\r\nContent-Le")) peer.tls.reset();
          break;
      }
      if ((nth / 3) % 2 == 0) peer.leave_after = std::chrono::milliseconds(200 + (nth * 613) % kEarlyLeaveSpanMs);
      return peer;
    });
    if (!opened) tally_.Fail(Kind::kStalled, nth, "could not start the stalled peer");
  }

  Tally& tally_;
  StalledPeers& stalled_;
  std::array<ContextPtr, 6> contexts_;
  SessionPtr session_;
};

// Sends `count` requests of the mix from kClientThreads threads at once.
void RunMix(int count, Tally& tally) {
  static const std::vector<Kind> round = MixRound();
  std::atomic<int> next{0};
  StalledPeers stalled(tally);
  std::vector<std::thread> clients;
  for (int t = 0; t < kClientThreads; ++t) {
    clients.emplace_back([&] {
      ClientThread client(tally, stalled);
      for (int slot; tally.failures < kGiveUpAfter && (slot = next++) < count;) {
        client.Send(round[static_cast<size_t>(slot) % round.size()]);
      }
    });
  }
  for (std::thread& client : clients) client.join();
  stalled.Finish();
}

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void PrintTally(const char* what, const Tally& tally, double seconds) {
  std::printf("%s: %d requests in %.1f s\n", what, tally.Total(), seconds);
  for (size_t k = 0; k < kKindCount; ++k) std::printf("  %-20s %6d\n", kKinds[k].name, tally.sent[k].load());
  std::printf("  resumed handshakes %d of %d; stalled peers left by us %d, dropped by the service %d\n",
              tally.resumed.load(), tally.sent[static_cast<size_t>(Kind::kResumedBanner)].load(),
              tally.stalled_left.load(), tally.stalled_dropped.load());
}

::testing::AssertionResult NoFailures(Tally& tally) {
  if (tally.failures == 0) return ::testing::AssertionSuccess();
  std::lock_guard lock(tally.mutex);
  auto result = ::testing::AssertionFailure() << tally.failures << " requests went wrong; the first:";
  for (const std::string& failure : tally.first_failures) result << "\n  " << failure;
  return result;
}

class SoakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<wire::ServiceProcess>(dir_.path().string());
    ASSERT_TRUE(service_->WaitUntilServing()) << service_->Output();
    // Peers write to connections that the service may just have closed
    // (an over-long head is cut off while it is still being sent): that is
    // an error to count, not a signal that ends the test. Set after the
    // start, so the service does not inherit it.
    previous_sigpipe_ = std::signal(SIGPIPE, SIG_IGN);
  }

  void TearDown() override {
    std::signal(SIGPIPE, previous_sigpipe_);
    service_->Signal(SIGINT);
    EXPECT_EQ(0, service_->WaitForExit()) << service_->Output();
  }

  test_support::TempDir dir_;
  std::unique_ptr<wire::ServiceProcess> service_;
  void (*previous_sigpipe_)(int) = SIG_DFL;
};

TEST_F(SoakTest, TenThousandMixedRequestsLeaveNothingBehind) {
  const pid_t pid = service_->pid();

  Tally warm_up;
  auto start = Clock::now();
  RunMix(kWarmUpRequests, warm_up);
  PrintTally("Warm-up", warm_up, SecondsSince(start));
  ASSERT_TRUE(NoFailures(warm_up));
  const Footprint before = SteadyFootprint(pid);
  ASSERT_TRUE(before.children.empty()) << Joined(before.children);

  Tally soak;
  start = Clock::now();
  RunMix(kSoakRequests, soak);
  const double soak_seconds = SecondsSince(start);
  PrintTally("Soak", soak, soak_seconds);
  EXPECT_TRUE(NoFailures(soak));
  EXPECT_EQ(kSoakRequests, soak.Total());
  // Resumption really was part of the load: a service that never resumes
  // would have had only full handshakes to leak in.
  EXPECT_GT(soak.resumed, 0);

  const Footprint after = WaitForFootprint(pid, [&before](const Footprint& now) {
    return now.children.empty() && now.fds == before.fds && now.threads == before.threads;
  });
  std::printf("Service footprint     before    after\n");
  std::printf("  descriptors        %9zu %8zu\n", before.fds, after.fds);
  std::printf("  threads            %9zu %8zu\n", before.threads, after.threads);
  std::printf("  resident KiB       %9ld %8ld\n", before.rss_kib, after.rss_kib);
  std::printf("  children           %9zu %8zu\n", before.children.size(), after.children.size());
  std::fflush(stdout);
  RecordProperty("soak_seconds", std::to_string(soak_seconds));
  RecordProperty("fds", std::to_string(before.fds) + " -> " + std::to_string(after.fds));
  RecordProperty("threads", std::to_string(before.threads) + " -> " + std::to_string(after.threads));
  RecordProperty("rss_kib", std::to_string(before.rss_kib) + " -> " + std::to_string(after.rss_kib));
  RecordProperty("resumed", soak.resumed.load());

  EXPECT_EQ(before.fds, after.fds) << "descriptors";
  EXPECT_EQ(before.threads, after.threads) << "threads";
  EXPECT_TRUE(after.children.empty()) << Joined(after.children);
  // The allocator keeps memory it got back for later use rather than
  // returning every page at once, and the last requests' buffers may sit in
  // any of its arenas. A leak of a hundred bytes per request goes past this
  // margin over 10,000 requests.
  EXPECT_GT(before.rss_kib, 0);
  EXPECT_LE(after.rss_kib, before.rss_kib + 1024)
      << "resident memory grew by " << after.rss_kib - before.rss_kib << " KiB";

  wire::Answer answer = wire::ParseAnswer(wire::Exchange(kGetBanner));
  EXPECT_EQ(kBanner, answer.body) << "the service still answers";
}

}  // namespace
