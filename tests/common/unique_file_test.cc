#include "common/unique_file.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

// While set, every random name CreateUniqueFile picks is the same one, so a
// test can have something waiting at it. The random suffix is otherwise the
// only thing between a test and the name it would need to plant.
std::atomic<bool> g_zero_entropy{false};

}  // namespace

// Takes the place of the C library's getentropy() in this test binary
// (a definition in the program comes before the shared library's); the
// real bytes come from the same system call the library makes.
extern "C" int getentropy(void* buffer, size_t length) {
  if (g_zero_entropy) {
    std::memset(buffer, 0, length);
    return 0;
  }
  return ::syscall(SYS_getrandom, buffer, length, 0) == static_cast<long>(length) ? 0 : -1;
}

namespace common {
namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;
using test_support::WriteFile;

struct ZeroEntropy {
  ZeroEntropy() { g_zero_entropy = true; }
  ~ZeroEntropy() { g_zero_entropy = false; }
};

// With every byte zero each attempt names "prefix" + "aaaaaaaa": whatever is
// already there, a file of someone else's or a link, must never be opened.
TEST(CreateUniqueFile, NeverOpensWhatIsAlreadyAtTheName) {
  test_support::TempDir dir;
  WriteFile(dir.File("victim"), "theirs");
  ASSERT_EQ(0, ::chmod(dir.File("victim").c_str(), 0644));
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link" : "a file");
    const std::string taken = dir.File("pfxaaaaaaaa");
    fs::remove(taken);
    if (link) {
      fs::create_symlink(dir.File("victim"), taken);
    } else {
      WriteFile(taken, "theirs");
      ASSERT_EQ(0, ::chmod(taken.c_str(), 0644));
    }
    {
      ZeroEntropy zero;
      EXPECT_THROW(CreateUniqueFile(dir.path().string(), "pfx"), std::system_error);
    }
    EXPECT_EQ("theirs", ReadFile(taken));
    struct stat info {};
    ASSERT_EQ(0, ::stat(taken.c_str(), &info));
    EXPECT_EQ(0644u, info.st_mode & 07777);
  }
  // With random names again, a new owner-only file.
  auto [path, fd] = CreateUniqueFile(dir.path().string(), "pfx");
  EXPECT_TRUE(fd.valid());
  struct stat info {};
  ASSERT_EQ(0, ::lstat(path.c_str(), &info));
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(0600u, info.st_mode & 07777);
}

}  // namespace
}  // namespace common
