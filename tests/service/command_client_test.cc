#include "service/command_client.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "service/command_server.h"
#include "service/tls_server.h"
#include "tasks/waiter_threads.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_credentials.h"

namespace service {
namespace {

namespace fs = std::filesystem;
using host::LogLevel;
using nlohmann::json;
using test_support::Credential;

// A TLS server on the command port (this test's own namespace) that
// answers every POST with `answer` and keeps the bodies it received.
class FakeService {
 public:
  explicit FakeService(std::string answer) : answer_(std::move(answer)) {
    context_ = MakeServerContext(Credential("BACK_SERVER_CERT_ONLY"), Credential("BACK_KEY_CONTENT"),
                                 Credential("CL_AUTH_CA_INTER"));
    std::error_code error;
    loop_ = std::make_unique<ServeLoop>(
        BindListener("127.0.0.1", 5006, error), MakeTlsTransportFactory(context_.get()),
        [this](const Request& request, ResponseSink& sink) {
          {
            std::lock_guard lock(mutex_);
            bodies_.push_back(request.body);
          }
          sink.Send(ResponseHead(200, "OK") + "Content-type: text/html\r\n\r\n" + answer_);
        },
        [](std::string_view, std::string_view) {});
    thread_ = std::thread([this] { loop_->Run(wake_.read_fd()); });
  }
  ~FakeService() {
    wake_.Notify('s');
    thread_.join();
  }

  // Handshakes that resumed an earlier session.
  long Resumed() const { return SSL_CTX_sess_hits(context_.get()); }

  std::vector<json> Requests() {
    std::lock_guard lock(mutex_);
    std::vector<json> parsed;
    for (const std::string& body : bodies_) parsed.push_back(json::parse(body));
    return parsed;
  }

 private:
  std::string answer_;
  SslContextPtr context_;
  WakePipe wake_;
  std::unique_ptr<ServeLoop> loop_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> bodies_;
};

class CommandClientTest : public ::testing::Test {
 protected:
  void TearDown() override {
    tasks::JoinWaiterThreads();
    AUTH_KEY_FILE.reset();
  }

  // The client-authentication files left in the temporary folder.
  std::vector<std::string> AuthFilesLeft() {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(temp_.path())) {
      if (entry.path().filename().string().starts_with("mvLOKecsEpki")) left.push_back(entry.path());
    }
    return left;
  }

  test_support::ScopedEnv settings_{"KOVRA_SETTINGS_DIR", test_support::TestCredentialsDir()};
  test_support::TempDir temp_;
  test_support::ScopedEnv tmpdir_{"TMPDIR", temp_.path().string()};
  test_support::LogCapture log_;
  RootProcessExec client_;
};

TEST_F(CommandClientTest, ResultIsTheAnswerReadAsANumber) {
  struct Case {
    std::string answer;
    int result;
  };
  const Case kCases[] = {
      {"-1", -1}, {"1", 1}, {"4242", 4242}, {"", -1}, {"12abc", -1}, {"-5", -1}, {"99999999999", -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.answer);
    FakeService service(c.answer);
    EXPECT_EQ(c.result, client_.perform("delete", json::array({"claca.crt"}), /*threaded=*/false));
    ASSERT_EQ(1u, service.Requests().size());
    json sent = service.Requests().front();
    EXPECT_EQ("delete", sent["operation"]);
    EXPECT_EQ(json::array({"claca.crt"}), sent["args"]);
    tasks::JoinWaiterThreads();
    EXPECT_THAT(AuthFilesLeft(), ::testing::IsEmpty()) << "the request removes the file it made";
  }
  EXPECT_TRUE(log_.Messages(LogLevel::kError).empty());
}

TEST_F(CommandClientTest, KeysGoInTheirOrderAndNumbersAreDistinct) {
  FakeService service("7");
  tasks::request_no = 10000;
  std::thread other([this] { client_.perform("init_openvpn", json::array(), false); });
  client_.perform("killall_openvpn", json::array(), false);
  other.join();
  std::vector<json> sent = service.Requests();
  ASSERT_EQ(2u, sent.size());
  EXPECT_NE(sent[0]["request_no"], sent[1]["request_no"]);
  for (const json& request : sent) {
    EXPECT_TRUE(request["request_no"] == 10001 || request["request_no"] == 10002) << request;
  }
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "RP Exec 1000"));
}

TEST_F(CommandClientTest, WireOrderOfTheRequest) {
  nlohmann::ordered_json request = {{"request_no", 5}, {"args", json::array()}, {"operation", "x"}};
  EXPECT_EQ(R"({"request_no":5,"args":[],"operation":"x"})", request.dump());
}

TEST_F(CommandClientTest, ThreadedSendReturnsAtOnceAndStillArrives) {
  FakeService service("1");
  EXPECT_EQ(std::nullopt, client_.perform("killall_openvpn", json::array(), /*threaded=*/true));
  tasks::JoinWaiterThreads();
  EXPECT_EQ(1u, service.Requests().size());
}

