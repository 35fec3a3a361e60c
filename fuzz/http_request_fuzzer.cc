// Fuzzes the command channel's HTTP request reader two ways:
//
//  - the pure functions of service/http_request.h on the whole input, with
//    the properties their declarations promise (a parsed head is well
//    formed and reads back the same when written out again; a body length
//    is the one decimal Content-Length, within the limit);
//
//  - the serve loop, which is what feeds those functions as bytes arrive,
//    through a scripted transport that hands the same bytes over in chunks
//    whose sizes the input picks (1 byte at a time, a few bytes, or full
//    16 KiB reads), sometimes with "would block" in between. Whatever the
//    chunking, the connection must end the same way: the same request
//    dispatched, the same answer, the same refusal.
//
// Input: byte 0 holds flags, bytes 1-3 the chunk sizes (0 for a full
// read), the rest is the byte stream the peer sends.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/unique_fd.h"
#include "fuzz/support/fuzz_support.h"
#include "service/http_request.h"
#include "service/serve_loop.h"

namespace {

using fuzz_support::Finding;
using service::IoResult;
using service::IoStatus;

constexpr uint8_t kInterleaveWouldBlock = 1;  // "would block" before every read and write
constexpr uint8_t kAmplify = 2;               // repeat the stream past the 64 KiB head limit
constexpr uint8_t kDispatcherThrows = 4;      // the dispatched request fails
constexpr uint8_t kSlowHandshake = 8;         // the handshake needs one more round
constexpr size_t kFullRead = 16 * 1024;       // the serve loop's own read size

// ---------------------------------------------------------------------------
// The pure functions

bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return IsTokenChar(c); });
}

void CheckParsedHead(const service::RequestHead& head, std::string_view input) {
  if (!IsToken(head.method)) Finding("method is not a token", head.method, input);
  if (head.version != "HTTP/1.0" && head.version != "HTTP/1.1") Finding("bad version accepted", head.version, input);
  if (head.target.empty()) Finding("empty target accepted", "", input);
  for (char c : head.target) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) Finding("control or blank in the target", head.target, input);
  }
  if (head.headers.size() > service::kMaxHeaderCount) Finding("too many headers accepted", "", input);
  for (const auto& [name, value] : head.headers) {
    if (!IsToken(name)) Finding("header name is not a token", name, input);
    if (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' || value.back() == '\t')) {
      Finding("header value not trimmed", value, input);
    }
    for (char c : value) {
      const auto byte = static_cast<unsigned char>(c);
      if ((byte < 0x20 && c != '\t') || byte == 0x7f) Finding("control character in a header value", value, input);
    }
  }

  // Written out again in the canonical form, the head must read back equal.
  std::string text = head.method + " " + head.target + " " + head.version + "\r\n";
  for (const auto& [name, value] : head.headers) text += name + ": " + value + "\r\n";
  text += "\r\n";
  auto again = service::ParseHead(text);
  const auto* reparsed = std::get_if<service::RequestHead>(&again);
  if (reparsed == nullptr || !(*reparsed == head)) Finding("a parsed head does not read back equal", text, input);
  if (service::FindHeadEnd(text) != text.size()) Finding("FindHeadEnd misses the canonical head's end", text, input);

  // The body length: exactly one Content-Length of decimal digits, at most
  // the limit, whatever its letter case and leading zeros.
  std::vector<std::string_view> lengths;
  for (const auto& [name, value] : head.headers) {
    if (name.size() == 14 && std::equal(name.begin(), name.end(), "content-length",
                                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
      lengths.push_back(value);
    }
  }
  std::optional<uint64_t> expected;
  if (lengths.size() == 1 && !lengths[0].empty() &&
      lengths[0].find_first_not_of("0123456789") == std::string_view::npos) {
    uint64_t value = 0;
    bool over = false;
    for (char c : lengths[0]) {
      value = value * 10 + static_cast<uint64_t>(c - '0');
      if (value > service::kMaxBodyBytes) over = true;
      if (over) break;
    }
    if (!over) expected = value;
  }
  auto length = service::ContentLength(head);
  const auto* got = std::get_if<size_t>(&length);
  if ((got == nullptr) != !expected.has_value() || (got != nullptr && *got != *expected)) {
    Finding("ContentLength disagrees with the header", lengths.empty() ? "(none)" : std::string(lengths[0]), input);
  }
}

