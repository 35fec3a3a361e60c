#include "service/request_handler.h"

#include <chrono>
#include <stdexcept>

#include "common/constants.h"
#include "log/log.h"

namespace service {
namespace {

struct TooDeep : std::invalid_argument {
  TooDeep() : std::invalid_argument("task request nests deeper than 64 levels") {}
};

// A peer's value for the request line: escaped, and never long enough to
// bury the line.
std::string Shown(const nlohmann::json& value) {
  constexpr size_t kMaxShown = 64;
  std::string text = tasks::RequestNumberText(value);
  if (text.size() > kMaxShown) text = text.substr(0, kMaxShown) + "...";
  return text;
}

}  // namespace

nlohmann::json ParseTaskRequest(std::string_view body) {
  // The parser takes a NUL byte for the end of its input and would decode
  // what stands before it, ignoring the rest; JSON has no raw NUL anywhere.
  if (const size_t nul = body.find('\0'); nul != std::string_view::npos) {
    throw std::invalid_argument("task request is not JSON (at byte " + std::to_string(nul + 1) + ")");
  }
  nlohmann::json data;
  try {
    data = nlohmann::json::parse(body, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      if (depth > kMaxJsonDepth) throw TooDeep();
      return true;
    });
  } catch (const TooDeep&) {
    throw;
  } catch (const nlohmann::json::parse_error& error) {
    // The library's text quotes the bytes it read last; a connect request
    // carries credentials, so only the position goes into the log.
    const bool encoding = std::string_view(error.what()).find("UTF-8") != std::string_view::npos;
    throw std::invalid_argument(std::string("task request is not ") + (encoding ? "valid UTF-8" : "JSON") +
                                " (at byte " + std::to_string(error.byte) + ")");
  } catch (const nlohmann::json::out_of_range&) {
    // A number beyond the range of a double (1e999): not a value we can
    // hold, so the request counts as unreadable.
    throw std::invalid_argument("task request holds a number out of range");
  }
  if (!data.is_object()) {
    throw std::invalid_argument(std::string("task request is a JSON ") + data.type_name() + ", not an object");
  }
  return data;
}

CommandServerRequestHandler::CommandServerRequestHandler(const Request& request, ResponseSink& sink,
                                                         const tasks::LaunchCallback& exit_watcher)
    : request_(request), sink_(sink), exit_watcher_(exit_watcher) {}

void CommandServerRequestHandler::Handle() {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const std::string& method = request_.head.method;
  auto log_line = [&] {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    const std::string from = request_.peer.text.empty() ? "" : " from " + request_.peer.text;
    if (routine_) {
      host::LogDebug("Request %s%s%s: %s in %s ms", method, number_and_operation_, from, outcome_, took);
    } else {
      host::LogInfo("Request %s%s%s: %s in %s ms", method, number_and_operation_, from, outcome_, took);
    }
  };
  try {
    if (method == "GET") {
      do_GET();
    } else if (method == "HEAD") {
      do_HEAD();
    } else if (method == "POST") {
      do_POST();
    }
  } catch (const std::exception&) {
    // The server's error handler logs the reason right after, once.
    outcome_ = "failed (the next line says why)";
    log_line();
    throw;
  }
  log_line();
}

void CommandServerRequestHandler::do_GET() {
  _set_headers();
  SendResponse(common::RP_RESPONSE_TEXT);
}

void CommandServerRequestHandler::do_HEAD() { _set_headers(); }

void CommandServerRequestHandler::do_POST() {
  // The head goes out before the request is decoded: from here on every
  // outcome shows only in the body, and an empty body means the request
  // failed before a result number existed.
  _set_headers();
  if (request_.body.empty()) {
    outcome_ = "no task request, nothing done";
    return;
  }
  nlohmann::json data = ParseTaskRequest(request_.body);
  if (data.contains("request_no")) number_and_operation_ = " " + Shown(data["request_no"]);
  if (data.contains("operation")) number_and_operation_ += " " + Shown(data["operation"]);
  routine_ = data.value("operation", nlohmann::json()) == tasks::kSessionStatusOperation;
  int result = decode_and_execute(data, exit_watcher_, request_.peer);
  outcome_ = result == -1 ? "-1, " + refusal() : "result " + std::to_string(result);
  if (!answer().empty()) {
    outcome_ = "a report";
    SendResponse(answer());
    return;
  }
  SendResponse(std::to_string(result));
}

void CommandServerRequestHandler::_set_headers() {
  std::string failure = sink_.Send(ResponseHead(200, "OK") + "Content-type: text/html\r\n\r\n");
  if (!failure.empty()) throw std::runtime_error("cannot send the response head: " + failure);
}

void CommandServerRequestHandler::SendResponse(std::string_view text) {
  std::string failure = sink_.Send(text);
  if (!failure.empty()) host::LogError("Exception at SendResponse %s", failure);
}

}  // namespace service
