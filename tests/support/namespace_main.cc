// Test main for suites that start the real service: every test process
// runs in network, mount and PID namespaces of its own, with only loopback
// up and empty tmpfs over the folders the service writes to, so the tests
// never meet a service of this machine and leave nothing behind. The PID
// namespace matters as much as the others: the service's kill operations
// find OpenVPN by its command line, and without it they would see (and end)
// the OpenVPN of every other test run on the machine.

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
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

// Exit status of `waitpid` as a process's own: a code stays a code, a
// signal becomes 128 + its number as a shell reports it.
int AsExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// The first process of the new PID namespace: it mounts that namespace's
// /proc, runs the tests in a child and, as the namespace's init, reaps
// whatever is orphaned there (a service killed under its OpenVPN leaves
// one) until that child ends, and never returns. Only in that child does
// this function return. `alive` is the read end of a pipe whose write end
// only the process outside holds.
void RunAsInit(int alive) {
  // If the process outside dies (ctest's time-out kills it), so does this
  // one, and with the namespace's init the kernel ends everything in it.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  pollfd gone{alive, POLLIN, 0};
  if (::poll(&gone, 1, 0) != 0) ::_exit(1);  // it died before the line above
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    std::perror("mounting /proc of the new PID namespace");
    ::_exit(1);
  }
  const pid_t tests = ::fork();
  if (tests < 0) {
    std::perror("fork");
    ::_exit(1);
  }
  if (tests == 0) {
    ::close(alive);
    return;
  }
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(-1, &status, 0);
    if (ended == tests) ::_exit(AsExitCode(status));
    if (ended < 0 && errno != EINTR) ::_exit(1);
  }
}

// Moves the rest of this program into a new PID namespace: only the
// tests' child returns from here; this process waits for the namespace's
// init and ends with its status.
bool EnterPidNamespace() {
  if (::unshare(CLONE_NEWPID) != 0) {
    std::perror("unshare(CLONE_NEWPID)");
    return false;
  }
  int alive[2];
  if (::pipe2(alive, O_CLOEXEC) != 0) return false;
  const pid_t init = ::fork();
  if (init < 0) {
    std::perror("fork");
    return false;
  }
  if (init == 0) {
    ::close(alive[1]);
    RunAsInit(alive[0]);  // returns in the tests' child only
    return true;
  }
  ::close(alive[0]);
  int status = 0;
  while (::waitpid(init, &status, 0) < 0) {
    if (errno != EINTR) ::_exit(1);
  }
  ::_exit(AsExitCode(status));
}

}  // namespace

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with("--gtest_list_tests")) listing = true;
  }
  // Listing the tests (at build time) needs no namespaces.
  if (!listing &&
      !(EnterNamespaces() && PutStandInSysctlFirst() && PutStandInDnsTools() && EnterPidNamespace())) {
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
