#pragma once

// Routes the interrupt (SIGINT; Ctrl-C on Windows, which is also how a
// service wrapper asks a console program to stop) to a socket while it
// lives: one byte, `reason`, is sent on `wake_socket`, so that a loop
// polling it ends cleanly instead of the process being killed with
// credential files still on disk. One at a time per process.

namespace service {

class InterruptRoute {
 public:
  InterruptRoute(int wake_socket, char reason);
  ~InterruptRoute();
  InterruptRoute(const InterruptRoute&) = delete;
  InterruptRoute& operator=(const InterruptRoute&) = delete;

 private:
  struct Saved;
  Saved* saved_;
};

// Peers and children that go away must not end the service: every write
// to a socket or pipe reports EPIPE instead of raising SIGPIPE. Children
// get the default back when they start. Nothing to do on Windows, which
// has no such signal.
void IgnoreBrokenPipes();

}  // namespace service
