#include "tasks/base_tasks.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "common/ascii_text.h"
#include "common/constants.h"
#include "common/platform.h"
#include "common/shell_quote.h"
#include "common/windows_path.h"
#include "log/log.h"
#include "tasks/app_role.h"

namespace tasks {
namespace {

bool OnWindows() { return common::CurrentPlatform() == common::PlatformFamily::kWindows; }

CommandDescriptor ShellCommand(std::string line) {
  CommandDescriptor descriptor;
  descriptor.cmd = std::move(line);
  return descriptor;
}

// Set once at start-up, before the request thread serves; read afterwards.
SessionTasks& InstalledSessionTasks() {
  static SessionTasks tasks;
  return tasks;
}

// A session operation that the running program does not provide.
std::optional<CommandDescriptor> RefuseSessionTask(const nlohmann::json&) { return std::nullopt; }

TaskFunction InstalledOr(const TaskFunction& installed) {
  return installed ? installed : TaskFunction(RefuseSessionTask);
}

// `text` as an extended regular expression that matches only itself.
std::string EscapeRegex(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace

void InstallSessionTasks(SessionTasks tasks) { InstalledSessionTasks() = std::move(tasks); }

void NotifySessionLaunch(uint64_t token, const ChildProcess* child) {
  const SessionTasks& session = InstalledSessionTasks();
  if (session.launched) session.launched(token, child);
}

void EndStartedOpenvpn(const EndOpenvpn& which) {
  const SessionTasks& session = InstalledSessionTasks();
  if (session.end_openvpn) {
    session.end_openvpn(which);
    return;
  }
  host::LogInfo("No OpenVPN was started here: nothing to end");
}

void NoteEndingAllOpenvpn() {
  const SessionTasks& session = InstalledSessionTasks();
  if (session.ending_all) session.ending_all();
}

Tasks::Tasks() {
  const SessionTasks& session = InstalledSessionTasks();
  task_dict = {
      {"delete", func_delete_file},
      {"init_openvpn", func_delete_openvpn},
      {"disconnect_openvpn", InstalledOr(session.disconnect_openvpn)},
      {"connect_openvpn", InstalledOr(session.connect_openvpn)},
      {"flush_dns", InstalledOr(session.flush_dns)},
      {kSessionStatusOperation, InstalledOr(session.session_status)},
      {"killall_openvpn", func_killall_openvpn},
      {"force_killall_openvpn", func_force_killall_openvpn},
      {"symlink", func_symlink},
  };
}

std::vector<std::string> Tasks::OperationNames() const {
  std::vector<std::string> names;
  for (const auto& [name, function] : task_dict) names.push_back(name);
  return names;
}

const TaskFunction* Tasks::FindTask(std::string_view operation) const {
  auto it = task_dict.find(operation);
  return it == task_dict.end() ? nullptr : &it->second;
}

bool Tasks::ResetOpenvpnPid(int pid) {
  int expected = pid;
  return openvpn_pid.compare_exchange_strong(expected, 0);
}

std::optional<CommandDescriptor> func_delete_file(const nlohmann::json& args) {
  if (args.empty() || !args[0].is_string()) return std::nullopt;
  const std::string& name = args[0].get_ref<const std::string&>();
  // Exact text only: another spelling of the same file (./x, another case,
  // an absolute path) is refused, so no request can aim the removal
  // anywhere else.
  const std::array<std::string, 5> allowed = AppRole::Instance().DeletableFileNames();
  if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) return std::nullopt;
  if (OnWindows()) {
    // The five names never hold a double quote (bare names, or paths in
    // the service's own TEMP folder), so quoting keeps a blank in TEMP
    // from splitting the name.
    return ShellCommand("del /f \"" + name + "\"");
  }
  return ShellCommand("rm -rf " + common::ShellQuote(name));
}

std::string OurOpenvpnPattern() {
  const std::string dir = common::CurrentPlatform() == common::PlatformFamily::kMacOS
                              ? common::SECURE_CONFIG_DIR_DARWIN
                              : common::SECURE_CONFIG_DIR_POSIX;
  // Only root can make a file in the secure directory, and only root's
  // processes are looked at: an OpenVPN run with such a profile was started
  // by this service (in this run or an earlier one). Anyone else's OpenVPN,
  // an administrator's own tunnel among them, is never matched.
  return "^([^ ]*/)?openvpn --config " + EscapeRegex(dir + "/") + common::OVPN_TEMPLATE;
}

std::string OurOpenvpnKillCommand(bool force) {
  return std::string("pkill ") + (force ? "-KILL " : "") + "-U 0 -f " + common::ShellQuote(OurOpenvpnPattern());
}

namespace {

// Windows: the OpenVPN processes that this service started, and no other.
// The result is 1, what a command run to its end gives: the taskkill line
// that this replaced ran in the background and answered its own id, which
// told the desktop program no more than that something was done.
std::optional<CommandDescriptor> EndOurOpenvpn(bool force) {
  CommandDescriptor descriptor;
  descriptor.threaded = false;
  descriptor.end_openvpn = EndOpenvpn{0, force};
  return descriptor;
}

}  // namespace

namespace {

std::optional<CommandDescriptor> KillOurOpenvpn(bool force, std::string_view operation) {
  const SessionTasks& session = InstalledSessionTasks();
  if (session.may_end_all && !session.may_end_all(operation)) return std::nullopt;
  if (OnWindows()) return EndOurOpenvpn(force);
  NoteEndingAllOpenvpn();
  return ShellCommand(OurOpenvpnKillCommand(force));
}

}  // namespace

std::optional<CommandDescriptor> func_delete_openvpn(const nlohmann::json&) {
  return KillOurOpenvpn(true, "init_openvpn");
}

std::optional<CommandDescriptor> func_killall_openvpn(const nlohmann::json&) {
  return KillOurOpenvpn(false, "killall_openvpn");
}

std::optional<CommandDescriptor> func_force_killall_openvpn(const nlohmann::json&) {
  return KillOurOpenvpn(true, "force_killall_openvpn");
}

std::optional<CommandDescriptor> func_symlink(const nlohmann::json& args) {
  if (!OnWindows() || args.empty() || !args[0].is_string()) return std::nullopt;
  const std::string& folder = args[0].get_ref<const std::string&>();
  // The link is made with the system account's rights in a folder that an
  // ordinary user names. Through a junction or a share, or under another
  // spelling, it could land where that user may not write, or point the
  // service's own log folder at a place the user controls.
  const std::string problem = common::LinkFreeFolderProblem(folder);
  if (!problem.empty()) {
    host::LogError("SECURITY: refusing to link the service log folder into '%s': %s",
                   common::EscapeControlCharacters(folder), problem);
    return std::nullopt;
  }
  // The link is made through the system call, never a command line, so no
  // character of the peer's folder name reaches a command interpreter.
  host::symlink(host::get_log_folder("server"), folder + "\\server");
  return std::nullopt;
}

}  // namespace tasks
