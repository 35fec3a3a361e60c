#pragma once

// The executors: decoding task requests, launching command descriptors and
// waiting for their children.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>

#include <nlohmann/json.hpp>

#include "tasks/base_tasks.h"
#include "tasks/caller.h"
#include "tasks/command_descriptor.h"
#include "tasks/process.h"

namespace tasks {

// Output that taskkill writes when no OpenVPN runs; never logged.
inline constexpr char IGNORED_ERRORS[] = "ERROR: The process \"openvpn.exe\" not found.";
// Seconds that BaseCommandExec::exit waits before ending the process.
inline constexpr double EXIT_DELAY = 0.7;
// How long a command that a request or the start-up waits for may run. The
// request thread serves the whole channel: one hung child would stop it.
inline constexpr std::chrono::milliseconds kSyncCommandLimit = std::chrono::seconds(10);

// The request counter. Each request adds 1 and uses the value its own
// increment produced, so two threads never share a number.
inline std::atomic<int64_t> request_no{10000};
int64_t NextRequestNumber();

// Set when a soft disconnect is sent; the service's error handler clears it
// and stays quiet once. Used on the request thread only.
inline std::atomic<bool> disconnected{false};

// The waiter of a descriptor with "callback" (the OpenVPN exit watcher). It
// runs on a thread of its own and owns the child from then on; `token` is
// the descriptor's callback_token.
using LaunchCallback = std::function<void(std::unique_ptr<ChildProcess> child, const nlohmann::json& request_no,
                                          bool log, uint64_t token)>;

class BaseCommandExec : public Tasks {
 public:
  using Tasks::Tasks;

  // Runs `operation` with `args`. The result number, or nullopt when the
  // executor answers nothing (this base class; a sender that does not wait).
  virtual std::optional<int> perform(const std::string& operation, const nlohmann::json& args,
                                     bool threaded = true,
                                     std::source_location caller = std::source_location::current());

  // Decodes a parsed task request (a JSON object; anything else gives -1),
  // lets the task function build a descriptor and launches it. Refusals
  // give -1. Throws only what Popen throws (a soft disconnect the system
  // refused). `caller` is CurrentCaller() for the task function and the
  // launch.
  int decode_and_execute(const nlohmann::json& data, const LaunchCallback& callback = {},
                         const Caller& caller = {});
  // The report that the last decode_and_execute gave instead of a result
  // number (a descriptor with `answer`; its result is 1); empty otherwise.
  const std::string& answer() const { return answer_; }
  // Why the last decode_and_execute gave -1, in our own words (a peer's
  // text in it is escaped and cut short): "unknown operation", "refused by
  // the task"... Empty after a result other than -1.
  const std::string& refusal() const { return refusal_; }

  // Launches one descriptor: the child's pid (asynchronous), 1 (synchronous,
  // and an end_openvpn descriptor) or -1. Throws std::system_error or std::invalid_argument when a soft
  // disconnect cannot be delivered.
  int Popen(const CommandDescriptor& data, const LaunchCallback& callback = {});

  // Waits for `process`, collecting its output, and writes the "RN" line
  // when `log` is set or the child failed. The body of an ordinary waiter.
  static void LocalCommunicate(ChildProcess& process, const nlohmann::json& request_no, bool log = true);

  // How long a synchronous launch waits for its child (kSyncCommandLimit
  // unless a test shortens it). Set before the executor is used.
  void SetSyncCommandLimit(std::chrono::milliseconds limit) { sync_limit_ = limit; }

  // A copy of our environment with "env_extra" applied; nullopt (inherit)
  // when there is nothing to add.
  static std::optional<Environment> _merged_env(const CommandDescriptor& data);

  // Waits EXIT_DELAY seconds, then ends the process at once with status 0,
  // without clean-up.
  [[noreturn]] static void exit();

 private:
  int RunSynchronously(const CommandDescriptor& data, const std::string& rn);
  int Launch(const CommandDescriptor& data, const LaunchCallback& callback, const std::string& rn);

  std::chrono::milliseconds sync_limit_ = kSyncCommandLimit;
  std::string refusal_;
  std::string answer_;
};

// Runs everything in this process.
class LocalExec final : public BaseCommandExec {
 public:
  // Decodes {"request_no", "args", "operation"} in-process with a new
  // request number. `threaded` is not used: the descriptor decides.
  std::optional<int> perform(const std::string& operation, const nlohmann::json& args,
                             bool threaded = true,
                             std::source_location caller = std::source_location::current()) override;
  // Launches a descriptor that the caller built, after giving it a new
  // request number (the caller's descriptor is changed).
  int execute(CommandDescriptor& data, std::source_location caller = std::source_location::current());
};

// The in-process executor.
LocalExec& LocalExecutor();
// The executor that shared code uses when it names none. nullptr until the
// program sets one (the service sets LocalExecutor at start-up). Set once,
// before other threads use it.
BaseCommandExec* CommandExecutor();
void SetCommandExecutor(BaseCommandExec* executor);

// Waits at most `limit` for a child that the caller waits for on the
// request thread (started with SpawnRequest::own_group). nullopt when the
// limit passed: the child and its process group were killed and reaped, and
// one error line here names `command` and the limit.
std::optional<ChildOutput> CommunicateWithin(ChildProcess& child, const CommandText& command,
                                             std::chrono::milliseconds limit = kSyncCommandLimit);

// Removes `filename` through an executor: by default the one in the
// executor slot (a "delete" task); with LocalExecutor, directly on Windows
// and by an "rm -rf" of the shell-quoted name elsewhere (asynchronous unless
// `threaded` is false). Returns what the chosen path gives; -1 when no
// executor is set.
std::optional<int> delete_file(const std::string& filename, BaseCommandExec* cmd_exec = nullptr,
                               bool threaded = true);

// Removes `filename` in this process, logging why it did not.
void _delete_file(const std::string& filename);

}  // namespace tasks
