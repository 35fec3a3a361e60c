#include "sessions/openvpn_management.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace sessions {
namespace {

// OpenVPN 2.6's own lines, as its management interface writes them.
TEST(QuestionOf, EachQuestionOpenvpnCanAsk) {
  struct Case {
    const char* line;
    std::optional<OpenvpnQuestion> question;
  };
  const Case kCases[] = {
      {">PASSWORD:Need 'Auth' username/password\r", OpenvpnQuestion::kUserPass},
      {">PASSWORD:Need 'Auth' password", OpenvpnQuestion::kUserPass},
      {">PASSWORD:Need 'Private Key' password", OpenvpnQuestion::kPrivateKey},
      {">PASSWORD:Need 'HTTP Proxy' username/password", OpenvpnQuestion::kProxy},
      {">PASSWORD:Need 'Auth' username/password SC:1,Enter your token", OpenvpnQuestion::kChallenge},
      {">PASSWORD:Verification Failed: 'Auth' ['CRV1:R,E:Om01u7Fh4LrGBS7uh0SWmzwabUiGiW6l:Y3Ix:Enter PIN']",
       OpenvpnQuestion::kChallenge},
      {">NEED-OK:Need 'token-insertion-request' confirmation MSG:Please insert your token", OpenvpnQuestion::kOther},
      {">NEED-STR:Need 'pkcs11-id-request' string MSG:Select an id", OpenvpnQuestion::kOther},
      {">PASSWORD:Need 'Something New' password", OpenvpnQuestion::kOther},
      // Not questions: a refusal of the credentials (the log says so), and
      // everything else the interface says.
      {">PASSWORD:Verification Failed: 'Auth'", std::nullopt},
      {">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info", std::nullopt},
      {">STATE:1702870000,CONNECTED,SUCCESS,10.8.0.2,10.99.0.2,1194,,", std::nullopt},
      {"SUCCESS: signal SIGTERM thrown", std::nullopt},
      {"PASSWORD:Need 'Auth' username/password", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.question, QuestionOf(c.line));
  }
  for (OpenvpnQuestion question : {OpenvpnQuestion::kUserPass, OpenvpnQuestion::kPrivateKey, OpenvpnQuestion::kProxy,
                                   OpenvpnQuestion::kChallenge, OpenvpnQuestion::kOther}) {
    EXPECT_EQ(question, QuestionFromToken(QuestionToken(question)));
    EXPECT_FALSE(QuestionText(question).empty());
  }
  EXPECT_EQ(std::nullopt, QuestionFromToken("nonsense"));
}

// A stand-in for OpenVPN's side: a Unix socket that the watch connects to
// once it exists.
class ManagementWatchTest : public ::testing::Test {
 protected:
  // Makes the socket, as OpenVPN does when it starts.
  void Listen() {
    listener_ = common::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(0, ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, ::listen(listener_.get(), 1));
  }
  // What the watch sent until it closed its end or `limit` bytes came.
  static std::string ReadAll(int fd) {
    std::string text;
    char buffer[256];
    ssize_t got;
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    while (text.find('\n') == std::string::npos && (got = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) {
      text.append(buffer, static_cast<size_t>(got));
    }
    return text;
  }

  test_support::TempDir dir_;
  const std::string path_ = dir_.File("session.mgmt");
  common::UniqueFd listener_;
};

TEST_F(ManagementWatchTest, AQuestionEndsOpenvpn) {
  ManagementWatch watch(path_, nullptr);
  // The watch waits for the socket: OpenVPN makes it a moment after it starts.
  ::usleep(120'000);
  Listen();
  common::UniqueFd openvpn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(openvpn.valid());
  const std::string lines =
      ">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info\r\n"
      ">PASSWORD:Need 'Private Key' password\r\n";
  ASSERT_EQ(static_cast<ssize_t>(lines.size()), ::send(openvpn.get(), lines.data(), lines.size(), MSG_NOSIGNAL));
  EXPECT_EQ("signal SIGTERM\n", ReadAll(openvpn.get()));
  openvpn.reset();  // OpenVPN ends
  watch.Stop();
  EXPECT_EQ(OpenvpnQuestion::kPrivateKey, watch.question());
}

TEST_F(ManagementWatchTest, NoQuestionNoSignal) {
  Listen();
  ManagementWatch watch(path_, nullptr);
  common::UniqueFd openvpn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(openvpn.valid());
  const std::string lines = ">INFO:OpenVPN Management Interface Version 5\r\n>PASSWORD:Verification Failed: 'Auth'\r\n";
  ASSERT_EQ(static_cast<ssize_t>(lines.size()), ::send(openvpn.get(), lines.data(), lines.size(), MSG_NOSIGNAL));
  openvpn.reset();
  watch.Stop();
  EXPECT_EQ(std::nullopt, watch.question());
}

TEST_F(ManagementWatchTest, StopsWhenOpenvpnEndedWithoutASocket) {
  ManagementWatch watch(path_, nullptr);  // an OpenVPN that stopped at an options error
  watch.Stop();
  EXPECT_EQ(std::nullopt, watch.question());
}

}  // namespace
}  // namespace sessions
