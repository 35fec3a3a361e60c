/*
 * Takes over a listening socket that was already open when the process started, as systemd's
 * socket activation passes it, and checks which address such a socket is bound to.
 * TakeInheritedListener judges only the kind of socket; WhyNotOurListener compares the address and
 * neither changes nor closes anything.
 */
#include "service/inherited_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace service {
namespace {

constexpr int kFirstPassedDescriptor = 3;

// The whole text must be one decimal number that fits a long: "", "12x" and " 12" all give
// nullopt.
std::optional<long> NumberVariable(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  const std::string_view value(text);
  long number = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return number;
}

}  // namespace

// Works once: the variables are removed whatever the result, so a second call finds none and child
// processes do not inherit them. Changing the environment is not thread-safe, so no other thread
// may be using it meanwhile.
common::UniqueSocket TakeInheritedListener() {
  const std::optional<long> pid = NumberVariable("LISTEN_PID");
  const std::optional<long> count = NumberVariable("LISTEN_FDS");
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  // Variables meant for another process say nothing about our descriptor 3. With a count above 1,
  // only the first descriptor is taken.
  if (!pid || *pid != static_cast<long>(::getpid()) || !count || *count < 1) return common::UniqueSocket();
  const int fd = kFirstPassedDescriptor;
  int listening = 0, type = 0;
  socklen_t size = sizeof(listening);
  // Also fails when 3 is closed or is no socket. A refused descriptor is left open.
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) return common::UniqueSocket();
  // getsockopt overwrites `size`, so it is set again for each call.
  size = sizeof(type);
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) return common::UniqueSocket();
  const int descriptor_flags = ::fcntl(fd, F_GETFD);
  const int status_flags = ::fcntl(fd, F_GETFL);
  // Adding to the flags just read keeps the others. Close-on-exec stops programs started later
  // from holding the port.
  if (descriptor_flags < 0 || status_flags < 0 || ::fcntl(fd, F_SETFD, descriptor_flags | FD_CLOEXEC) != 0 ||
      ::fcntl(fd, F_SETFL, status_flags | O_NONBLOCK) != 0) {
    return common::UniqueSocket();
  }
  return common::UniqueSocket(fd);
}

std::optional<std::string> WhyNotOurListener(int socket, const char* ip, int port) {
  sockaddr_storage address{};
  socklen_t size = sizeof(address);
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) return "its address cannot be read";
  // Must precede the cast below, which is only valid for an IPv4 address.
  if (address.ss_family != AF_INET) return std::string("it is not an IPv4 socket");
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
  const std::string where = std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
  const std::string ours = std::string(ip) + ":" + std::to_string(port);
  if (where != ours) return "it listens on " + where + ", not " + ours;
  return std::nullopt;
}

}  // namespace service
