#pragma once

// The command descriptor: what a task function asks the executor to run,
// and how. The wire names of the options are given beside each field.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tasks {

// No command, a command line, or an argument list (program first).
using CommandText = std::variant<std::monostate, std::string, std::vector<std::string>>;

// Which of the OpenVPN processes that this service started to end, and
// how (CommandDescriptor::end_openvpn).
struct EndOpenvpn {
  // The process id, or 0 for every one.
  int pid = 0;
  // true: at once (TerminateProcess, SIGKILL); false: asks it to end (the
  // console Ctrl-Break event, SIGTERM).
  bool force = true;

  bool operator==(const EndOpenvpn&) const = default;
};

struct CommandDescriptor {
  // "cmd.": absent or empty means nothing is run and the result is -1.
  CommandText cmd;
  // "threaded": true runs asynchronously with a waiter thread (result: the
  // child's pid); false runs to the end on the calling thread (result: 1).
  bool threaded = true;
  // "shell": run the command line through the system shell; false starts
  // the argument list directly.
  bool shell = true;
  // "log": false writes the waiter's output line only when the child wrote
  // error output or ended with a non-zero code.
  bool log = true;
  // "env_extra": added to (or replacing entries of) a copy of our
  // environment, for this child only.
  std::map<std::string, std::string> env_extra;
  // "win_kill": synchronous, Windows: `cmd` holds a pid in decimal; send it
  // the console Ctrl-Break event instead of running anything.
  bool win_kill = false;
  // Not on the wire. Instead of running anything, end OpenVPN processes
  // that this service started, through the process handles it keeps
  // (EndStartedOpenvpn): on Windows a name, an image path or a bare id
  // could reach a user's own OpenVPN. Synchronous; `cmd` is not read and
  // the result is 1, as for a command run to its end.
  std::optional<EndOpenvpn> end_openvpn;
  // Not on the wire. Instead of running anything, this text (a JSON
  // document) is the answer to the request: a report of the service's
  // own, such as a session's state. The result is 1.
  std::optional<std::string> answer;
  // "callback": asynchronous: store the pid in Tasks::openvpn_pid and let
  // the launch's callback (the exit watcher) wait for the child.
  bool callback = false;
  // "permission_fix": asynchronous: make the OpenVPN log file exist first.
  bool permission_fix = false;
  // "creation_flags": asynchronous, Windows: process-creation flags.
  uint32_t creation_flags = 0;
  // "startup_info": asynchronous, Windows: start the child's window hidden.
  bool startup_info = false;
  // "buf_size": asynchronous: buffer size of the pipes, 0 unbuffered. Our
  // pipes are always read unbuffered; kept for the descriptor's shape.
  int64_t buf_size = 0;
  // "pipe": true gives the child pipes to us on its three streams; false
  // lets it use our own streams.
  bool pipe = true;
  // "exit": asynchronous: a failed launch ends the whole process.
  bool exit = false;
  // Not on the wire: a number that the task function hands to the launch's
  // callback (the OpenVPN connect passes the session whose files its
  // OpenVPN reads). 0 when unused.
  uint64_t callback_token = 0;
  // "request_no": the request number for log lines, as received (null when
  // absent).
  nlohmann::json request_no;

  bool operator==(const CommandDescriptor&) const = default;
};

// True when `cmd` holds nothing to run (absent, empty text or empty list).
bool IsEmptyCommand(const CommandText& cmd);
// The command as one line of text for log lines.
std::string CommandForLog(const CommandText& cmd);
// The descriptor's options as a short text for debug lines.
std::string DescribeDescriptor(const CommandDescriptor& descriptor);
// A request number as it appears in log lines: a string with its control
// characters escaped, any other value in its JSON form.
std::string RequestNumberText(const nlohmann::json& request_no);

}  // namespace tasks
