#pragma once

// The task table: the whole vocabulary of the command channel. Each task
// function takes the "args" list of a task request and gives a command
// descriptor, or nullopt to refuse. Command text comes only from these
// functions, built from fixed text and arguments that passed their checks.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tasks/command_descriptor.h"

namespace tasks {

class ChildProcess;

// `args` is always a JSON array. May throw; the executor turns a throw into
// a refusal with an error line.
using TaskFunction = std::function<std::optional<CommandDescriptor>(const nlohmann::json& args)>;

// The operation that reports the running (or last) session's state as a
// JSON object, for the person at the keyboard.
inline constexpr char kSessionStatusOperation[] = "session_status";

// The operations of the OpenVPN session subsystem. It installs them once at
// start-up, before any request is served; until then they refuse.
struct SessionTasks {
  TaskFunction connect_openvpn;
  TaskFunction disconnect_openvpn;
  TaskFunction flush_dns;
  // Told on the launching thread, before the request is answered, that the
  // child of a "callback" descriptor has started (`child`), or could not
  // start (nullptr). `token` is the descriptor's callback_token. The child
  // belongs to its exit watcher; keep only what it lends (its stopper).
  std::function<void(uint64_t token, const ChildProcess* child)> launched;
  // Ends OpenVPN processes that the subsystem started, as `which` says,
  // through the stoppers it keeps; never any other process. Logs what it
  // did, and an id that is not one of its processes.
  std::function<void(const EndOpenvpn& which)> end_openvpn;
  // Told before a task ends every OpenVPN of the service by a command of
  // its own (a signal by pattern), so that those ends count as asked for.
  std::function<void()> ending_all;
  TaskFunction session_status;
  // Whether CurrentCaller() may end every OpenVPN of the service (the
  // killall operations): false, after one SECURITY line naming both
  // accounts and `operation`, when a session of another unprivileged
  // account runs. Without it, anybody may.
  std::function<bool(std::string_view operation)> may_end_all;
};
void InstallSessionTasks(SessionTasks tasks);
// Calls the installed `launched`, if any.
void NotifySessionLaunch(uint64_t token, const ChildProcess* child);
// Calls the installed `end_openvpn`; without one no OpenVPN was started
// here, and one line says that nothing was ended.
void EndStartedOpenvpn(const EndOpenvpn& which);
// Calls the installed `ending_all`, if any.
void NoteEndingAllOpenvpn();

class Tasks {
 public:
  Tasks();
  virtual ~Tasks() = default;

  // The task function for `operation` (compared exactly, case included), or
  // nullptr when the table has no such entry.
  const TaskFunction* FindTask(std::string_view operation) const;
  // The operations of the table, in name order.
  std::vector<std::string> OperationNames() const;

  // The pid of the OpenVPN launched last with "callback", 0 when none. Set
  // by the launching thread, reset by that process's exit watcher.
  static inline std::atomic<int> openvpn_pid{0};
  // Stores 0 only if `pid` is still the value: a watcher of an older
  // OpenVPN must not clear the id of a newer one. True when it did.
  static bool ResetOpenvpnPid(int pid);

 protected:
  std::map<std::string, TaskFunction, std::less<>> task_dict;
};

std::optional<CommandDescriptor> func_delete_file(const nlohmann::json& args);
// The three ways of ending OpenVPN processes end only those that this
// service started. POSIX: in this run or an earlier one, root's OpenVPN
// processes whose profile lies in the secure directory (the command line
// below). Windows: in this run, through the process handles it keeps (a
// descriptor with end_openvpn, for every such process): a name, an image
// path or a process id could also match a user's own OpenVPN (ids are
// reused), while a kept handle reaches only the process it was opened for.
// delete and force_killall end at once, killall asks.
std::string OurOpenvpnKillCommand(bool force);
// The extended regular expression (pgrep -f, pkill -f, of root's processes
// only) that matches the command line of an OpenVPN that this service
// started: its profile in the secure directory. POSIX only.
std::string OurOpenvpnPattern();
std::optional<CommandDescriptor> func_delete_openvpn(const nlohmann::json& args);
std::optional<CommandDescriptor> func_killall_openvpn(const nlohmann::json& args);
std::optional<CommandDescriptor> func_force_killall_openvpn(const nlohmann::json& args);
// Windows: links the service log folder into the desktop program's log
// folder args[0], which must be an existing folder named by its plain full
// path on a drive and reached through no link (common::LinkFreeFolderProblem);
// anything else is refused with one error line. Always nullopt: the link
// is made (or not) right here.
std::optional<CommandDescriptor> func_symlink(const nlohmann::json& args);

}  // namespace tasks
