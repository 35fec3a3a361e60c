#include "sessions/openvpn_management.h"

namespace sessions {

// OpenVPN for Windows takes its management interface on TCP only; the
// service does not start it with one there (yet), so there is nothing to
// watch.
ManagementWatch::ManagementWatch(std::string socket_path, std::shared_ptr<tasks::ChildStopper> stopper,
                                 Follow follow)
    : path_(std::move(socket_path)), stopper_(std::move(stopper)), follow_(std::move(follow)) {}
ManagementWatch::~ManagementWatch() = default;
void ManagementWatch::Stop() {}
std::optional<OpenvpnQuestion> ManagementWatch::question() const { return std::nullopt; }
void ManagementWatch::Run() {}
bool ManagementWatch::Line(int, std::string_view) { return false; }

}  // namespace sessions
