#pragma once
// OpenVPN's management interface, as the service uses it: the one place
// where the OpenVPN that runs as root may ask for a secret. Without it,
// OpenVPN asks "on the console": with no terminal that fails, and on a host
// with systemd it runs systemd-ask-password, which waits for ever and puts
// the question to every password agent of the host, on behalf of a profile
// that an unprivileged member sent. The service starts OpenVPN with
// --management-query-passwords on a Unix socket in the secure folder, so
// that every such question comes here instead.
//
// The service has nothing to give beyond what the connect sent (the
// credentials file that OpenVPN already read): any question ends the
// session at once, and its end names what was asked.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tasks/process.h"

namespace sessions {

// What OpenVPN asked for.
enum class OpenvpnQuestion {
  kUserPass,    // the VPN's user name and password (auth-user-pass)
  kPrivateKey,  // the passphrase of an encrypted private key
  kProxy,       // the HTTP proxy's user name and password
  kChallenge,   // the response to a challenge (a static or a server's dynamic one: two-factor logins)
  kOther,       // any other secret
};

// The question that one line of the management interface asks, or nullopt
// for any other line (a verification failure without a challenge is an
// authentication failure, which OpenVPN's log reports).
std::optional<OpenvpnQuestion> QuestionOf(std::string_view line);

// "user_pass", "private_key", "proxy", "challenge", "secret": what the exit
// notification carries after "&asked=".
std::string_view QuestionToken(OpenvpnQuestion question);
std::optional<OpenvpnQuestion> QuestionFromToken(std::string_view token);
// In words: "a user name and password", "the private key's passphrase"...
std::string_view QuestionText(OpenvpnQuestion question);

// Where the management socket of the OpenVPN that reads `profile` lies:
// beside it, in the secure folder (so that the start-up's sweep of
// leftover session files takes it too).
std::string ManagementSocketPath(const std::string& profile);

// The OpenVPN options that put every question on that socket.
std::vector<std::string> ManagementArguments(const std::string& profile);

// The commands the watch sends once connected: the states so far and from
// now on, the log lines likewise (the causes of failed attempts), and the
// byte counts every two seconds.
inline constexpr char kManagementFollowCommands[] = "state on all\nlog on all\nbytecount 2\n";

// Watches one OpenVPN's management socket on a thread of its own: connects
// once OpenVPN has made it, hands every line to `follow` (the session's
// state), and ends OpenVPN ("signal SIGTERM") at the first question. An OpenVPN with a question that nobody hears would wait
// for ever: where the watch cannot start or cannot send, `stopper` ends it
// instead. Answering a challenge from the desktop program is a later step;
// its seam is the place where the question is recorded.
class ManagementWatch {
 public:
  using Follow = std::function<void(std::string_view line)>;
  ManagementWatch(std::string socket_path, std::shared_ptr<tasks::ChildStopper> stopper, Follow follow = {});
  ~ManagementWatch();
  ManagementWatch(const ManagementWatch&) = delete;
  ManagementWatch& operator=(const ManagementWatch&) = delete;

  // Stops waiting and joins the thread; call once OpenVPN has ended.
  void Stop();
  // What OpenVPN asked, if it asked anything. Final after Stop().
  std::optional<OpenvpnQuestion> question() const;

 private:
  void Run();
  // Handles one line from OpenVPN; false when the watch is done.
  bool Line(int socket, std::string_view line);

  const std::string path_;
  const std::shared_ptr<tasks::ChildStopper> stopper_;
  const Follow follow_;
  int wake_[2] = {-1, -1};  // a pipe: Stop() writes, the thread wakes
  mutable std::mutex mutex_;
  std::optional<OpenvpnQuestion> question_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace sessions
