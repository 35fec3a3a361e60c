#include "tests/service/wire_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <openssl/ssl.h>

#include "tests/support/temp_dir.h"
#include "tests/support/test_credentials.h"

extern char** environ;

namespace wire {
namespace {

// Every service that a test binary with this file starts reads the test
// credentials, and keeps its own settings store in the test's private /tmp.
class ServiceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("KOVRA_SETTINGS_DIR", test_support::TestCredentialsDir().c_str(), 1);
    ::setenv("HOME", "/tmp", 1);
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

}  // namespace


using Clock = std::chrono::steady_clock;

common::UniqueFd Connect(int port) {
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0) return common::UniqueFd();
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string ReadUntilClosed(int fd, std::chrono::milliseconds limit) {
  std::string received;
  const auto end = Clock::now() + limit;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
  }
  return received;
}

TlsPeer::TlsPeer(const std::string& client_pem) : socket_(Connect()) {
  context_ = SSL_CTX_new(TLS_client_method());
  if (!socket_.valid() || context_ == nullptr) return;
  SSL_CTX_load_verify_locations(context_, test_support::Credential("BACK_CA_INTER").c_str(), nullptr);
  SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
  if (!client_pem.empty()) {
    SSL_CTX_use_certificate_chain_file(context_, client_pem.c_str());
    SSL_CTX_use_PrivateKey_file(context_, client_pem.c_str(), SSL_FILETYPE_PEM);
  }
  timeval limit{10, 0};
  ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  ssl_ = SSL_new(context_);
  SSL_set_fd(ssl_, socket_.get());
  SSL_set1_host(ssl_, "127.0.0.1");
  connected_ = SSL_connect(ssl_) == 1;
}

TlsPeer::~TlsPeer() {
  SSL_free(ssl_);
  SSL_CTX_free(context_);
}

bool TlsPeer::Send(std::string_view bytes) {
  size_t written = 0;
  return connected_ && (bytes.empty() || SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1);
}

std::string TlsPeer::ReadUntilClosed() {
  std::string received;
  char buffer[4096];
  size_t n = 0;
  while (connected_ && SSL_read_ex(ssl_, buffer, sizeof(buffer), &n) == 1) received.append(buffer, n);
  return received;
}

std::string Exchange(std::string_view request) {
  TlsPeer peer(test_support::Credential("extra/client.pem"));
  if (!peer.Send(request)) return {};
  return peer.ReadUntilClosed();
}

std::string PostRequest(std::string_view body) {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1:5006\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

Answer ParseAnswer(const std::string& raw) {
  Answer answer;
  size_t line_end = raw.find("\r\n");
  size_t head_end = raw.find("\r\n\r\n");
  if (line_end == std::string::npos || head_end == std::string::npos) return answer;
  answer.status_line = raw.substr(0, line_end);
  answer.head = raw.substr(line_end + 2, head_end - line_end - 2);
  answer.body = raw.substr(head_end + 4);
  return answer;
}

namespace {

// Starts `program` with `argv` in `folder`, its output in folder/output.txt,
// and `listener` (when valid) as descriptor 3. The child's id, or -1.
pid_t SpawnService(const std::string& folder, const char* program, char* const argv[], int listener) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  const std::string output = folder + "/output.txt";
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Well clear of 3, so that the dup2 below really makes a new descriptor.
  common::UniqueFd high(listener >= 0 ? ::fcntl(listener, F_DUPFD_CLOEXEC, 100) : -1);
  if (high.valid()) posix_spawn_file_actions_adddup2(&actions, high.get(), 3);
  pid_t pid = -1;
  if (::posix_spawn(&pid, program, &actions, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

ServiceProcess::ServiceProcess(const std::string& folder) : folder_(folder) {
  char* argv[] = {const_cast<char*>(KOVRA_RP_PATH), nullptr};
  pid_ = SpawnService(folder, KOVRA_RP_PATH, argv, -1);
}

ServiceProcess::ServiceProcess(const std::string& folder, int listener, bool for_us) : folder_(folder) {
  // The shell's id is the service's: exec keeps it.
  const std::string line =
      std::string(for_us ? "LISTEN_PID=$$" : "LISTEN_PID=1") + " LISTEN_FDS=1 exec \"$0\"";
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(line.c_str()),
                  const_cast<char*>(KOVRA_RP_PATH), nullptr};
  pid_ = SpawnService(folder, "/bin/sh", argv, listener);
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool ServiceProcess::WaitUntilServing(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) != 0) return false;
    // Served, not only listening: the port opens before the TLS set-up.
    if (Connect().valid() && Exchange("GET / HTTP/1.0\r\n\r\n").find("BrenvikRPExecServer") != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int ServiceProcess::WaitForExit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

void ServiceProcess::Signal(int signal_number) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal_number);
}

std::string ServiceProcess::Output() const { return test_support::ReadFile(folder_ + "/output.txt"); }

std::string ServerLog() { return test_support::ReadFile("/var/log/BrenvikVPNS/server.log"); }

}  // namespace wire
