#pragma once

namespace service {

// Tells the service manager that the service serves (systemd's
// Type=notify); nothing when no manager listens or on other systems.
void NotifyServiceManagerReady();

}  // namespace service
