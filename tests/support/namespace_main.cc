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
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

// Folders of this build that must stay visible when /tmp is replaced: a
// checkout under /tmp would otherwise vanish with the test binary and the
// service it starts.
std::vector<std::string> FoldersToKeep() {
  std::vector<std::string> keep;
  for (std::string folder : {KOVRA_SOURCE_DIR, KOVRA_BINARY_DIR}) {
    if (!folder.starts_with("/tmp/")) continue;
    bool covered = false;
    for (const std::string& kept : keep) covered = covered || folder.starts_with(kept + "/") || folder == kept;
    if (!covered) keep.push_back(folder);
  }
  return keep;
}

// Mounts an empty tmpfs over /tmp and binds `keep` back in at their paths.
bool ReplaceTmp(const std::vector<std::string>& keep) {
  std::vector<int> handles;
  for (const std::string& folder : keep) {
    int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    handles.push_back(fd);
  }
  if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) return false;
  for (size_t i = 0; i < keep.size(); ++i) {
    std::error_code error;
    std::filesystem::create_directories(keep[i], error);
    const std::string source = "/proc/self/fd/" + std::to_string(handles[i]);
    if (error || ::mount(source.c_str(), keep[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
    ::close(handles[i]);
  }
  return true;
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
  // /run too: nothing started here may reach this machine's D-Bus (and
  // through it systemd-resolved).
  for (const char* folder : {"/var/log", "/var/lib", "/run"}) {
    if (::mount("tmpfs", folder, "tmpfs", 0, "mode=0755") != 0) {
      std::fprintf(stderr, "tmpfs on %s: %s\n", folder, std::strerror(errno));
      return false;
    }
  }
  if (!ReplaceTmp(FoldersToKeep())) {
    std::perror("tmpfs on /tmp");
    return false;
  }
  if (!BringLoopbackUp()) {
    std::perror("bringing loopback up");
    return false;
  }
  return true;
}

// Kernel settings such as net.core.rmem_max belong to no namespace: a
// stand-in `sysctl` first on the search path records what the service
// would set (one line of arguments per call in kSysctlLog) instead.
// DNS tools: the platform scripts run resolvectl and resolvconf from a fixed
// search path that starts with /usr/local/sbin. Stand-ins there (an empty
// tmpfs of this namespace) record their arguments, so a test never changes
// this machine's DNS, and can see what the scripts asked for.
bool PutStandInDnsTools() {
  if (::mount("tmpfs", "/usr/local/sbin", "tmpfs", 0, "mode=0755") != 0) return false;
  for (const char* tool : {"resolvectl", "resolvconf"}) {
    const std::string path = std::string("/usr/local/sbin/") + tool;
    FILE* script = std::fopen(path.c_str(), "w");
    if (script == nullptr) return false;
    std::fprintf(script, "#!/bin/sh\necho \"$*\" >> /tmp/kovra-stand-ins/%s.log\n", tool);
    std::fclose(script);
    ::chmod(path.c_str(), 0755);
  }
  return true;
}

bool PutStandInSysctlFirst() {
  const std::string folder = "/tmp/kovra-stand-ins";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  FILE* script = std::fopen((folder + "/sysctl").c_str(), "w");
  if (error || script == nullptr) return false;
  std::fprintf(script, "#!/bin/sh\necho \"$*\" >> %s/sysctl.log\n", folder.c_str());
  std::fclose(script);
  ::chmod((folder + "/sysctl").c_str(), 0755);
  const char* path = std::getenv("PATH");
  const std::string search = folder + ":" + (path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  return ::setenv("PATH", search.c_str(), 1) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--gtest_list_tests")) listing = true;
  }
  // Listing the tests (at build time) needs no namespaces.
  if (!listing && !(EnterNamespaces() && PutStandInSysctlFirst() && PutStandInDnsTools())) return 1;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
