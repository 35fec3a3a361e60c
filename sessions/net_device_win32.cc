/*
 * Reports every device as present, so none counts as gone.
 */
#include "sessions/net_device.h"

namespace sessions {

bool NetworkDeviceGone(const std::string&) { return false; }

}  // namespace sessions
