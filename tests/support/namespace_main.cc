// Test main for suites that start the real service: every test process
// runs in network and mount namespaces of its own, with only loopback up
// and empty tmpfs over the folders the service writes to, so the tests
// never meet a service of this machine and leave nothing behind.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <gtest/gtest.h>

namespace {

bool BringLoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return ok;
}

bool EnterNamespaces() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    std::perror("unshare(CLONE_NEWNET | CLONE_NEWNS)");
    return false;
  }
  // Private from here on, so nothing mounted below reaches the machine.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("mount --make-rprivate /");
    return false;
  }
  for (const char* folder : {"/var/log", "/var/lib", "/tmp"}) {
    if (::mount("tmpfs", folder, "tmpfs", 0, "mode=0755") != 0) {
      std::fprintf(stderr, "tmpfs on %s: %s\n", folder, std::strerror(errno));
      return false;
    }
  }
  ::chmod("/tmp", 01777);
  if (!BringLoopbackUp()) {
    std::perror("bringing loopback up");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--gtest_list_tests")) listing = true;
  }
  // Listing the tests (at build time) needs no namespaces.
  if (!listing && !EnterNamespaces()) return 1;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
