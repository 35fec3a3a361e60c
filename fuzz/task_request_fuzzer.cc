// Fuzzes the path of a task request from the POST body to the executor:
// service::ParseTaskRequest, then BaseCommandExec::decode_and_execute with
// the service's task table (the base tasks and the session tasks that the
// service installs), down to the launch.
//
// Nothing is ever run. The seam is at link time: this build links
// support/recording_process.cc instead of tasks/process_posix.cc, so
// tasks::Spawn records the request and answers with a fake child or a
// failure; the Windows calls go to the tests' FakeWindowsCalls, so a soft
// disconnect's Ctrl-Break is recorded too. The connect task is left out of
// the table (as in a program that installs none): it writes session files
// under /var/lib, which a fuzz loop must not do.
//
// Checked, beyond the sanitizers:
//  - ParseTaskRequest takes exactly the JSON objects of at most 64 levels,
//    and its refusal texts never quote the body (a connect carries
//    credentials, and the text is logged);
//  - decode_and_execute throws nothing but what it declares, and its result
//    matches what the task function asked for and how the launch went;
//  - every command that reaches Spawn is one of the fixed command lines the
//    task table can build (no byte of the request gets into one, except by
//    choosing among the five credential file names).
//  - an end of the service's own OpenVPN starts nothing and reaches the
//    session subsystem once, for every process or the recorded one only.
//
// Input: byte 0 picks the platform family, whether a launch succeeds, the
// recorded OpenVPN pid, whether a Ctrl-Break fails and whether the request
// goes through the service's request handler; byte 1 the length of the
// Windows version text that follows; the rest is the POST body.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/platform.h"
#include "common/shell_quote.h"
#include "common/windows_calls.h"
#include "fuzz/support/fuzz_support.h"
#include "fuzz/support/recording_process.h"
#include "service/request_handler.h"
#include "sessions/disconnect.h"
#include "sessions/openvpn_session.h"
#include "tasks/app_role.h"
#include "tasks/base_tasks.h"
#include "tasks/command_exec.h"
#include "tasks/waiter_threads.h"
#include "tests/support/fake_windows_calls.h"

namespace {

using common::PlatformFamily;
using fuzz_support::Finding;
using nlohmann::json;

constexpr PlatformFamily kFamilies[] = {PlatformFamily::kLinux, PlatformFamily::kWindows, PlatformFamily::kMacOS,
                                        PlatformFamily::kBsd, PlatformFamily::kOther};
constexpr int kPids[] = {0, 4242, -1, 2147483647};

test_support::FakeWindowsCalls& WindowsCalls() {
  static auto* calls = new test_support::FakeWindowsCalls;
  return *calls;
}

// What the session subsystem was asked to end (the harness installs this
// in its place: no OpenVPN runs here).
std::vector<tasks::EndOpenvpn>& RecordedEnds() {
  static auto* ends = new std::vector<tasks::EndOpenvpn>;
  return *ends;
}

// The executor with every task function of its table wrapped, so that the
// harness sees which descriptor the request produced.
class RecordingExec final : public tasks::BaseCommandExec {
 public:
  struct Produced {
    std::string operation;
    std::optional<tasks::CommandDescriptor> descriptor;
    bool threw = false;
  };

  RecordingExec() {
    for (auto& [name, function] : task_dict) {
      function = [this, operation = name, inner = function](const json& args) {
        Produced produced{operation, std::nullopt, false};
        try {
          produced.descriptor = inner(args);
        } catch (...) {
          produced.threw = true;
          this->produced.push_back(produced);
          throw;
        }
        this->produced.push_back(produced);
        return produced.descriptor;
      };
    }
  }

