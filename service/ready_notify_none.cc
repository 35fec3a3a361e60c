/*
 * Does nothing, so callers can report readiness without checking the system.
 */
#include "service/ready_notify.h"

namespace service {

void NotifyServiceManagerReady() {}

}  // namespace service
