#pragma once

// The sender side of the command channel: task requests over mutual TLS to
// the command service on 127.0.0.1:5006, for programs without the rights to
// run the commands themselves (the desktop program, kovra-ctl).

#include <optional>
#include <source_location>
#include <string>

#include <nlohmann/json.hpp>

#include "tasks/command_exec.h"

namespace service {

// A client-authentication file that the host program keeps. When it names
// an existing file, requests present it and neither create nor remove one.
// Set it before sending; not locked.
inline std::optional<std::string> AUTH_KEY_FILE;
// Whether a request that makes its own client-authentication file also
// writes the service CA bundle to the role's BACK_CA_FILE_NAME, for the
// desktop program's readers of that file. The sender itself pins the CA
// from memory, so a program without such readers (kovra-ctl) clears it and
// leaves nothing behind in the shared temporary folder. Set it before
// sending; not locked.
inline bool WRITE_BACK_CA_FILE = true;

// Why a request got no result number.
enum class SendFailure {
  kNone,       // the service answered (the result may still be -1)
  kSetup,      // our credentials could not be read or written
  kNotRunning, // nothing accepts connections on the command port
  kTls,        // a certificate was refused, by either side
  kNoAnswer,   // the connection closed without a response
  kTimeout,    // no answer within the time-outs
  kOther,
};

struct SendOutcome {
  int result = -1;
  SendFailure failure = SendFailure::kNone;
  std::string error;  // what went wrong, for failures
  std::string body;   // the response body as received
};

// Sends one task request and waits for the answer: 3 s to connect and 3 s
// for each wait for data. The service is verified against its CA text held
// in memory, including its address 127.0.0.1. A body that is not a decimal
// integer gives -1. Never throws; logs nothing (callers report).
SendOutcome SendTaskRequest(const nlohmann::ordered_json& request);

// The executor of processes that send their tasks to the command service.
class RootProcessExec final : public tasks::BaseCommandExec {
 public:
  // Sends {"request_no", "args", "operation"} with a new request number.
  // `threaded`: on a thread of its own, answering nullopt at once; else the
  // result number.
  std::optional<int> perform(const std::string& operation, const nlohmann::json& args, bool threaded = true,
                             std::source_location caller = std::source_location::current()) override;
  // Raw descriptors are never sent: -1, always.
  int execute(const tasks::CommandDescriptor& data, bool threaded = true);
  // Sends one request, logging a failure; the result number.
  static int _perform(const nlohmann::ordered_json& request);
};

// The process's sender, for the executor slot of client programs.
RootProcessExec& CommandClient();

}  // namespace service
