#include "service/ready_notify.h"

#include <dlfcn.h>

#include <cstdlib>

#include "log/log.h"

namespace service {

// libsystemd is loaded for this one message and unloaded after it: it and
// the libraries it pulls in (compression, gcrypt) would otherwise stay
// mapped for the whole life of the service. Outside a service manager
// (no NOTIFY_SOCKET) it is not loaded at all.
//
// sd_notify(1, ...) removes NOTIFY_SOCKET from the environment: OpenVPN,
// started later, speaks the same protocol and would otherwise report to
// the service manager as if it were the service.
void NotifyServiceManagerReady() {
  if (std::getenv("NOTIFY_SOCKET") == nullptr) return;
  void* library = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    host::LogError("Cannot tell the service manager that the service is ready: %s", ::dlerror());
    return;
  }
  using Notify = int (*)(int unset_environment, const char* state);
  if (auto notify = reinterpret_cast<Notify>(::dlsym(library, "sd_notify"))) {
    if (notify(1, "READY=1") < 0) host::LogError("Cannot tell the service manager that the service is ready");
  }
  ::dlclose(library);
}

}  // namespace service
