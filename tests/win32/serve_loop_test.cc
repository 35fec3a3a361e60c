// The serve loop on Winsock: the same loop as on Linux, through the socket
// layer's Windows half (WSAPoll, non-blocking accept, the loopback pair
// that wakes it). Peers here are plain blocking Winsock clients.

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/socket.h"
#include "service/interrupt_route.h"
#include "service/serve_loop.h"
#include "tests/win32/test_support.h"

namespace {

using namespace std::chrono_literals;
using service::MakePlainTransport;
using service::Request;
using service::ResponseSink;
using service::ServeLoop;

// A blocking loopback client whose reads give up after a bound, so that a
// fault fails the test instead of hanging it.
class Client {
 public:
  explicit Client(int port) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    DWORD bound_ms = 15000;
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&bound_ms), sizeof(bound_ms));
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<u_short>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
    connected_ = ::connect(socket_, reinterpret_cast<sockaddr*>(&where), sizeof(where)) == 0;
  }
  ~Client() { ::closesocket(socket_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void Send(const std::string& bytes) { ::send(socket_, bytes.data(), static_cast<int>(bytes.size()), 0); }
  // Everything until the service closes (or the bound passes).
  std::string ReadAll() {
    std::string all;
    char buffer[4096];
    int n;
    while ((n = ::recv(socket_, buffer, sizeof(buffer), 0)) > 0) all.append(buffer, n);
    return all;
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  bool connected_ = false;
};

class Win32ServeLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    common::MakeSocketPair(wake_reader_, wake_writer_);
    std::error_code error;
    common::UniqueSocket listener = common::ListenTcp("127.0.0.1", 0, 64, error);
    ASSERT_TRUE(listener.valid()) << error.message();
    port_ = common::LocalPort(listener.get());
    ASSERT_NE(0, port_);
    // Each request is answered with what arrived: the method and the body.
    loop_ = std::make_unique<ServeLoop>(
        std::move(listener), MakePlainTransport,
        [](const Request& request, ResponseSink& sink) {
          sink.Send(service::ResponseHead(200, "OK") + "\r\n" + request.head.method + " " + request.body);
        },
        [](std::string_view, std::string_view) {});
    ended_ = std::async(std::launch::async, [this] { loop_->Run(wake_reader_.get()); });
  }

  void TearDown() override {
    if (!ended_.valid()) return;
    common::SendSome(wake_writer_.get(), "s", 1);
    // Bounded: a loop that does not wake fails here rather than hanging.
    ASSERT_EQ(std::future_status::ready, ended_.wait_for(15s)) << "the loop did not end when woken";
    ended_.get();
  }

  int port_ = 0;
  common::UniqueSocket wake_reader_, wake_writer_;
  std::unique_ptr<ServeLoop> loop_;
  std::future<void> ended_;
};

TEST_F(Win32ServeLoop, AnswersEachRequestFromTheBytesAsTheyArrive) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent apart, so the loop reads them apart
    std::string answer_start;
    std::string answer_end;
  };
  const Case kCases[] = {
      {"GET in one piece", {"GET / HTTP/1.0\r\n\r\n"}, "HTTP/1.0 200 OK\r\n", "GET "},
      {"POST with its body in pieces",
       {"POST / HTTP/1.0\r\nContent-Le", "ngth: 11\r\n\r\nhello", " world"},
       "HTTP/1.0 200 OK\r\n",
       "POST hello world"},
      {"unknown method", {"BREW / HTTP/1.0\r\n\r\n"}, "HTTP/1.0 501 Not Implemented\r\n", "Unsupported method\n"},
      {"no request line", {"\x01\x02\r\n\r\n"}, "HTTP/1.0 400 Bad Request\r\n", "Bad request\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    ASSERT_TRUE(client.connected());
    for (const auto& piece : c.pieces) {
      client.Send(piece);
      std::this_thread::sleep_for(30ms);
    }
    const std::string answer = client.ReadAll();
    EXPECT_TRUE(answer.starts_with(c.answer_start)) << answer;
    EXPECT_TRUE(answer.ends_with(c.answer_end)) << answer;
  }
}

