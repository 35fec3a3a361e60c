/*
 * Keeps a table of the OpenVPN processes that this run started, keyed by session, and ends them on
 * request. Started adds an entry and Ended removes it and wakes the waiters; asking a process to
 * stop only marks its entry, which stays until Ended is called. One mutex guards the table, and
 * the waits in EndAll and ForceIfStillRunning release it so that Ended can get in. Processes left
 * by an earlier run are not in the table, so EndOrphanedOpenvpn finds them with pgrep and pkill
 * instead.
 */
#include "sessions/running_sessions.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <string>
#include <utility>

#include "common/ascii_text.h"
#include "common/platform.h"
#include "tasks/base_tasks.h"
#include "tasks/command_exec.h"
#include "log/log.h"
#include "tasks/waiter_threads.h"

namespace sessions {
namespace {

// Process ids in the order of their session numbers, parted by spaces, for the log.
std::string PidList(const std::map<uint64_t, int>& pids) {
  std::string list;
  for (const auto& [session, pid] : pids) list += (list.empty() ? "" : " ") + std::to_string(pid);
  return list;
}

}  // namespace

RunningSessions& RunningSessions::Instance() {
  static RunningSessions sessions;
  return sessions;
}

// An entry already held under this session number is replaced, and its end counts as not asked
// for.
void RunningSessions::Started(uint64_t session, int pid, std::shared_ptr<tasks::ChildStopper> stopper,
                              const tasks::Caller& owner) {
  std::lock_guard lock(mutex_);
  sessions_[session] = Entry{pid, std::move(stopper), owner, false, {}};
}

// The caller holds mutex_. The first request wins: if one account asks for the end and another
// asks again later, `asked_by` still names the first.
void RunningSessions::MarkAsked(Entry& entry) {
  if (entry.end_asked) return;
  entry.end_asked = true;
  const tasks::Caller& caller = tasks::CurrentCaller();
  // Where accounts are not looked up (Windows) there is nobody to name.
  entry.asked_by = caller.remote ? caller.text : "";
}

void RunningSessions::Ended(uint64_t session) {
  {
    std::lock_guard lock(mutex_);
    // A session that is not in the table changes nothing, so no waiter is woken.
    if (sessions_.erase(session) == 0) return;
  }
  // Notified after the lock is released, so that a woken waiter can take the mutex at once.
  ended_.notify_all();
}

// Marks only and stops nothing; a pid of 0 marks every session in the table.
void RunningSessions::EndAsked(int pid) {
  std::lock_guard lock(mutex_);
  for (auto& [session, entry] : sessions_) {
    if (pid == 0 || entry.pid == pid) MarkAsked(entry);
  }
}

// Empty when the session is not in the table, when nobody asked for its end, or when the first
// request did not come from a remote caller.
std::string RunningSessions::EndAskedBy(uint64_t session) const {
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(session);
  return found == sessions_.end() ? std::string() : found->second.asked_by;
}

// Judges the caller against the whole table: one session of another account is enough to refuse,
// even if the caller owns the rest. An empty table refuses nobody.
bool RunningSessions::MayEnd(const tasks::Caller& caller, std::string_view operation) const {
  if (caller.Privileged()) return true;
  std::lock_guard lock(mutex_);
  for (const auto& [session, entry] : sessions_) {
    // A session without a known owner uid holds nobody back.
    if (!entry.owner.uid || caller.Is(entry.owner)) continue;
    host::LogError("SECURITY: refusing %s from %s: OpenVPN %s belongs to %s, who connected it",
                   common::EscapeControlCharacters(std::string(operation)),
                   caller.text.empty() ? "an account that is not known" : caller.text, entry.pid, entry.owner.text);
    tasks::SetRefusalReason("OpenVPN " + std::to_string(entry.pid) + " belongs to " + entry.owner.text +
                            ", who connected it; only that account and root may end or replace it");
    return false;
  }
  return true;
}

// Must be read before Ended removes the entry; afterwards the answer is false.
bool RunningSessions::WasEndAsked(uint64_t session) const {
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(session);
  return found != sessions_.end() && found->second.end_asked;
}

// Both times count from the start: with a grace of 5000 ms and a limit of 8000 ms, force comes
// after 5 s and the call gives up 3 s later. Returns true only once the table is empty, so a
// session started during a wait counts too.
bool RunningSessions::EndAll(std::chrono::milliseconds grace, std::chrono::milliseconds limit, Occasion occasion) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  std::unique_lock lock(mutex_);
  if (sessions_.empty()) return true;
  // Needs the lock held. Marking and stopping under one hold means that whoever sees the process
  // exit and calls WasEndAsked finds the mark.
  auto stop_all = [this](bool force) {
    std::map<uint64_t, int> pids;
    for (auto& [session, entry] : sessions_) {
      pids[session] = entry.pid;
      MarkAsked(entry);
      if (entry.stopper) entry.stopper->Stop(force);
    }
    return PidList(pids);
  };
  auto none_left = [this] { return sessions_.empty(); };

