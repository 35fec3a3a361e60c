#include "sessions/openvpn_management.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"
#include "log/log.h"

namespace sessions {
namespace {

// How often the watch tries the socket until OpenVPN has made it.
constexpr int kConnectRetryMs = 50;
// A question is a line; one longer than this is no line of OpenVPN's.
constexpr std::size_t kMaxLineBytes = 64 * 1024;

common::UniqueFd ConnectUnix(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) return common::UniqueFd();
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  common::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return common::UniqueFd();
  }
  return fd;
}

bool SendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace

ManagementWatch::ManagementWatch(std::string socket_path, std::shared_ptr<tasks::ChildStopper> stopper,
                                 Follow follow)
    : path_(std::move(socket_path)), stopper_(std::move(stopper)), follow_(std::move(follow)) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    wake_[0] = wake_[1] = -1;
    host::LogError("Cannot watch OpenVPN's management interface (%s): ending OpenVPN", std::strerror(errno));
    if (stopper_) stopper_->Stop(false);
    return;
  }
  thread_ = std::thread([this] { Run(); });
}

ManagementWatch::~ManagementWatch() { Stop(); }

void ManagementWatch::Stop() {
  if (thread_.joinable()) {
    const char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    thread_.join();
  }
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

std::optional<OpenvpnQuestion> ManagementWatch::question() const {
  std::lock_guard lock(mutex_);
  return question_;
}

void ManagementWatch::Run() {
  // Until OpenVPN has made its socket (it does so before it reads any
  // secret), or until it has ended without one.
  common::UniqueFd socket;
  for (;;) {
    socket = ConnectUnix(path_);
    if (socket.valid()) break;
    pollfd woken{wake_[0], POLLIN, 0};
    if (::poll(&woken, 1, kConnectRetryMs) != 0) return;
  }
  // Without the state, the session is only less visible: a failure here
  // is not a reason to end it (OpenVPN's questions still come).
  if (follow_ && !SendAll(socket.get(), kManagementFollowCommands)) {
    host::LogWarning("Cannot follow OpenVPN's state through its management interface: %s", std::strerror(errno));
  }
  std::string pending;
  bool watching = true;
  for (;;) {
    pollfd fds[2] = {{socket.get(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    char buffer[4096];
    const ssize_t got = ::recv(socket.get(), buffer, sizeof(buffer), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;  // OpenVPN has ended
    if (!watching) continue;  // it has been asked to end: the rest is read and dropped
    pending.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t end; watching && (end = pending.find('\n')) != std::string::npos;) {
      watching = Line(socket.get(), std::string_view(pending).substr(0, end));
      pending.erase(0, end + 1);
    }
    if (pending.size() > kMaxLineBytes) pending.clear();
  }
}

bool ManagementWatch::Line(int socket, std::string_view line) {
  if (follow_) follow_(line);
  const std::optional<OpenvpnQuestion> question = QuestionOf(line);
  if (!question) return true;
  {
    std::lock_guard lock(mutex_);
    question_ = question;
  }
  // The one place where a question could be answered (a challenge's
  // response from the desktop program, later). Until then the service has
  // nothing beyond what the connect sent: OpenVPN is ended.
  host::LogWarning("OpenVPN asks for %s, which the connect did not give: ending it", QuestionText(*question));
  if (!SendAll(socket, "signal SIGTERM\n")) {
    host::LogError("Cannot ask OpenVPN to end through its management interface (%s): ending it by signal",
                   std::strerror(errno));
    if (stopper_) stopper_->Stop(false);
  }
  return false;
}

}  // namespace sessions
