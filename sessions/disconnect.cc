#include "sessions/disconnect.h"

#include <cctype>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "common/constants.h"
#include "common/platform.h"
#include "common/shell_quote.h"
#include "common/windows_calls.h"
#include "log/log.h"
#include "sessions/openvpn_session.h"
#include "sessions/running_sessions.h"
#include "tasks/base_tasks.h"

namespace sessions {
namespace {

using common::PlatformFamily;

struct WinVersion {
  double number;
  std::string text;  // as it appears in log lines: "10.0", "6.1", "10"
};

std::mutex g_version_mutex;
std::optional<WinVersion> g_platform_ver;  // PLATFORM_VER; guarded by g_version_mutex

// The first two dot-separated parts of `text`, each reduced to its decimal
// digits. Throws std::invalid_argument when a part has no digit.
WinVersion ParseVersionText(const std::string& text) {
  if (text.empty()) throw std::invalid_argument("the Windows version cannot be read");
  std::string numbers[2];
  size_t parts = 0;
  for (size_t start = 0; parts < 2; ++parts) {
    const size_t dot = text.find('.', start);
    const std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    for (char c : part) {
      if (std::isdigit(static_cast<unsigned char>(c))) numbers[parts] += c;
    }
    if (numbers[parts].empty()) throw std::invalid_argument("invalid literal for int() with base 10: '" + part + "'");
    // Leading zeros mean nothing in a whole number ("007" is 7).
    numbers[parts] = std::to_string(std::stoull(numbers[parts]));
    if (dot == std::string::npos) {
      ++parts;
      break;
    }
    start = dot + 1;
  }
  if (parts == 1) return {std::stod(numbers[0]), numbers[0]};
  const double number = std::stod(numbers[0] + "." + numbers[1]);
  std::string shown = fmt::format("{}", number);
  if (shown.find_first_of(".e") == std::string::npos) shown += ".0";
  return {number, shown};
}

std::optional<WinVersion> CachedWinVersion() {
  if (common::CurrentPlatform() != PlatformFamily::kWindows) return std::nullopt;
  std::lock_guard lock(g_version_mutex);
  if (g_platform_ver) return g_platform_ver;
  try {
    g_platform_ver = ParseVersionText(common::GetWindowsCalls().VersionText());
  } catch (const std::exception& error) {
    host::LogWithDetails(host::LogLevel::kError, host::DescribeCurrentException(), "%s", error.what());
    g_platform_ver = WinVersion{WIN7_PLATFORM_VER, "6.1"};
  }
  return g_platform_ver;
}

// The mode as a table index, or -1 for anything that names no mode.
int ModeIndex(const nlohmann::json& mode) {
  if (mode.is_boolean()) return mode.get<bool>() ? 1 : 0;  // a truth value is a number to the desktop program
  if (!mode.is_number()) return -1;
  const double value = mode.get<double>();
  if (value != std::floor(value) || value < 0 || value > 2) return -1;
  return static_cast<int>(value);
}

}  // namespace

std::optional<double> get_win_platform_version() {
  const std::optional<WinVersion> version = CachedWinVersion();
  if (!version) return std::nullopt;
  return version->number;
}

void ResetWinPlatformVersionForTesting() {
  std::lock_guard lock(g_version_mutex);
  g_platform_ver.reset();
}

std::optional<tasks::CommandDescriptor> func_disconnect_openvpn(const nlohmann::json& args) {
  if (args.empty()) return std::nullopt;
  const int pid = tasks::Tasks::openvpn_pid.load();
  if (pid == 0 || pid == -1) {
    tasks::SetRefusalReason("no OpenVPN started by the service is running");
    return std::nullopt;
  }
  // A session belongs to the account that connected it.
  if (!RunningSessions::Instance().MayEnd(tasks::CurrentCaller(), "disconnect_openvpn")) return std::nullopt;
  // Noted before the signal goes out, so that its watcher, however soon
  // OpenVPN ends, reports the end as the one that was asked for.
  RunningSessions::Instance().EndAsked(pid);

  tasks::CommandDescriptor descriptor;
  descriptor.threaded = false;
  switch (common::CurrentPlatform()) {
    case PlatformFamily::kWindows: {
      int mode = ModeIndex(args[0]);
      std::optional<WinVersion> version;
      if (mode == common::DISCONNECT_AUTO) {
        version = CachedWinVersion();
        mode = version->number > WIN7_PLATFORM_VER ? common::DISCONNECT_SOFT : common::DISCONNECT_FORCE;
      }
      if (mode < 0) throw std::invalid_argument("unknown disconnect mode " + args[0].dump());
      if (!version) version = CachedWinVersion();
      host::LogInfo("Platform %s Disconnect %s Ver %s", "Windows-" + common::GetWindowsCalls().VersionText(),
                    common::DISCONNECT_OPT[mode], version->text);
      if (mode == common::DISCONNECT_SOFT) {
        descriptor.cmd = std::to_string(pid);
        descriptor.win_kill = true;
        RunningSessions::Instance().ForceIfStillRunning(pid, kDisconnectForceAfter);
      } else {
        // Through the handle kept since the launch, never by the bare id
        // (by now it may be another process's) nor with the process tree
        // (taskkill /T would also end, as the system account, whatever
        // names this id as its parent). An id that the service did not
        // start is left alone, with a warning; the answer stays 1.
        descriptor.end_openvpn = tasks::EndOpenvpn{pid, true};
      }
      return descriptor;
    }
    case PlatformFamily::kMacOS:
    case PlatformFamily::kBsd:
      descriptor.cmd = "kill " + std::to_string(pid);
      RunningSessions::Instance().ForceIfStillRunning(pid, kDisconnectForceAfter);
      return descriptor;
    case PlatformFamily::kLinux:
    case PlatformFamily::kOther:
      break;
  }
  descriptor.cmd = "kill -TERM " + std::to_string(pid);
  RunningSessions::Instance().ForceIfStillRunning(pid, kDisconnectForceAfter);
  return descriptor;
}

std::optional<tasks::CommandDescriptor> func_flush_dns(const nlohmann::json&) {
  tasks::CommandDescriptor descriptor;
  switch (common::CurrentPlatform()) {
    case PlatformFamily::kWindows:
      return std::nullopt;
    case PlatformFamily::kLinux:
      descriptor.cmd = PlatformScript("linux.sh");
      return descriptor;
    case PlatformFamily::kMacOS: {
      const std::optional<std::string>& folder = OpenvpnState().TUNNELBLICK_CONFIG_FOLDER;
      if (folder && !folder->empty()) {
        descriptor.cmd = "TUNNELBLICK_CONFIG_FOLDER=" + common::ShellQuote(*folder) + " scripts/down.sh";
        return descriptor;
      }
      break;
    }
    case PlatformFamily::kBsd:
    case PlatformFamily::kOther:
      break;
  }
  descriptor.cmd = "scripts/down.sh";
  return descriptor;
}

}  // namespace sessions
