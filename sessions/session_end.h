#pragma once

// Why an OpenVPN session ended, in words for the person who started it.
// The service decides it when the exit watcher has reaped OpenVPN, logs
// it, and adds its token to the exit notification ("&reason=auth_failed"
// after the process id); kovra-ctl turns the token back into words.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sessions {

enum class SessionEnd {
  kAuthFailed,         // the server refused the user name or password
  kCredentialsNeeded,  // the profile asks for them and the connect gave none
  kTlsFailed,          // the TLS handshake failed: a certificate or key was refused
  kUnreachable,        // no server answered, after the retries the profile allows
  kConfigError,        // OpenVPN could not use the profile, or could not set the tunnel up
  kDisconnected,       // the service ended it: a disconnect, a newer connect, the service's stop
  kKilled,             // a signal from outside the service ended it
  kFailed,             // ended with an error status, for none of the reasons above
  kExited,             // ended by itself with status 0, for none of the reasons above
};

// The token that the notification carries: "auth_failed", "disconnected"...
std::string_view EndToken(SessionEnd end);
// The reason in words: "the server refused the user name or password".
std::string_view EndText(SessionEnd end);
// The reason a token names; nullopt for a token that names none.
std::optional<SessionEnd> EndFromToken(std::string_view token);
// Only a disconnect that somebody asked for is a wanted end.
inline bool EndWasAsked(SessionEnd end) { return end == SessionEnd::kDisconnected; }

// What OpenVPN's own log says about why it stopped. Fed the log's lines in
// order; the last cause before the end counts, and a completed connection
// forgets the failed attempts before it.
class OpenvpnLogCause {
 public:
  void Line(std::string_view line);
  // Every line of `text`.
  void Text(std::string_view text);
  std::optional<SessionEnd> cause() const { return cause_; }
  // The line that first gave the cause, as OpenVPN wrote it; empty without
  // one.
  const std::string& line() const { return line_; }

 private:
  // Sets the cause a line names; true when it named one.
  bool LineCause(std::string_view line);

  std::optional<SessionEnd> cause_;
  std::string line_;
};

// The end of a session: asked for by the service, or else what the exit
// status (minus the signal number for a process that a signal ended) and
// the log's cause say.
SessionEnd DecideSessionEnd(bool asked, int exit_code, std::optional<SessionEnd> log_cause);

// The last `max_bytes` of OpenVPN's log at `path`, from the first whole
// line on; empty when it cannot be read.
inline constexpr std::size_t kLogTailBytes = 64 * 1024;
std::string ReadLogTail(const std::string& path, std::size_t max_bytes = kLogTailBytes);

// What OpenVPN printed on its standard streams (before its own log took
// over: the errors in a profile's options), fit for the service's log: the
// words of any inline block of `profile` (keys, fingerprints, credentials
// that an error message may quote) replaced by "[block content]", control
// characters escaped, at most kShownOutputBytes kept.
inline constexpr std::size_t kShownOutputBytes = 4096;
std::string ShownOpenvpnOutput(std::string_view output, std::string_view profile);

}  // namespace sessions
