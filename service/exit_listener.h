#pragma once

// The desktop program's side of the exit notification: a plain HTTP
// listener on 127.0.0.1:15395 that the service tells, with
// "GET /?propid=<pid>&reason=<token>", when an OpenVPN it started has
// ended. The reason is an addition: a notification without it is read too.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/socket.h"

namespace service {

struct ExitNotification {
  int pid = 0;
  // The reason's token (lower-case letters and "_", at most 32), or empty
  // when the notification gives none or gives it in another form.
  std::string reason;
  // What OpenVPN asked for, when it ended for that: a token of the same form.
  std::string asked;
};
// What a notification's request head names, or nullopt when the head is
// not "GET /?propid=<decimal>[&reason=<token>][&...] ...".
std::optional<ExitNotification> ParseExitNotification(std::string_view head);

struct ExitWait {
  enum class Status { kEnded, kTimedOut, kFailed };
  Status status = Status::kFailed;
  // For kEnded: the reason that the notification about the process gave,
  // or empty when none came, and what OpenVPN asked for, if it said.
  std::string reason;
  std::string asked;
};

class ExitNotificationListener {
 public:
  // Listens on 127.0.0.1:15395; nullopt with `error` set when the port
  // cannot be had (the desktop program may be holding it).
  static std::optional<ExitNotificationListener> Listen(std::string& error);

  // Returns kEnded once process `pid` has ended: a notification that
  // names it makes us look at once, and the process is looked at every
  // quarter second in any case (a lost notification does not hold us),
  // but only the process's own end counts, never a notification alone
  // (anyone on this machine can send one). An end seen first is followed
  // by up to kReasonWait for the notification and its reason. Each
  // connection gets 2 s for its request; up to 16 are read at once, the
  // oldest giving way. kTimedOut after `limit`, or when `tick` (called
  // every kTick while the process runs: progress for a person) returns
  // false; kFailed, errno set, when listening failed.
  static constexpr std::chrono::milliseconds kNoLimit = std::chrono::milliseconds::max();
  // The service takes back what a killed OpenVPN left in the host's DNS
  // before it notifies: with a DNS tool that hangs, that is the platform
  // script's two calls, each ended after 10 s (and 2 more to end it).
  static constexpr std::chrono::milliseconds kReasonWait{30000};
  static constexpr std::chrono::milliseconds kTick{500};
  using Tick = std::function<bool()>;
  ExitWait WaitFor(int pid, std::chrono::milliseconds limit = kNoLimit, const Tick& tick = {});
  // Another wait for the reason than kReasonWait (tests).
  void set_reason_wait(std::chrono::milliseconds wait) { reason_wait_ = wait; }

 private:
  explicit ExitNotificationListener(common::UniqueSocket socket) : socket_(std::move(socket)) {}
  common::UniqueSocket socket_;
  std::chrono::milliseconds reason_wait_ = kReasonWait;
};

}  // namespace service
