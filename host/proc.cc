/*
 * Repairs the quoting of the service's image path in the registry, and finds, describes and ends
 * OpenVPN processes on Windows. get_win_openvpn_proc makes one pass over the process list and
 * sorts the matches into two maps. The kill and the prompt each make a pass of their own, so the
 * processes ended can differ from those that an earlier prompt showed. Registry, process and file
 * queries go through common::GetWindowsCalls and taskkill through StartProcess, which lets tests
 * replace both.
 */
#include "host/proc.h"

#include <algorithm>
#include <cctype>

#include "common/platform.h"
#include "common/settings.h"
#include "common/windows_calls.h"
#include "log/log.h"
#include "host/win_network_settings.h"
#include "tasks/command_exec.h"

namespace host {
namespace {

bool OnWindows() { return common::CurrentPlatform() == common::PlatformFamily::kWindows; }

// The whole name must match, in any letter case: "OpenVPN.EXE" does, "openvpn-gui.exe" does not.
// The lambda takes an unsigned char because std::tolower is undefined for negative values.
bool IsOpenvpnName(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name == "openvpn.exe" || name == "openvpn";
}

// A text as the desktop program quotes it: in single quotes (double ones
// when it holds a single quote and no double quote), backslashes and
// control characters escaped.
std::string Quoted(const std::string& text) {
  // For example, it's comes out as "it's", while a text holding both kinds of quote stays in
  // single quotes and has its single ones escaped below.
  const bool double_quotes = text.find('\'') != std::string::npos && text.find('"') == std::string::npos;
  const char quote = double_quotes ? '"' : '\'';
  std::string out(1, quote);
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Only the enclosing kind of quote could end the text early, so the other kind passes
        // unchanged.
        if (c == quote) out += '\\';
        out += c;
    }
  }
  return out + quote;
}

bool Exists(const std::string& path) { return common::GetWindowsCalls().FileAttributes(path).has_value(); }

// A process that cannot be ended is logged and the loop goes on, so one failure does not spare the
// rest.
void KillAll(const ProcessMap& map) {
  if (map.empty()) return;
  LogInfo("Going to kill %s", ProcessMapText(map));
  for (const auto& [pid, path] : map) {
    // The process alone: with /T, taskkill would also end, as the system
    // account, every process whose recorded parent id is this one, and a
    // user can start a process of their own under an id that was reused.
    tasks::SpawnRequest request;
    const std::vector<std::string> argv = {"taskkill", "/F", "/PID", pid};
    request.command = argv;
    request.shell = false;
    // Used for the log only; what runs is the argument list above, without a shell.
    const std::string command = "taskkill /F /PID " + pid;
    std::error_code error;
    std::unique_ptr<tasks::ChildProcess> process = StartProcess(request, error);
    if (!process) {
      LogError("%s", error.message());
      continue;
    }
    try {
      // No value means that taskkill ran over the time limit; the next process still gets its
      // turn.
      const std::optional<tasks::ChildOutput> output = tasks::CommunicateWithin(*process, argv);
      if (output) LogInfo("result=%s error=%s for %s", output->out, output->err, command);
    } catch (const std::exception& failure) {
      LogError("%s", failure.what());
    }
  }
}

}  // namespace

void patch_unquoted_service_path() {
  common::WindowsCalls& windows = common::GetWindowsCalls();
  std::error_code error;
  const std::optional<std::string> path = windows.RegistryReadString(kServiceKey, "ImagePath", error);
  if (!path) {
    LogError("%s", error.message());
    return;
  }
  if (path->empty()) {
    // Quoting nothing would only make a broken value look repaired.
    LogError("The service's ImagePath is empty; left alone");
    return;
  }
  // The length test matters for a value that is a single double quote: it is both front and back,
  // and would otherwise pass as an enclosed path.
  if (path->size() >= 2 && path->front() == '"' && path->back() == '"') {
    LogInfo("It does not need to apply quote for nssm");
    return;
  }
  LogInfo("It needs to apply quote for nssm");
  // Written as an expandable string, so that a variable such as %SystemRoot% in the path still
  // expands. A second run finds the quotes and changes nothing.
  if (std::error_code write_error = windows.RegistryWriteExpandString(kServiceKey, "ImagePath", "\"" + *path + "\"")) {
    LogError("%s", write_error.message());
  }
}

