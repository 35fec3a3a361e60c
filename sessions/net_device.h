#pragma once

#include <string>

namespace sessions {

// True only when this network namespace clearly has no device of that
// name (ENODEV): a device that is there may still carry a running tunnel,
// and any other doubt counts as there. Windows, where no platform script
// notes a device, never says gone.
bool NetworkDeviceGone(const std::string& device);

}  // namespace sessions