  // The request to stop is made by the argument stop_all(false), so taking out this log call would
  // take out the stop as well. The same holds for the forced stop below.
  host::LogInfo(occasion == Occasion::kNewSession ? "Ending the earlier OpenVPN %s before the new one starts"
                                                  : "Ending OpenVPN %s: the service stops",
                stop_all(false));
  if (ended_.wait_until(lock, start + grace, none_left)) return true;
  host::LogWarning("OpenVPN %s did not end within %s ms; ending it by force", stop_all(true), grace.count());
  if (ended_.wait_until(lock, start + limit, none_left)) return true;
  // Listed afresh, since some sessions may have ended after the forced stop.
  std::map<uint64_t, int> pids;
  for (const auto& [session, entry] : sessions_) pids[session] = entry.pid;
  host::LogError("OpenVPN %s has not ended within %s ms", PidList(pids), limit.count());
  return false;
}

// Takes no lock itself: the caller holds mutex_.
bool RunningSessions::Running(int pid) const {
  return std::any_of(sessions_.begin(), sessions_.end(), [pid](const auto& each) { return each.second.pid == pid; });
}

// Returns without waiting; the wait runs on a thread of its own, which uses `this` until it is
// over. If the process is already gone, no thread is started.
void RunningSessions::ForceIfStillRunning(int pid, std::chrono::milliseconds bound) {
  {
    std::lock_guard lock(mutex_);
    if (!Running(pid)) return;
  }
  tasks::StartWaiterThread([this, pid, bound] {
    std::unique_lock lock(mutex_);
    if (ended_.wait_for(lock, bound, [this, pid] { return !Running(pid); })) return;
    for (const auto& [session, entry] : sessions_) {
      if (entry.pid != pid) continue;
      host::LogWarning("OpenVPN %s did not end within %s ms of the disconnect; ending it by force", pid,
                       bound.count());
      if (entry.stopper) entry.stopper->Stop(true);
    }
  });
}

// Unlike EndAll, it returns right after the requests, without waiting for the processes to end.
void RunningSessions::StopAll(bool force) {
  std::lock_guard lock(mutex_);
  if (sessions_.empty()) {
    host::LogInfo("No OpenVPN started by the service is running: nothing to end");
    return;
  }
  std::map<uint64_t, int> pids;
  for (auto& [session, entry] : sessions_) {
    pids[session] = entry.pid;
    MarkAsked(entry);
    if (entry.stopper) entry.stopper->Stop(force);
  }
  host::LogInfo(force ? "Ending OpenVPN %s at once" : "Asking OpenVPN %s to end", PidList(pids));
}

// True means that the stop was requested, not that the process has ended. Only processes in the
// table are touched, so an arbitrary pid is never signalled.
bool RunningSessions::Stop(int pid, bool force) {
  std::lock_guard lock(mutex_);
  for (auto& [session, entry] : sessions_) {
    if (entry.pid != pid) continue;
    MarkAsked(entry);
    if (!entry.stopper || !entry.stopper->Stop(force)) {
      host::LogWarning("OpenVPN %s could not be %s: it has ended, or the system refused", pid,
                       force ? "ended" : "asked to end");
      return false;
    }
    host::LogInfo(force ? "Ending OpenVPN %s at once" : "Asking OpenVPN %s to end", pid);
    return true;
  }
  host::LogWarning("Process %s is no OpenVPN that the service started and runs: left alone", pid);
  return false;
}

