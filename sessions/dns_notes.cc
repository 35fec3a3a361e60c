/*
 * Finds files named after a network device that no longer exists and, on Linux, runs the platform
 * script for each such device to undo its DNS settings. The file name alone carries the device;
 * the contents are not read here. The scan is complete before the first script starts, so a script
 * that changes the folder cannot disturb the iteration.
 */
#include "sessions/dns_notes.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include "common/constants.h"
#include "common/platform.h"
#include "log/log.h"
#include "sessions/net_device.h"
#include "sessions/openvpn_session.h"
#include "tasks/command_exec.h"
#include "tasks/process.h"

namespace sessions {
namespace {

constexpr std::string_view kNotePrefix = "dns.";

// The names the script accepts for a device, and the kernel's length.
bool IsDeviceName(std::string_view name) {
  // The character set lets dots through, so "." and ".." need their own refusal.
  return !name.empty() && name.size() <= 15 && name.front() != '-' &&
         name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-") ==
             std::string_view::npos &&
         name != "." && name != "..";
}

}  // namespace

std::vector<std::string> StaleDnsDevices(const std::string& folder) {
  std::vector<std::string> devices;
  std::error_code error;
  // With the error code passed in, a folder that is missing or cannot be opened gives an empty
  // list instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kNotePrefix)) continue;
    // "dns.tun0" gives "tun0"; a bare "dns." gives an empty name, which the next check drops.
    const std::string device = name.substr(kNotePrefix.size());
    if (!IsDeviceName(device)) continue;
    if (!NetworkDeviceGone(device)) continue;
    devices.push_back(device);
  }
  // Directory order is unspecified; sorting makes the order of the runs repeatable.
  std::sort(devices.begin(), devices.end());
  return devices;
}

std::vector<std::string> TakeBackStaleDns() {
  if (common::CurrentPlatform() != common::PlatformFamily::kLinux) return {};
  const std::vector<std::string> devices = StaleDnsDevices(common::SECURE_CONFIG_DIR_POSIX);
  for (const std::string& device : devices) {
    host::LogWarning("DNS settings of %s are left from an OpenVPN that did not end cleanly: taking them back", device);
    tasks::SpawnRequest request;
    const std::string script = PlatformScriptPath("linux.sh");
    request.command = std::vector<std::string>{script};
    request.shell = false;
    // What OpenVPN gives a down script, and nothing that could steer it.
    request.environment = tasks::Environment{{"script_type", "down"}, {"dev", device}};
    request.own_group = true;
    std::error_code error;
    std::unique_ptr<tasks::ChildProcess> child = tasks::Spawn(request, error);
    if (!child) {
      host::LogError("Cannot run %s to take back the DNS settings of %s: %s", script, device, error.message());
      // One failed start does not keep the remaining devices from their turn.
      continue;
    }
    if (std::optional<tasks::ChildOutput> output = tasks::CommunicateWithin(*child, script)) {
      host::LogInfo("DNS settings of %s taken back: %s", device, output->out);
    }
  }
  // Names every stale device found, including those whose script could not be started.
  return devices;
}

}  // namespace sessions
