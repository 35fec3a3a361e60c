#include "service/exit_listener.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <system_error>
#include <vector>

#include "common/constants.h"
#include "tasks/process.h"

namespace service {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxHead = 8192;
// Connections read at once; a newer one pushes out the oldest, so idle
// peers cannot keep the service's own notification out.
constexpr size_t kMaxPeers = 16;
// The whole time one connection may take to send its request head.
constexpr std::chrono::milliseconds kPeerDeadline{2000};
// How often the awaited process is looked at, notification or not.
constexpr std::chrono::milliseconds kLivenessCheck{250};

// A notification is only a hint: any local account can send one. The
// process itself tells whether it has ended (it is gone once the service
// has reaped it, which comes before the notification).
bool ProcessEnded(int pid) { return tasks::ProcessHasEnded(pid); }

struct Peer {
  common::UniqueSocket fd;
  std::string head;
  Clock::time_point deadline;
  bool done = false;
};

// Reads what `peer` has sent; once its head is complete, answers it and
// gives what it names (if anything).
std::optional<ExitNotification> ReadPeer(Peer& peer) {
  char buffer[1024];
  const long n = common::ReceiveSome(peer.fd.get(), buffer, sizeof(buffer));
  if (n < 0) {
    const int error = common::SocketError();
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return std::nullopt;
  }
  if (n <= 0) {
    peer.done = true;
    return std::nullopt;
  }
  peer.head.append(buffer, static_cast<size_t>(n));
  if (peer.head.find("\r\n\r\n") == std::string::npos && peer.head.size() < kMaxHead) return std::nullopt;
  peer.done = true;
  constexpr std::string_view kAnswer = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
  common::SendSome(peer.fd.get(), kAnswer.data(), kAnswer.size());
  return ParseExitNotification(peer.head);
}

int MillisecondsUntil(Clock::time_point when) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
  return static_cast<int>(std::max<decltype(left)>(left, 0));
}

}  // namespace

std::optional<ExitNotification> ParseExitNotification(std::string_view head) {
  constexpr std::string_view kStart = "GET /?propid=";
  if (!head.starts_with(kStart)) return std::nullopt;
  head.remove_prefix(kStart.size());
  int pid = 0;
  const auto [end, error] = std::from_chars(head.data(), head.data() + head.size(), pid);
  if (error != std::errc() || end == head.data() || pid <= 0) return std::nullopt;
  if (end != head.data() + head.size() && *end != ' ' && *end != '&' && *end != '\r') return std::nullopt;
  ExitNotification notification{pid, {}, {}};
  // The rest of the query, up to the end of the request target.
  std::string_view query = head.substr(static_cast<size_t>(end - head.data()));
  query = query.substr(0, query.find_first_of(" \r"));
  // The token after "&<key>=", when it is a plain one.
  auto token_of = [query](std::string_view key) {
    const size_t at = query.find(key);
    if (at == std::string_view::npos) return std::string();
    std::string_view token = query.substr(at + key.size());
    token = token.substr(0, token.find('&'));
    const bool plain = !token.empty() && token.size() <= 32 &&
                       token.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string_view::npos;
    return plain ? std::string(token) : std::string();
  };
  notification.reason = token_of("&reason=");
  notification.asked = token_of("&asked=");
  return notification;
}

std::optional<ExitNotificationListener> ExitNotificationListener::Listen(std::string& error) {
  std::error_code failure;
  common::UniqueSocket socket = common::ListenTcp(common::TCP_IP, common::DEF_HTTP_PORT, 8, failure);
  if (!socket.valid()) {
    error = failure.message();
    return std::nullopt;
  }
  return ExitNotificationListener(std::move(socket));
}

ExitWait ExitNotificationListener::WaitFor(int pid, std::chrono::milliseconds limit, const Tick& tick) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point give_up =
      limit == kNoLimit ? Clock::time_point::max() : start + std::chrono::ceil<Clock::duration>(limit);
  // Set once the process is seen to have ended without its notification:
  // the service sends it right after reaping, so it is worth a short wait.
  std::optional<Clock::time_point> reason_until;
  std::vector<Peer> peers;
  Clock::time_point next_tick = start;
  for (;;) {
    Clock::time_point now = Clock::now();
    if (!reason_until && ProcessEnded(pid)) reason_until = now + reason_wait_;
    if (tick && !reason_until && now >= next_tick) {
      // The notification waits in the socket meanwhile.
      if (!tick()) return {ExitWait::Status::kTimedOut, {}, {}};
      now = Clock::now();
      next_tick = now + kTick;
    }
    if (reason_until && now >= *reason_until) return {ExitWait::Status::kEnded, {}, {}};
    if (!reason_until && now >= give_up) return {ExitWait::Status::kTimedOut, {}, {}};
    std::vector<common::SocketPoll> fds = {{socket_.get(), common::kSocketReadable, 0}};
    Clock::time_point wake = std::min(now + kLivenessCheck, reason_until ? *reason_until : give_up);
    if (tick && !reason_until) wake = std::min(wake, next_tick);
    for (const Peer& peer : peers) {
      fds.push_back({peer.fd.get(), common::kSocketReadable, 0});
      wake = std::min(wake, peer.deadline);
    }
    if (common::PollSockets(fds.data(), fds.size(), MillisecondsUntil(wake)) < 0) {
      if (common::SocketError() == EINTR) continue;
      return {ExitWait::Status::kFailed, {}, {}};
    }
    for (size_t i = 0; i < peers.size(); ++i) {
      if (fds[i + 1].revents == 0) continue;
      // A notification naming our process sends us to look at it at once;
      // notifications about other processes are answered and forgotten.
      const std::optional<ExitNotification> notification = ReadPeer(peers[i]);
      if (notification && notification->pid == pid && ProcessEnded(pid)) {
        return {ExitWait::Status::kEnded, notification->reason, notification->asked};
      }
    }
    const Clock::time_point after = Clock::now();
    std::erase_if(peers, [after](const Peer& peer) { return peer.done || after >= peer.deadline; });
    if ((fds[0].revents & common::kSocketReadable) != 0) {
      common::UniqueSocket accepted(common::AcceptTcp(socket_.get()));
      const int error = accepted.valid() ? 0 : common::SocketError();
      if (accepted.valid()) {
        if (peers.size() == kMaxPeers) peers.erase(peers.begin());
        peers.push_back(Peer{std::move(accepted), {}, after + kPeerDeadline});
      } else if (error != EINTR && error != ECONNABORTED && error != EAGAIN && error != EMFILE && error != ENFILE &&
                 error != ENOBUFS) {
        return {ExitWait::Status::kFailed, {}, {}};
      }
    }
  }
}

}  // namespace service
