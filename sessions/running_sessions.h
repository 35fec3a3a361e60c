#pragma once

// The OpenVPN processes that this service has started and whose exit
// watchers have not finished yet. At most one runs at a time: a connect
// ends the earlier one first, so two sessions never share the tunnel, the
// host's DNS or the desktop program's idea of what is connected.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tasks/caller.h"
#include "tasks/command_descriptor.h"
#include "tasks/process.h"

namespace sessions {

class RunningSessions {
 public:
  static RunningSessions& Instance();

  // The OpenVPN of `session` has started (on the request thread, before the
  // connect is answered) for `owner`, the account that connected.
  void Started(uint64_t session, int pid, std::shared_ptr<tasks::ChildStopper> stopper,
               const tasks::Caller& owner = {});
  // Its exit watcher has finished: the files are gone and the notification
  // has gone out. Unknown sessions are ignored.
  void Ended(uint64_t session);

  // The service is about to end the OpenVPN `pid` (0: every one) by a
  // means of its own, a signal sent by command: its end is one that was
  // asked for. The ends below count as asked for without this.
  void EndAsked(int pid);
  // Whether the end of `session` was asked for; its exit watcher asks,
  // before Ended.
  bool WasEndAsked(uint64_t session) const;
  // Who asked for it: the account's text ("uid 1003 (carol)"), empty for
  // the service itself. Every way of asking above records the caller of
  // the request being served (tasks::CurrentCaller) the first time.
  std::string EndAskedBy(uint64_t session) const;

  // Whether `caller` may end or replace every running session: root and
  // the service itself may, any account its own sessions and those whose
  // owner is not known (started where accounts are not looked up). When it
  // may not, one SECURITY line names both accounts and `operation`.
  bool MayEnd(const tasks::Caller& caller, std::string_view operation) const;

  // Why every running session is being ended: for the log.
  enum class Occasion { kNewSession, kServiceStop };
  // Ends every running session and waits until their exit watchers have
  // finished: asks first (SIGTERM), forces after `grace` (SIGKILL), and
  // gives up after `limit` in all. True when none is left. Logs what it
  // did.
  bool EndAll(std::chrono::milliseconds grace, std::chrono::milliseconds limit,
              Occasion occasion = Occasion::kNewSession);

  // A disconnect has asked the OpenVPN `pid` to end: unless its session has
  // ended within `bound`, it is ended by force, with one warning. Waits on
  // a waiter thread of its own; nothing happens when `pid` is no running
  // session's.
  void ForceIfStillRunning(int pid, std::chrono::milliseconds bound);

  // Ends the OpenVPN of every running session through its stopper, and
  // does not wait: asks it to end (Ctrl-Break, SIGTERM) or, with `force`,
  // ends it at once. Logs one line.
  void StopAll(bool force);
  // The same for the running session whose OpenVPN has id `pid`. False,
  // with a warning, when no running session has that id (the process is
  // not one this service started, or has ended) or its stopper failed.
  bool Stop(int pid, bool force);

  // The process ids of the running sessions.
  std::vector<int> Pids() const;

 private:
  struct Entry {
    int pid;
    std::shared_ptr<tasks::ChildStopper> stopper;
    tasks::Caller owner;
    bool end_asked = false;
    std::string asked_by;
  };
  // Marks the end of `entry` as asked for by the current caller.
  static void MarkAsked(Entry& entry);

  bool Running(int pid) const;  // mutex_ held

  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::map<uint64_t, Entry> sessions_;  // guarded by mutex_
};

// The session subsystem's tasks::SessionTasks::end_openvpn: StopAll when
// `which` names no process, Stop otherwise.
void EndStartedOpenvpn(const tasks::EndOpenvpn& which);
// Its tasks::SessionTasks::ending_all: EndAsked for every session.
void EndingAllOpenvpn();
// Its tasks::SessionTasks::may_end_all: MayEnd for the current caller.
bool MayEndAllOpenvpn(std::string_view operation);

// At the start, once the service holds its port (so that it is the only
// one): every OpenVPN that an earlier run of the service started and left
// running (it died without ending them) is ended at once, one line each,
// and waited for, so that their tunnels are gone before their DNS settings
// are taken back. POSIX only: on Windows a service's OpenVPN ends with the
// service's process handles. The ids it ended.
std::vector<int> EndOrphanedOpenvpn();

}  // namespace sessions
