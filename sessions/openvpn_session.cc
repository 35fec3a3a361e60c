#include "sessions/openvpn_session.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "common/constants.h"
#include "common/credentials_text.h"
#include "common/platform.h"
#include "common/shell_quote.h"
#include "common/shell_words.h"
#include "common/socket.h"
#include "common/unique_fd.h"
#include "common/version.h"
#include "log/log.h"
#include "host/proc.h"
#include "host/win_network_settings.h"
#include "sessions/disconnect.h"
#include "sessions/dns_notes.h"
#include "sessions/fips_env.h"
#include "sessions/fips_impl.h"
#include "sessions/openvpn_management.h"
#include "sessions/profile_policy.h"
#include "sessions/running_sessions.h"
#include "sessions/session_end.h"
#include "sessions/session_status.h"
#include "sessions/vpn_cfg_mgr.h"
#include "sessions/vpn_profile_checker.h"
#include "tasks/base_tasks.h"
#include "tasks/command_exec.h"

namespace sessions {
namespace {

using common::PlatformFamily;
using host::LogDebug;
using host::LogError;
using host::LogInfo;

constexpr char kLinuxOpenvpn[] = "/usr/bin/KOVRA_bin/openvpn";
// The macOS scripts' switches without and with the DNS override.
constexpr std::string_view kMacSwitches = R"(-f\ -m\ -w\ -ptADGNWradsgnw)";
constexpr std::string_view kMacSwitchesOverride = R"(-f\ -m\ -o\ -w\ -ptADGNWradsgnw)";

// The host layer's own calls, unless a test has set others.
class HostCalls final : public ConnectHostCalls {
 public:
  void kill_win_openvpn() override { host::kill_win_openvpn(); }
  void prioritize_vpn_adapter() override { host::prioritize_vpn_adapter(); }
};

std::atomic<ConnectHostCalls*> g_host_calls{nullptr};

ConnectHostCalls& CurrentHostCalls() {
  static HostCalls host_calls;
  ConnectHostCalls* calls = g_host_calls.load();
  return calls != nullptr ? *calls : host_calls;
}

std::unique_ptr<OpenvpnModule>& StateSlot() {
  static std::unique_ptr<OpenvpnModule> state;
  return state;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Python-style truth of the override flag: false, null, 0, "" and empty
// containers are false.
bool Truthy(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_null()) return false;
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// The folder that holds `path` (POSIX paths: macOS only uses it).
std::string FolderOf(const std::string& path) {
  const size_t at = path.rfind('/');
  if (at == std::string::npos) return "";
  return at == 0 ? "/" : path.substr(0, at);
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return text.str();
}

std::string WhichOpenvpn() {
  const std::string line = "which openvpn";
  tasks::SpawnRequest which;
  which.command = line;
  which.own_group = true;
  std::error_code error;
  std::unique_ptr<tasks::ChildProcess> child = tasks::Spawn(which, error);
  if (!child) return "";
  std::optional<tasks::ChildOutput> output = tasks::CommunicateWithin(*child, line);
  if (!output) return "";
  std::string path = std::move(output->out);
  std::erase_if(path, [](char c) { return c == '\n' || c == '\r' || c == ' '; });
  return path;
}

bool IsBrokenConnection(int error) {
  return error == ECONNREFUSED || error == ECONNRESET || error == EPIPE || error == ECONNABORTED ||
         error == ENETUNREACH || error == EHOSTUNREACH;
}

}  // namespace

std::optional<std::string> InstalledScriptsFolder(const std::string& program, const std::string& name) {
  const std::filesystem::path prefix = std::filesystem::path(program).parent_path().parent_path();
  if (prefix.empty()) return std::nullopt;
  const std::filesystem::path folder = prefix / "lib" / "kovra" / "scripts";
  std::error_code error;
  if (!std::filesystem::is_regular_file(folder / name, error)) return std::nullopt;
  return folder.string();
}

std::string PlatformScriptPath(const std::string& name) {
  // Where the running program lies, links resolved; only Linux tells it
  // this way, and the other systems keep the relative name.
  static const std::string program = [] {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
  }();
  const std::optional<std::string> folder = InstalledScriptsFolder(program, name);
  return folder ? *folder + "/" + name : "scripts/" + name;
}

std::string PlatformScript(const std::string& name) { return common::ShellQuote(PlatformScriptPath(name)); }

std::string OpenvpnExecutable() {
  switch (common::CurrentPlatform()) {
    case PlatformFamily::kWindows:
      return host::get_exe_root_path() + "bin\\win\\openvpn.exe";
    case PlatformFamily::kLinux: {
      std::error_code error;
      // A FIPS build must run the OpenVPN installed beside its FIPS payload;
      // a system OpenVPN would not load the provider.
      std::string path = FipsBuild() || std::filesystem::exists(kLinuxOpenvpn, error) ? kLinuxOpenvpn : "openvpn";
      LogInfo("openvpn_path: %s", path);
      return path;
    }
    case PlatformFamily::kBsd:
      return WhichOpenvpn();
    case PlatformFamily::kMacOS:
      return "bin/mac/openvpn";
    case PlatformFamily::kOther:
      break;
  }
  return "openvpn";
}

std::string InitialOpenvpnParams() {
  std::string params;
  switch (common::CurrentPlatform()) {
    case PlatformFamily::kWindows:
      params = "--setenv IV_PLAT win";
      break;
    case PlatformFamily::kLinux:
    case PlatformFamily::kBsd: {
      const bool on_linux = common::CurrentPlatform() == PlatformFamily::kLinux;
      const std::string script = PlatformScript(on_linux ? "linux.sh" : "bsd.sh");
      params = " --script-security 2 --up-restart --up " + script + " --down " + script + " --setenv IV_PLAT " +
               (on_linux ? "linux" : "bsd");
      break;
    }
    case PlatformFamily::kMacOS:
      params = R"( --script-security 2 --up scripts/up.sh\ -9\ -d\ -f\ -m\ -w\ -ptADGNWradsgnw)"
               R"( --down scripts/down.sh\ -9\ -d\ -f\ -m\ -w\ -ptADGNWradsgnw --setenv IV_PLAT mac)";
      break;
    case PlatformFamily::kOther:
      break;
  }
  std::string version = common::kVersion;
  std::erase(version, ' ');
  params += " --setenv IV_GUI_VER \"KOVRA-" + version + (FipsBuild() ? FIPS_ENABLED_STR : "") +
            "\" --push-peer-info";
  return params;
}

OpenvpnModule& OpenvpnState() {
  std::unique_ptr<OpenvpnModule>& state = StateSlot();
  if (!state) state.reset(new OpenvpnModule{OpenvpnExecutable(), InitialOpenvpnParams(), std::nullopt});
  return *state;
}

void ResetOpenvpnStateForTesting() { StateSlot().reset(); }

void SetConnectHostCalls(ConnectHostCalls* calls) { g_host_calls = calls; }

void PrioritizeVpnAdapter() { CurrentHostCalls().prioritize_vpn_adapter(); }

std::optional<std::string> remote_cert_tls(const std::string& ovpn_file_name) {
  const std::optional<std::string> text = ReadWholeFile(ovpn_file_name);
  if (!text) return std::nullopt;
  return remote_cert_tls_of_text(*text);
}

std::optional<std::string> remote_cert_tls_of_text(std::string_view text) {
  if (text.find("remote-cert-tls") != std::string_view::npos) return std::nullopt;
  if (text.find("TLS Web Client Authentication") != std::string_view::npos &&
      text.find("Digital Signature") != std::string_view::npos) {
    return " --remote-cert-tls server";
  }
  return std::nullopt;
}

namespace {

// Refuses the connect, telling the caller why (in the session's status,
// which kovra-ctl reads after a refusal); the log has its own line.
std::nullopt_t Refused(std::string reason) {
  tasks::SetRefusalReason(std::move(reason));
  return std::nullopt;
}

// The options of OpenVPN for Windows that `profile` names at the start of a
// line, in kWindowsOnlyOptions' order. A name found inside a block as well
// costs nothing: OpenVPN only skips what it does not know.
std::vector<std::string> WindowsOnlyOptionsIn(std::string_view profile) {
  std::set<std::string_view> named;
  for (std::size_t start = 0; start < profile.size();) {
    const std::size_t end = std::min(profile.find_first_of("\r\n", start), profile.size());
    named.insert(profile_reader::FirstWordOf(profile.substr(start, end - start)).word);
    start = end + 1;
  }
  std::vector<std::string> found;
  for (std::string_view name : kWindowsOnlyOptions) {
    if (named.contains(name)) found.emplace_back(name);
  }
  return found;
}

}  // namespace

std::optional<tasks::CommandDescriptor> func_connect_openvpn(const nlohmann::json& args) {
  host::audit_local_backend_log_folder();
  const PlatformFamily family = common::CurrentPlatform();

  if (family == PlatformFamily::kWindows) {
    const std::optional<double> version = get_win_platform_version();
    if (version && *version >= 10.0) {
      // The kill reaches every OpenVPN, a session of ours that still runs
      // among them. That end is the service's own doing, as when the
      // earlier session is ended below: marked before the kill, so that its
      // exit watcher reports it as asked for, not as a failure.
      EndingAllOpenvpn();
      CurrentHostCalls().kill_win_openvpn();
      LogInfo("Check and set the VPN adapter priority");
      CurrentHostCalls().prioritize_vpn_adapter();
    }
  }

  std::optional<FipsEnvironment> fips_environment;
  FIPSImpl fips;
  if (fips.is_fips()) {
    fips_environment = fips.fips_env_vars();
    if (!fips_environment || fips_environment->empty() || !fips.check_fips_env_ready()) {
      LogError("FIPS required but provider not ready; refusing to connect");
      return Refused("this is a FIPS build, and its FIPS provider is not ready");
    }
  }

  if (args.size() < 3) return Refused("the request gives fewer than three arguments");
  const nlohmann::json& profile = args[0];
  const nlohmann::json& credentials = args[1];
  const bool override_manual_dns = Truthy(args[2]);
  if (!profile.is_string()) throw std::invalid_argument("the profile is not text");
  if (!credentials.is_null() && !credentials.is_string()) {
    throw std::invalid_argument("the credentials are not text");
  }
  if (credentials.is_string()) {
    // OpenVPN would ask for what is missing, and no terminal answers a
    // service: the connect is refused before anything starts.
    if (const std::optional<std::string> wrong =
            common::CredentialsTextProblem(credentials.get_ref<const std::string&>())) {
      LogError("Refusing the VPN connect: %s", *wrong);
      return Refused("the credentials: " + *wrong);
    }
  }
  const std::string& profile_text = profile.get_ref<const std::string&>();

  VPNCfgMgr& files = VPNCfgMgr::Instance();
  if (!files.is_ready()) files.initialize();
  if (!files.is_ready()) {
    LogError("SECURITY: refusing VPN connect because secure config dir is unavailable: %s",
             files.get_secure_dir_error().value_or(""));
    return Refused("the service's secure folder for session files is unavailable");
  }

  // Checked in memory, on exactly the bytes that the file will hold: a
  // refused profile never reaches the disk, and nothing a running OpenVPN
  // reads is touched by it.
  std::string converted;
  std::string_view bytes = profile_text;
  if (family == PlatformFamily::kWindows) bytes = converted = SessionFileText(profile_text);
  const std::optional<UnsupportedParams> unsupported = get_unsupported_params_of_text(bytes);
  if (!unsupported) return Refused("the profile is not UTF-8 text");  // logged by the check
  if (unsupported->rejected) {
    // A plain mistake (a name outside the allow-list, a broken block) is
    // not worded as an attack.
    if (unsupported->security) {
      LogError("SECURITY: refusing VPN connect due to dangerous/unsupported parameters in ovpn profile: %s",
               unsupported->text);
    } else {
      LogError("Refusing VPN connect due to unsupported parameters in ovpn profile: %s", unsupported->text);
    }
    return Refused("the profile: " + unsupported->text);
  }
  if (unsupported->needs_credentials && credentials.is_null()) {
    // Credentials given inline never reach the service's management
    // interface: OpenVPN would ask for the missing password on the console.
    LogError("Refusing the VPN connect: the profile's <auth-user-pass> block gives no password, and the connect sent "
             "no credentials (credentials_needed)");
    return Refused("the profile's <auth-user-pass> block gives no password, and the connect sent no credentials");
  }

  const std::optional<std::string> remote_cert = remote_cert_tls_of_text(bytes);
  LogInfo("remote_cert_tls_str: %s", remote_cert.value_or("None"));
  if (!remote_cert && bytes.find("remote-cert-tls") != std::string_view::npos) {
    // "None" only means that nothing is added: the profile's own check stays.
    LogInfo("The profile names remote-cert-tls itself; the server's certificate is checked as it says");
  }

  // One OpenVPN at a time: the earlier one ends (and its notification goes
  // out) before this one starts; but another account's session is not
  // this caller's to replace.
  if (!RunningSessions::Instance().MayEnd(tasks::CurrentCaller(), "connect_openvpn")) return std::nullopt;
  if (!RunningSessions::Instance().EndAll(kEndEarlierSessionGrace, kEndEarlierSessionLimit)) {
    LogError("The earlier OpenVPN did not end; refusing to connect");
    return Refused("the earlier OpenVPN did not end");
  }
  // A killed OpenVPN's DNS servers would stay ahead of the new tunnel's.
  TakeBackStaleDns();

  std::optional<SessionFileNames> names;
  try {
    names = files.set_ovpn_content(profile_text,
                                   credentials.is_null()
                                       ? std::nullopt
                                       : std::optional<std::string_view>(credentials.get_ref<const std::string&>()));
  } catch (const std::system_error& error) {
    // A full or read-only disk: nothing of the pair is left (the manager
    // removes what it made), and the service goes on serving.
    LogError("Refusing the VPN connect: the session files could not be written: %s", error.what());
    return Refused(std::string("the session files could not be written: ") + error.code().message());
  }
  if (!names) return Refused("the session files could not be written");
  // Until the executor hands the pair to the started OpenVPN (or reports
  // that it could not start), this function owns it.
  struct RemoveUnlessHandedOn {
    uint64_t session;
    ~RemoveUnlessHandedOn() {
      if (session != 0) VPNCfgMgr::Instance().cleanup_session_files(session, "the connect failed before OpenVPN started");
    }
  } pair_owner{names->session};

  OpenvpnModule& state = OpenvpnState();
  std::vector<std::string> mac_folder;
  if (family == PlatformFamily::kMacOS) {
    state.TUNNELBLICK_CONFIG_FOLDER = FolderOf(names->profile);
    mac_folder = {"--setenv", "TUNNELBLICK_CONFIG_FOLDER", *state.TUNNELBLICK_CONFIG_FOLDER};
    if (override_manual_dns) {
      LogInfo("Override of manually set DNS is enabled");
      ReplaceAll(state.OPENVPN_PARAMS, kMacSwitches, kMacSwitchesOverride);
    } else {
      ReplaceAll(state.OPENVPN_PARAMS, kMacSwitchesOverride, kMacSwitches);
    }
  }

  LogInfo("Started for profile");
  std::optional<std::vector<std::string>> params = common::SplitShellWords(state.OPENVPN_PARAMS);
  if (!params) throw std::logic_error("the OpenVPN parameters are not shell words");
  std::vector<std::string> command = {state.OPENVPN};
  if (family != PlatformFamily::kWindows) {
    // Before the profile, so that OpenVPN knows to skip them when it meets them.
    const std::vector<std::string> windows_only = WindowsOnlyOptionsIn(bytes);
    if (!windows_only.empty()) {
      std::string listed;
      for (const std::string& name : windows_only) listed += (listed.empty() ? "" : " ") + name;
      LogInfo("The profile holds options of OpenVPN for Windows (%s): OpenVPN here skips them", listed);
      command.push_back("--ignore-unknown-option");
      command.insert(command.end(), windows_only.begin(), windows_only.end());
    }
  }
  command.insert(command.end(), {"--config", names->profile});
  if (names->credentials) command.insert(command.end(), {"--auth-user-pass", *names->credentials});
  command.insert(command.end(), params->begin(), params->end());
  if (remote_cert) {
    std::optional<std::vector<std::string>> extra = common::SplitShellWords(*remote_cert);
    command.insert(command.end(), extra->begin(), extra->end());
  }
  command.insert(command.end(), mac_folder.begin(), mac_folder.end());
  if (family != PlatformFamily::kWindows) {
    // Every secret OpenVPN would ask for comes to the service, never to a
    // console or the host's password agents (openvpn_management.h).
    const std::vector<std::string> management = ManagementArguments(names->profile);
    command.insert(command.end(), management.begin(), management.end());
  }
  command.insert(command.end(), {"--log", host::get_openvpn_log_name()});

  tasks::CommandDescriptor descriptor;
  descriptor.cmd = command;
  descriptor.shell = false;
  descriptor.callback = true;
  descriptor.permission_fix = true;
  if (fips_environment) descriptor.env_extra.insert(fips_environment->begin(), fips_environment->end());
  descriptor.callback_token = names->session;
  LogDebug("command is %s", tasks::CommandForLog(descriptor.cmd));
  pair_owner.session = 0;
  return descriptor;
}

void SessionLaunched(uint64_t session, const tasks::ChildProcess* child) {
  if (session == 0) return;
  if (child == nullptr) {
    // No OpenVPN will read the pair: it goes now, not at the next start.
    VPNCfgMgr::Instance().cleanup_session_files(session, "OpenVPN could not be started");
    return;
  }
  RunningSessions::Instance().Started(session, child->pid(), child->stopper(), tasks::CurrentCaller());
  SessionStatusBoard::Instance().Begin(session, child->pid(), tasks::CurrentCaller().text,
                                       common::CurrentPlatform() != PlatformFamily::kWindows);
  for (const SessionFileNames& names : VPNCfgMgr::Instance().session_files()) {
    if (names.session != session) continue;
    LogInfo("OpenVPN %s started with the session files %s and %s", child->pid(), names.profile,
            names.credentials.value_or("no credentials"));
  }
}

namespace {

// The profile file of `session`; nullopt when there is none.
std::optional<std::string> SessionProfilePath(uint64_t session) {
  for (const SessionFileNames& names : VPNCfgMgr::Instance().session_files()) {
    if (names.session == session) return names.profile;
  }
  return std::nullopt;
}

// ">STATE:1700000000,CONNECTED,..." or its history form without ">STATE:".
bool IsConnectedState(std::string_view line) {
  if (line.starts_with(">STATE:")) line.remove_prefix(7);
  const std::size_t comma = line.find(',');
  return comma != std::string_view::npos && comma > 0 &&
         line.substr(0, comma).find_first_not_of("0123456789") == std::string_view::npos &&
         line.substr(comma).starts_with(",CONNECTED,");
}

// What the platform script did with the DNS settings of a session, from
// its lines in OpenVPN's log, into the session's state; a failure also
// into the service's log (and so the journal), once: the script's own
// line reaches only files.
class DnsRelay {
 public:
  void Note(uint64_t session, int pid, std::string_view log) {
    bool failed = false;
    std::string state = DnsStateOf(log, failed);
    if (state.empty()) return;
    if (failed && state != logged_) {
      LogError("OpenVPN %s: DNS %s", pid, state);
      logged_ = state;
    }
    SessionStatusBoard::Instance().Dns(session, std::move(state), failed);
  }

