#include "service/duplicate_probe.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/unique_fd.h"

namespace service {
namespace {

// A plain TCP server on a free loopback port that answers one connection
// with `answer` (after reading the request), then closes it, or with
// `keep_open`, only once the probe has closed its end.
class OneAnswer {
 public:
  explicit OneAnswer(std::string answer, bool keep_open = false) {
    listener_ = common::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(where);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&where), size) != 0 || ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&where), &size) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    port_ = ntohs(where.sin_port);
    server_ = std::thread([this, answer = std::move(answer), keep_open] {
      common::UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer.valid()) return;
      char buffer[4096];
      ::recv(peer.get(), buffer, sizeof(buffer), 0);
      for (size_t sent = 0; sent < answer.size();) {
        const ssize_t n = ::send(peer.get(), answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      while (keep_open && ::recv(peer.get(), buffer, sizeof(buffer), 0) > 0) {
      }
    });
  }
  ~OneAnswer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    server_.join();
  }
  int port() const { return port_; }

 private:
  common::UniqueFd listener_;
  int port_ = 0;
  std::thread server_;
};

struct ProbeCase {
  const char* name;
  std::string answer;
  ProbeOutcome expected;
};

TEST(DuplicateProbe, ClassifiesWhatAnswers) {
  const std::string banner = "BrenvikRPExecServer";
  const ProbeCase cases[] = {
      {"our banner with its length", "HTTP/1.0 200 OK\r\nContent-Length: 19\r\n\r\n" + banner, ProbeOutcome::kOurInstance},
      {"our banner up to the close", "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n" + banner, ProbeOutcome::kOurInstance},
      {"length header in other letter case", "HTTP/1.1 200 OK\r\ncontent-LENGTH:19\r\n\r\n" + banner, ProbeOutcome::kOurInstance},
      {"another server's page", "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nnope!", ProbeOutcome::kOtherServer},
      {"an answer too long to be ours", "HTTP/1.0 200 OK\r\n\r\n" + std::string(70 * 1024, 'x') + banner,
       ProbeOutcome::kOtherServer},
      {"body broken off", "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n" + banner, ProbeOutcome::kOtherProgram},
      {"closed without a word", "", ProbeOutcome::kFree},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", ProbeOutcome::kFree},
      {"head broken off", "HTTP/1.0 200 OK\r\nContent-Le", ProbeOutcome::kFree},
  };
  for (const ProbeCase& c : cases) {
    OneAnswer server(c.answer);
    EXPECT_EQ(c.expected, ProbeCommandPort(server.port(), nullptr)) << c.name;
  }
}

TEST(DuplicateProbe, StopsAtTheLengthWithoutWaitingForTheClose) {
  // A server that keeps the connection open after its answer: the probe
  // has what it needs once the body is complete. Waiting for the close
  // would run into the probe's time limit, which counts as nothing there.
  OneAnswer server("HTTP/1.1 200 OK\r\nContent-Length: 19\r\n\r\nBrenvikRPExecServer", /*keep_open=*/true);
  EXPECT_EQ(ProbeOutcome::kOurInstance, ProbeCommandPort(server.port(), nullptr));
}

TEST(DuplicateProbe, NothingListeningIsFree) {
  int port;
  {
    OneAnswer closed("");
    port = closed.port();
  }
  EXPECT_EQ(ProbeOutcome::kFree, ProbeCommandPort(port, nullptr));
}

}  // namespace
}  // namespace service
