#pragma once

// Starting OpenVPN for the desktop program and watching it until it ends:
// the connect operation, the OpenVPN command line, the exit watcher and
// the exit notification.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tasks/command_descriptor.h"
#include "tasks/process.h"

namespace sessions {

// The version mark that FIPS builds add to the version OpenVPN reports.
inline constexpr char FIPS_ENABLED_STR[] = " FIPS 140-3";

// The values that every connect uses, fixed when the service starts, and
// the macOS profile folder of the last connect. Changed on the request
// thread only.
struct OpenvpnModule {
  std::string OPENVPN;         // the executable
  std::string OPENVPN_PARAMS;  // platform options and the version tag, as shell words
  std::optional<std::string> TUNNELBLICK_CONFIG_FOLDER;  // macOS, set by each connect
};

// The module state, evaluated on first use for CurrentPlatform() (the
// service's start-up uses it first, so "openvpn_path" is logged there).
OpenvpnModule& OpenvpnState();
// Evaluates the state afresh, for the platform family a test has set.
void ResetOpenvpnStateForTesting();

// The platform script NAME ("linux.sh") as OpenVPN and the DNS flush run
// it: the installed copy, found from the running program (<prefix>/sbin
// beside <prefix>/lib/kovra/scripts), so that the service's working
// directory may be any folder and the scripts stay where only the package
// writes; else scripts/NAME in the working directory, as a build run from
// the checkout has it. Shell-quoted.
std::string PlatformScript(const std::string& name);
// The same path, unquoted, for a start without a shell.
std::string PlatformScriptPath(const std::string& name);
// The installed scripts' folder for a program at `program`, when it holds
// `name`. Tests only, beside PlatformScript.
std::optional<std::string> InstalledScriptsFolder(const std::string& program, const std::string& name);

// The values OpenvpnState() starts with.
std::string OpenvpnExecutable();
std::string InitialOpenvpnParams();

// Windows 10 and later end stray OpenVPN processes and give the VPN
// adapters their metric before every connect: the host layer's calls,
// behind a seam for tests.
class ConnectHostCalls {
 public:
  virtual ~ConnectHostCalls() = default;
  virtual void kill_win_openvpn() = 0;
  virtual void prioritize_vpn_adapter() = 0;
};
// The start-up's adapter priority on Windows 10 and later, through the
// same calls.
void PrioritizeVpnAdapter();
// Points the connect at `calls` (nullptr: back to the host layer's). Tests
// only.
void SetConnectHostCalls(ConnectHostCalls* calls);

// " --remote-cert-tls server" when the profile file names no
// "remote-cert-tls" itself but holds a certificate rendered with "TLS Web
// Client Authentication" and "Digital Signature"; else nullopt (also for
// a file that cannot be read).
std::optional<std::string> remote_cert_tls(const std::string& ovpn_file_name);
// The same decision on the profile's bytes.
std::optional<std::string> remote_cert_tls_of_text(std::string_view text);

// A connect while an OpenVPN runs ends that one first: asks, forces it
// after the grace, and refuses the connect if it has still not ended
// (exit notification sent) within the limit. The limit is also the
// longest that such a connect holds the request thread.
inline constexpr std::chrono::milliseconds kEndEarlierSessionGrace{5000};
inline constexpr std::chrono::milliseconds kEndEarlierSessionLimit{10000};

// args: [profile text, credential text or null, override-DNS flag]. The
// descriptor that starts OpenVPN (no shell, exit watcher, FIPS variables),
// or nullopt when the connect is refused. The profile is checked before
// anything is written; an accepted one gets a new pair of session files,
// and an OpenVPN still running from an earlier connect is ended first.
// Throws std::invalid_argument for a profile or credential value that is
// not text, std::system_error when the session files cannot be written.
std::optional<tasks::CommandDescriptor> func_connect_openvpn(const nlohmann::json& args);

// The executor's word that the OpenVPN of `session` has started (`child`)
// or could not start (nullptr: its session files are removed at once).
void SessionLaunched(uint64_t session, const tasks::ChildProcess* child);

// The exit watcher, on its own thread: waits for OpenVPN (logging its
// output), logs why the session ended (asked for, or what OpenVPN's log
// and exit status say), clears openvpn_pid if it still holds this
// process, empties and removes the session files of `session` (the pair
// the connect made; 0 for none), sends the exit notification with the
// reason, and then lets a waiting connect go on.
void ProcessThreadCE(std::unique_ptr<tasks::ChildProcess> pro, const nlohmann::json& _request_no, bool _log,
                     uint64_t session = 0);

// The exit notification: GET /?propid=<propid> over plain HTTP to the
// desktop program on 127.0.0.1:15395, with "&reason=<reason>" added when
// `reason` (a token of session_end.h) is given, and "&asked=<asked>" when
// OpenVPN asked for a secret that the connect did not give (a token of
// openvpn_management.h). Waits up to kDisconnectCallbackTimeoutSeconds for
// the answer, which is ignored.
inline constexpr int kDisconnectCallbackTimeoutSeconds = 3;
void DisconnectCallbackCE(int propid, std::string_view reason = {}, std::string_view asked = {});

// Evaluates the module state and puts connect, disconnect and flush into
// the task table. Called once by the service before it serves.
void InstallSessionTasks();

}  // namespace sessions
