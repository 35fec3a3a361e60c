#include "service/exit_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/constants.h"
#include "common/unique_fd.h"

namespace service {
namespace {

TEST(ExitNotification, ParsesTheProcessId) {
  struct Case {
    const char* head;
    std::optional<int> pid;
  };
  const Case kCases[] = {
      {"GET /?propid=4242 HTTP/1.1\r\nHost: 127.0.0.1:15395\r\n\r\n", 4242},
      {"GET /?propid=17&x=1 HTTP/1.0\r\n\r\n", 17},
      {"GET /?propid=0 HTTP/1.1\r\n\r\n", std::nullopt},
      {"GET /?propid=-5 HTTP/1.1\r\n\r\n", std::nullopt},
      {"GET /?propid=12x HTTP/1.1\r\n\r\n", std::nullopt},
      {"GET /?propid= HTTP/1.1\r\n\r\n", std::nullopt},
      {"GET /?propid=99999999999 HTTP/1.1\r\n\r\n", std::nullopt},
      {"POST /?propid=1 HTTP/1.1\r\n\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.pid, ParseExitNotification(c.head)) << c.head;
  }
}

// A child that runs until the test ends it, standing in for OpenVPN.
class Sleeper {
 public:
  Sleeper() {
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
    if (::posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Sleeper() { End(); }
  void End() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

common::UniqueFd ConnectToListener() {
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(common::DEF_HTTP_PORT);
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0) return {};
  timeval limit{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  return fd;
}

// Sends a notification naming `pid`; the listener's answer (empty when
// none came within 10 s).
std::string Notify(int pid) {
  common::UniqueFd fd = ConnectToListener();
  const std::string request = "GET /?propid=" + std::to_string(pid) + " HTTP/1.1\r\n\r\n";
  if (!fd.valid() || ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return "";
  char buffer[256];
  const ssize_t n = ::recv(fd.get(), buffer, sizeof(buffer), 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

class WaitForTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    listener_ = ExitNotificationListener::Listen(error);
    ASSERT_TRUE(listener_.has_value()) << error;
    waited_ = std::async(std::launch::async, [this] { return listener_->WaitFor(openvpn_.pid()); });
  }
  void TearDown() override {
    openvpn_.End();
    if (waited_.valid()) waited_.wait();
  }

  Sleeper openvpn_;
  std::optional<ExitNotificationListener> listener_;
  std::future<bool> waited_;
};

// Anyone on the machine can send a notification: alone it proves nothing,
// and the process's own end is noticed without one.
TEST_F(WaitForTest, OnlyTheProcessEndingCounts) {
  EXPECT_EQ(0u, Notify(openvpn_.pid()).find("HTTP/1.0 200 OK")) << "answered as the service expects";
  EXPECT_EQ(std::future_status::timeout, waited_.wait_for(std::chrono::milliseconds(600)))
      << "a forged notification ended the wait while the process runs";
  openvpn_.End();
  ASSERT_EQ(std::future_status::ready, waited_.wait_for(std::chrono::seconds(10)));
  EXPECT_TRUE(waited_.get());
}

// Peers that connect and say nothing neither hold the listener nor fill its
// queue: the service's notification still gets its answer.
TEST_F(WaitForTest, IdlePeersDoNotKeepTheNotificationOut) {
  std::vector<common::UniqueFd> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(ConnectToListener());
    ASSERT_TRUE(idle.back().valid()) << i;
    ::send(idle.back().get(), "G", 1, MSG_NOSIGNAL);
  }
  EXPECT_EQ(0u, Notify(999999).find("HTTP/1.0 200 OK"));
  EXPECT_EQ(std::future_status::timeout, waited_.wait_for(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace service
