#pragma once

// The command service: its entry sequence, start-up and serve loop.

#include <atomic>
#include <exception>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "common/constants.h"
#include "common/socket.h"
#include "common/unique_fd.h"
#include "service/interrupt_route.h"
#include "service/serve_loop.h"
#include "service/tls_server.h"
#include "tasks/command_exec.h"

namespace service {

// Exit statuses of kovra-rp, for the service manager.
inline constexpr int kExitOk = 0;
inline constexpr int kExitStartupFailed = 1;  // an error during start-up (logged)
inline constexpr int kExitPortBusy = 2;       // another instance or program holds the port
inline constexpr int kExitSettingsMissing = 3;  // a setting (a credential text) is missing or unreadable

// Raised when another instance answers on the command port or the port
// cannot be bound. Only the entry point catches it; it ends quietly.
class DuplicateException : public std::exception {
 public:
  const char* what() const noexcept override { return ""; }
};

// A listening TCP socket on address:port: non-blocking, close-on-exec, with
// address reuse. An invalid fd and `error` set when that fails.
common::UniqueSocket BindListener(const char* address, int port, std::error_code& error);

// The HTTP server of the command port: the serve loop and its error
// handler.
class CHTTPServer {
 public:
  CHTTPServer(common::UniqueSocket listener, TransportFactory transports, tasks::LaunchCallback exit_watcher);

  // Reports a connection whose handling failed: quiet once after a soft
  // disconnect (and the flag cleared), else the failure at info level.
  void handle_error(std::string_view text, std::string_view details);

  ServeLoop& loop() { return loop_; }

 private:
  tasks::LaunchCallback exit_watcher_;
  ServeLoop loop_;
};

// A connected socket pair: a byte is written when SIGINT (Ctrl-C on
// Windows) arrives or stop() is called, to wake the loop, which polls
// sockets only on Windows.
class WakePipe {
 public:
  WakePipe();
  ~WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  int read_fd() const { return read_.get(); }
  int write_fd() const { return write_.get(); }
  void Notify(char reason) const;
  // The reasons written so far, consumed.
  std::string Drain() const;

 private:
  common::UniqueSocket read_, write_;
};

class CommandServer {
 public:
  // Runs the start-up sequence. Throws DuplicateException when another
  // instance or program holds the port; any other start-up error passes
  // to the caller as std::exception. `https_enabled` false serves plain
  // HTTP. A valid `inherited` listener (from the service manager) is
  // served instead of binding the port, and no other instance is looked
  // for: the manager holds the port for this service alone.
  explicit CommandServer(int port = common::DEF_CMD_PORT, bool https_enabled = true,
                         common::UniqueSocket inherited = common::UniqueSocket());
  ~CommandServer();
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;

  // Serves until SIGINT (session files removed) or stop(), or until the
  // loop fails (logged; session files kept). Always true.
  bool serve_forever();
  // Asks the serve loop to end and waits until it has. Call from another
  // thread than the serve loop's. Before the loop serves, the request is
  // kept and serve_forever() returns as soon as it is called.
  void stop();

 private:
  // Builds the TLS context from the service credential files, which exist
  // only for this step; they are removed whatever the outcome.
  void SetUpTls();


  SslContextPtr tls_context_;  // outlives every transport of httpd
  std::unique_ptr<CHTTPServer> httpd;
  WakePipe wake_;
  // SIGINT goes to wake_ from the start of the start-up until serving ends:
  // an interrupt during the start-up is kept for the serve loop, which then
  // ends at once and cleanly, instead of killing the process with
  // credential files still on disk.
  std::unique_ptr<InterruptRoute> interrupt_route_;
  std::mutex stopped_mutex_;
  bool serving_ = false;         // guarded by stopped_mutex_
  bool stop_requested_ = false;  // guarded by stopped_mutex_; kept for a loop that has not started
  std::condition_variable stopped_;
};

// The Windows console Ctrl-Break handler: logs and lets the service go on.
void ctrl_break_handler();

// Makes sure the service log folder exists, as a folder rather than a link
// planted at its path. Throws std::filesystem::filesystem_error.
void create_logs_folder();
// Removes a link named "logs" in the working directory, left there by
// earlier releases: the link only, never its target. Anything else by that
// name (say the logs/ folder of a project an administrator starts us in)
// is someone else's and stays, noted by one information line. Never throws.
void RemoveLegacyLogsLink();
// On macOS, creates `folder` (the Tunnelblick folder) by a "mkdir" command
// when it is missing; nothing elsewhere.
void create_tbl_folder(const std::string& folder = common::TUNNEL_BLICK_DOWN_SCRIPTS_FOLDER);

// The entry sequence of kovra-rp: folders, logging, start-up, serving, and
// the wait for every waiter thread. Returns the exit status.
int RunService();

}  // namespace service
