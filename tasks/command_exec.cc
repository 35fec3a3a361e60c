#include "tasks/command_exec.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/ascii_text.h"
#include "common/platform.h"
#include "common/shell_quote.h"
#include "common/unique_file.h"
#include "common/windows_calls.h"
#include "log/log.h"
#include "tasks/waiter_threads.h"

extern char** environ;

namespace tasks {
namespace {

using host::LogDebug;
using host::LogError;
using host::LogInfo;

BaseCommandExec* g_command_executor = nullptr;

std::string BaseName(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The collected output without its trailing line ends, so the "RN" line
// stays one line for the usual one-line outputs.
std::string_view TrimEnd(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

SpawnRequest MakeSpawnRequest(const CommandDescriptor& data) {
  SpawnRequest request;
  if (const auto* line = std::get_if<std::string>(&data.cmd)) {
    request.command = *line;
  } else {
    request.command = std::get<std::vector<std::string>>(data.cmd);
  }
  request.shell = data.shell;
  request.environment = BaseCommandExec::_merged_env(data);
  return request;
}

// The decimal pid of a soft disconnect; anything else is refused.
int ParsePid(const CommandText& cmd) {
  const auto* text = std::get_if<std::string>(&cmd);
  if (text == nullptr || text->empty() || text->size() > 10 ||
      text->find_first_not_of("0123456789") != std::string::npos) {
    throw std::invalid_argument("not a process id: " + CommandForLog(cmd));
  }
  return std::stoi(*text);
}

// OpenVPN starts its log afresh at each connect: the log of the session
// before is kept as NAME.1 (one copy), so that the log of a session that
// just failed survives the retry. Only a plain file moves, never a link.
void KeepPreviousOpenvpnLog(const std::string& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
  if (error || !std::filesystem::is_regular_file(status) || std::filesystem::file_size(path, error) == 0 || error) {
    return;
  }
  const std::string previous = path + ".1";
  std::filesystem::rename(path, previous, error);
  if (error) {
    LogError("Cannot keep the previous openvpn log as %s: %s", previous, error.message());
    return;
  }
  // Older releases left the log world-readable.
  if (common::IsPosix(common::CurrentPlatform())) {
    std::filesystem::permissions(previous, std::filesystem::perms(0600), error);
  }
}

// OpenVPN appends to its log file and must find it in place.
void EnsureOpenvpnLogFile() {
  const std::string path = host::get_openvpn_log_name();
  KeepPreviousOpenvpnLog(path);
  if (common::IsPosix(common::CurrentPlatform())) {
    // The log holds the tunnel's addresses and errors: root's only. OpenVPN
    // keeps the mode of a file it finds, and `touch` would create one
    // through the umask, so the file is made owner-only first.
    if (!common::EnsureOwnerOnlyFile(path)) {
      LogError("Failed to create openvpn log %s: %s", path, std::generic_category().message(errno));
    }
    const std::vector<std::string> argv = {"touch", path};
    SpawnRequest touch;
    touch.command = argv;
    touch.shell = false;
    touch.own_group = true;
    std::error_code error;
    if (auto child = Spawn(touch, error)) CommunicateWithin(*child, argv);
    LogInfo("openvpn log file created");
    return;
  }
  std::error_code error;
  if (std::filesystem::exists(path, error)) return;
  std::ofstream file(path, std::ios::app);
  if (!file) {
    LogError("Failed to create openvpn log %s: %s", path, std::generic_category().message(errno));
    return;
  }
  LogInfo("openvpn log file created");
}

// The waiter's "RN" line: written when `log` is set or the child failed.
void ReportOutput(const ChildOutput& result, const std::string& rn, bool log) {
  const bool ignored = result.err.find(IGNORED_ERRORS) != std::string::npos;
  if ((log || !result.err.empty() || result.exit_code != 0) && !ignored) {
    LogInfo("RN%s, R: %s E: %s C: %s", rn, TrimEnd(result.out), TrimEnd(result.err), result.exit_code);
  }
}

void LogWaitFailure(const std::exception& error) {
  host::LogWithDetails(host::LogLevel::kError, host::DescribeCurrentException(), "Exception for%s", error.what());
}

}  // namespace

int64_t NextRequestNumber() { return request_no.fetch_add(1) + 1; }

std::optional<int> BaseCommandExec::perform(const std::string&, const nlohmann::json&, bool,
                                            std::source_location) {
  return std::nullopt;
}

int BaseCommandExec::decode_and_execute(const nlohmann::json& data, const LaunchCallback& callback,
                                        const Caller& caller) {
  const CallerScope scope(caller);
  refusal_.clear();
  answer_.clear();
  auto refuse = [this](std::string why) {
    refusal_ = std::move(why);
    return -1;
  };
  if (!data.is_object()) return refuse("the request is no JSON object");
  static const nlohmann::json kAbsentOperation = "";
  static const nlohmann::json kAbsent;
  auto field = [&data](const char* key, const nlohmann::json& absent) -> const nlohmann::json& {
    auto it = data.find(key);
    return it == data.end() ? absent : *it;
  };
  const nlohmann::json& operation = field("operation", kAbsentOperation);
  const nlohmann::json& number = field("request_no", kAbsent);
  const nlohmann::json& args = field("args", kAbsent);

  if (operation.is_structured()) {
    // A list or a mapping cannot name a table entry at all.
    LogInfo("Unsup%s", std::string("operation of type ") + operation.type_name());
    return refuse(std::string("the operation is a JSON ") + operation.type_name());
  }
  LogDebug("RN%s operation %s", RequestNumberText(number), RequestNumberText(operation));
  const TaskFunction* task = operation.is_string() ? FindTask(operation.get_ref<const std::string&>()) : nullptr;
  if (task == nullptr) return refuse("unknown operation");
  if (!args.is_array()) return refuse("the arguments are no list");

  const std::string& name = operation.get_ref<const std::string&>();
  std::optional<CommandDescriptor> descriptor;
  TakeRefusalReason();  // nothing left from an earlier call
  try {
    descriptor = (*task)(args);
  } catch (const std::exception& error) {
    host::LogWithDetails(host::LogLevel::kError, host::DescribeCurrentException(), "%s", error.what());
    // The text may quote an argument: escaped, and never long.
    const std::string why =
        "bad arguments: " + common::EscapeControlCharacters(std::string(error.what()).substr(0, 200));
    NoteOutcome(caller, name, true, why);
    return refuse(why);
  }
  const std::string reason = TakeRefusalReason();
  if (!descriptor || *descriptor == CommandDescriptor{}) {
    NoteOutcome(caller, name, true, reason);
    return refuse(reason.empty() ? "refused by the task" : "refused: " + reason);
  }
  LogDebug("de coded ... now exec %s ", DescribeDescriptor(*descriptor));
  if (descriptor->answer) {
    // A report changes nothing: the caller's last refusal stays for it.
    answer_ = std::move(*descriptor->answer);
    return 1;
  }
  descriptor->request_no = number;
  const int result = Popen(*descriptor, callback);
  if (result == -1) {
    const std::string late = TakeRefusalReason();
    refusal_ = late.empty() ? "the command could not be run" : late;
  }
  NoteOutcome(caller, name, result == -1, result == -1 ? refusal_ : std::string());
  return result;
}

int BaseCommandExec::Popen(const CommandDescriptor& data, const LaunchCallback& callback) {
  if (data.end_openvpn) {
    LogDebug("Received sync end of OpenVPN %s pid %s force %s", RequestNumberText(data.request_no),
             data.end_openvpn->pid, data.end_openvpn->force);
    EndStartedOpenvpn(*data.end_openvpn);
    return 1;
  }
  if (IsEmptyCommand(data.cmd)) return -1;
  const std::string rn = RequestNumberText(data.request_no);
  return data.threaded ? Launch(data, callback, rn) : RunSynchronously(data, rn);
}

int BaseCommandExec::RunSynchronously(const CommandDescriptor& data, const std::string& rn) {
  LogDebug("Received sync cmd %s %s", rn, CommandForLog(data.cmd));
  if (data.win_kill) {
    LogDebug("Ctrl C %s", CommandForLog(data.cmd));
    // Set before sending: if the event is refused, the error handler must
    // recognise the failure as the disconnect's own and stay quiet.
    disconnected = true;
    const int pid = ParsePid(data.cmd);
    if (std::error_code error = common::GetWindowsCalls().SendCtrlBreak(pid)) {
      throw std::system_error(error, "Ctrl-Break event to process " + std::to_string(pid));
    }
    LogInfo("Stopped %s", std::to_string(pid));
    return 1;
  }
  SpawnRequest request = MakeSpawnRequest(data);
  request.own_group = true;
  std::error_code error;
  std::unique_ptr<ChildProcess> child = Spawn(request, error);
  if (!child) {
    LogError("%s", error.message());
    return 1;
  }
  try {
    LogDebug("Waiting on RN%s", rn);
    if (std::optional<ChildOutput> result = CommunicateWithin(*child, data.cmd, sync_limit_)) {
      ReportOutput(*result, rn, data.log);
    }
  } catch (const std::exception& failure) {
    LogWaitFailure(failure);
  }
  return 1;
}

int BaseCommandExec::Launch(const CommandDescriptor& data, const LaunchCallback& callback,
                            const std::string& rn) {
  LogDebug("RN%s Popen %s stdio %s", rn, CommandForLog(data.cmd), data.pipe ? "PIPE" : "None");
  LogDebug("RN%s permission_fix %s", rn, data.permission_fix);
  if (data.permission_fix) EnsureOpenvpnLogFile();

  SpawnRequest request = MakeSpawnRequest(data);
  request.pipe_streams = data.pipe;
  request.creation_flags = data.creation_flags;
  request.hide_window = data.startup_info;
  // A session's OpenVPN never gets the terminal the service may run in: it
  // would ask there for a password nobody types, and change its modes. On
  // Windows it leads a process group of its own, so that the soft
  // disconnect's Ctrl-Break reaches OpenVPN alone.
  request.own_session = data.callback;
  std::error_code error;
  std::unique_ptr<ChildProcess> child = Spawn(request, error);
  if (!child) {
    LogError("Command");
    LogDebug("%s", CommandForLog(data.cmd));
    host::LogWithDetails(host::LogLevel::kError, error.message(), "Failed with OSError");
    // The program alone: the rest of an argument list may name session files.
    const auto* list = std::get_if<std::vector<std::string>>(&data.cmd);
    const std::string program = list != nullptr && !list->empty() ? list->front() : CommandForLog(data.cmd);
    SetRefusalReason(common::EscapeControlCharacters(program) + " could not be started (" + error.message() + ")");
    if (data.callback) NotifySessionLaunch(data.callback_token, nullptr);
    if (data.exit) StartWaiterThread([] { exit(); });
    return -1;
  }

  const int pid = child->pid();
  // std::function needs a copyable callable; the child still has one owner.
  auto owned = std::make_shared<std::unique_ptr<ChildProcess>>(std::move(child));
  nlohmann::json number = data.request_no;
  const bool log = data.log;
  const uint64_t token = data.callback_token;
  if (data.callback) {
    // Stored before any thread starts, so a disconnect or a connect right
    // after this request already sees the new process.
    openvpn_pid.store(pid);
    NotifySessionLaunch(token, owned->get());
  }
  if (data.callback && callback) {
    StartWaiterThread(
        [callback, owned, number, log, token] { callback(std::move(*owned), number, log, token); });
  } else {
    // Also for a "callback" descriptor launched without a callback: someone
    // must reap the child, or it stays a zombie for the life of the service.
    StartWaiterThread([owned, number, log] { LocalCommunicate(**owned, number, log); });
  }
  return pid;
}

void BaseCommandExec::LocalCommunicate(ChildProcess& process, const nlohmann::json& request_no,
                                       bool log) {
  const std::string rn = RequestNumberText(request_no);
  try {
    LogDebug("Waiting on RN%s", rn);
    ReportOutput(process.Communicate(), rn, log);
  } catch (const std::exception& error) {
    LogWaitFailure(error);
  }
}

std::optional<ChildOutput> CommunicateWithin(ChildProcess& child, const CommandText& command,
                                             std::chrono::milliseconds limit) {
  std::optional<ChildOutput> output = child.Communicate(limit);
  if (!output) {
    LogError("Command ran over its %s ms limit and was ended: %s", limit.count(), CommandForLog(command));
  }
  return output;
}

std::optional<Environment> BaseCommandExec::_merged_env(const CommandDescriptor& data) {
  if (data.env_extra.empty()) return std::nullopt;
#if defined(_WIN32)
  Environment environment = CurrentEnvironment();
#else
  Environment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
#endif
  for (const auto& [name, value] : data.env_extra) environment[name] = value;
  return environment;
}

void BaseCommandExec::exit() {
  std::this_thread::sleep_for(std::chrono::duration<double>(EXIT_DELAY));
  std::_Exit(0);
}

std::optional<int> LocalExec::perform(const std::string& operation, const nlohmann::json& args, bool,
                                      std::source_location caller) {
  const int64_t number = NextRequestNumber();
  nlohmann::json request = {{"request_no", number}, {"args", args}, {"operation", operation}};
  LogInfo("Local Exec %s %s %s %s", number, BaseName(caller.file_name()), caller.line(),
          host::BareFunctionName(caller.function_name()));
  return decode_and_execute(request);
}

int LocalExec::execute(CommandDescriptor& data, std::source_location caller) {
  const int64_t number = NextRequestNumber();
  data.request_no = number;
  LogInfo("Local Exec %s %s %s %s", number, BaseName(caller.file_name()), caller.line(),
          host::BareFunctionName(caller.function_name()));
  return Popen(data);
}

LocalExec& LocalExecutor() {
  static LocalExec executor;
  return executor;
}

BaseCommandExec* CommandExecutor() { return g_command_executor; }

void SetCommandExecutor(BaseCommandExec* executor) { g_command_executor = executor; }

std::optional<int> delete_file(const std::string& filename, BaseCommandExec* cmd_exec, bool threaded) {
  LogDebug("Trying to delete file %s", filename);
  if (cmd_exec == &LocalExecutor()) {
    if (common::CurrentPlatform() == common::PlatformFamily::kWindows) {
      _delete_file(filename);
      return std::nullopt;
    }
    CommandDescriptor removal;
    removal.cmd = "rm -rf " + common::ShellQuote(filename);
    removal.threaded = threaded;
    return LocalExecutor().execute(removal);
  }
  BaseCommandExec* executor = cmd_exec != nullptr ? cmd_exec : CommandExecutor();
  if (executor == nullptr) {
    LogError("No executor to delete %s", filename);
    return -1;
  }
  return executor->perform("delete", nlohmann::json::array({filename}), threaded);
}

void _delete_file(const std::string& filename) {
  std::error_code error;
  if (!std::filesystem::exists(filename, error)) {
    LogDebug(filename + " no file name is found");
    return;
  }
  if (std::filesystem::remove(filename, error)) {
    LogDebug("deleted %s", filename);
    return;
  }
  if (error == std::errc::operation_not_permitted) {
    LogError("Operation not permitted to delete a file");
  } else if (error == std::errc::permission_denied) {
    LogError(std::to_string(error.value()));
  } else if (error) {
    LogError("Cannot delete %s: %s", filename, error.message());
  }
}

}  // namespace tasks
