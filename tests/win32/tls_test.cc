// The command port's TLS on Windows: credentials made by `credentials
// generate`'s code, the server context and transport over the Winsock
// serve loop, and the duplicate probe as the client, which presents the
// client key over a blocking socket with time limits.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/constants.h"
#include "common/socket.h"
#include "service/credentials.h"
#include "service/duplicate_probe.h"
#include "service/serve_loop.h"
#include "service/tls_server.h"
#include "tests/win32/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using service::ProbeOutcome;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(Win32Tls, TheServeLoopAnswersAPeerWithTheClientKeyAndNoOtherOne) {
  win32_test::TempDir temp(L"kovra-tls");
  const fs::path settings = temp.path() / "settings";
  service::GenerateOptions options;
  options.dir = settings.string();
  options.days = 2;
  ASSERT_EQ("", service::GenerateCredentials(options));
  auto setting = [&](const char* name) { return ReadText(settings / name); };

  // The files the service makes from its settings at start-up.
  WriteText(temp.path() / "chain.pem", setting("BACK_SERVER_CERT_ONLY") + setting("BACK_CA_INTER"));
  WriteText(temp.path() / "key.pem", setting("BACK_KEY_CONTENT"));
  WriteText(temp.path() / "client-ca.pem", setting("CL_AUTH_CA_INTER"));
  // What a sender presents: the client key, and a stranger's (the service's
  // own key, which no client authority signed).
  const std::string client = (temp.path() / "client.pem").string();
  const std::string stranger = (temp.path() / "stranger.pem").string();
  WriteText(client, setting("CL_AUTH_CERT_ONLY") + setting("CL_AUTH_CA_INTER") + setting("CL_AUTH_KEY_CONTENT"));
  WriteText(stranger, setting("BACK_SERVER_CERT_ONLY") + setting("BACK_KEY_CONTENT"));

  service::SslContextPtr context =
      service::MakeServerContext((temp.path() / "chain.pem").string(), (temp.path() / "key.pem").string(),
                                 (temp.path() / "client-ca.pem").string());
  ASSERT_NE(nullptr, context);

  common::UniqueSocket wake_reader, wake_writer;
  common::MakeSocketPair(wake_reader, wake_writer);
  std::error_code error;
  common::UniqueSocket listener = common::ListenTcp("127.0.0.1", 0, 64, error);
  ASSERT_TRUE(listener.valid()) << error.message();
  const int port = common::LocalPort(listener.get());
  // The banner of this service, so that the probe recognises it.
  auto loop = std::make_unique<service::ServeLoop>(
      std::move(listener), service::MakeTlsTransportFactory(context.get()),
      [](const service::Request&, service::ResponseSink& sink) {
        const std::string body = common::RP_RESPONSE_TEXT;
        sink.Send(service::ResponseHead(200, "OK") + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                  body);
      },
      [](std::string_view, std::string_view) {});
  std::future<void> ended = std::async(std::launch::async, [&] { loop->Run(wake_reader.get()); });

  EXPECT_EQ(ProbeOutcome::kOurInstance, service::ProbeCommandPort(port, &client));
  const ProbeOutcome refused = service::ProbeCommandPort(port, &stranger);
  EXPECT_NE(ProbeOutcome::kOurInstance, refused);
  EXPECT_NE(ProbeOutcome::kOtherServer, refused);
  // Plain HTTP gets no answer from a TLS port.
  EXPECT_NE(ProbeOutcome::kOurInstance, service::ProbeCommandPort(port, nullptr));

  common::SendSome(wake_writer.get(), "s", 1);
  ASSERT_EQ(std::future_status::ready, ended.wait_for(15s));
  ended.get();
  loop.reset();
  // Nobody on the port any more.
  EXPECT_EQ(ProbeOutcome::kFree, service::ProbeCommandPort(port, &client));
}

}  // namespace
