#pragma once

// Windows housekeeping: the service's image path quoting, and the OpenVPN
// processes that must not run beside a new connection. Every function here
// does nothing (or returns empty results) on other systems.

#include <string>
#include <utility>
#include <vector>

namespace host {

inline constexpr char kServiceKey[] = R"(SYSTEM\CurrentControlSet\Services\KOVRA_RP)";
// A file found only in a development tree, two levels above the OpenVPN
// that such a tree runs (the installed layout has "KOVRA.exe" there).
inline constexpr char kDevelopmentMarker[] = "kovra_client_main.cc";

// Encloses the service's "ImagePath" in double quotes when it is not, so
// that a path with blanks cannot be read as a shorter program name.
void patch_unquoted_service_path();

// Process id (decimal text) -> full executable path, in the order the
// system lists the processes.
using ProcessMap = std::vector<std::pair<std::string, std::string>>;

// "{'4242': 'C:\\VPN\\openvpn.exe', ...}": each text quoted, backslashes
// doubled, as the desktop program shows it.
std::string ProcessMapText(const ProcessMap& map);

// (this product's OpenVPN processes, other vendors' OpenVPN processes).
// A process whose path cannot be read (it ended, or access is refused) is
// passed over with a warning.
std::pair<ProcessMap, ProcessMap> get_win_openvpn_proc();

// Ends every OpenVPN process by force (taskkill /F /PID, each process
// alone, never its tree), this product's first.
void kill_win_openvpn();

// The HTML text that tells the user which OpenVPN processes run; empty
// when none does. `new_connection` names the connection about to start.
std::string get_win_openvpn_prompt(const std::string& new_connection);

}  // namespace host
