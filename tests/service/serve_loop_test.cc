// The serve loop on its own: a plain listener on loopback, a dispatcher
// that answers every request alike, and peers on raw sockets. Each test
// runs in namespaces of its own (see namespace_main.cc).

#include "service/serve_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service/command_server.h"
#include "tests/support/log_capture.h"

namespace service {
namespace {

using host::LogLevel;
using Clock = DropReport::Clock;

// Everything the loop sends until it closes the connection; nullopt when
// it is still open after `limit`.
std::optional<std::string> ReadUntilClosed(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::string received;
  const Clock::time_point end = Clock::now() + limit;
  for (;;) {
    pollfd readable{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left)) != 1) return std::nullopt;
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return received;  // closed, or reset for bytes the loop never read
    received.append(buffer, static_cast<size_t>(n));
  }
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

constexpr char kCountLine[] = "Connections dropped since the last one logged: ";

// How many drops a line stands for: a count line its count, a drop line
// its own and the count it carries, any other line none.
size_t DropsIn(const std::string& line) {
  if (line.starts_with(kCountLine)) return std::stoul(line.substr(sizeof(kCountLine) - 1));
  if (!line.starts_with("Connection dropped: ")) return 0;
  size_t more = line.find("(and ");
  return more == std::string::npos ? 1 : 1 + std::stoul(line.substr(more + 5));
}

class ServeLoopTest : public ::testing::Test {
 protected:
  ~ServeLoopTest() override { Stop(); }

  // Every request is answered with status 200 and `body`.
  void Start(size_t max_pending_bytes, std::string body = "served") {
    std::error_code error;
    common::UniqueFd listener = BindListener("127.0.0.1", 0, error);
    ASSERT_TRUE(listener.valid()) << error.message();
    sockaddr_in where{};
    socklen_t size = sizeof(where);
    ASSERT_EQ(0, ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&where), &size));
    port_ = ntohs(where.sin_port);
    loop_ = std::make_unique<ServeLoop>(
        std::move(listener), MakePlainTransport,
        [body](const Request&, ResponseSink& sink) { sink.Send(ResponseHead(200, "OK") + "\r\n" + body); },
        [](std::string_view, std::string_view) {}, max_pending_bytes);
    thread_ = std::thread([this] { loop_->Run(wake_.read_fd()); });
  }

  void Stop() {
    if (!thread_.joinable()) return;
    wake_.Notify('s');
    thread_.join();
  }

  common::UniqueFd Connect() {
    common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!ConnectSocket(fd.get())) return common::UniqueFd();
    return fd;
  }
  // Connects a socket made earlier (connecting takes no new descriptor).
  bool ConnectSocket(int fd) const {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port_);
    ::inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof(where)) == 0;
  }
  // The CPU time the loop's thread has used so far.
  std::chrono::nanoseconds LoopCpuTime() {
    clockid_t clock;
    timespec used{};
    if (::pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 || ::clock_gettime(clock, &used) != 0) {
      ADD_FAILURE() << "no CPU clock for the loop's thread";
    }
    return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
  }
  void ExpectServing() {
    common::UniqueFd peer = Connect();
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(SendAll(peer.get(), "GET / HTTP/1.0\r\n\r\n"));
    std::optional<std::string> answer = ReadUntilClosed(peer.get());
    ASSERT_TRUE(answer) << "no answer within 10 s";
    EXPECT_TRUE(answer->starts_with("HTTP/1.0 200 OK")) << answer->substr(0, 200);
  }

  std::vector<std::string> DropLines() const {
    std::vector<std::string> lines;
    for (const std::string& line : log_.Messages(LogLevel::kInfo)) {
      if (DropsIn(line) > 0) lines.push_back(line);
    }
    return lines;
  }

  test_support::LogCapture log_;
  WakePipe wake_;
  uint16_t port_ = 0;
  std::unique_ptr<ServeLoop> loop_;
  std::thread thread_;
};

