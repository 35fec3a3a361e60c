#pragma once

// Host network tuning: socket-buffer limits at start-up, and on Windows the
// interface metric of the VPN (TAP) adapters so that VPN routes win.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tasks/command_descriptor.h"
#include "tasks/process.h"

namespace host {

// The metric that the VPN adapters get.
inline constexpr char VPN_NETWORK_ADAPTER_PRIORITY[] = "15";

// Raises the socket-buffer limits: three registry values on Windows, one
// sysctl on macOS, two on Linux (through the local executor, waiting for
// each). Failures are logged; nothing is returned.
void set_win_buffer_size();
void set_macos_buffer_size();
void set_linux_buffer_size();
// The one of the three that the platform needs; nothing on BSD and others.
void SetSocketBufferSizes();

// "..\" when the service runs from a subfolder of its installation (a file
// "..\KOVRA_RP.exe" lies beside the working folder's parent entry), else
// empty. Windows paths: meaningful on Windows only.
std::string get_exe_root_path();

// The adapter names of an OpenVPN "--show-adapters" listing, in order;
// empty (with a log line) when the output is not such a listing.
std::vector<std::string> ParseAdapterListing(std::string_view output);

// Runs the Windows OpenVPN's adapter listing and parses it.
std::vector<std::string> get_network_dapters();
// Waits for a started listing process (`command`, for the log) and parses
// its output; empty when it ran over tasks::kSyncCommandLimit.
std::vector<std::string> win_get_network_adapters(tasks::ChildProcess& process, const tasks::CommandText& command,
                                                  std::string_view label = "get_network_adapter", bool log = true);

// Gives `adapter` the metric through netsh; true when netsh says "Ok".
// A name holding a double quote is refused (false): netsh gets its
// arguments as a list, but the name must stay one argument on Windows's
// command line too.
bool set_network_metric_per_adapter(const std::string& adapter, const std::string& metric);
// Waits for a started netsh (`command`, for the log) and judges its output;
// false when it ran over tasks::kSyncCommandLimit.
bool win_set_network_results(tasks::ChildProcess& process, const tasks::CommandText& command,
                             std::string_view label = "set_network", bool log = true);

// Every VPN adapter gets VPN_NETWORK_ADAPTER_PRIORITY.
void prioritize_vpn_adapter();

// How the Windows programs above are started: tasks::Spawn unless a test
// has set another starter (which may record the request and start a
// stand-in).
using ProcessStarter =
    std::function<std::unique_ptr<tasks::ChildProcess>(const tasks::SpawnRequest& request, std::error_code& error)>;
void SetProcessStarterForTesting(ProcessStarter starter);
std::unique_ptr<tasks::ChildProcess> StartProcess(const tasks::SpawnRequest& request, std::error_code& error);

}  // namespace host
