// The real kovra-rp, spoken to over loopback with raw sockets. Each test
// runs in namespaces of its own (see namespace_main.cc).

#include <netinet/in.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/constants.h"
#include "service/command_client.h"
#include "service/command_server.h"
#include "service/serve_loop.h"
#include "tasks/waiter_threads.h"
#include "tasks/app_role.h"
#include "tests/service/wire_client.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_credentials.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using wire::Answer;
using wire::ParseAnswer;

constexpr char kOkStatus[] = "HTTP/1.0 200 OK";


using test_support::CommandResult;

// Runs a real peer (curl, openssl) through the shell.
CommandResult RunPeer(const std::string& command) { return test_support::RunShell(command); }

bool WaitUntilGone(const fs::path& path) {
  for (int i = 0; i < 250 && fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return !fs::exists(path);
}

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
  EXPECT_TRUE(InOrder(wire::ServerLog(), {wire::ServicePath(dir_.path()), "Starting backend", "Verifying duplicates",
                                          "Ovpn configuration manager initialization complete",
                                          "Initializing backend..Starting server",
                                          "Initialized ports for backend", "Starting backend server"}))
      << wire::ServerLog();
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
      // A NUL ends the parser's input: what follows must not pass unseen.
      {std::string("{}\0[[[", 6), "", "task request is not JSON (at byte 3)"},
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

// The log line written once a request has been served; up to 5 s for it
// to reach the file. Only what the log holds past byte `from` is looked
// at, so that a case finds its own line, never an earlier case's.
std::string RequestLine(const std::string& start, size_t from = 0) {
  for (int i = 0; i < 250; ++i) {
    const std::string log = wire::ServerLog();
    const size_t at = log.find(start, from);
    if (at != std::string::npos) return log.substr(at, log.find('\n', at) - at);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

// Who asked for what: every request leaves one line with its number, its
// operation, the outcome and the time taken, refusals and bad requests
// included; the peer's values in it are escaped and cut short.
TEST_F(ServingTest, EachRequestLeavesOneLine) {
  struct Case {
    std::string request;
    std::string line;  // the line's start, up to the time taken
  };
  const std::string long_operation(500, 'o');
  // Windows names no account for a loopback peer.
  const std::string root = wire::UnderWine() ? "" : " from uid 0 (root)";
  const Case kCases[] = {
      {"GET / HTTP/1.0\r\n\r\n", "Request GET" + root + ": answered in "},
      {wire::PostRequest(R"({"request_no": 20001, "args": [], "operation": "no_such_task"})"),
       "Request POST 20001 no_such_task" + root + ": -1, unknown operation in "},
      {wire::PostRequest(R"({"request_no": 20002, "args": "x", "operation": "delete"})"),
       "Request POST 20002 delete" + root + ": -1, the arguments are no list in "},
      {wire::PostRequest(R"({"request_no": 20003, "args": ["/etc/passwd"], "operation": "delete"})"),
       "Request POST 20003 delete" + root + ": -1, refused by the task in "},
      {wire::PostRequest(R"({"request_no": 20004, "args": [5], "operation": "disconnect_openvpn"})"),
       "Request POST 20004 disconnect_openvpn" + root +
           ": -1, refused: no OpenVPN started by the service is running in "},
      {wire::PostRequest(R"({"request_no": "20005\r\nSECURITY: forged", "args": [], "operation": ")" +
                         long_operation + R"("})"),
       "Request POST 20005\\r\\nSECURITY: forged " + std::string(64, 'o') + "..." + root + ": -1, unknown operation in "},
      {wire::PostRequest("not json"), "Request POST" + root + ": failed (the next line says why) in "},
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "Request POST" + root + ": no task request, nothing done in "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    wire::Exchange(c.request);
    EXPECT_EQ(c.line, RequestLine(c.line).substr(0, c.line.size())) << wire::ServerLog();
    EXPECT_NE(std::string::npos, RequestLine(c.line).find(" ms", c.line.size())) << RequestLine(c.line);
  }
  EXPECT_EQ(std::string::npos, wire::ServerLog().find("\nSECURITY: forged"));
  EXPECT_EQ(std::string::npos, wire::ServerLog().find(long_operation));
  // A peer refused in the handshake is one line too, counted with the
  // other drops when they come fast.
  CommandResult refused = RunPeer("curl -s -S --noproxy '*' --max-time 10 --cacert " +
                                  test_support::Credential("BACK_CA_INTER") + " https://127.0.0.1:5006/");
  EXPECT_NE(0, refused.status);
  EXPECT_NE("", RequestLine("Connection dropped: TLS handshake refused: ")) << wire::ServerLog();
}

// The kernel tells which account owns the peer's socket. By default only
// root and members of "kovra" are served, so a copied client key alone
// does not open the service to another account; a setting can say
// otherwise.
TEST(PeerAccounts, RootAndMembersOnlyUnlessTheSettingSaysOtherwise) {
  if (wire::UnderWine()) GTEST_SKIP() << "Windows looks up no account for a loopback peer";
  // Settings of this test's own (a copy of the test credentials), and the
  // client's certificate and key where the account "nobody" can read them.
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path settings = dir.path() / "settings";
  fs::copy(test_support::TestCredentialsDir(), settings, fs::copy_options::recursive);
  test_support::ScopedEnv settings_dir("KOVRA_SETTINGS_DIR", settings.string());
  const std::string client = dir.File("client.pem"), ca = dir.File("ca.pem");
  fs::copy_file(test_support::Credential("extra/client.pem"), client);
  fs::copy_file(test_support::Credential("BACK_CA_INTER"), ca);
  fs::permissions(client, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(ca, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // A group file in which "nobody" is a member of "kovra", for this
  // test's mount namespace only.
  std::string groups = test_support::ReadFile("/etc/group");
  const size_t kovra = groups.find("\nkovra:");
  if (kovra == std::string::npos) {
    groups += "kovra:x:64990:nobody\n";
  } else {
    const size_t end = groups.find('\n', kovra + 1);
    const std::string line = groups.substr(kovra + 1, end - kovra - 1);
    groups.replace(kovra + 1, line.size(), line + (line.back() == ':' ? "nobody" : ",nobody"));
  }
  test_support::WriteFile(dir.File("group"), groups);
  fs::permissions(dir.File("group"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  struct Case {
    const char* name;
    const char* setting;  // PEER_MEMBERS_ONLY, or none
    bool member;          // "nobody" in the group
    bool served;
    std::string logged;
  };
  const Case kCases[] = {
      {"an outsider with the key", nullptr, false, false,
       "SECURITY: refusing a connection from uid 65534 (nobody), neither root nor a member of the group \"kovra\""},
      {"a member", nullptr, true, true, "Request GET from uid 65534 (nobody): answered"},
      {"an outsider, every account allowed", "0\n", false, true, "Request GET from uid 65534 (nobody): answered"},
      {"an outsider, the setting says yes", "1\n", false, false, "SECURITY: refusing a connection from uid 65534"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(settings / "PEER_MEMBERS_ONLY");
    if (c.setting != nullptr) test_support::WriteFile((settings / "PEER_MEMBERS_ONLY").string(), c.setting);
    if (c.member) {
      ASSERT_EQ(0, ::mount(dir.File("group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr));
    }
    {
      fs::create_directory(dir.File(c.name));
      const size_t from = wire::ServerLog().size();  // this case's lines only
      wire::ServiceProcess service(dir.File(c.name));
      ASSERT_TRUE(service.WaitUntilServing()) << service.Output();
      CommandResult result = RunPeer("setpriv --reuid 65534 --regid 65534 --clear-groups curl -s -S -i --noproxy '*' "
                                     "--max-time 10 --cacert " + ca + " --cert " + client + " https://127.0.0.1:5006/");
      EXPECT_EQ(c.served, result.output.find("BrenvikRPExecServer") != std::string::npos) << result.output;
      EXPECT_NE("", RequestLine(c.logged, from)) << wire::ServerLog().substr(from);
      service.Signal(SIGINT);
      EXPECT_EQ(0, service.WaitForExit()) << service.Output();
    }
    if (c.member) {
      ASSERT_EQ(0, ::umount("/etc/group"));
    }
  }
}

TEST_F(ServingTest, PostRunsAnAllowedDeletion) {
  const std::string key = dir_.File("bgserver.key");
  test_support::WriteFile(key, "secret");
  // A request number holding line ends must not write lines of its own.
  Answer answer = ParseAnswer(wire::Exchange(wire::PostRequest(
      R"({"request_no": "10001\r\nSECURITY: forged\u001b[2J", "args": ["bgserver.key"], "operation": "delete"})")));
  ASSERT_FALSE(answer.body.empty());
  EXPECT_GT(std::stoi(answer.body), 1) << "a process id";
  for (int i = 0; i < 250 && fs::exists(key); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(fs::exists(key));
  std::string log;
  for (int i = 0; i < 250 && log.find("RN10001") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = wire::ServerLog();
  }
  EXPECT_NE(std::string::npos, log.find("RN10001\\r\\nSECURITY: forged\\x1b[2J, R:")) << log;
  EXPECT_EQ(std::string::npos, log.find("\nSECURITY: forged")) << log;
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
    // This case's lines only: a cap set too high would leave the "just
    // above 16 MiB" peer to its deadline, and an earlier case's refusal
    // must not stand in for the line this one should have caused.
    const size_t from = wire::ServerLog().size();
    EXPECT_EQ("", wire::Exchange(c.request));
    EXPECT_NE("", RequestLine(c.logged, from)) << wire::ServerLog().substr(from);
    ExpectServing();
  }
  EXPECT_EQ(std::string::npos, wire::ServerLog().find(std::string(100, 'a'))) << "the head is never logged";
}

// The first bytes of a TLS ClientHello, and then nothing more.
constexpr char kHalfClientHello[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03";

TEST_F(ServingTest, SlowPeersDoNotHoldOthers) {
  // A silent peer, one inside its handshake, one that stops inside its
  // head, and one that announces a large body and sends a little of it.
  common::UniqueFd silent = wire::Connect();
  common::UniqueFd half_hello = wire::Connect();
  ASSERT_TRUE(wire::SendAll(half_hello.get(), std::string_view(kHalfClientHello, sizeof(kHalfClientHello) - 1)));
  wire::TlsPeer half_head(test_support::Credential("extra/client.pem"));
  wire::TlsPeer half_body(test_support::Credential("extra/client.pem"));
  ASSERT_TRUE(half_head.Send("POST / HTTP/1.1\r\nContent-Le"));
  ASSERT_TRUE(half_body.Send("POST / HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n{\"a\""));
  ExpectServing();
  Answer answer = ParseAnswer(wire::Exchange(wire::PostRequest("{}")));
  EXPECT_EQ("-1", answer.body);
  // Each is closed without an answer once its deadline has passed.
  for (int fd : {silent.get(), half_hello.get()}) {
    EXPECT_EQ("", wire::ReadUntilClosed(fd, std::chrono::seconds(15)));
  }
  EXPECT_EQ("", half_head.ReadUntilClosed());
  EXPECT_EQ("", half_body.ReadUntilClosed());
  EXPECT_NE(std::string::npos, wire::ServerLog().find("Connection dropped: no complete request within 5000 ms"));
}

TEST_F(ServingTest, CommandClientGetsThroughHeldConnections) {
  std::vector<common::UniqueFd> held;
  for (int i = 0; i < 20; ++i) {
    held.push_back(wire::Connect());
    held.push_back(wire::Connect());
    ASSERT_TRUE(wire::SendAll(held.back().get(), std::string_view(kHalfClientHello, sizeof(kHalfClientHello) - 1)));
  }
  nlohmann::ordered_json request = {{"request_no", 10001}, {"args", {"bgserver.key"}}, {"operation", "delete"}};
  service::SendOutcome outcome = service::SendTaskRequest(request);
  tasks::JoinWaiterThreads();
  EXPECT_EQ(service::SendFailure::kNone, outcome.failure) << outcome.error;
  EXPECT_GT(outcome.result, 1) << outcome.body;
}

TEST_F(ServingTest, HandshakeMatrix) {
  using test_support::Credential;
  const std::string ca = " --cacert " + Credential("BACK_CA_INTER");
  const std::string client = " --cert " + Credential("extra/client.pem");
  struct Case {
    std::string name, options;
    bool served;
  };
  const Case kCases[] = {
      {"client certificate", client, true},
      {"client certificate, TLS 1.2", client + " --tlsv1.2 --tls-max 1.2", true},
      {"client certificate, TLS 1.3", client + " --tlsv1.3", true},
      {"no certificate", "", false},
      {"listener certificate", " --cert " + Credential("SERVER_CERT_ONLY") + " --key " + Credential("KEY_CONTENT"), false},
      {"service certificate",
       " --cert " + Credential("BACK_SERVER_CERT_ONLY") + " --key " + Credential("BACK_KEY_CONTENT"), false},
      {"self-signed", " --cert " + Credential("extra/self.crt") + " --key " + Credential("extra/self.key"), false},
      {"expired", " --cert " + Credential("extra/expired.crt") + " --key " + Credential("extra/expired.key"), false},
      {"expired, TLS 1.2",
       " --tlsv1.2 --tls-max 1.2 --cert " + Credential("extra/expired.crt") + " --key " + Credential("extra/expired.key"),
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CommandResult result = RunPeer("curl -s -S -i --noproxy '*' --max-time 10" + ca + c.options + " https://127.0.0.1:5006/");
    if (c.served) {
      EXPECT_EQ(0, result.status) << result.output;
      EXPECT_NE(std::string::npos, result.output.find("HTTP/1.0 200 OK")) << result.output;
      EXPECT_NE(std::string::npos, result.output.find("BrenvikRPExecServer")) << result.output;
    } else {
      EXPECT_NE(0, result.status) << result.output;
      EXPECT_EQ(std::string::npos, result.output.find("HTTP/")) << result.output;
    }
  }
  // Versions below 1.2, offered by a client that is willing to speak them.
  for (const char* version : {"-tls1", "-tls1_1"}) {
    SCOPED_TRACE(version);
    CommandResult result =
        RunPeer(std::string("printf 'GET / HTTP/1.0\\r\\n\\r\\n' | timeout 10 openssl s_client -quiet -connect 127.0.0.1:5006 ") +
            version + " -cipher DEFAULT@SECLEVEL=0 -cert " + Credential("extra/client.pem") + " -CAfile " +
            Credential("BACK_CA_INTER"));
    EXPECT_NE(std::string::npos, result.output.find("alert protocol version")) << result.output;
    EXPECT_EQ(std::string::npos, result.output.find("BrenvikRPExecServer"));
  }
  ExpectServing();
}

TEST_F(ServingTest, KovraCtlPrintsTheResult) {
  const std::string ctl = KOVRA_CTL_PATH;
  struct Case {
    std::string arguments;
    int status;
    std::string output;  // a part of what it prints
  };
  const Case kCases[] = {
      {"delete /etc/passwd", 1, "-1\nkovra-ctl: the service refused the request"},
      {"send no_such_operation", 1, "-1"},
      {"send delete '[\"claca.crt\"]'", 0, ""},
      {"send delete 'not json'", 1, "JSON_ARGS must be a JSON list"},
      {"delete", 2, "NAME is required"},
      {"--help", 0, "force-killall"},
      {"--help", 0, "the folder $KOVRA_SETTINGS_DIR, or /etc/kovra when it is not set"},
      {"--help", 0, "The service's log: /var/log/BrenvikVPNS/server.log"},
      {"delete --help", 0, "/tmp/bnkserver.crt, /tmp/bnkserver.key, bgserver.crt, bgserver.key, claca.crt"},
      {"send --help", 0, "connect_openvpn, delete, disconnect_openvpn, flush_dns"},
      // OpenVPN would ask for what is missing on a terminal: refused before
      // anything is sent.
      {"connect /etc/hostname --credentials /dev/null", 1, "/dev/null: the credentials are empty"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.arguments);
    CommandResult result = RunPeer(ctl + " " + c.arguments);
    EXPECT_EQ(c.status, result.status) << result.output;
    EXPECT_NE(std::string::npos, result.output.find(c.output)) << result.output;
  }
  CommandResult deleted = RunPeer(ctl + " delete bgserver.key");
  EXPECT_EQ(0, deleted.status) << deleted.output;
  EXPECT_GT(std::stoi(deleted.output), 1);
  // Nothing of kovra-ctl's stays in the shared /tmp for another account to
  // find, or to own before it.
  EXPECT_FALSE(fs::exists(tasks::AppRole::Instance().BACK_CA_FILE_NAME()));
}

TEST(KovraCtl, SaysWhenTheServiceIsNotRunning) {
  CommandResult result = RunPeer(std::string(KOVRA_CTL_PATH) + " killall");
  EXPECT_EQ(1, result.status);
  EXPECT_NE(std::string::npos, result.output.find("the command service is not running")) << result.output;
}

// A member of the key's group whose key the group cannot read learns the
// file's owner and mode; anyone else learns that the group decides.
TEST(KovraCtlSetup, AnUnreadableClientKeyIsExplained) {
  TempDir settings;
  fs::permissions(settings.path(), fs::perms(0755));
  for (const auto& entry : fs::directory_iterator(test_support::TestCredentialsDir())) {
    if (!entry.is_regular_file()) continue;
    const fs::path copy = settings.path() / entry.path().filename();
    fs::copy_file(entry.path(), copy);
    fs::permissions(copy, fs::perms(0644));
  }
  const std::string key = settings.File("CL_AUTH_KEY_CONTENT");
  struct Case {
    mode_t mode;
    gid_t group;
    const char* said;
  };
  const Case kCases[] = {
      {0600, 65534, "the file belongs to root:nogroup with mode 0600, which its group cannot read"},
      {0640, 0, "only root and members of the group \"root\" may send requests"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.said);
    ASSERT_EQ(0, ::chown(key.c_str(), 0, c.group));
    ASSERT_EQ(0, ::chmod(key.c_str(), c.mode));
    // uid and gid 65534 (nobody, nogroup), no other group.
    CommandResult result = RunPeer("env HOME=/tmp KOVRA_SETTINGS_DIR=" + settings.path().string() +
                                   " setpriv --reuid 65534 --regid 65534 --clear-groups " + KOVRA_CTL_PATH +
                                   " send no_such_operation");
    EXPECT_EQ(1, result.status) << result.output;
    EXPECT_NE(std::string::npos, result.output.find(c.said)) << result.output;
  }
}

TEST_F(ServingTest, NoServiceCredentialFileOutlivesTheStart) {
  for (const char* name : {"bgserver.crt", "bgserver.key", "claca.crt"}) {
    EXPECT_TRUE(WaitUntilGone(dir_.path() / name)) << name;
  }
}

TEST_F(ServingTest, DropsTheOldestBeyond64Pending) {
  using Clock = std::chrono::steady_clock;
  // Timed from before the first connect: the service starts the first
  // peer's deadline later, at its accept, so a close seen less than
  // kRequestDeadline from here is the drop and never the deadline, however
  // slowly a loaded machine lets the peers connect.
  const Clock::time_point start = Clock::now();
  std::vector<common::UniqueFd> peers;
  for (size_t i = 0; i <= service::kMaxPendingConnections; ++i) {
    peers.push_back(wire::Connect());
    ASSERT_TRUE(peers.back().valid());
  }
  // Waited for well past the deadline, so that a slow drop shows as late
  // rather than as missing.
  pollfd first{peers[0].get(), POLLIN, 0};
  ASSERT_EQ(1, ::poll(&first, 1, 2 * service::kRequestDeadline.count()))
      << "the oldest peer still open " << 2 * service::kRequestDeadline.count() << " ms on";
  const auto closed_after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  char byte;
  EXPECT_EQ(0, ::recv(peers[0].get(), &byte, 1, 0));
  ASSERT_LT(closed_after, service::kRequestDeadline)
      << "the oldest peer was closed only once its deadline could have closed it, not by the bound";
  // Every newer peer is still held (their deadlines are later still).
  for (size_t i = 1; i < peers.size(); ++i) {
    pollfd newer{peers[i].get(), POLLIN, 0};
    EXPECT_EQ(0, ::poll(&newer, 1, 0)) << "peer " << i << " closed too";
  }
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
  // The secure directory is there while serving (Windows uses the
  // account's temporary folder); session files come only with sessions
  // (the end-to-end tests follow them).
  if (!wire::UnderWine()) {
    EXPECT_TRUE(fs::is_directory("/var/lib/kovra"));
  }
  EXPECT_EQ(std::vector<std::string>{}, wire::SessionFiles());
  service_->Signal(SIGINT);
  EXPECT_EQ(0, service_->WaitForExit());
  EXPECT_TRUE(InOrder(wire::ServerLog(), {"Starting backend server", "Backend exiting KeybInt", "Cleaned up ovpn cfg"}));
  EXPECT_EQ(std::vector<std::string>{}, wire::SessionFiles());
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
  // Windows ends the probe's blocking reads after SO_RCVTIMEO; Wine keeps
  // the setting but never applies it, so there the probe would wait on the
  // silent listener for ever.
  if (wire::UnderWine()) GTEST_SKIP() << "Wine ignores SO_RCVTIMEO on a blocking receive";
  wire::ServiceProcess service(dir_.path().string());
  EXPECT_EQ(2, service.WaitForExit());
  EXPECT_TRUE(InOrder(wire::ServerLog(), {"Verifying duplicates", "Initializing backend..Starting server",
                                          "Port busy for the backend"}))
      << wire::ServerLog();
}

TEST_F(PortTakenTest, PlainProgramIsAnotherApplication) {
  AnswerWith("HTTP/1.0 200 OK\r\nContent-Length: 19\r\n\r\nBrenvikRPExecServer");
  wire::ServiceProcess service(dir_.path().string());
  EXPECT_EQ(2, service.WaitForExit());
  EXPECT_TRUE(InOrder(wire::ServerLog(), {"Socket seems to be used by another application",
                                          "Duplicate server verification failed"}));
  EXPECT_EQ(std::string::npos, wire::ServerLog().find("Initializing backend"));
}

TEST(PortTaken, OtherHttpsServerIsReported) {
  // A real HTTPS server that accepts the probe and answers its own page.
  TempDir dir;
  const std::string command = "exec openssl s_server -quiet -www -accept 127.0.0.1:5006 -cert " +
                              test_support::Credential("SERVER_CERT_ONLY") + " -key " +
                              test_support::Credential("KEY_CONTENT");
  FILE* server = ::popen(command.c_str(), "w");
  ASSERT_NE(nullptr, server);
  for (int i = 0; i < 250 && !wire::Connect().valid(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    wire::ServiceProcess service(dir.path().string());
    EXPECT_EQ(2, service.WaitForExit());
  }
  EXPECT_TRUE(InOrder(wire::ServerLog(), {"Port busy for the backend..", "Duplicate server verification failed"}));
  RunPeer("pkill -f 'openssl s_server -quiet -www -accept 127.0.0.1:5006'");
  ::pclose(server);
}

// systemd's Type=notify: READY=1 arrives once requests are served.
TEST(ServiceManager, ReadyIsSentWhenServing) {
  if (wire::UnderWine()) GTEST_SKIP() << "systemd's notification: Linux only";
  TempDir dir;
  const std::string path = dir.File("notify");
  common::UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  std::strncpy(where.sun_path, path.c_str(), sizeof(where.sun_path) - 1);
  ASSERT_EQ(0, ::bind(socket.get(), reinterpret_cast<sockaddr*>(&where), sizeof(where)));
  test_support::ScopedEnv notify("NOTIFY_SOCKET", path);
  wire::ServiceProcess service(dir.path().string());
  pollfd entry{socket.get(), POLLIN, 0};
  ASSERT_EQ(1, ::poll(&entry, 1, 20000)) << service.Output();
  char message[256] = {};
  ASSERT_GT(::recv(socket.get(), message, sizeof(message) - 1, 0), 0);
  EXPECT_STREQ("READY=1", message);
  EXPECT_NE(std::string::npos, wire::Exchange("GET / HTTP/1.0\r\n\r\n").find("BrenvikRPExecServer"));
  service.Signal(SIGINT);
  EXPECT_EQ(0, service.WaitForExit());
}

// Socket activation: the port is opened by the service manager, before
// any other account could take it, and passed on. The service serves it
// without looking for another instance; a socket passed to some other
// process is none of its business, and it binds the port itself.
TEST(ServiceManager, ServesTheSocketItWasPassed) {
  if (wire::UnderWine()) GTEST_SKIP() << "socket activation: Linux only";
  struct Case {
    const char* name;
    bool for_us;
  };
  for (const Case& c : {Case{"passed to the service", true}, Case{"passed to another process", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::error_code error;
    common::UniqueFd listener = service::BindListener(common::TCP_IP, common::DEF_CMD_PORT, error);
    ASSERT_TRUE(listener.valid()) << error.message();
    const size_t logged_before = wire::ServerLog().size();
    wire::ServiceProcess service(dir.path().string(), listener.get(), c.for_us);
    if (!c.for_us) {
      // It found the port taken, by a socket that it was not given.
      EXPECT_EQ(2, service.WaitForExit()) << service.Output();
      EXPECT_EQ(std::string::npos, wire::ServerLog().find("Serving the listening socket", logged_before));
      continue;
    }
    listener.reset();  // the service holds its own copy now
    ASSERT_TRUE(service.WaitUntilServing()) << service.Output() << wire::ServerLog();
    const std::string log = wire::ServerLog();
    EXPECT_TRUE(InOrder(log, {"Starting backend", "Serving the listening socket that the service manager passed",
                              "Initialized ports for backend"}))
        << log;
    EXPECT_EQ(std::string::npos, log.find("Verifying duplicates")) << log;
    // Closed on exec: no OpenVPN or script that the service starts holds
    // the port.
    const std::string fdinfo = test_support::ReadFile("/proc/" + std::to_string(service.pid()) + "/fdinfo/3");
    const size_t flags = fdinfo.find("flags:\t");
    ASSERT_NE(std::string::npos, flags) << fdinfo;
    EXPECT_NE(0, std::stoi(fdinfo.substr(flags + 7), nullptr, 8) & O_CLOEXEC) << fdinfo;
    service.Signal(SIGINT);
    EXPECT_EQ(0, service.WaitForExit()) << service.Output();
  }
}

// A socket unit can name any address. A passed listener that listens
// anywhere but 127.0.0.1:5006 would open the service to other hosts: it is
// left alone, the log says why, and the service binds the port itself.
TEST(ServiceManager, APassedSocketElsewhereIsNotServed) {
  if (wire::UnderWine()) GTEST_SKIP() << "socket activation: Linux only";
  const int kOtherPort = common::DEF_CMD_PORT + 1;
  for (const char* address : {"0.0.0.0", "127.0.0.1"}) {
    SCOPED_TRACE(address);
    TempDir dir;
    std::error_code error;
    common::UniqueFd listener = service::BindListener(address, kOtherPort, error);
    ASSERT_TRUE(listener.valid()) << error.message();
    const size_t logged_before = wire::ServerLog().size();
    wire::ServiceProcess service(dir.path().string(), listener.get(), true);
    listener.reset();
    ASSERT_TRUE(service.WaitUntilServing()) << service.Output() << wire::ServerLog();
    const std::string log = wire::ServerLog().substr(logged_before);
    EXPECT_NE(std::string::npos,
              log.find("SECURITY: not serving the listening socket that the service manager passed (it listens on " +
                       std::string(address) + ":" + std::to_string(kOtherPort) +
                       ", not 127.0.0.1:5006): binding 127.0.0.1:5006 as when started by hand"))
        << log;
    EXPECT_EQ(std::string::npos, log.find("Serving the listening socket")) << log;
    // Nobody listens there any more: the service closed its copy.
    common::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in there{};
    there.sin_family = AF_INET;
    there.sin_port = htons(kOtherPort);
    there.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(0, ::connect(probe.get(), reinterpret_cast<sockaddr*>(&there), sizeof(there)));
    service.Signal(SIGINT);
    EXPECT_EQ(0, service.WaitForExit()) << service.Output();
  }
}

TEST(SetUpFailure, LeavesNoCredentialFileBehind) {
  // Settings whose service key does not belong to the service certificate.
  TempDir settings;
  for (const auto& entry : fs::directory_iterator(test_support::TestCredentialsDir())) {
    if (entry.is_regular_file()) fs::copy_file(entry.path(), settings.path() / entry.path().filename());
  }
  fs::copy_file(test_support::Credential("KEY_CONTENT"), settings.path() / "BACK_KEY_CONTENT",
                fs::copy_options::overwrite_existing);
  test_support::ScopedEnv env("KOVRA_SETTINGS_DIR", settings.path().string());
  TempDir dir;
  wire::ServiceProcess service(dir.path().string());
  EXPECT_EQ(1, service.WaitForExit());
  EXPECT_NE(std::string::npos, wire::ServerLog().find("key values mismatch")) << wire::ServerLog();
  for (const char* name : {"bgserver.crt", "bgserver.key", "claca.crt"}) {
    EXPECT_TRUE(WaitUntilGone(dir.path() / name)) << name;
  }
  EXPECT_FALSE(wire::Connect().valid());
}

TEST(SetUpFailure, MissingSettingIsNamed) {
  TempDir settings;
  test_support::ScopedEnv env("KOVRA_SETTINGS_DIR", settings.path().string());
  TempDir dir;
  wire::ServiceProcess service(dir.path().string());
  EXPECT_EQ(3, service.WaitForExit()) << "a status of its own, for the service manager";
  EXPECT_NE(std::string::npos, wire::ServerLog().find("setting CL_AUTH_KEY_CONTENT is missing")) << wire::ServerLog();
}

// How often `part` occurs in `text`.
int Occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

TEST(EntryTest, PreparesTheLogFolders) {
  if (wire::UnderWine()) GTEST_SKIP() << "the Linux log folders; Windows logs under the system root";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
    std::function<void(const fs::path&)> check;  // on the working directory afterwards
    bool noted;  // one line says that "logs" was left as it is
  };
  auto gone = [](const fs::path& dir) { EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "logs"))); };
  auto plant_target = [](const fs::path& dir) {
    fs::create_directories(dir / "target" / "inner");
    test_support::WriteFile((dir / "target" / "inner" / "f").string(), "kept");
  };
  auto target_intact = [](const fs::path& dir) {
    EXPECT_EQ("kept", test_support::ReadFile((dir / "target" / "inner" / "f").string()));
  };
  const Case kCases[] = {
      {"nothing named logs", [](const fs::path&) {}, gone, false},
      {"logs is a link to a folder",
       [&](const fs::path& dir) {
         plant_target(dir);
         fs::create_directory_symlink(dir / "target", dir / "logs");
       },
       [&](const fs::path& dir) {
         gone(dir);
         target_intact(dir);
       },
       false},
      {"logs is a link to nothing",
       [](const fs::path& dir) { fs::create_symlink(dir / "missing", dir / "logs"); }, gone, false},
      {"logs is an administrator's folder",
       [](const fs::path& dir) {
         fs::create_directories(dir / "logs" / "inner");
         test_support::WriteFile((dir / "logs" / "inner" / "f").string(), "kept");
       },
       [](const fs::path& dir) {
         EXPECT_EQ("kept", test_support::ReadFile((dir / "logs" / "inner" / "f").string()));
       },
       true},
      {"logs is a file",
       [](const fs::path& dir) { test_support::WriteFile((dir / "logs").string(), "kept"); },
       [](const fs::path& dir) { EXPECT_EQ("kept", test_support::ReadFile((dir / "logs").string())); }, true},
      {"log folder is a link",
       [](const fs::path& dir) {
         fs::create_directory(dir / "elsewhere");
         fs::create_directory_symlink(dir / "elsewhere", "/var/log/BrenvikVPNS");
       },
       [](const fs::path& dir) { EXPECT_TRUE(fs::is_empty(dir / "elsewhere")); }, false},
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
    c.check(dir.path());
    const std::string log = wire::ServerLog();
    EXPECT_EQ(c.noted ? 1 : 0, Occurrences(log, "Left " + (dir.path() / "logs").string() + " as it is")) << log;
    EXPECT_FALSE(fs::is_symlink("/var/log/BrenvikVPNS"));
    EXPECT_TRUE(fs::exists("/var/log/BrenvikVPNS/server.log"));
  }
}

}  // namespace