TEST_F(Win32ServeLoop, ASilentPeerIsClosedAtTheDeadlineWhileOthersAreServed) {
  Client silent(port_);
  ASSERT_TRUE(silent.connected());
  const auto start = std::chrono::steady_clock::now();
  {
    Client other(port_);
    ASSERT_TRUE(other.connected());
    other.Send("GET / HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(other.ReadAll().starts_with("HTTP/1.0 200 OK\r\n"));
  }
  // Closed without an answer once the deadline has passed: never before.
  EXPECT_EQ("", silent.ReadAll());
  EXPECT_GE(std::chrono::steady_clock::now() - start, service::kRequestDeadline - 100ms);
}

TEST_F(Win32ServeLoop, AWakeEndsTheLoopWithAPeerStillConnected) {
  Client waiting(port_);
  ASSERT_TRUE(waiting.connected());
  waiting.Send("POST / HTTP/1.0\r\nContent-Length: 100\r\n\r\npart");
  std::this_thread::sleep_for(50ms);
  // TearDown sends the wake and bounds the wait for the loop's end.
}

TEST(Win32SocketPair, ABytePassesAndTheReaderSeesIt) {
  common::UniqueSocket reader, writer;
  common::MakeSocketPair(reader, writer);
  common::SocketPoll entry{reader.get(), common::kSocketReadable, 0};
  EXPECT_EQ(0, common::PollSockets(&entry, 1, 0)) << "readable before anything was sent";
  ASSERT_EQ(1, common::SendSome(writer.get(), "x", 1));
  ASSERT_EQ(1, common::PollSockets(&entry, 1, 5000));
  EXPECT_TRUE(entry.revents & common::kSocketReadable);
  char byte = 0;
  EXPECT_EQ(1, common::ReceiveSome(reader.get(), &byte, 1));
  EXPECT_EQ('x', byte);
  // Non-blocking: nothing more to read says so at once.
  EXPECT_EQ(-1, common::ReceiveSome(reader.get(), &byte, 1));
  EXPECT_EQ(EAGAIN, common::SocketError());
}

TEST(Win32Connect, ReachesAListenerAndTellsARefusalFromATimeout) {
  std::error_code error;
  common::UniqueSocket listener = common::ListenTcp("127.0.0.1", 0, 8, error);
  ASSERT_TRUE(listener.valid()) << error.message();
  const auto port = static_cast<std::uint16_t>(common::LocalPort(listener.get()));
  int connect_error = -1;
  common::UniqueSocket connected = common::ConnectLoopback(port, 5000, connect_error);
  EXPECT_TRUE(connected.valid()) << common::SocketErrorText(connect_error);

  // Nobody on the port any more: refused, and said so, not a timeout.
  listener.reset();
  connect_error = 0;
  common::UniqueSocket refused = common::ConnectLoopback(port, 20000, connect_error);
  EXPECT_FALSE(refused.valid());
  EXPECT_EQ(ECONNREFUSED, connect_error) << common::SocketErrorText(connect_error);
}

TEST(Win32Listener, ASecondListenerOnTheSamePortIsRefused) {
  std::error_code error;
  common::UniqueSocket first = common::ListenTcp("127.0.0.1", 0, 8, error);
  ASSERT_TRUE(first.valid()) << error.message();
  common::UniqueSocket second = common::ListenTcp("127.0.0.1", common::LocalPort(first.get()), 8, error);
  EXPECT_FALSE(second.valid());
  EXPECT_EQ(std::error_code(EADDRINUSE, std::generic_category()), error) << error.message();
}

}  // namespace

namespace {

// The system delivers Ctrl-C by starting a thread at kernel32's
// CtrlRoutine with the event as its argument; started here, it delivers
// the event to this process without a console of its own.
TEST(Win32InterruptRoute, CtrlCWakesTheLoopAndTheProcessGoesOn) {
  LPTHREAD_START_ROUTINE routine = win32_test::SystemCtrlRoutine();
  if (routine == nullptr) GTEST_SKIP() << "kernel32 exports no CtrlRoutine here";
  common::UniqueSocket reader, writer;
  common::MakeSocketPair(reader, writer);
  {
    service::InterruptRoute route(writer.get(), 'i');
    HANDLE thread = ::CreateThread(nullptr, 0, routine, reinterpret_cast<void*>(CTRL_C_EVENT), 0, nullptr);
    ASSERT_NE(nullptr, thread);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(thread, 60000));
    ::CloseHandle(thread);
  }
  // Still here: handled, not left to end the process; and the reason came.
  common::SocketPoll entry{reader.get(), common::kSocketReadable, 0};
  ASSERT_EQ(1, common::PollSockets(&entry, 1, 5000));
  char reason = 0;
  EXPECT_EQ(1, common::ReceiveSome(reader.get(), &reason, 1));
  EXPECT_EQ('i', reason);
}

}  // namespace