  std::vector<Produced> produced;
};

class RecordingSink final : public service::ResponseSink {
 public:
  std::string Send(std::string_view bytes) override {
    sent.emplace_back(bytes);
    return {};
  }
  std::vector<std::string> sent;
};

// The command lines that the table can build, for the current role folder
// and the recorded pid. Nothing else may reach Spawn.
std::set<std::string> FixedCommands(int pid) {
  const tasks::AppRole& role = tasks::AppRole::Instance();
  std::set<std::string> commands = {
      tasks::OurOpenvpnKillCommand(true), tasks::OurOpenvpnKillCommand(false), "scripts/linux.sh", "scripts/down.sh",
      "kill -TERM " + std::to_string(pid), "kill " + std::to_string(pid),
  };
  for (const std::string& name : {role.CRT_FILE_NAME(), role.KEY_FILE_NAME(), std::string(tasks::BACK_CRT_FILE_NAME),
                                  std::string(tasks::BACK_KEY_FILE_NAME), std::string(tasks::CL_AUTH_CA_FILE_NAME)}) {
    commands.insert("rm -rf " + common::ShellQuote(name));
    commands.insert("del /f \"" + name + "\"");
  }
  return commands;
}

std::string CommandText(const tasks::SpawnRequest& request) {
  if (const auto* line = std::get_if<std::string>(&request.command)) return *line;
  std::string text = "[list]";
  for (const std::string& word : std::get<std::vector<std::string>>(request.command)) text += " " + word;
  return text;
}

bool AllDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The refusal texts of ParseTaskRequest: fixed words and numbers only.
bool IsKnownRefusal(std::string_view text) {
  if (text == "task request nests deeper than 64 levels" || text == "task request holds a number out of range") {
    return true;
  }
  for (std::string_view prefix : {"task request is not JSON (at byte ", "task request is not valid UTF-8 (at byte "}) {
    if (text.starts_with(prefix) && text.ends_with(")")) {
      return AllDigits(text.substr(prefix.size(), text.size() - prefix.size() - 1));
    }
  }
  for (std::string_view type : {"null", "boolean", "number", "string", "array", "binary", "discarded"}) {
    if (text == "task request is a JSON " + std::string(type) + ", not an object") return true;
  }
  return false;
}

// The deepest nesting of arrays and objects in a JSON text (strings
// skipped), for the text that nlohmann::json accepts.
int NestingDepth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

std::optional<json> CheckedParse(std::string_view body) {
  std::optional<json> request;
  try {
    request = service::ParseTaskRequest(body);
  } catch (const std::invalid_argument& error) {
    if (!IsKnownRefusal(error.what())) Finding("a refusal text that is not one of the fixed ones", error.what(), body);
  }
  // The library stops at a NUL byte as at the end of its input; JSON has
  // no raw NUL, and the service refuses a body that holds one.
  const bool valid = body.find('\0') == std::string_view::npos && json::accept(body);
  if (request && (!valid || !request->is_object())) Finding("ParseTaskRequest took what is not a JSON object", "", body);
  if (!request && valid) {
    const size_t first = body.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos && body[first] == '{' && NestingDepth(body) <= 63) {
      Finding("ParseTaskRequest refused a JSON object within the depth limit", "", body);
    }
  }
  if (request && NestingDepth(body) > 66) Finding("ParseTaskRequest took a request nested too deep", "", body);
  return request;
}

struct Setting {
  PlatformFamily family;
  bool spawn_succeeds;
  int pid;
  bool via_handler;
};

