#pragma once

// Who sent the task request being served. The session operations use it:
// a session belongs to the account that connected it, and another
// unprivileged account may neither end nor replace it.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tasks {

struct Caller {
  // False for the service's own calls (start-up, stop, in-process tests),
  // which act for nobody and may do anything.
  bool remote = false;
  // The peer's account when the system could tell it (Linux); nullopt
  // where accounts are not looked up, or for an account that cannot be
  // told.
  std::optional<std::uint32_t> uid;
  // "uid 1000 (alice)", for the log and the session's state; empty for
  // the service itself.
  std::string text;

  // A caller from outside the process.
  static Caller Remote(std::optional<std::uint32_t> uid = std::nullopt, std::string text = {}) {
    Caller caller;
    caller.remote = true;
    caller.uid = uid;
    caller.text = std::move(text);
    return caller;
  }

  // Root, or the service itself.
  bool Privileged() const { return !remote || uid == 0u; }
  // Whether this caller is the account `owner` (a session's), by uid; a
  // caller whose account is not known is nobody's.
  bool Is(const Caller& owner) const { return uid && owner.uid && *uid == *owner.uid; }
};

// The caller of the request that this thread is serving; the service
// itself outside a request. Set by the executor around the task function
// and the launch.
const Caller& CurrentCaller();

// Why a task function refused the request that this thread is serving, in
// words for the one who sent it (our own words; a name or value from the
// request in them escaped). Set by the function before it refuses; the
// executor takes it.
void SetRefusalReason(std::string reason);
std::string TakeRefusalReason();

// The last request of each caller (by account) that was refused, and why
// (empty when no reason was given), until that caller's next request
// succeeds: the result of an operation is a number on the wire, so the
// caller asks for the reason afterwards, with the session's status.
struct Refusal {
  std::string operation;
  std::string reason;
};
void NoteOutcome(const Caller& caller, const std::string& operation, bool refused, std::string reason);
std::optional<Refusal> LastRefusalOf(const Caller& caller);

// Makes `caller` the current one on this thread while it lives.
class CallerScope {
 public:
  explicit CallerScope(const Caller& caller);
  ~CallerScope();
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;

 private:
  const Caller* saved_;
};

}  // namespace tasks
