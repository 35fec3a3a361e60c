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

  // Returns true once process `pid` has ended: a notification that names
  // it makes us look at once, and the process is looked at every quarter
  // second in any case (a lost notification does not hold us), but only
  // the process's own end counts, never a notification alone (anyone on
  // this machine can send one). Each connection gets 2 s for its request;
  // up to 16 are read at once, the oldest giving way. False when listening
  // failed.
  bool WaitFor(int pid);

 private:
  explicit ExitNotificationListener(common::UniqueFd socket) : socket_(std::move(socket)) {}
  common::UniqueFd socket_;
};

}  // namespace service
