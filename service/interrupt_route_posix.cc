/*
 * Turns SIGINT into one byte on a socket, which the handler finds in process-wide atomics, until
 * destruction restores the previous handling.
 */
#include "service/interrupt_route.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace service {
namespace {

std::atomic<int> g_socket{-1};
std::atomic<char> g_reason{0};

void OnInterrupt(int) {
  const int socket = g_socket.load();
  if (socket >= 0) {
    const char reason = g_reason.load();
    [[maybe_unused]] ssize_t ignored = ::write(socket, &reason, 1);  // async-signal-safe
  }
}

}  // namespace

struct InterruptRoute::Saved {
  struct sigaction previous {};
};

InterruptRoute::InterruptRoute(int wake_socket, char reason) : saved_(new Saved) {
  // Reason and socket are stored before the handler is installed, so that its first run finds
  // both.
  g_reason = reason;
  g_socket = wake_socket;
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, &saved_->previous);
}

InterruptRoute::~InterruptRoute() {
  ::sigaction(SIGINT, &saved_->previous, nullptr);
  // From here on, a handler run that loads the socket sees -1 and writes nothing.
  g_socket = -1;
  delete saved_;
}

void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace service
