// The namespaces that every test of a namespaced binary runs in. The
// service's kill operations find OpenVPN by its command line in the
// process table, so that table must hold this test's processes only: were
// it the machine's, a test here would end the OpenVPN of another run.

#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

std::set<int> ListedProcesses() {
  std::set<int> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos) pids.insert(std::stoi(name));
  }
  return pids;
}

TEST(TestNamespaces, ProcessTableHoldsOnlyThisTest) {
  // The namespace's init (which reaps orphans) and this test under it. Not
  // always pid 2: a sanitizer's thread in the init may take that number.
  EXPECT_EQ(1, ::getppid());
  EXPECT_EQ(std::filesystem::read_symlink("/proc/self/exe"), std::filesystem::read_symlink("/proc/1/exe"));
  // /proc is this namespace's own: nothing of the machine is listed.
  EXPECT_EQ((std::set<int>{1, ::getpid()}), ListedProcesses());
}

TEST(TestNamespaces, AnOrphanIsReapedByTheNamespacesInit) {
  // A child that leaves a grandchild behind: the grandchild is orphaned to
  // pid 1, which must reap it, or an ended OpenVPN whose service was
  // killed would linger as a zombie that still answers kill(pid, 0).
  int handoff[2];
  ASSERT_EQ(0, ::pipe(handoff));
  const pid_t child = ::fork();
  ASSERT_LE(0, child);
  if (child == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild == 0) ::_exit(0);
    (void)!::write(handoff[1], &grandchild, sizeof grandchild);
    ::_exit(0);
  }
  ::close(handoff[1]);
  pid_t orphan = 0;
  ASSERT_EQ(static_cast<ssize_t>(sizeof orphan), ::read(handoff[0], &orphan, sizeof orphan));
  ::close(handoff[0]);
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  for (int i = 0; i < 500 && std::filesystem::exists("/proc/" + std::to_string(orphan)); ++i) ::usleep(10'000);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(orphan))) << "orphan " << orphan << " was not reaped";
}

}  // namespace
