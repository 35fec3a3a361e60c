#pragma once

// A TCP connection to a port on 127.0.0.1 that gives up after a time, for
// the service's own short exchanges over loopback.

#include <cstdint>

#include "common/unique_fd.h"

namespace common {

// A connected, non-blocking, close-on-exec socket to 127.0.0.1:`port`, or
// an invalid one with `error` set: the errno of the socket, the connect or
// the connection's own failure (ECONNREFUSED...), or ETIMEDOUT when no
// connection came within `timeout_ms`.
UniqueFd ConnectLoopback(std::uint16_t port, int timeout_ms, int& error);

}  // namespace common