TEST_F(CommandClientTest, ServiceNotRunning) {
  EXPECT_EQ(-1, client_.perform("init_openvpn", json::array(), false));
  EXPECT_EQ(1u, log_.Messages(LogLevel::kError).size());
  tasks::JoinWaiterThreads();
  EXPECT_THAT(AuthFilesLeft(), ::testing::IsEmpty());
  SendOutcome outcome = SendTaskRequest({{"request_no", 1}, {"args", json::array()}, {"operation", "x"}});
  EXPECT_EQ(SendFailure::kNotRunning, outcome.failure);
}

TEST_F(CommandClientTest, RawDescriptorsAreNeverSent) {
  FakeService service("1");
  tasks::CommandDescriptor descriptor;
  descriptor.cmd = "reboot";
  EXPECT_EQ(-1, client_.execute(descriptor));
  EXPECT_TRUE(log_.Contains(LogLevel::kError, "RPExec isnt allowed commands anymore"));
  EXPECT_TRUE(service.Requests().empty());
}

TEST_F(CommandClientTest, KeptAuthenticationFileIsUsedAndKept) {
  FakeService service("3");
  const std::string kept = temp_.File("kept.pem");
  fs::copy_file(Credential("extra/client.pem"), kept);
  AUTH_KEY_FILE = kept;
  EXPECT_EQ(3, client_.perform("delete", json::array({"claca.crt"}), false));
  tasks::JoinWaiterThreads();
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_THAT(AuthFilesLeft(), ::testing::IsEmpty()) << "none made";

  AUTH_KEY_FILE = temp_.File("missing.pem");
  EXPECT_EQ(3, client_.perform("delete", json::array({"claca.crt"}), false));
  tasks::JoinWaiterThreads();
  EXPECT_FALSE(fs::exists(temp_.File("missing.pem")));
  EXPECT_THAT(AuthFilesLeft(), ::testing::IsEmpty()) << "the one made was removed";
}

// A process that keeps its authentication file resumes its TLS session:
// only the first request pays for a full handshake.
TEST_F(CommandClientTest, LaterRequestsResumeTheSession) {
  FakeService service("3");
  const std::string kept = temp_.File("kept.pem");
  fs::copy_file(Credential("extra/client.pem"), kept);
  AUTH_KEY_FILE = kept;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(3, client_.perform("delete", json::array({"claca.crt"}), false));
  EXPECT_EQ(2, service.Resumed());
  EXPECT_EQ(3u, service.Requests().size());
}

TEST_F(CommandClientTest, CertificatesThatDoNotMatchAreRefused) {
  FakeService service("1");
  // A client key of another set: the service refuses the handshake.
  test_support::TempDir other;
  for (const auto& entry : fs::directory_iterator(test_support::TestCredentialsDir())) {
    if (entry.is_regular_file()) fs::copy_file(entry.path(), other.path() / entry.path().filename());
  }
  fs::copy_file(Credential("extra/self.crt"), other.path() / "CL_AUTH_CERT_ONLY", fs::copy_options::overwrite_existing);
  fs::copy_file(Credential("extra/self.key"), other.path() / "CL_AUTH_KEY_CONTENT", fs::copy_options::overwrite_existing);
  {
    test_support::ScopedEnv settings("KOVRA_SETTINGS_DIR", other.path().string());
    SendOutcome outcome = SendTaskRequest({{"request_no", 1}, {"args", json::array()}, {"operation", "x"}});
    EXPECT_EQ(SendFailure::kTls, outcome.failure) << outcome.error;
    EXPECT_EQ(-1, outcome.result);
  }
  // A service CA that did not issue the service's certificate: we refuse.
  fs::copy_file(Credential("CA_INTER"), other.path() / "BACK_CA_INTER", fs::copy_options::overwrite_existing);
  fs::copy_file(Credential("CL_AUTH_CERT_ONLY"), other.path() / "CL_AUTH_CERT_ONLY", fs::copy_options::overwrite_existing);
  fs::copy_file(Credential("CL_AUTH_KEY_CONTENT"), other.path() / "CL_AUTH_KEY_CONTENT",
                fs::copy_options::overwrite_existing);
  test_support::ScopedEnv settings("KOVRA_SETTINGS_DIR", other.path().string());
  SendOutcome outcome = SendTaskRequest({{"request_no", 1}, {"args", json::array()}, {"operation", "x"}});
  EXPECT_EQ(SendFailure::kTls, outcome.failure) << outcome.error;
  EXPECT_TRUE(service.Requests().empty());
}

TEST_F(CommandClientTest, UnreadableCredentialsAreASetupFailure) {
  test_support::TempDir empty;
  test_support::ScopedEnv settings("KOVRA_SETTINGS_DIR", empty.path().string());
  SendOutcome outcome = SendTaskRequest({{"request_no", 1}, {"args", json::array()}, {"operation", "x"}});
  EXPECT_EQ(SendFailure::kSetup, outcome.failure);
  EXPECT_NE(std::string::npos, outcome.error.find("BACK_CA_INTER")) << outcome.error;
}

}  // namespace
}  // namespace service