std::string ProcessMapText(const ProcessMap& map) {
  std::string text = "{";
  for (size_t i = 0; i < map.size(); ++i) {
    if (i > 0) text += ", ";
    text += Quoted(map[i].first) + ": " + Quoted(map[i].second);
  }
  return text + "}";
}

std::pair<ProcessMap, ProcessMap> get_win_openvpn_proc() {
  ProcessMap own, others;
  if (!OnWindows()) return {own, others};
  common::WindowsCalls& windows = common::GetWindowsCalls();
  std::error_code error;
  const std::vector<common::WindowsCalls::ProcessEntry> processes = windows.ListProcesses(error);
  if (error) LogError("Cannot list the processes: %s", error.message());
  for (const common::WindowsCalls::ProcessEntry& process : processes) {
    // Tested before the path is asked for, so that the warnings below concern OpenVPN processes
    // only.
    if (!IsOpenvpnName(process.name)) continue;
    std::error_code path_error;
    const std::optional<std::string> path = windows.ProcessImagePath(process.pid, path_error);
    if (!path) {
      // Ended meanwhile, or not ours to look at: neither must fail the
      // connect that asked.
      LogWarning("Ignore: Failed to detect bnk openvpn.exe for debug mode: %s", path_error.message());
      LogWarning("Ignore: Failed to detect bnk openvpn.exe %s", path_error.message());
      continue;
    }
    const size_t last = path->find_last_of('\\');
    const std::string folder = last == std::string::npos ? "" : path->substr(0, last);
    // The product is recognised by what lies two folders above the executable's own: for
    // C:\K\bin\win\openvpn.exe the folder is C:\K\bin\win, and the files looked for are the
    // development marker and KOVRA.exe in C:\K. With neither there, the process counts as another
    // vendor's.
    const bool mine = Exists(folder + "\\..\\..\\" + kDevelopmentMarker) || Exists(folder + "\\..\\..\\KOVRA.exe");
    (mine ? own : others).emplace_back(std::to_string(process.pid), *path);
  }
  if (!own.empty() || !others.empty()) {
    LogInfo("Bnk openvpn.exe: %s \nOther vendors' openvpn.exe: %s", ProcessMapText(own), ProcessMapText(others));
  }
  return {own, others};
}

void kill_win_openvpn() {
  if (!OnWindows()) return;
  // Both maps are complete before the first taskkill starts, so ending this product's processes
  // cannot change how the others were sorted.
  const auto [own, others] = get_win_openvpn_proc();
  KillAll(own);
  KillAll(others);
}

std::string get_win_openvpn_prompt(const std::string& new_connection) {
  if (!OnWindows()) return "";
  const auto [own, others] = get_win_openvpn_proc();
  // An empty text therefore tells the caller that there is nothing to ask the user about.
  if (own.empty() && others.empty()) return "";
  std::string text = "Brenvik Client has detected existing VPN connection(s):<br><br>";
  if (!own.empty()) text += "Owned by Brenvik:<br>" + ProcessMapText(own) + "<br><br>";
  if (!others.empty()) text += "Owned by other vendor(s):<br>" + ProcessMapText(others) + "<br><br>";
  std::string site;
  // A setting that cannot be read must not cost the user the prompt: site stays empty and the link
  // then starts at "/HowTos".
  try {
    site = common::ReadOptionalSetting("DOCS_SITE_URL");
  } catch (const common::SettingError& error) {
    LogError("%s", error.what());
  }
  while (!site.empty() && std::isspace(static_cast<unsigned char>(site.back()))) site.pop_back();
  text += "Click \"Yes\" to disconnect the VPN connection(s) above, then create a new connection for " +
          new_connection + ".<br><br>";
  text += "If you still cannot connect to the VPN, please reboot your computer or contact IT for support.<br>";
  text += "For advanced VPN client usage without rebooting computer, please click the link below:<br> ";
  text += "<a href=\"" + site +
          "/HowTos/openvpn_client_faq.html#how-to-restart-brenvik-windows-client-background-service\">"
          "How to restart Brenvik Windows client background service?</a>";
  return text;
}

}  // namespace host
