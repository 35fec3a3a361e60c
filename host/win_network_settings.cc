/*
 * Enlarges the system's socket buffers and sets the interface metric of the adapters that OpenVPN
 * lists. SetSocketBufferSizes picks registry writes or sysctl commands by platform.
 * prioritize_vpn_adapter has openvpn.exe list the adapters, takes their names from its output and
 * runs netsh once for each name. Both programs start through StartProcess and are read through
 * Collect; failures to start, time limits and exceptions while reading end as log lines with an
 * empty or false result. The only state shared between calls is the replaceable process starter,
 * guarded by its mutex.
 */
#include "host/win_network_settings.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>

#include "common/platform.h"
#include "common/windows_calls.h"
#include "log/log.h"
#include "tasks/command_exec.h"

namespace host {
namespace {

using common::PlatformFamily;

// Used for the three registry values only. The Linux commands below spell out the same number, so
// a change here does not reach them.
constexpr uint32_t kWindowsBufferSize = 16000000;
constexpr char kTcpipKey[] = R"(SYSTEM\CurrentControlSet\Services\Tcpip\Parameters)";
constexpr char kAfdKey[] = R"(SYSTEM\CurrentControlSet\Services\AFD\Parameters)";

std::mutex g_starter_mutex;
ProcessStarter g_starter;  // guarded by g_starter_mutex; empty: tasks::Spawn

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// The text between the first `quote` and the next one (or the end).
std::string BetweenQuotes(const std::string& text, char quote) {
  // Examples for a single quote: 'Ethernet 2' with a trailing blank gives Ethernet 2, an unclosed
  // 'Ethernet gives Ethernet, and a text without the quote comes back whole.
  const size_t open = text.find(quote);
  if (open == std::string::npos) return text;
  const size_t close = text.find(quote, open + 1);
  return text.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
}

void RunSynchronously(const std::string& command) {
  tasks::CommandDescriptor descriptor;
  descriptor.cmd = command;
  // Keeps the launch off the asynchronous path and its waiter thread. The executor's result is
  // dropped, so callers do not learn whether the command worked.
  descriptor.threaded = false;
  tasks::LocalExecutor().execute(descriptor);
}

// Waits for `process` and writes the executor's usual output line; nullopt
// when `command` ran over the time limit (logged there).
std::optional<tasks::ChildOutput> Collect(tasks::ChildProcess& process, const tasks::CommandText& command,
                                          std::string_view label, bool log) {
  LogDebug("Waiting on RN%s", label);
  std::optional<tasks::ChildOutput> output = tasks::CommunicateWithin(process, command);
  // With log off, a quiet success leaves no line, but error output or a nonzero exit code is still
  // written.
  if (output && (log || !output->err.empty() || output->exit_code != 0)) {
    LogInfo("RN%s, R: %s E: %s C: %s", label, output->out, output->err, output->exit_code);
  }
  return output;
}

}  // namespace

void set_win_buffer_size() {
  common::WindowsCalls& windows = common::GetWindowsCalls();
  struct Value {
    const char* key;
    const char* name;
  };
  for (const Value& value : {Value{kTcpipKey, "GlobalMaxTcpWindowSize"}, Value{kAfdKey, "DefaultReceiveWindow"},
                             Value{kAfdKey, "DefaultSendWindow"}}) {
    LogInfo("%s=%s", value.name, kWindowsBufferSize);
    if (std::error_code error = windows.RegistryWriteDword(value.key, value.name, kWindowsBufferSize)) {
      // The rest would fail the same way, or leave a half-tuned stack.
      LogError("%s", error.message());
      return;
    }
  }
}

void set_macos_buffer_size() {
  LogInfo("set macos socket buffer 8388608");
  RunSynchronously("sysctl -w kern.ipc.maxsockbuf=8388608");
}

void set_linux_buffer_size() {
  RunSynchronously("sysctl -w net.core.rmem_max=16000000");
  RunSynchronously("sysctl -w net.core.rmem_default=16000000");
}

void SetSocketBufferSizes() {
  // There is no default case: with each family named, the compiler can warn when a new one is
  // added and not handled here.
  switch (common::CurrentPlatform()) {
    case PlatformFamily::kMacOS:
      return set_macos_buffer_size();
    case PlatformFamily::kWindows:
      return set_win_buffer_size();
    case PlatformFamily::kLinux:
      return set_linux_buffer_size();
    case PlatformFamily::kBsd:
    case PlatformFamily::kOther:
      return;
  }
}

std::string get_exe_root_path() {
  std::error_code error;
  const std::string here = std::filesystem::current_path(error).string();
  if (error) return "";
  // With C:\K\svc as working folder and C:\K\KOVRA_RP.exe present, the result is "..\", and
  // get_network_dapters then runs ..\bin\win\openvpn.exe. Asking through the Windows calls lets a
  // test decide whether the file exists.
  return common::GetWindowsCalls().FileAttributes(here + "\\..\\KOVRA_RP.exe").has_value() ? "..\\" : "";
}

std::vector<std::string> ParseAdapterListing(std::string_view output) {
  // The heading must appear, in any letter case, before any line is read as an adapter; otherwise
  // an error message with braces in it could yield names.
  if (Lower(output).find("available tap") == std::string::npos) {
    LogInfo("Failed to list the win network adapters.");
    return {};
  }
  LogInfo("Listing the network adapters based on:%s", output);
  std::vector<std::string> names;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    // The last line may lack a newline. It then ends at the end of the text, and start moves past
    // it, which ends the loop.
    if (end == std::string_view::npos) end = output.size();
    const std::string line(output.substr(start, end - start));
    start = end + 1;
    // Only a line with both braces describes an adapter, and the name is what precedes the first
    // one: 'Ethernet 2' {1234} gives Ethernet 2. The heading and blank lines drop out here.
    const size_t brace = line.find('{');
    if (brace == std::string::npos || line.find('}') == std::string::npos) continue;
    std::string name = line.substr(0, brace);
    if (name.find('\'') != std::string::npos) name = BetweenQuotes(name, '\'');
    if (name.find('"') != std::string::npos) name = BetweenQuotes(name, '"');
    names.push_back(name);
  }
  return names;
}

