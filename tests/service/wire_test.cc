// The real kovra-rp, spoken to over loopback with raw sockets. Each test
// runs in namespaces of its own (see namespace_main.cc).

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/service/wire_client.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using wire::Answer;
using wire::ParseAnswer;

constexpr char kOkStatus[] = "HTTP/1.0 200 OK";

// The lines appear in this order in `text`.
::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& line : lines) {
    size_t found = text.find(line, at);
    if (found == std::string::npos) return ::testing::AssertionFailure() << "missing or out of order: " << line;
    at = found + line.size();
  }
  return ::testing::AssertionSuccess();
}

class ServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<wire::ServiceProcess>(dir_.path().string());
    ASSERT_TRUE(service_->WaitUntilServing()) << service_->Output();
  }

  void TearDown() override {
    service_->Signal(SIGINT);
    EXPECT_EQ(0, service_->WaitForExit()) << service_->Output();
  }

  // The service still answers an ordinary request.
  void ExpectServing() {
    Answer answer = ParseAnswer(wire::Exchange("GET / HTTP/1.0\r\n\r\n"));
    EXPECT_EQ("BrenvikRPExecServer", answer.body);
  }

  TempDir dir_;
  std::unique_ptr<wire::ServiceProcess> service_;
};

TEST_F(ServingTest, StartUpWritesItsLinesInOrder) {
  EXPECT_TRUE(InOrder(wire::ServerLog(), {dir_.path().string(), "Starting backend", "Verifying duplicates",
                                          "Initializing backend..Starting server",
                                          "Initialized ports for backend", "Starting backend server"}));
}

TEST_F(ServingTest, AnswersEachMethod) {
  struct Case {
    std::string request;
    std::string status;
    bool banner;
  };
  const Case kCases[] = {
      {"GET / HTTP/1.0\r\n\r\n", kOkStatus, true},
      {"GET /any/path?query=1 HTTP/1.1\r\nHost: x\r\n\r\n", kOkStatus, true},
      {"HEAD /x HTTP/1.1\r\n\r\n", kOkStatus, false},
      {"PUT / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.0 501 Not Implemented", false},
      {"DELETE / HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented", false},
      {"GET / HTTP/2.0\r\n\r\n", "HTTP/1.0 400 Bad Request", false},
      {"GET /\r\n\r\n", "HTTP/1.0 400 Bad Request", false},
      {"GET / HTTP/1.0\r\n folded: line\r\n\r\n", "HTTP/1.0 400 Bad Request", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.request);
    std::string raw = wire::Exchange(c.request);
    Answer answer = ParseAnswer(raw);
    EXPECT_EQ(c.status, answer.status_line) << raw;
    if (c.status == kOkStatus) {
      EXPECT_NE(std::string::npos, answer.head.find("Content-type: text/html"));
      EXPECT_EQ(std::string::npos, answer.head.find("Content-Length"));
      EXPECT_EQ(c.banner ? "BrenvikRPExecServer" : "", answer.body);
    }
  }
  EXPECT_EQ(std::string::npos, wire::ServerLog().find("PUT"));
}

