#include "service/ready_notify.h"

#include <systemd/sd-daemon.h>

namespace service {

// Without NOTIFY_SOCKET in the environment this is a no-op. The variable is
// then removed: OpenVPN, started later, speaks the same protocol and would
// otherwise report to the service manager as if it were the service.
void NotifyServiceManagerReady() { sd_notify(1, "READY=1"); }

}  // namespace service