TEST_F(ServeLoopTest, BeyondTheByteCapTheOldestIncompleteRequestIsDropped) {
  // Three bodies of 100 KiB under a cap of 256 KiB: when each peer has
  // sent 90 KiB, the loop holds 270 KiB. Dropping the oldest leaves room
  // for the other two to finish.
  constexpr size_t kBodyBytes = 100 * 1024;
  constexpr size_t kFirstPart = 90 * 1024;
  Start(256 * 1024);
  const std::string head =
      fmt::format("POST / HTTP/1.0\r\nX-Peer: peer-bytes-7f3a\r\nContent-Length: {}\r\n\r\n", kBodyBytes);
  const std::string body(kBodyBytes, 'q');
  std::vector<common::UniqueFd> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(Connect());
    ASSERT_TRUE(SendAll(peers.back().get(), head + body.substr(0, kFirstPart)));
  }
  EXPECT_EQ(std::optional<std::string>(""), ReadUntilClosed(peers[0].get())) << "closed without an answer";
  for (int i : {1, 2}) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(SendAll(peers[i].get(), body.substr(kFirstPart)));
    std::optional<std::string> answer = ReadUntilClosed(peers[i].get());
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with("HTTP/1.0 200 OK") && answer->ends_with("served")) << *answer;
  }
  EXPECT_EQ(std::vector<std::string>{"Connection dropped: more than 262144 bytes of requests pending"}, DropLines());
  for (const auto& record : log_.records()) {
    EXPECT_EQ(std::string::npos, record.message.find("peer-bytes")) << record.message;
    EXPECT_EQ(std::string::npos, record.message.find("qqqq")) << record.message;
  }
}

TEST_F(ServeLoopTest, AFloodOfDropsIsLoggedAsAFewLinesThatCountThemAll) {
  // Silent peers beyond the pending bound: each newer one drops the oldest.
  constexpr size_t kDropped = 40;
  Start(kMaxPendingBytes);
  std::vector<common::UniqueFd> peers;
  for (size_t i = 0; i < kMaxPendingConnections + kDropped; ++i) {
    peers.push_back(Connect());
    ASSERT_TRUE(peers.back().valid());
  }
  EXPECT_EQ(std::optional<std::string>(""), ReadUntilClosed(peers[kDropped - 1].get()));
  // The others leave too, so no deadline is left to wake the loop: the
  // count it holds back must go out all the same, with no further drop.
  peers.clear();
  size_t counted = 0;
  for (int i = 0; i < 500 && counted < kDropped; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    counted = 0;
    for (const std::string& line : DropLines()) counted += DropsIn(line);
  }
  std::vector<std::string> lines = DropLines();
  EXPECT_EQ(kDropped, counted) << ::testing::PrintToString(lines);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("Connection dropped: more than 64 connections pending", lines.front());
  EXPECT_LT(lines.size(), kDropped);
}

// The descriptors this process holds: the test's and the loop's alike.
size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// AddressSanitizer's runtime checks a pointer's memory (UndefinedBehavior-
// Sanitizer's type checks use it) through a pipe of its own: with no
// descriptor left it takes every object for a bad one. These tests run in
// the plain and the thread-sanitizer builds.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_WITHOUT_DESCRIPTORS_FOR_THE_SANITIZER() \
  GTEST_SKIP() << "the address sanitizer's runtime needs descriptors of its own"
#else
#define SKIP_WITHOUT_DESCRIPTORS_FOR_THE_SANITIZER() static_cast<void>(0)
#endif

// The process's descriptor limit lowered so that every number below it is
// taken, and put back when this goes. The limit is the whole process's:
// ctest runs each test in a process of its own, so no other test meets it.
class NoDescriptorLeft {
 public:
  NoDescriptorLeft() {
    int highest = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // A few numbers above the highest in use; the gaps below and these few
    // are then filled.
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 8;
    if (highest < 0 || ::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        full_ = errno == EMFILE;
        break;
      }
      taken_.emplace_back(fd);
    }
  }
  ~NoDescriptorLeft() {
    taken_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // True once no descriptor is left.
  bool full() const { return full_; }
  void FreeOne() { taken_.pop_back(); }

 private:
  rlimit saved_{};
  std::vector<common::UniqueFd> taken_;
  bool full_ = false;
};

