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
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/constants.h"
#include "common/unique_fd.h"

namespace service {
namespace {

// The service's own form, the form without a reason, and what a reader
// must not take for either.
TEST(ExitNotification, ParsesTheProcessIdAndTheReason) {
  struct Case {
    const char* head;
    std::optional<int> pid;
    const char* reason = "";
    const char* asked = "";
  };
  const Case kCases[] = {
      {"GET /?propid=4242 HTTP/1.1\r\nHost: 127.0.0.1:15395\r\n\r\n", 4242},
      {"GET /?propid=4242&reason=auth_failed HTTP/1.1\r\n\r\n", 4242, "auth_failed"},
      {"GET /?propid=17&x=1&reason=killed&y=2 HTTP/1.0\r\n\r\n", 17, "killed"},
      {"GET /?propid=17&x=1 HTTP/1.0\r\n\r\n", 17},
      {"GET /?propid=9&reason=credentials_needed&asked=private_key HTTP/1.1\r\n\r\n", 9, "credentials_needed",
       "private_key"},
      {"GET /?propid=9&reason=credentials_needed&asked=Private%20Key HTTP/1.1\r\n\r\n", 9, "credentials_needed"},
      // A reason in another shape is dropped, the notification stays.
      {"GET /?propid=5&reason=Auth%20Failed HTTP/1.1\r\n\r\n", 5},
      {"GET /?propid=5&reason= HTTP/1.1\r\n\r\n", 5},
      {"GET /?propid=5&reason=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa HTTP/1.1\r\n\r\n", 5},
      {"GET /?propid=5 HTTP/1.1\r\nX-Note: &reason=killed\r\n\r\n", 5},
      {"GET /?propid=0 HTTP/1.1\r\n\r\n", std::nullopt},
      {"GET /?propid=-5 HTTP/1.1\r\n\r\n", std::nullopt},
      {"GET /?propid=12x HTTP/1.1\r\n\r\n", std::nullopt},
      {"GET /?propid= HTTP/1.1\r\n\r\n", std::nullopt},
      {"GET /?propid=99999999999 HTTP/1.1\r\n\r\n", std::nullopt},
      {"GET /?reason=killed&propid=3 HTTP/1.1\r\n\r\n", std::nullopt},
      {"POST /?propid=1 HTTP/1.1\r\n\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.head);
    const std::optional<ExitNotification> parsed = ParseExitNotification(c.head);
    ASSERT_EQ(c.pid.has_value(), parsed.has_value());
    if (!parsed) continue;
    EXPECT_EQ(*c.pid, parsed->pid);
    EXPECT_EQ(c.reason, parsed->reason);
    EXPECT_EQ(c.asked, parsed->asked);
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
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0) return common::UniqueFd();
  timeval limit{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  return fd;
}

// Sends a notification naming `pid` (and `reason`, if given); the
// listener's answer (empty when none came within 10 s).
std::string Notify(int pid, const std::string& reason = "") {
  common::UniqueFd fd = ConnectToListener();
  const std::string request =
      "GET /?propid=" + std::to_string(pid) + (reason.empty() ? "" : "&reason=" + reason) + " HTTP/1.1\r\n\r\n";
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
    listener_->set_reason_wait(std::chrono::seconds(2));
    waited_ = std::async(std::launch::async, [this] { return listener_->WaitFor(openvpn_.pid(), kTestLimit); });
  }
  void TearDown() override {
    openvpn_.End();
    if (waited_.valid()) waited_.wait();
  }

  Sleeper openvpn_;
  std::optional<ExitNotificationListener> listener_;
  // Far beyond what any case here needs; a wait that reaches it fails
  // the test instead of hanging it.
  static constexpr std::chrono::seconds kTestLimit{60};
  std::future<ExitWait> waited_;
};

// Anyone on the machine can send a notification: alone it proves nothing,
// and the process's own end is noticed without one.
TEST_F(WaitForTest, OnlyTheProcessEndingCounts) {
  EXPECT_EQ(0u, Notify(openvpn_.pid()).find("HTTP/1.0 200 OK")) << "answered as the service expects";
  EXPECT_EQ(std::future_status::timeout, waited_.wait_for(std::chrono::milliseconds(600)))
      << "a forged notification ended the wait while the process runs";
  openvpn_.End();
  ASSERT_EQ(std::future_status::ready, waited_.wait_for(std::chrono::seconds(10)));
  const ExitWait waited = waited_.get();
  EXPECT_EQ(ExitWait::Status::kEnded, waited.status);
  EXPECT_EQ("", waited.reason) << "no notification came after the end";
}

// The service reaps OpenVPN first and notifies after: the reason comes
// with the notification that names the process, and notifications about
// other processes change nothing.
TEST_F(WaitForTest, TheReasonComesWithTheNotificationAfterTheEnd) {
  const int pid = openvpn_.pid();
  EXPECT_EQ(0u, Notify(pid + 1, "disconnected").find("HTTP/1.0 200 OK"));
  openvpn_.End();
  EXPECT_EQ(0u, Notify(pid + 1, "killed").find("HTTP/1.0 200 OK"));
  EXPECT_EQ(0u, Notify(pid, "auth_failed").find("HTTP/1.0 200 OK"));
  ASSERT_EQ(std::future_status::ready, waited_.wait_for(std::chrono::seconds(10)));
  const ExitWait waited = waited_.get();
  EXPECT_EQ(ExitWait::Status::kEnded, waited.status);
  EXPECT_EQ("auth_failed", waited.reason);
}

TEST(WaitForLimit, AProcessThatRunsOnGivesUpAtTheLimit) {
  std::string error;
  std::optional<ExitNotificationListener> listener = ExitNotificationListener::Listen(error);
  ASSERT_TRUE(listener.has_value()) << error;
  Sleeper openvpn;
  const auto start = std::chrono::steady_clock::now();
  const ExitWait waited = listener->WaitFor(openvpn.pid(), std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ExitWait::Status::kTimedOut, waited.status);
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(10)) << "the limit did not end the wait";
}

// The tick (a waiting kovra-ctl's progress) runs while the process runs,
// and stops the wait when it says so; a notification that came meanwhile
// is not lost.
TEST(WaitForTick, RunsWhileTheProcessRunsAndMayStopTheWait) {
  std::string error;
  std::optional<ExitNotificationListener> listener = ExitNotificationListener::Listen(error);
  ASSERT_TRUE(listener.has_value()) << error;
  Sleeper openvpn;
  int ticks = 0;
  ExitWait waited = listener->WaitFor(openvpn.pid(), std::chrono::seconds(60), [&] { return ++ticks < 3; });
  EXPECT_EQ(ExitWait::Status::kTimedOut, waited.status);
  EXPECT_EQ(3, ticks);

  ticks = 0;
  const int pid = openvpn.pid();
  std::thread notifier;
  waited = listener->WaitFor(pid, std::chrono::seconds(60), [&] {
    if (++ticks == 1) {
      // Told while the tick runs, as the service would tell it.
      openvpn.End();
      notifier = std::thread([pid] { Notify(pid, "killed"); });
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
  });
  notifier.join();
  EXPECT_EQ(ExitWait::Status::kEnded, waited.status);
  EXPECT_EQ("killed", waited.reason);
  EXPECT_EQ(1, ticks) << "no tick after the end";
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
