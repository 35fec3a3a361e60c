#include "sessions/net_device.h"

#include <net/if.h>

#include <cerrno>

namespace sessions {

// Asked of this network namespace's own list (sysfs shows the one it was
// mounted in).
bool NetworkDeviceGone(const std::string& device) { return ::if_nametoindex(device.c_str()) == 0 && errno == ENODEV; }

}  // namespace sessions
