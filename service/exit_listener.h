#pragma once

// The desktop program's side of the exit notification: a plain HTTP
// listener on 127.0.0.1:15395 that the service tells, with
// "GET /?propid=<pid>", when an OpenVPN it started has ended.

#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace service {

// The process id that a notification's request head names, or nullopt
// when the head is not "GET /?propid=<decimal> ...".
std::optional<int> ParseExitNotification(std::string_view head);

class ExitNotificationListener {
 public:
  // Listens on 127.0.0.1:15395; nullopt with `error` set when the port
  // cannot be had (the desktop program may be holding it).
  static std::optional<ExitNotificationListener> Listen(std::string& error);

  // Answers notifications until one names `pid`; true then. False when
  // listening failed. Notifications for other processes are answered and
  // passed over.
  bool WaitFor(int pid);

 private:
  explicit ExitNotificationListener(common::UniqueFd socket) : socket_(std::move(socket)) {}
  common::UniqueFd socket_;
};

}  // namespace service