TEST_F(ServeLoopTest, OutOfDescriptorsItPausesAcceptingAndServesOnceOneIsFree) {
  SKIP_WITHOUT_DESCRIPTORS_FOR_THE_SANITIZER();
  Start(kMaxPendingBytes);
  common::UniqueFd peer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  std::optional<std::string> answer;
  {
    NoDescriptorLeft none;
    ASSERT_TRUE(none.full());
    ASSERT_TRUE(ConnectSocket(peer.get()));
    ASSERT_TRUE(SendAll(peer.get(), "GET / HTTP/1.0\r\n\r\n"));
    const std::chrono::nanoseconds cpu_before = LoopCpuTime();
    EXPECT_EQ(std::nullopt, ReadUntilClosed(peer.get(), std::chrono::milliseconds(1000)))
        << "served with no descriptor to accept it with";
    // Retrying accept() every round instead of pausing would keep the
    // loop's thread busy through the whole second.
    EXPECT_LT(LoopCpuTime() - cpu_before, std::chrono::milliseconds(100))
        << "the loop spins on its listener instead of pausing";
    none.FreeOne();
    answer = ReadUntilClosed(peer.get());
  }
  ASSERT_TRUE(answer) << "not served within 10 s of a descriptor coming free";
  EXPECT_TRUE(answer->starts_with("HTTP/1.0 200 OK") && answer->ends_with("served")) << *answer;
  ExpectServing();  // the listener is still the loop's
}