// Checks what one decode did against what its task function asked for.
void CheckDecode(const Setting& setting, const RecordingExec& exec, std::optional<int> result, bool threw,
                 std::string_view body) {
  const std::vector<tasks::SpawnRequest> spawns = fuzz_support::RecordedSpawns();
  const std::vector<int>& breaks = WindowsCalls().ctrl_breaks;
  if (exec.produced.size() > 1) Finding("more than one task function ran for one request", "", body);
  const RecordingExec::Produced* produced = exec.produced.empty() ? nullptr : &exec.produced.front();
  const tasks::CommandDescriptor* d =
      produced != nullptr && produced->descriptor ? &*produced->descriptor : nullptr;
  const bool ends = d != nullptr && d->end_openvpn.has_value();
  const bool runs = d != nullptr && !tasks::IsEmptyCommand(d->cmd) && !(*d == tasks::CommandDescriptor{});

  if (ends) {
    // The service's own OpenVPN through the subsystem: nothing started, no
    // event sent, and either every process or the recorded one.
    if (!spawns.empty() || !breaks.empty()) Finding("an end of own OpenVPN started a command", "", body);
    if (threw || result != 1 || RecordedEnds() != std::vector<tasks::EndOpenvpn>{*d->end_openvpn}) {
      Finding("an end of own OpenVPN did not reach the subsystem once", "", body);
    }
    if (d->end_openvpn->pid != 0 && d->end_openvpn->pid != setting.pid) {
      Finding("an end of own OpenVPN names another process than the recorded one", "", body);
    }
    return;
  }
  if (!RecordedEnds().empty()) Finding("the subsystem was asked to end OpenVPN", "", body);
  if (!runs) {
    if (threw || result != -1 || !spawns.empty() || !breaks.empty()) {
      Finding("a refused request did something", "result " + std::to_string(result.value_or(-99)), body);
    }
    return;
  }
  if (d->exit) Finding("a descriptor that ends the service on a failed launch", produced->operation, body);
  if (d->win_kill) {
    // A soft disconnect: no command, the event to the recorded pid.
    if (!spawns.empty()) Finding("a soft disconnect started a command", "", body);
    if (!threw && (result != 1 || breaks != std::vector<int>{setting.pid})) {
      Finding("a soft disconnect reached the wrong process", "", body);
    }
    return;
  }
  if (threw) Finding("a launch threw", produced->operation, body);
  if (spawns.size() != 1) Finding("a descriptor was not launched exactly once", std::to_string(spawns.size()), body);
  const std::string* line = std::get_if<std::string>(&d->cmd);
  if (line == nullptr || CommandText(spawns[0]) != *line || spawns[0].shell != d->shell) {
    Finding("the launched command is not the descriptor's", CommandText(spawns[0]), body);
  }
  const int expected = !d->threaded ? 1 : setting.spawn_succeeds ? fuzz_support::kFakeChildPid : -1;
  if (result != expected) Finding("the result does not match the launch", std::to_string(result.value_or(-99)), body);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::QuietLogging();
  const std::string& dir = fuzz_support::PrivateTempDir();
  // Whatever a Windows branch makes of these folders stays in our own.
  for (const char* name : {"HOME", "TEMP", "AppData", "APPDATA", "systemroot", "SystemRoot"}) {
    ::setenv(name, (dir + "/" + name).c_str(), 1);
  }
  static common::ScopedWindowsCallsForTesting windows(&WindowsCalls());
  // Fixed once, on this host's family, before any input can choose another.
  tasks::AppRole::Instance();
  fuzz_support::ResetSpawns(false);
  sessions::OpenvpnState();
  tasks::InstallSessionTasks({tasks::TaskFunction(), sessions::func_disconnect_openvpn, sessions::func_flush_dns, {},
                              [](const tasks::EndOpenvpn& which) { RecordedEnds().push_back(which); }});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t config = data[0];
  const size_t version_size = std::min<size_t>(data[1] % 32, size - 2);
  const std::string version(reinterpret_cast<const char*>(data) + 2, version_size);
  const std::string_view body(reinterpret_cast<const char*>(data) + 2 + version_size, size - 2 - version_size);

  const Setting setting{kFamilies[(config & 7) % 5], (config & 8) != 0, kPids[(config >> 4) & 3],
                        (config & 0x80) != 0};
  test_support::FakeWindowsCalls& windows = WindowsCalls();
  windows.version_text = version;
  windows.ctrl_break_result =
      (config & 0x40) ? std::error_code(5, std::system_category()) : std::error_code();
  windows.ctrl_breaks.clear();
  RecordedEnds().clear();
  sessions::ResetWinPlatformVersionForTesting();
  tasks::Tasks::openvpn_pid.store(setting.pid);
  fuzz_support::ResetSpawns(setting.spawn_succeeds);
  common::ScopedPlatformForTesting platform(setting.family);

  const std::optional<json> request = CheckedParse(body);

  tasks::LaunchCallback watcher = [](std::unique_ptr<tasks::ChildProcess>, const json&, bool, uint64_t) {};
  std::optional<int> result;
  bool threw = false;
  RecordingExec exec;
  if (setting.via_handler) {
    // The service's own handler: parses again, decodes with a table of its own.
    service::Request post;
    post.head.method = "POST";
    post.head.target = "/";
    post.head.version = "HTTP/1.1";
    post.body = std::string(body);
    RecordingSink sink;
    service::CommandServerRequestHandler handler(post, sink, watcher);
    try {
      handler.Handle();
    } catch (const std::invalid_argument&) {
      threw = true;
    } catch (const std::system_error&) {
      threw = true;
    }
    if (sink.sent.empty() || sink.sent.size() > 2) Finding("the handler's answer has a wrong shape", "", body);
    if (sink.sent.size() == 2) result = std::atoi(sink.sent[1].c_str());
    if (request && !body.empty() && !threw && sink.sent.size() != 2) Finding("no result number", "", body);
  } else if (request) {
    try {
      result = exec.decode_and_execute(*request, watcher);
    } catch (const std::invalid_argument&) {
      threw = true;
    } catch (const std::system_error&) {
      threw = true;
    }
  }
  tasks::JoinWaiterThreads();

  // Whatever the route, nothing but the fixed command lines reaches Spawn.
  const std::set<std::string> fixed = FixedCommands(setting.pid);
  for (const tasks::SpawnRequest& spawn : fuzz_support::RecordedSpawns()) {
    if (!fixed.contains(CommandText(spawn)) || !spawn.shell) {
      Finding("a command outside the fixed vocabulary reached Spawn", CommandText(spawn), body);
    }
  }
  if (setting.family != PlatformFamily::kWindows && !windows.ctrl_breaks.empty()) {
    Finding("a Ctrl-Break outside Windows", "", body);
  }
  if (result && *result != -1 && *result != 1 && *result != fuzz_support::kFakeChildPid) {
    Finding("a result that is neither a refusal, a finished command nor the child's pid", std::to_string(*result), body);
  }
  if (!setting.via_handler && request) CheckDecode(setting, exec, result, threw, body);
  return 0;
}