TEST_F(ServingTest, PostAnswersTheResultNumber) {
  struct Case {
    std::string body;
    std::string answer;  // the body of a 200 answer
    std::string logged;  // a text the log must then hold, if any
  };
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const Case kCases[] = {
      {"{}", "-1", ""},
      {R"({"request_no": 10001, "args": "x", "operation": "delete"})", "-1", ""},
      {R"({"args": [], "operation": "no_such_task"})", "-1", ""},
      {R"({"args": [], "operation": "Init_openvpn"})", "-1", ""},
      {R"({"args": [], "operation": 5})", "-1", ""},
      {R"({"args": [], "operation": true})", "-1", ""},
      {R"({"args": [], "operation": null})", "-1", ""},
      {R"({"args": [], "operation": ["delete"]})", "-1", "Unsupoperation of type array"},
      {R"({"args": [], "operation": {"a": 1}})", "-1", "Unsupoperation of type object"},
      {R"({"operation": "delete"})", "-1", ""},
      {R"({"args": {"0": "bgserver.key"}, "operation": "delete"})", "-1", ""},
      {R"({"args": ["/etc/passwd"], "operation": "delete"})", "-1", ""},
      {R"({"args": ["./bgserver.key"], "operation": "delete"})", "-1", ""},
      {R"({"args": [], "operation": "delete"})", "-1", ""},
      {R"({"args": ["c:\\logs"], "operation": "symlink"})", "-1", ""},
      {R"({"args": ["a", "b", false], "operation": "connect_openvpn"})", "-1", ""},
      {R"({"request_no": 123456789012345678901234567890, "args": [-1e300], "operation": "x"})", "-1", ""},
      {R"({"request_no": 1e999, "args": [], "operation": "x"})", "", "number out of range"},
      {"not json", "", "task request is not JSON"},
      {"[1, 2]", "", "task request is a JSON array, not an object"},
      {"\"text\"", "", "not an object"},
      {"{\"operation\": \"\xff\xfe\"}", "", "task request is not valid UTF-8"},
      {deep, "", "nests deeper than 64 levels"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    std::string raw = wire::Exchange(wire::PostRequest(c.body));
    Answer answer = ParseAnswer(raw);
    EXPECT_EQ(kOkStatus, answer.status_line) << raw;
    EXPECT_EQ(c.answer, answer.body);
    if (!c.logged.empty()) {
      EXPECT_NE(std::string::npos, wire::ServerLog().find(c.logged));
    }
    ExpectServing();
  }
}

TEST_F(ServingTest, PostRunsAnAllowedDeletion) {
  const std::string key = dir_.File("bgserver.key");
  test_support::WriteFile(key, "secret");
  Answer answer = ParseAnswer(wire::Exchange(wire::PostRequest(
      R"({"request_no": 10001, "args": ["bgserver.key"], "operation": "delete"})")));
  ASSERT_FALSE(answer.body.empty());
  EXPECT_GT(std::stoi(answer.body), 1) << "a process id";
  for (int i = 0; i < 250 && fs::exists(key); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(fs::exists(key));
}

TEST_F(ServingTest, EmptyBodyGetsAnEmptyAnswer) {
  Answer answer = ParseAnswer(wire::Exchange("POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_EQ(kOkStatus, answer.status_line);
  EXPECT_EQ("", answer.body);
}

TEST_F(ServingTest, RequestsRefusedWithoutAnAnswer) {
  struct Case {
    std::string name;
    std::string request;
    std::string logged;
  };
  const Case kCases[] = {
      {"no length", "POST / HTTP/1.1\r\nHost: x\r\n\r\n{}", "no Content-Length header"},
      {"not decimal", "POST / HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n{}", "not a decimal integer"},
      {"negative", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n{}", "not a decimal integer"},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}",
       "more than one Content-Length"},
      {"huge length", "POST / HTTP/1.1\r\nContent-Length: 1000000000000\r\n\r\n{}", "above the limit"},
      {"just above 16 MiB", "POST / HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n{}", "above the limit"},
      {"head over 64 KiB", "GET / HTTP/1.1\r\nX-Filler: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       "Request head over 64 KiB"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ("", wire::Exchange(c.request));
    EXPECT_NE(std::string::npos, wire::ServerLog().find(c.logged));
    ExpectServing();
  }
  EXPECT_EQ(std::string::npos, wire::ServerLog().find(std::string(100, 'a'))) << "the head is never logged";
}

TEST_F(ServingTest, SlowPeersDoNotHoldOthers) {
  // A silent peer, one that stops inside its head, and one that announces
  // a large body and sends a little of it.
  common::UniqueFd silent = wire::Connect();
  common::UniqueFd half_head = wire::Connect();
  common::UniqueFd half_body = wire::Connect();
  ASSERT_TRUE(wire::SendAll(half_head.get(), "POST / HTTP/1.1\r\nContent-Le"));
  ASSERT_TRUE(wire::SendAll(half_body.get(), "POST / HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n{\"a\""));
  ExpectServing();
  Answer answer = ParseAnswer(wire::Exchange(wire::PostRequest("{}")));
  EXPECT_EQ("-1", answer.body);
  // Each is closed without an answer once its deadline has passed.
  for (int fd : {silent.get(), half_head.get(), half_body.get()}) {
    EXPECT_EQ("", wire::ReadUntilClosed(fd, std::chrono::seconds(15)));
  }
  EXPECT_NE(std::string::npos, wire::ServerLog().find("Connection dropped: no complete request within 5000 ms"));
}

TEST_F(ServingTest, DropsTheOldestBeyond64Pending) {
  std::vector<common::UniqueFd> peers;
  for (int i = 0; i < 65; ++i) {
    peers.push_back(wire::Connect());
    ASSERT_TRUE(peers.back().valid());
  }
  // Long before the deadline, the first peer is closed and the second is not.
  pollfd first{peers[0].get(), POLLIN, 0};
  ASSERT_EQ(1, ::poll(&first, 1, 4000));
  char byte;
  EXPECT_EQ(0, ::recv(peers[0].get(), &byte, 1, 0));
  pollfd second{peers[1].get(), POLLIN, 0};
  EXPECT_EQ(0, ::poll(&second, 1, 0));
  peers.clear();
  ExpectServing();
}

TEST_F(ServingTest, SecondInstanceEndsQuietly) {
  TempDir other;
  wire::ServiceProcess second(other.path().string());
  EXPECT_EQ(2, second.WaitForExit());
  EXPECT_TRUE(InOrder(wire::ServerLog(), {"Verifying duplicates",
                                          "Port busy for the backend. Another RPExecServer is already running",
                                          "Duplicate server verification failed"}));
  ExpectServing();
}

TEST_F(ServingTest, InterruptEndsTheService) {
  service_->Signal(SIGINT);
  EXPECT_EQ(0, service_->WaitForExit());
  EXPECT_TRUE(InOrder(wire::ServerLog(), {"Starting backend server", "Backend exiting KeybInt"}));
  service_ = std::make_unique<wire::ServiceProcess>(dir_.path().string());  // for TearDown
  ASSERT_TRUE(service_->WaitUntilServing()) << service_->Output();
}

// A listener of another program on the command port.
class PortTakenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = common::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(5006);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&where), sizeof(where)));
    ASSERT_EQ(0, ::listen(listener_.get(), 16));
  }

  // Answers every connection with `answer` until the listener closes.
  void AnswerWith(std::string answer) {
    server_ = std::thread([this, answer] {
      for (;;) {
        common::UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!peer.valid()) return;
        char buffer[4096];
        ::recv(peer.get(), buffer, sizeof(buffer), 0);
        wire::SendAll(peer.get(), answer);
      }
    });
  }

  void TearDown() override {
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (server_.joinable()) server_.join();
  }

  TempDir dir_;
  common::UniqueFd listener_;
  std::thread server_;
};

