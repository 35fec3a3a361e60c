#include "sessions/vpn_cfg_mgr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/platform.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace sessions {
namespace {

namespace fs = std::filesystem;
using host::LogLevel;
using test_support::LogCapture;
using test_support::ReadFile;
using test_support::WriteFile;

constexpr char kDir[] = "/var/lib/kovra";  // on this test's own tmpfs

struct stat Stat(const std::string& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info;
}

class SessionFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(kDir);
    VPNCfgMgr::ResetForTesting();
  }
  void TearDown() override { VPNCfgMgr::ResetForTesting(); }

  VPNCfgMgr& manager() { return VPNCfgMgr::Instance(); }

  LogCapture log_;
};

// The files in the secure directory, by name.
std::vector<std::string> Listing(const std::string& dir = kDir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(SessionFilesTest, InitializeMakesARootOnlyDirectoryAndNoFiles) {
  manager().initialize();
  ASSERT_TRUE(manager().is_ready());
  EXPECT_EQ(0700u, Stat(kDir).st_mode & 07777);
  EXPECT_EQ(0u, Stat(kDir).st_uid);
  EXPECT_THAT(Listing(), ::testing::IsEmpty()) << "pairs are made per session";
  EXPECT_THAT(log_.Messages(LogLevel::kInfo),
              ::testing::ElementsAre("Ovpn configuration manager cleanup complete initialization started",
                                     "Ovpn configuration manager initialization complete"));
  manager().initialize();  // once only
  EXPECT_EQ(2u, log_.Messages(LogLevel::kInfo).size());
}

TEST_F(SessionFilesTest, DirectoryThatCannotBeMadeSafe) {
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string message;  // expected value of get_secure_dir_error()
    bool ready;
  };
  const Case kCases[] = {
      {"root-owned 0755 is tightened", [] { fs::create_directory(kDir); ::chmod(kDir, 0755); }, "", true},
      {"owned by another account",
       [] {
         fs::create_directory(kDir);
         ASSERT_EQ(0, ::chown(kDir, 501, 501));
       },
       "Secure config dir /var/lib/kovra is not root-owned (uid=501)", false},
      {"a regular file in its place", [] { WriteFile(kDir, "x"); },
       "Cannot create/chmod secure config dir /var/lib/kovra: ", false},
      {"a link to a root-owned folder",
       [] {
         fs::create_directory("/var/lib/elsewhere");
         ::chmod("/var/lib/elsewhere", 0755);
         fs::create_directory_symlink("/var/lib/elsewhere", kDir);
       },
       "Secure config dir /var/lib/kovra is a symbolic link", false},
      {"a dangling link", [] { fs::create_directory_symlink("/var/lib/nowhere", kDir); },
       "Secure config dir /var/lib/kovra is a symbolic link", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(kDir);
    fs::remove_all("/var/lib/elsewhere");
    VPNCfgMgr::ResetForTesting();
    LogCapture log;
    c.plant();
    manager().initialize();
    EXPECT_EQ(c.ready, manager().is_ready());
    if (c.ready) {
      EXPECT_EQ(0700u, Stat(kDir).st_mode & 07777);
      EXPECT_EQ(std::nullopt, manager().get_secure_dir_error());
    } else {
      EXPECT_FALSE(fs::exists("/var/lib/nowhere")) << "a link is never followed";
      if (fs::exists("/var/lib/elsewhere")) EXPECT_EQ(0755u, Stat("/var/lib/elsewhere").st_mode & 07777);
      ASSERT_TRUE(manager().get_secure_dir_error());
      EXPECT_THAT(*manager().get_secure_dir_error(), ::testing::StartsWith(c.message));
      EXPECT_TRUE(log.Contains(LogLevel::kError, "SECURITY: refusing to initialize VPN config manager: " + c.message));
    }
  }
}

TEST_F(SessionFilesTest, LeftoversOfEarlierRunsAreRemoved) {
  fs::create_directory(kDir);
  for (const char* name : {"kjnsdfBSDFBold12345", "sdfvSDFVGvold12345", "xkjnsdfBSDFB", "notes"}) {
    WriteFile(std::string(kDir) + "/" + name, "secret");
  }
  // In /tmp, a leftover and a planted link: the link goes, its target stays.
  WriteFile("/tmp/kjnsdfBSDFBlegacy1", "secret");
  WriteFile("/tmp/precious", "keep");
  fs::create_symlink("/tmp/precious", "/tmp/sdfvSDFVGvlink");
  manager().initialize();
  for (const char* gone : {"/var/lib/kovra/kjnsdfBSDFBold12345", "/var/lib/kovra/sdfvSDFVGvold12345",
                           "/tmp/kjnsdfBSDFBlegacy1", "/tmp/sdfvSDFVGvlink"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  }
  EXPECT_TRUE(fs::exists("/var/lib/kovra/xkjnsdfBSDFB"));
  EXPECT_TRUE(fs::exists("/var/lib/kovra/notes"));
  EXPECT_EQ("keep", ReadFile("/tmp/precious"));
}

TEST_F(SessionFilesTest, EachSessionGetsAPairOfItsOwn) {
  manager().initialize();
  const std::optional<SessionFileNames> first = manager().set_ovpn_content("client\ndev tun\n", "user\npass\n");
  ASSERT_TRUE(first && first->credentials);
  EXPECT_EQ(fs::path(kDir), fs::path(first->profile).parent_path());
  EXPECT_THAT(fs::path(first->profile).filename().string(), ::testing::MatchesRegex("kjnsdfBSDFB[a-z0-9_]{8}"));
  EXPECT_THAT(fs::path(*first->credentials).filename().string(), ::testing::MatchesRegex("sdfvSDFVGv[a-z0-9_]{8}"));
  for (const std::string& path : {first->profile, *first->credentials}) {
    EXPECT_EQ(0600u, Stat(path).st_mode & 07777) << path;
  }

  // Later sessions never write the first one's files: no credentials, and
  // empty credentials (an empty file, named).
  const std::optional<SessionFileNames> bare = manager().set_ovpn_content("client\n", std::nullopt);
  const std::optional<SessionFileNames> empty = manager().set_ovpn_content("client\n", "");
  ASSERT_TRUE(bare && empty && empty->credentials);
  EXPECT_EQ(std::nullopt, bare->credentials);
  EXPECT_EQ("", ReadFile(*empty->credentials));
  EXPECT_EQ("client\ndev tun\n", ReadFile(first->profile));
  EXPECT_EQ("user\npass\n", ReadFile(*first->credentials));
  EXPECT_EQ(5u, Listing().size());
  std::set<uint64_t> ids{first->session, bare->session, empty->session};
  EXPECT_EQ(3u, ids.size());
  EXPECT_EQ(0u, ids.count(0));

  // Ending one session removes exactly its pair, even with a link planted
  // at one of its names (the link goes, never what it points to).
  WriteFile("/tmp/precious", "keep");
  fs::remove(*empty->credentials);
  fs::create_symlink("/tmp/precious", *empty->credentials);
  manager().cleanup_session_files(empty->session);
  manager().cleanup_session_files(empty->session);  // once only
  EXPECT_EQ("keep", ReadFile("/tmp/precious"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(*empty->credentials)));
  EXPECT_FALSE(fs::exists(empty->profile));
  EXPECT_EQ("client\ndev tun\n", ReadFile(first->profile));
  EXPECT_EQ(3u, Listing().size());
  const std::vector<std::string> cleared = log_.Messages(LogLevel::kInfo);
  EXPECT_EQ(1, std::count(cleared.begin(), cleared.end(), "Cleared ovpn config/credential files after disconnect"));
  EXPECT_EQ(2u, manager().session_files().size());

  manager().destroy();
  manager().destroy();
  EXPECT_THAT(Listing(), ::testing::IsEmpty());
  const std::vector<std::string> lines = log_.Messages(LogLevel::kInfo);
  EXPECT_EQ(2, std::count(lines.begin(), lines.end(), "Cleaned up ovpn cfg"));
  EXPECT_TRUE(log_.Messages(LogLevel::kWarning).empty());
  EXPECT_TRUE(manager().is_ready()) << "stays ready";
}

TEST_F(SessionFilesTest, NothingBeforeInitialisation) {
  EXPECT_EQ(std::nullopt, manager().set_ovpn_content("client\n", "user\npass\n"));
  manager().cleanup_session_files(1);
  manager().destroy();
  EXPECT_THAT(log_.Messages(LogLevel::kError),
              ::testing::ElementsAre("Attempted to set cfg file without initializing"));
  EXPECT_TRUE(log_.Messages(LogLevel::kInfo).empty());
  EXPECT_FALSE(fs::exists(kDir));
}

TEST_F(SessionFilesTest, WindowsUsesTheTemporaryFolderAndWindowsLineEnds) {
  common::ScopedPlatformForTesting windows(common::PlatformFamily::kWindows);
  test_support::TempDir temp;
  test_support::ScopedEnv tmpdir("TMPDIR", temp.path().string());
  WriteFile("/tmp/kjnsdfBSDFBlegacy1", "not swept on Windows");
  manager().initialize();
  ASSERT_TRUE(manager().is_ready());
  EXPECT_FALSE(fs::exists(kDir));
  EXPECT_TRUE(fs::exists("/tmp/kjnsdfBSDFBlegacy1"));
  const std::optional<SessionFileNames> names = manager().set_ovpn_content("client\ndev tun\n", "user\npass");
  ASSERT_TRUE(names && names->credentials);
  EXPECT_EQ(temp.path(), fs::path(names->profile).parent_path());
  EXPECT_EQ("client\r\ndev tun\r\n", ReadFile(names->profile));
  EXPECT_EQ("user\r\npass", ReadFile(*names->credentials));
  EXPECT_EQ("a\r\nb", SessionFileText("a\nb"));
}

TEST(SecureDirectory, PathsWithBlanks) {
  const std::string dir = "/var/lib/Application Support/Brenvik VPN Client/private";
  EXPECT_EQ(dir, EnsureSecureConfigDir(dir));
  EXPECT_EQ(0700u, Stat(dir).st_mode & 07777);
  EXPECT_EQ(0755u, Stat("/var/lib/Application Support/Brenvik VPN Client").st_mode & 07777) << "default for parents";
  WriteFile(dir + "/kjnsdfBSDFBa b", "x");
  WriteFile(dir + "/other", "x");
  _safe_unlink_glob(dir + "/kjnsdfBSDFB*");
  EXPECT_FALSE(fs::exists(dir + "/kjnsdfBSDFBa b"));
  EXPECT_TRUE(fs::exists(dir + "/other"));
}

}  // namespace
}  // namespace sessions