void CheckPureFunctions(std::string_view stream) {
  const std::optional<size_t> end = service::FindHeadEnd(stream);
  const size_t blank = stream.find("\r\n\r\n");
  if (end != (blank == std::string_view::npos ? std::nullopt : std::optional<size_t>(blank + 4))) {
    Finding("FindHeadEnd is not just past the first blank line", "", stream);
  }
  // The end found in a prefix is the end of the whole stream, or none.
  for (size_t cut : {stream.size() / 3, stream.size() / 2, stream.size() - std::min<size_t>(stream.size(), 3)}) {
    const std::optional<size_t> partial = service::FindHeadEnd(stream.substr(0, cut));
    if (partial && partial != end) Finding("a prefix finds another head end", std::to_string(cut), stream);
  }
  // ParseHead on the head, and on the whole stream as if it were one.
  for (std::string_view head : {end ? stream.substr(0, *end) : std::string_view(), stream}) {
    auto parsed = service::ParseHead(head);
    if (const auto* request = std::get_if<service::RequestHead>(&parsed)) CheckParsedHead(*request, stream);
  }
}

// ---------------------------------------------------------------------------
// The serve loop, fed in chunks

// What one connection came to, for comparing two chunkings.
struct Outcome {
  std::vector<service::Request> dispatched;
  std::vector<std::string> errors;
  std::string answer;  // the bytes written, the Date header's value blanked

  bool operator==(const Outcome& other) const {
    return errors == other.errors && answer == other.answer &&
           std::equal(dispatched.begin(), dispatched.end(), other.dispatched.begin(), other.dispatched.end(),
                      [](const service::Request& a, const service::Request& b) {
                        return a.head == b.head && a.body == b.body;
                      });
  }
};

// How the peer's bytes arrive in one run.
struct Script {
  std::string_view stream;
  std::vector<size_t> chunks;  // read sizes, used in turn
  bool would_block = false;
  bool slow_handshake = false;
  bool dispatcher_throws = false;

  size_t position = 0;
  size_t next_chunk = 0;
  bool blocked_last = false;
  bool handshake_done = false;
  Outcome outcome;
};

Script* g_script = nullptr;  // the run in progress
int g_wake_write = -1;       // written when a connection's transport is gone

class ScriptedTransport final : public service::Transport {
 public:
  explicit ScriptedTransport(common::UniqueFd socket) : socket_(std::move(socket)) {}
  ~ScriptedTransport() override {
    // The connection is finished: let Run return.
    const char byte = 1;
    if (::write(g_wake_write, &byte, 1) != 1) std::abort();
  }

  // The real accepted socket, kept readable (its peer wrote a byte that is
  // never read) so that the loop's poll always comes back.
  int fd() const override { return socket_.get(); }

  IoStatus Handshake() override {
    if (g_script->slow_handshake && !g_script->handshake_done) {
      g_script->handshake_done = true;
      return IoStatus::kWantRead;
    }
    return IoStatus::kOk;
  }

  IoResult Read(char* buffer, size_t size) override {
    Script& s = *g_script;
    if (BlockNow()) return {0, IoStatus::kWantRead, {}};
    if (s.position == s.stream.size()) return {0, IoStatus::kClosed, {}};
    size_t chunk = s.chunks[s.next_chunk++ % s.chunks.size()];
    size_t n = std::min({size, chunk, s.stream.size() - s.position});
    std::memcpy(buffer, s.stream.data() + s.position, n);
    s.position += n;
    return {n, IoStatus::kOk, {}};
  }

  IoResult Write(const char* data, size_t size) override {
    if (BlockNow()) return {0, IoStatus::kWantWrite, {}};
    // Partial writes too: at most the next chunk size.
    Script& s = *g_script;
    size_t n = std::min(size, s.chunks[s.next_chunk++ % s.chunks.size()]);
    s.outcome.answer.append(data, n);
    return {n, IoStatus::kOk, {}};
  }

  void Shutdown() override {}

 private:
  // With interleaving, every other call answers "would block".
  bool BlockNow() {
    Script& s = *g_script;
    if (!s.would_block) return false;
    s.blocked_last = !s.blocked_last;
    return s.blocked_last;
  }

  common::UniqueFd socket_;
};

// The loop and its listener live for the whole process.
struct LoopHarness {
  std::unique_ptr<service::ServeLoop> loop;
  sockaddr_un address{};
  socklen_t address_size = 0;
  int wake_read = -1;
};

LoopHarness& Harness() {
  static LoopHarness* harness = [] {
    auto* h = new LoopHarness;
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    h->address.sun_family = AF_UNIX;
    // An abstract address: nothing on the file system, gone with the process.
    const std::string name = "kovra-fuzz-http-" + std::to_string(::getpid());
    std::memcpy(h->address.sun_path + 1, name.data(), name.size());
    h->address_size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&h->address), h->address_size) != 0 ||
        ::listen(listener, 16) != 0) {
      std::perror("listener");
      std::abort();
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) std::abort();
    h->wake_read = wake[0];
    g_wake_write = wake[1];
    h->loop = std::make_unique<service::ServeLoop>(
        common::UniqueFd(listener),
        [](common::UniqueFd socket) -> std::unique_ptr<service::Transport> {
          return std::make_unique<ScriptedTransport>(std::move(socket));
        },
        [](const service::Request& request, service::ResponseSink& sink) {
          g_script->outcome.dispatched.push_back(request);
          if (g_script->dispatcher_throws) throw std::runtime_error("dispatcher failed");
          sink.Send("HTTP/1.0 200 OK\r\n\r\n");
          sink.Send(std::to_string(request.body.size()));
        },
        [](std::string_view text, std::string_view details) {
          g_script->outcome.errors.push_back(std::string(text) + "|" + std::string(details));
        });
    return h;
  }();
  return *harness;
}

