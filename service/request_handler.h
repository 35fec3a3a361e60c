#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/serve_loop.h"
#include "tasks/command_exec.h"

namespace service {

// Nesting deeper than this makes a task request "not JSON": no task takes
// more than a flat list, and the limit keeps every later walk of the value
// shallow.
inline constexpr int kMaxJsonDepth = 64;

// Parses a POST body as a task request. Throws std::invalid_argument when
// it is not UTF-8 JSON, nests too deep, or is not a JSON object; the text
// names the fault but never quotes the body.
nlohmann::json ParseTaskRequest(std::string_view body);

// One object per request: decodes it with a fresh task table and answers.
// GET answers the banner, HEAD the head alone, POST the result number.
class CommandServerRequestHandler final : public tasks::BaseCommandExec {
 public:
  CommandServerRequestHandler(const Request& request, ResponseSink& sink,
                              const tasks::LaunchCallback& exit_watcher);

  // Serves the request by its method and logs one line about it: the
  // method, for a task request its number and operation, the outcome and
  // the time taken. Throws on failures that the server's error handler
  // reports (a bad body, a refused soft disconnect).
  void Handle();

  void do_GET();
  void do_HEAD();
  void do_POST();

  // Status 200 and "Content-type: text/html", sent at once.
  void _set_headers();
  // Writes `text`; a failed write is logged, not thrown.
  void SendResponse(std::string_view text);

 private:
  const Request& request_;
  ResponseSink& sink_;
  const tasks::LaunchCallback& exit_watcher_;
  // What the request line says; set while the request is served.
  std::string number_and_operation_;
  std::string outcome_ = "answered";
  // A status request, which a waiting kovra-ctl sends twice a second: its
  // line goes to the debug level, so that a long wait does not push every
  // other line out of the log.
  bool routine_ = false;
};

}  // namespace service