TEST_F(PortTakenTest, SilentListenerCountsAsFreeThenBindFails) {
  wire::ServiceProcess service(dir_.path().string());
  EXPECT_EQ(2, service.WaitForExit());
  EXPECT_TRUE(InOrder(wire::ServerLog(), {"Verifying duplicates", "Initializing backend..Starting server",
                                          "Port busy for the backend"}));
}

TEST_F(PortTakenTest, OtherServerIsReported) {
  AnswerWith("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  wire::ServiceProcess service(dir_.path().string());
  EXPECT_EQ(2, service.WaitForExit());
  EXPECT_TRUE(InOrder(wire::ServerLog(), {"Port busy for the backend..", "Duplicate server verification failed"}));
  EXPECT_EQ(std::string::npos, wire::ServerLog().find("Initializing backend"));
}

TEST_F(PortTakenTest, BrokenAnswerIsAnotherApplication) {
  AnswerWith("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel");
  wire::ServiceProcess service(dir_.path().string());
  EXPECT_EQ(2, service.WaitForExit());
  EXPECT_TRUE(InOrder(wire::ServerLog(), {"Socket seems to be used by another application",
                                          "Duplicate server verification failed"}));
}

TEST(EntryTest, PreparesTheLogFolders) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
  };
  const Case kCases[] = {
      {"logs is a file", [](const fs::path& dir) { test_support::WriteFile((dir / "logs").string(), "x"); }},
      {"logs is a folder",
       [](const fs::path& dir) {
         fs::create_directories(dir / "logs" / "inner");
         test_support::WriteFile((dir / "logs" / "inner" / "f").string(), "x");
       }},
      {"log folder is a link",
       [](const fs::path& dir) {
         fs::create_directory(dir / "elsewhere");
         fs::create_directory_symlink(dir / "elsewhere", "/var/log/BrenvikVPNS");
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::remove_all("/var/log/BrenvikVPNS");
    c.plant(dir.path());
    {
      wire::ServiceProcess service(dir.path().string());
      ASSERT_TRUE(service.WaitUntilServing()) << service.Output();
      service.Signal(SIGINT);
      EXPECT_EQ(0, service.WaitForExit());
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "logs")));
    EXPECT_FALSE(fs::is_symlink("/var/log/BrenvikVPNS"));
    EXPECT_TRUE(fs::exists("/var/log/BrenvikVPNS/server.log"));
    if (fs::exists(dir.path() / "elsewhere")) {
      EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
    }
  }
}

}  // namespace
