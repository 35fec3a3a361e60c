#include "tasks/caller.h"

#include <map>
#include <mutex>

namespace tasks {
namespace {

const Caller kService{};
thread_local const Caller* current = &kService;
thread_local std::string refusal_reason;

// Callers are few (root and the members of one group); a bound keeps a
// flood of accounts from growing the record without end.
constexpr std::size_t kMaxRecordedCallers = 256;
std::mutex refusals_mutex;
// By uid; the callers whose account is not known share one entry.
std::map<std::optional<std::uint32_t>, Refusal> refusals;  // guarded by refusals_mutex

}  // namespace

const Caller& CurrentCaller() { return *current; }

void SetRefusalReason(std::string reason) { refusal_reason = std::move(reason); }

std::string TakeRefusalReason() { return std::exchange(refusal_reason, std::string()); }

void NoteOutcome(const Caller& caller, const std::string& operation, bool refused, std::string reason) {
  std::lock_guard lock(refusals_mutex);
  if (!refused) {
    refusals.erase(caller.uid);
    return;
  }
  if (refusals.size() >= kMaxRecordedCallers && !refusals.contains(caller.uid)) refusals.erase(refusals.begin());
  refusals[caller.uid] = Refusal{operation, std::move(reason)};
}

std::optional<Refusal> LastRefusalOf(const Caller& caller) {
  std::lock_guard lock(refusals_mutex);
  const auto found = refusals.find(caller.uid);
  if (found == refusals.end()) return std::nullopt;
  return found->second;
}

CallerScope::CallerScope(const Caller& caller) : saved_(current) { current = &caller; }

CallerScope::~CallerScope() { current = saved_; }

}  // namespace tasks