std::vector<std::string> win_get_network_adapters(tasks::ChildProcess& process, const tasks::CommandText& command,
                                                  std::string_view label, bool log) {
  try {
    const std::optional<tasks::ChildOutput> output = Collect(process, command, label, log);
    // A run over the time limit and an unrecognised listing both give an empty list; only the log
    // tells them apart.
    return output ? ParseAdapterListing(output->out) : std::vector<std::string>{};
  } catch (const std::exception& error) {
    LogWithDetails(LogLevel::kError, DescribeCurrentException(), "%s", error.what());
    return {};
  }
}

std::vector<std::string> get_network_dapters() {
  const std::string prefix = get_exe_root_path();
  LogInfo("exe path = %s", prefix);
  const std::string program = prefix + "bin\\win\\openvpn.exe";
  LogInfo("get_network_dapters: run cmd: %s", program + " --show-adapters");
  // Started directly: the command is fixed, so the command interpreter
  // would add nothing but a second program to trust.
  const std::vector<std::string> argv = {program, "--show-adapters"};
  tasks::SpawnRequest request;
  request.command = argv;
  request.shell = false;
  std::error_code error;
  std::unique_ptr<tasks::ChildProcess> process = StartProcess(request, error);
  if (!process) {
    LogWithDetails(LogLevel::kError, "starting " + program, "%s", error.message());
    return {};
  }
  // The child is owned here and passed by reference, so it stays alive until its output has been
  // read.
  return win_get_network_adapters(*process, argv);
}

bool win_set_network_results(tasks::ChildProcess& process, const tasks::CommandText& command, std::string_view label,
                             bool log) {
  try {
    const std::optional<tasks::ChildOutput> output = Collect(process, command, label, log);
    if (!output) return false;
    // Success is judged by the program's text, not its exit code; lowering the case first lets
    // "Ok." count.
    if (Lower(output->out).find("ok") != std::string::npos) {
      LogInfo("Changed the win network setting.");
      return true;
    }
    LogInfo("Failed to change the win network setting.");
  } catch (const std::exception& error) {
    LogWithDetails(LogLevel::kError, DescribeCurrentException(), "%s", error.what());
  }
  return false;
}

bool set_network_metric_per_adapter(const std::string& adapter, const std::string& metric) {
  // This text is for the log only. What runs is the list below, where a name with blanks such as
  // Local Area Connection stays one argument without added quotes.
  const std::string line = "netsh interface ip set interface \"" + adapter + "\" metric=" + metric;
  LogInfo("set_network_metric_per_adapter: run cmd: %s", line);
  // The name comes from a program's output: as one argument of a list it
  // cannot add words, and a double quote could still break Windows's own
  // command-line quoting, so such a name is refused.
  if (adapter.find('"') != std::string::npos) {
    LogError("Refusing an adapter name with a double quote: %s", adapter);
    return false;
  }
  const std::vector<std::string> argv = {"netsh", "interface", "ip", "set", "interface", adapter, "metric=" + metric};
  tasks::SpawnRequest request;
  request.command = argv;
  request.shell = false;
  std::error_code error;
  std::unique_ptr<tasks::ChildProcess> process = StartProcess(request, error);
  if (!process) {
    LogWithDetails(LogLevel::kError, "starting netsh", "%s", error.message());
    return false;
  }
  return win_set_network_results(*process, argv);
}

void prioritize_vpn_adapter() {
  // One adapter that is refused or fails does not stop the others. The results are not gathered,
  // so the closing log line marks the end of the loop rather than success.
  for (const std::string& adapter : get_network_dapters()) {
    set_network_metric_per_adapter(adapter, VPN_NETWORK_ADAPTER_PRIORITY);
  }
  LogInfo("VPN Adapter prioritized");
}

// Passing an empty starter brings back tasks::Spawn. The change holds for later StartProcess
// calls, including those that run taskkill.
void SetProcessStarterForTesting(ProcessStarter starter) {
  std::lock_guard lock(g_starter_mutex);
  g_starter = std::move(starter);
}

std::unique_ptr<tasks::ChildProcess> StartProcess(const tasks::SpawnRequest& request, std::error_code& error) {
  ProcessStarter starter;
  {
    // The starter is copied under the lock and called after its release. A slow launch then blocks
    // no other thread, a starter may itself call SetProcessStarterForTesting without deadlock, and
    // replacing it meanwhile does not disturb the running copy.
    std::lock_guard lock(g_starter_mutex);
    starter = g_starter;
  }
  return starter ? starter(request, error) : tasks::Spawn(request, error);
}

}  // namespace host