 private:
  std::string logged_;
};

// The profile that `session` handed OpenVPN, read before its files are
// emptied; empty when there is none.
std::string SessionProfileText(uint64_t session) {
  const std::optional<std::string> path = SessionProfilePath(session);
  if (!path) return {};
  std::ifstream file(*path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

void ProcessThreadCE(std::unique_ptr<tasks::ChildProcess> pro, const nlohmann::json& _request_no, bool _log,
                     uint64_t session) {
  LogInfo("in communicate thread\n");
  const int pid = pro->pid();
  // Let go of the id before the process is reaped: a disconnect must never
  // signal a number that another process may already have.
  pro->SetBeforeReap([pid] { tasks::Tasks::ResetOpenvpnPid(pid); });
  // Whatever OpenVPN asks for comes here (openvpn_management.h).
  const std::optional<std::string> profile_path = SessionProfilePath(session);
  std::optional<ManagementWatch> management;
  const auto dns = std::make_shared<DnsRelay>();  // the watch's thread, then this one after Stop()
  if (profile_path && common::CurrentPlatform() != PlatformFamily::kWindows) {
    management.emplace(ManagementSocketPath(*profile_path), pro->stopper(),
                       [session, pid, dns](std::string_view line) {
                         // The up script has run by the time OpenVPN says it is
                         // connected (as it happens, or in the history that a
                         // watch which connected late reads first).
                         if (IsConnectedState(line)) {
                           dns->Note(session, pid, ReadLogTail(host::get_openvpn_log_name()));
                         }
                         SessionStatusBoard::Instance().Line(session, line);
                       });
  }
  int exit_code = 0;
  std::string early_output;  // what OpenVPN printed before its own log took over
  try {
    const tasks::ChildOutput output = pro->Communicate();
    exit_code = output.exit_code;
    early_output = output.out + "\n" + output.err;
    LogInfo("Disconnected for profile");
    if (_log || !output.err.empty() || output.exit_code != 0) {
      // What OpenVPN printed before its own log took over: errors about
      // the profile's options, which may quote a member's text or a
      // block's content.
      const std::string profile = SessionProfileText(session);
      LogInfo("CBRN%s R: %s E: %s C: %s", tasks::RequestNumberText(_request_no), ShownOpenvpnOutput(output.out, profile),
              ShownOpenvpnOutput(output.err, profile), output.exit_code);
    }
  } catch (const std::exception& error) {
    LogDebug("Error:%s", error.what());
    LogInfo("Cannot read stdout on mac %s", error.what());
    // The output is lost, but OpenVPN must still be waited for: dropping
    // the process here would end the tunnel.
    try {
      exit_code = pro->Wait();
    } catch (const std::exception& wait_error) {
      LogDebug("Error:%s", wait_error.what());
    }
  }

  std::optional<OpenvpnQuestion> question;
  if (management) {
    management->Stop();
    question = management->question();
    // OpenVPN removes its socket when it ends; not when it was killed.
    std::error_code ignored;
    std::filesystem::remove(ManagementSocketPath(*profile_path), ignored);
  }
  // OpenVPN writes to its own log, not to the pipes: the reason is read
  // there. Only one session runs at a time, and the next one starts (and
  // replaces the log) only after this watcher has finished.
  OpenvpnLogCause cause;
  // An options error comes before --log applies: on the standard streams
  // only, and before anything the log holds.
  cause.Text(early_output);
  const std::string log_tail = ReadLogTail(host::get_openvpn_log_name());
  cause.Text(log_tail);
  dns->Note(session, pid, log_tail);
  const bool asked = RunningSessions::Instance().WasEndAsked(session);
  SessionEnd end = DecideSessionEnd(asked, exit_code, cause.cause());
  std::string_view asked_for;  // the token of what OpenVPN asked for, if that ended it
  if (question && !asked) {
    end = SessionEnd::kCredentialsNeeded;
    asked_for = QuestionToken(*question);
    LogInfo("OpenVPN %s ended (%s): OpenVPN asked for %s, which the connect did not give", pid, EndToken(end),
            QuestionText(*question));
  } else {
    LogInfo("OpenVPN %s ended (%s): %s", pid, EndToken(end), EndText(end));
  }

  // An OpenVPN that was killed ran no down script: its DNS servers would
  // stay in the host's resolver, behind a tunnel that is gone, until the
  // next connect. Taken back before the caller hears of the end.
  if (!TakeBackStaleDns().empty()) {
    SessionStatusBoard::Instance().Dns(session, "taken back by the service (OpenVPN ended without doing it)", false);
  }

  // The state says how it ended before the caller hears of the end, so
  // that a status asked for on the notification finds it. OpenVPN's line is
  // its own words, with any block's content hidden.
  std::string last_error;
  if (!EndWasAsked(end) && !cause.line().empty()) {
    last_error = ShownOpenvpnOutput(cause.line(), SessionProfileText(session)).substr(0, kStatusTextBytes);
  }
  SessionStatusBoard::Instance().End(
      session, EndToken(end),
      question && !asked ? "OpenVPN asked for " + std::string(QuestionText(*question)) + ", which the connect did not give"
                         : std::string(EndText(end)),
      asked ? RunningSessions::Instance().EndAskedBy(session) : std::string(), std::move(last_error));

  // A newer OpenVPN's id stays (the reset above, or here should reaping
  // have failed, is a compare-and-set). The pair is this session's own: no
  // other OpenVPN reads it.
  tasks::Tasks::ResetOpenvpnPid(pid);
  VPNCfgMgr::Instance().cleanup_session_files(session);
  DisconnectCallbackCE(pid, EndToken(end), asked_for);
  RunningSessions::Instance().Ended(session);
}

void DisconnectCallbackCE(int propid, std::string_view reason, std::string_view asked) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(kDisconnectCallbackTimeoutSeconds);
  auto wait_for = [&deadline](int socket, short events) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return common::WaitForSocket(socket, events, static_cast<int>(left));
  };
  auto broken = [] { LogInfo("Could not send Disconnect Callback to main"); };
  auto nobody = [] {
    LogInfo("Could not send Disconnect Callback to main");
    // The usual case when no desktop program runs (a session started by
    // kovra-ctl without --wait): nothing went wrong.
    LogInfo("Nobody listens for the exit notification on %s:%s; no desktop program waits for it", common::TCP_IP,
            common::DEF_HTTP_PORT);
  };

  int error = 0;
  const common::UniqueSocket socket =
      common::ConnectLoopback(common::DEF_HTTP_PORT, kDisconnectCallbackTimeoutSeconds * 1000, error);
  if (!socket.valid()) {
    if (error == ECONNREFUSED) return nobody();
    if (IsBrokenConnection(error)) return broken();
    if (error == ETIMEDOUT) return LogDebug("Disconnect Callback: no connection in time");
    return LogDebug("Disconnect Callback: %s", common::SocketErrorText(error));
  }

  // The reason follows the process id, which stays the first parameter, so
  // a reader that knows only the id still finds it.
  const std::string target = "/?propid=" + std::to_string(propid) +
                             (reason.empty() ? "" : "&reason=" + std::string(reason)) +
                             (asked.empty() ? "" : "&asked=" + std::string(asked));
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " +
                              common::TCP_IP + ":" + std::to_string(common::DEF_HTTP_PORT) +
                              "\r\nConnection: close\r\n\r\n";
  for (size_t sent = 0; sent < request.size();) {
    const long n = common::SendSome(socket.get(), request.data() + sent, request.size() - sent);
    const int error = n < 0 ? common::SocketError() : 0;
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) {
      if (wait_for(socket.get(), common::kSocketWritable) <= 0) return LogDebug("Disconnect Callback: send timed out");
    } else {
      if (IsBrokenConnection(error)) return broken();
      return LogDebug("Disconnect Callback: %s", common::SocketErrorText(error));
    }
  }
  // The answer is read to its end (or until the time is up) and ignored.
  char buffer[4096];
  for (;;) {
    const long n = common::ReceiveSome(socket.get(), buffer, sizeof(buffer));
    if (n == 0) return;
    if (n > 0) continue;
    const int error = common::SocketError();
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
      if (wait_for(socket.get(), common::kSocketReadable) <= 0) return LogDebug("Disconnect Callback: no answer in time");
      continue;
    }
    if (IsBrokenConnection(error)) return broken();
    return LogDebug("Disconnect Callback: %s", common::SocketErrorText(error));
  }
}

void InstallSessionTasks() {
  OpenvpnState();
  tasks::InstallSessionTasks(
      {func_connect_openvpn, func_disconnect_openvpn, func_flush_dns, SessionLaunched, EndStartedOpenvpn,
       EndingAllOpenvpn, func_session_status, MayEndAllOpenvpn});
}

}  // namespace sessions