// The answer with the one part that depends on the clock blanked.
std::string WithoutDate(std::string answer) {
  for (size_t at = answer.find("\r\nDate: "); at != std::string::npos; at = answer.find("\r\nDate: ", at + 2)) {
    const size_t end = answer.find("\r\n", at + 2);
    answer.erase(at + 8, (end == std::string::npos ? answer.size() : end) - (at + 8));
  }
  return answer;
}

Outcome RunConnection(Script& script) {
  LoopHarness& h = Harness();
  g_script = &script;
  common::UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!peer.valid() || ::connect(peer.get(), reinterpret_cast<sockaddr*>(&h.address), h.address_size) != 0) {
    std::perror("connect");
    std::abort();
  }
  const char byte = 0;
  if (::write(peer.get(), &byte, 1) != 1) std::abort();
  h.loop->Run(h.wake_read);
  char drained;
  if (::read(h.wake_read, &drained, 1) != 1) std::abort();
  g_script = nullptr;
  script.outcome.answer = WithoutDate(std::move(script.outcome.answer));
  return std::move(script.outcome);
}

std::string Describe(const Outcome& o) {
  std::string text = "dispatched " + std::to_string(o.dispatched.size());
  for (const auto& r : o.dispatched) {
    text += "\n  " + r.head.method + " " + r.head.target + " " + r.head.version + " headers " +
            std::to_string(r.head.headers.size()) + " body " + std::to_string(r.body.size());
  }
  for (const auto& e : o.errors) text += "\nerror: " + e;
  text += "\nanswer: " + fuzz_support::Escaped(o.answer, 300);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::QuietLogging();
  Harness();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t flags = data[0];
  std::vector<size_t> chunks;
  for (size_t i = 1; i < 4; ++i) chunks.push_back(data[i] == 0 ? kFullRead : data[i]);
  std::string stream(reinterpret_cast<const char*>(data) + 4, size - 4);
  if ((flags & kAmplify) && !stream.empty()) {
    // Past the head and linger limits, to reach the refusals; byte-sized
    // reads of that much would only measure the loop's speed.
    while (stream.size() <= service::kMaxHeadBytes + 4096) stream += stream;
    for (size_t& chunk : chunks) chunk = std::max<size_t>(chunk * 64, 1024);
  }

  CheckPureFunctions(stream);

  Script chunked;
  chunked.stream = stream;
  chunked.chunks = chunks;
  chunked.would_block = (flags & kInterleaveWouldBlock) != 0;
  chunked.slow_handshake = (flags & kSlowHandshake) != 0;
  chunked.dispatcher_throws = (flags & kDispatcherThrows) != 0;
  const Outcome by_chunks = RunConnection(chunked);

  Script whole;
  whole.stream = stream;
  whole.chunks = {kFullRead};
  whole.dispatcher_throws = chunked.dispatcher_throws;
  const Outcome at_once = RunConnection(whole);

  if (!(by_chunks == at_once)) {
    Finding("the chunking changed how the connection ended",
            "in chunks:\n" + Describe(by_chunks) + "\nat once:\n" + Describe(at_once), stream);
  }
  // A dispatched request is exactly what the pure functions read.
  for (const service::Request& request : at_once.dispatched) {
    const std::optional<size_t> end = service::FindHeadEnd(stream);
    if (!end || *end > service::kMaxHeadBytes) Finding("dispatched without a head within the limit", "", stream);
    auto parsed = service::ParseHead(stream.substr(0, *end));
    const auto* head = std::get_if<service::RequestHead>(&parsed);
    if (head == nullptr || !(*head == request.head)) Finding("dispatched head differs from ParseHead's", "", stream);
    if (request.head.method == "POST") {
      auto length = service::ContentLength(*head);
      if (!std::holds_alternative<size_t>(length) || std::get<size_t>(length) != request.body.size() ||
          stream.compare(*end, request.body.size(), request.body) != 0) {
        Finding("dispatched body is not the announced bytes after the head", "", stream);
      }
    } else if (!request.body.empty()) {
      Finding("a body for a request without one", request.head.method, stream);
    }
  }
  return 0;
}
