#include "service/inherited_socket.h"

namespace service {

// Only systemd passes a listening socket; elsewhere the service binds the
// port itself.
common::UniqueSocket TakeInheritedListener() { return common::UniqueSocket(); }

std::optional<std::string> WhyNotOurListener(int, const char*, int) { return "no service manager passes one here"; }

}  // namespace service