std::vector<int> RunningSessions::Pids() const {
  std::lock_guard lock(mutex_);
  std::vector<int> pids;
  for (const auto& [session, entry] : sessions_) pids.push_back(entry.pid);
  return pids;
}

// A pid of 0 stands for all sessions. The result of Stop is dropped here, as Stop logs its
// failures itself.
void EndStartedOpenvpn(const tasks::EndOpenvpn& which) {
  if (which.pid == 0) {
    RunningSessions::Instance().StopAll(which.force);
  } else {
    RunningSessions::Instance().Stop(which.pid, which.force);
  }
}

void EndingAllOpenvpn() { RunningSessions::Instance().EndAsked(0); }

namespace {

// Runs `command` (no shell) within the executor's bound; its standard
// output, or nullopt when it could not run.
std::optional<std::string> RunBounded(const std::vector<std::string>& command) {
  tasks::SpawnRequest request;
  request.command = command;
  // Without a shell, the pattern given to pgrep and pkill arrives as one argument, with no quoting
  // needed.
  request.shell = false;
  request.own_group = true;
  std::error_code error;
  std::unique_ptr<tasks::ChildProcess> child = tasks::Spawn(request, error);
  if (!child) {
    host::LogError("Cannot run %s: %s", command.front(), error.message());
    return std::nullopt;
  }
  std::optional<tasks::ChildOutput> output = tasks::CommunicateWithin(*child, tasks::CommandText(command));
  if (!output) return std::nullopt;
  // The exit status is not looked at: pgrep exits with 1 when nothing matches, which here is
  // simply empty output.
  return output->out;
}

// The service's OpenVPN processes that run now, as pgrep lists them.
std::vector<int> OurOpenvpnNow() {
  std::vector<int> pids;
  // Only processes whose real user is root, matched on their full command line. A pgrep that could
  // not run gives an empty list too.
  const std::optional<std::string> listed = RunBounded({"pgrep", "-U", "0", "-f", tasks::OurOpenvpnPattern()});
  if (!listed) return pids;
  std::size_t start = 0;
  while (start < listed->size()) {
    std::size_t end = listed->find('\n', start);
    if (end == std::string::npos) end = listed->size();
    const std::string line = listed->substr(start, end - start);
    // At most nine digits, so the largest value is 999999999, which fits an int and keeps
    // std::stoi from throwing.
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos && line.size() < 10) {
      pids.push_back(std::stoi(line));
    }
    start = end + 1;
  }
  return pids;
}

}  // namespace

// Does not consult RunningSessions, so it has to run before this run starts an OpenVPN that the
// pattern would match. Returns the processes found at first, including those that did not end in
// time.
std::vector<int> EndOrphanedOpenvpn() {
  if (common::CurrentPlatform() == common::PlatformFamily::kWindows) return {};
  const std::vector<int> orphans = OurOpenvpnNow();
  if (orphans.empty()) return orphans;
  for (int pid : orphans) {
    host::LogWarning("OpenVPN %s was left running by an earlier run of the service: ending it", pid);
  }
  // Matches the pattern anew instead of using the listed pids, so a process that appeared since
  // the listing is killed as well.
  RunBounded({"pkill", "-KILL", "-U", "0", "-f", tasks::OurOpenvpnPattern()});
  // Their parent (the host's init, by now) reaps them; until then their
  // tunnels, and so their DNS settings, are still there.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(5);
  std::vector<int> left = OurOpenvpnNow();
  while (!left.empty() && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = OurOpenvpnNow();
  }
  for (int pid : left) host::LogError("OpenVPN %s left by an earlier run did not end within 5 s", pid);
  return orphans;
}

bool MayEndAllOpenvpn(std::string_view operation) {
  return RunningSessions::Instance().MayEnd(tasks::CurrentCaller(), operation);
}

}  // namespace sessions
