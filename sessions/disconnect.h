#pragma once

#include <chrono>

// Ending the OpenVPN that the last connect started, flushing DNS through
// the platform scripts, and the Windows version that decides how.

#include <optional>

#include <nlohmann/json.hpp>

#include "tasks/command_descriptor.h"

namespace sessions {

// The Windows 7 version number: the fallback, and the limit of the
// automatic disconnect choice.
inline constexpr double WIN7_PLATFORM_VER = 6.1;

// The Windows version as a number (10.0, 6.3, or a whole number when the
// system reports one part), read once and cached; nullopt on every other
// system (nothing cached). A version text that cannot be read is logged
// with its trace and gives 6.1 from then on.
std::optional<double> get_win_platform_version();
// Forgets the cached version. Tests only.
void ResetWinPlatformVersionForTesting();

// args[0] is the mode (DISCONNECT_AUTO/SOFT/FORCE; only Windows looks at
// it). nullopt (refused) without a mode or while no OpenVPN is recorded.
// Throws std::invalid_argument on Windows for an unknown mode. On Windows a
// soft disconnect sends the recorded process the console Ctrl-Break event;
// a forced one ends it through the handle kept since its launch
// (CommandDescriptor::end_openvpn), and only if this service started it.
// An OpenVPN that a request to end (soft, TERM) leaves running for
// kDisconnectForceAfter is ended by force: one that ignores the request,
// or waits for something, would otherwise hold the tunnel for ever.
std::optional<tasks::CommandDescriptor> func_disconnect_openvpn(const nlohmann::json& args);
inline constexpr std::chrono::milliseconds kDisconnectForceAfter{10000};

// The platform's DNS script, run through the shell in the background;
// nullopt on Windows.
std::optional<tasks::CommandDescriptor> func_flush_dns(const nlohmann::json& _args);

}  // namespace sessions
