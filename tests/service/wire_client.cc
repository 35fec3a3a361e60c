#include "tests/service/wire_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include <openssl/ssl.h>

#include "common/constants.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_credentials.h"

extern char** environ;

namespace wire {
namespace {

namespace fs = std::filesystem;

constexpr char kWineLoader[] = "/usr/lib/wine/wine64";

// The Windows service and the prepared prefix, when the tests run against
// kovra-rp.exe under Wine.
struct WineService {
  std::string exe;
  std::string prefix_template;
};

const std::optional<WineService>& Wine() {
  static const std::optional<WineService> wine = []() -> std::optional<WineService> {
    const char* exe = std::getenv("KOVRA_WINE_SERVICE");
    const char* prefix = std::getenv("KOVRA_WINE_PREFIX");
    if (exe == nullptr || *exe == '\0') return std::nullopt;
    return WineService{exe, prefix != nullptr ? prefix : ""};
  }();
  return wine;
}

bool g_wine_prefix_made = false;

// This test process's Wine prefix: the prepared one, read-only below an
// overlay whose writable layer lies in the test's own /tmp, mounted in the
// test's own mount namespace. Every service of the test starts from the
// same state, and nothing it writes outlives the test. Made on first use;
// Wine's settings for every program started afterwards go into this
// process's environment.
const std::string& WinePrefix() {
  static const std::string prefix = [] {
    const std::string base = "/tmp/kovra-wine";
    for (const char* part : {"upper", "work", "prefix"}) fs::create_directories(base + "/" + part);
    const std::string options =
        "lowerdir=" + Wine()->prefix_template + ",upperdir=" + base + "/upper,workdir=" + base + "/work";
    if (::mount("overlay", (base + "/prefix").c_str(), "overlay", 0, options.c_str()) != 0) {
      ADD_FAILURE() << "the Wine prefix " << Wine()->prefix_template << " could not be overlaid: " << std::strerror(errno);
    }
    ::setenv("WINEPREFIX", (base + "/prefix").c_str(), 1);
    // No display, no .NET or HTML installers, no debug chatter.
    ::setenv("WINEDEBUG", "-all", 1);
    ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    ::setenv("DISPLAY", "", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    g_wine_prefix_made = true;
    return base + "/prefix";
  }();
  return prefix;
}

// Limits are longer under Wine: each test starts a Wine server of its own
// before the service, on a machine that runs other tests beside it.
std::chrono::milliseconds Scaled(std::chrono::milliseconds limit) { return Wine() ? 4 * limit : limit; }

// Every service that a test binary with this file starts reads the test
// credentials, and keeps its own settings store in the test's private /tmp.
class ServiceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("KOVRA_SETTINGS_DIR", test_support::TestCredentialsDir().c_str(), 1);
    ::setenv("HOME", "/tmp", 1);
  }

  // The Wine server of this test's namespaces ends with it, instead of
  // lingering for its idle time with the test's files open.
  void TearDown() override {
    if (g_wine_prefix_made) std::system("timeout 30 /usr/lib/wine/wineserver64 -k");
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
pid_t SpawnService(const std::string& folder, const char* program, char* const argv[], int listener,
                   char* const envp[] = environ) {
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
  if (::posix_spawn(&pid, program, &actions, nullptr, argv, envp) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

ServiceProcess::ServiceProcess(const std::string& folder) : folder_(folder) {
  if (!Wine()) {
    char* argv[] = {const_cast<char*>(KOVRA_RP_PATH), nullptr};
    pid_ = SpawnService(folder, KOVRA_RP_PATH, argv, -1);
    return;
  }
  WinePrefix();
  // The same environment, with the settings folder as Windows names it.
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("KOVRA_SETTINGS_DIR=")) variables.emplace_back(*entry);
  }
  if (const char* settings = std::getenv("KOVRA_SETTINGS_DIR")) {
    variables.push_back("KOVRA_SETTINGS_DIR=" + ServicePath(settings));
  }
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  // On Windows the service works in its own program folder: a copy in
  // `folder` makes that the test's folder, as the working directory is on
  // Linux, so that services of tests run side by side never share one.
  const std::string program = folder + "/kovra-rp.exe";
  std::error_code error;
  fs::copy_file(Wine()->exe, program, fs::copy_options::overwrite_existing, error);
  EXPECT_FALSE(error) << "copying " << Wine()->exe << ": " << error.message();
  char* argv[] = {const_cast<char*>(kWineLoader), const_cast<char*>(program.c_str()), nullptr};
  pid_ = SpawnService(folder, kWineLoader, argv, -1, envp.data());
}

ServiceProcess::ServiceProcess(const std::string& folder, int listener, bool for_us) : folder_(folder) {
  if (Wine()) {
    ADD_FAILURE() << "a passed socket is for the Linux service only";
    return;
  }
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
  const auto end = Clock::now() + Scaled(limit);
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
  const auto end = Clock::now() + Scaled(limit);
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

std::string ServerLog() {
  // Under Wine: the system root's "Logs", which the prepared prefix has
  // already, spelt in lower case.
  return test_support::ReadFile(Wine() ? WinePrefix() + "/drive_c/windows/logs/BrenvikVPNS/server.log"
                                       : "/var/log/BrenvikVPNS/server.log");
}

bool UnderWine() { return Wine().has_value(); }

std::string ServicePath(const fs::path& path) {
  if (!Wine()) return path.string();
  std::string windows = "Z:" + fs::absolute(path).string();
  std::replace(windows.begin(), windows.end(), '/', '\\');
  return windows;
}

std::vector<std::string> SessionFiles() {
  std::vector<std::string> names;
  std::error_code error;
  if (!Wine()) {
    for (const auto& entry : fs::directory_iterator("/var/lib/kovra", error)) names.push_back(entry.path().filename());
    return names;
  }
  // The service account's temporary folder (here the account running Wine),
  // which holds other programs' files too: only the session files' names.
  for (const auto& user : fs::directory_iterator(WinePrefix() + "/drive_c/users", error)) {
    for (const auto& entry : fs::directory_iterator(user.path() / "AppData" / "Local" / "Temp", error)) {
      const std::string name = entry.path().filename();
      if (name.starts_with(common::OVPN_TEMPLATE) || name.starts_with(common::AUTH_FILE_TEMPLATE)) names.push_back(name);
    }
  }
  return names;
}

}  // namespace wire
