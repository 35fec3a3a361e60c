#pragma once

// The listening socket that a service manager opened for us (socket
// activation): the port is root's from boot, before any other account could
// listen on it, and the service only takes it over.

#include <optional>
#include <string>

#include "common/socket.h"

namespace service {

// The first passed descriptor (3) when the environment says that sockets
// were passed to this very process (LISTEN_PID is our id, LISTEN_FDS at
// least 1) and it is a listening TCP socket; else an invalid descriptor.
// The variables are removed either way, so that no child takes them for
// its own, and the descriptor is closed on exec and non-blocking. Call
// before anything starts a child.
common::UniqueSocket TakeInheritedListener();

// Why the passed listener `socket` is not one to serve: a unit can name any
// address, and one that listens beyond 127.0.0.1:`port` would open the
// service to other hosts. nullopt when it is a TCP listener bound to
// exactly `ip`:`port` (IPv4).
std::optional<std::string> WhyNotOurListener(int socket, const char* ip, int port);

}  // namespace service
