#pragma once

// Who sent the task request being served. The session operations use it:
// a session belongs to the account that connected it, and another
// unprivileged account may neither end nor replace it.

#include <cstdint>
#include <optional>
#include <string>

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