TEST_F(ServeLoopTest, OutOfDescriptorsTheOldestPeerMakesRoomForANewOne) {
  SKIP_WITHOUT_DESCRIPTORS_FOR_THE_SANITIZER();
  Start(kMaxPendingBytes);
  const size_t before = OpenDescriptors();
  common::UniqueFd idle = Connect();
  ASSERT_TRUE(idle.valid());
  // Accepted by the loop before the descriptors run out (the loop's socket
  // for it is this process's too): that socket is what makes room.
  for (int i = 0; i < 500 && OpenDescriptors() < before + 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(before + 2, OpenDescriptors()) << "the idle peer was not accepted within 5 s";
  common::UniqueFd peer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  std::optional<std::string> answer;
  {
    NoDescriptorLeft none;
    ASSERT_TRUE(none.full());
    ASSERT_TRUE(ConnectSocket(peer.get()));
    ASSERT_TRUE(SendAll(peer.get(), "GET / HTTP/1.0\r\n\r\n"));
    answer = ReadUntilClosed(peer.get());
  }
  ASSERT_TRUE(answer) << "not served within 10 s";
  EXPECT_TRUE(answer->ends_with("served")) << *answer;
  EXPECT_EQ(std::optional<std::string>(""), ReadUntilClosed(idle.get())) << "the idle peer is still held";
  EXPECT_EQ(std::vector<std::string>{"Connection dropped: no descriptor left for a new connection"}, DropLines());
  ExpectServing();
}

// The most a TCP socket of this namespace queues for sending (the third
// figure of net.ipv4.tcp_wmem, which a new namespace copies from the
// machine's), or the kernel's default when it cannot be read.
size_t MaxSendBuffer() {
  std::ifstream file("/proc/sys/net/ipv4/tcp_wmem");
  size_t least = 0, initial = 0, most = 0;
  if (file >> least >> initial >> most) return most;
  return 4 << 20;
}

// An answer far larger than the socket buffers on both sides hold, so the
// loop's writes block until the peer reads. A peer that reads before its
// deadline gets all of it; one that has not read by then is dropped, and
// what it finds when it reads at last is cut short.
TEST_F(ServeLoopTest, APeerThatDoesNotReadItsAnswerIsDroppedAtTheDeadline) {
  // The kernel doubles what is asked for, and caps it at net.core.rmem_max.
  constexpr int kReceiveBuffer = 1 << 20;
  const std::string body(2 * (MaxSendBuffer() + 2 * kReceiveBuffer), 'a');
  Start(kMaxPendingBytes, body);
  struct Case {
    const char* name;
    std::chrono::milliseconds quiet;  // from the request until the peer reads
    bool whole;
  };
  const Case kCases[] = {
      {"reads half a second on", std::chrono::milliseconds(500), true},
      {"reads only after the deadline", kRequestDeadline + std::chrono::milliseconds(1000), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    common::UniqueFd peer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A fixed receive buffer: the kernel would otherwise grow it to hold
    // much of the answer.
    ASSERT_EQ(0, ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof(kReceiveBuffer)));
    ASSERT_TRUE(ConnectSocket(peer.get()));
    ASSERT_TRUE(SendAll(peer.get(), "GET / HTTP/1.0\r\n\r\n"));
    std::this_thread::sleep_for(c.quiet);
    std::optional<std::string> answer = ReadUntilClosed(peer.get(), std::chrono::seconds(20));
    ASSERT_TRUE(answer) << "still open 20 s after the peer began to read";
    EXPECT_TRUE(answer->starts_with("HTTP/1.0 200 OK")) << answer->substr(0, 100);
    // Compared by size: the answer itself is too long for a message.
    EXPECT_EQ(c.whole, answer->size() > body.size() && answer->ends_with(body))
        << answer->size() << " bytes of " << body.size() << " and a head";
    EXPECT_EQ(!c.whole, log_.Contains(host::LogLevel::kInfo, "Connection dropped: the answer was not read within " +
                                                                  std::to_string(kRequestDeadline.count()) + " ms"));
  }
  ExpectServing();
}

TEST(DropReport, OneLineASecondAndNoCountLost) {
  // Drops and flushes at given milliseconds; Flush is what the loop calls
  // at the end of each round and, with `ending`, when it stops.
  enum class Step { kDrop, kFlush, kEnd };
  struct Event {
    Step step;
    int at_ms;
  };
  struct Case {
    std::string name;
    std::vector<Event> events;
    std::vector<std::string> lines;
  };
  std::vector<Event> burst;
  for (int ms = 0; ms < 100; ++ms) burst.push_back({Step::kDrop, ms});
  auto with = [](std::vector<Event> events, std::initializer_list<Event> more) {
    events.insert(events.end(), more);
    return events;
  };
  const std::string kFirst = "Connection dropped: why";
  const Case kCases[] = {
      {"one drop", {{Step::kDrop, 0}, {Step::kFlush, 5000}}, {kFirst}},
      {"a burst, counted once the second is over",
       with(burst, {{Step::kFlush, 100}, {Step::kFlush, 999}, {Step::kFlush, 1000}, {Step::kFlush, 3000}}),
       {kFirst, "Connections dropped since the last one logged: 99"}},
      {"a burst, counted with the next drop",
       with(burst, {{Step::kDrop, 1500}, {Step::kFlush, 1500}}),
       {kFirst, "Connection dropped: why (and 99 more since the last one logged)"}},
      {"a burst, counted as the loop ends", with(burst, {{Step::kEnd, 200}}),
       {kFirst, "Connections dropped since the last one logged: 99"}},
      {"the count's line starts a second of its own",
       {{Step::kDrop, 0}, {Step::kDrop, 10}, {Step::kFlush, 1000}, {Step::kDrop, 1500}, {Step::kFlush, 2000},
        {Step::kFlush, 2500}},
       {kFirst, "Connections dropped since the last one logged: 1",
        "Connections dropped since the last one logged: 1"}},
      {"drops in quiet seconds, each on its own",
       {{Step::kDrop, 0}, {Step::kFlush, 0}, {Step::kDrop, 1000}, {Step::kDrop, 2500}, {Step::kEnd, 2500}},
       {kFirst, kFirst, kFirst}},
  };
  const Clock::time_point start = Clock::now();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture log;
    DropReport report;
    for (const Event& event : c.events) {
      const Clock::time_point at = start + std::chrono::milliseconds(event.at_ms);
      if (event.step == Step::kDrop) report.Dropped("why", at);
      if (event.step != Step::kDrop) report.Flush(at, event.step == Step::kEnd);
    }
    EXPECT_EQ(c.lines, log.Messages(LogLevel::kInfo));
    EXPECT_EQ(Clock::time_point::max(), report.due()) << "a count is still held";
  }
}

TEST(DropReport, AHeldCountIsDueWhenItsSecondIsOver) {
  const Clock::time_point start = Clock::now();
  DropReport report;
  report.Dropped("why", start);
  EXPECT_EQ(Clock::time_point::max(), report.due()) << "the first drop is logged at once";
  report.Dropped("why", start + std::chrono::milliseconds(300));
  EXPECT_EQ(start + kDropReportInterval, report.due());
}

}  // namespace
}  // namespace service
