#include "sessions/vpn_cfg_mgr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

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

TEST_F(SessionFilesTest, InitializeMakesARootOnlyDirectoryAndTwoEmptyFiles) {
  manager().initialize();
  ASSERT_TRUE(manager().is_ready());
  EXPECT_EQ(0700u, Stat(kDir).st_mode & 07777);
  EXPECT_EQ(0u, Stat(kDir).st_uid);
  auto [profile, credentials] = manager().get_ovpn_cfg_file_names();
  ASSERT_TRUE(profile && credentials);
  EXPECT_EQ(fs::path(kDir), fs::path(*profile).parent_path());
  EXPECT_THAT(fs::path(*profile).filename().string(), ::testing::MatchesRegex("kjnsdfBSDFB[a-z0-9_]{8}"));
  EXPECT_THAT(fs::path(*credentials).filename().string(), ::testing::MatchesRegex("sdfvSDFVGv[a-z0-9_]{8}"));
  for (const std::string& path : {*profile, *credentials}) {
    EXPECT_EQ(0600u, Stat(path).st_mode & 07777) << path;
    EXPECT_EQ("", ReadFile(path));
  }
  EXPECT_EQ(2, std::distance(fs::directory_iterator(kDir), fs::directory_iterator()));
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
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(kDir);
    VPNCfgMgr::ResetForTesting();
    LogCapture log;
    c.plant();
    manager().initialize();
    EXPECT_EQ(c.ready, manager().is_ready());
    if (c.ready) {
      EXPECT_EQ(0700u, Stat(kDir).st_mode & 07777);
      EXPECT_EQ(std::nullopt, manager().get_secure_dir_error());
    } else {
      ASSERT_TRUE(manager().get_secure_dir_error());
      EXPECT_THAT(*manager().get_secure_dir_error(), ::testing::StartsWith(c.message));
      EXPECT_TRUE(log.Contains(LogLevel::kError, "SECURITY: refusing to initialize VPN config manager: " + c.message));
      EXPECT_EQ(VPNCfgMgr::FileNames{}, manager().get_ovpn_cfg_file_names());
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

TEST_F(SessionFilesTest, FillEmptyAndRemove) {
  manager().initialize();
  const auto [profile, credentials] = manager().get_ovpn_cfg_file_names();

  manager().set_ovpn_content("client\ndev tun\n", "user\npass\n");
  EXPECT_EQ("client\ndev tun\n", ReadFile(*profile));
  EXPECT_EQ("user\npass\n", ReadFile(*credentials));
  EXPECT_EQ(manager().get_ovpn_cfg_file_names(), (VPNCfgMgr::FileNames{profile, credentials}));

  // No credentials: the file keeps what it held, and is not named.
  manager().set_ovpn_content("client\n", std::nullopt);
  EXPECT_EQ("user\npass\n", ReadFile(*credentials));
  EXPECT_EQ(manager().get_ovpn_cfg_file_names(), (VPNCfgMgr::FileNames{profile, std::nullopt}));

  // Empty credential text: an empty file, named.
  manager().set_ovpn_content("client\n", "");
  EXPECT_EQ("", ReadFile(*credentials));
  EXPECT_EQ(manager().get_ovpn_cfg_file_names(), (VPNCfgMgr::FileNames{profile, credentials}));

  manager().set_ovpn_content("client\n", "user\npass\n");
  fs::remove(*credentials);  // deleted by hand
  manager().cleanup_current_files();
  EXPECT_EQ("", ReadFile(*profile));
  EXPECT_EQ("", ReadFile(*credentials));
  EXPECT_EQ(0600u, Stat(*credentials).st_mode & 07777);
  EXPECT_TRUE(log_.Contains(LogLevel::kInfo, "Cleared ovpn config/credential files after disconnect"));

  manager().destroy();
  manager().destroy();
  EXPECT_FALSE(fs::exists(*profile));
  EXPECT_FALSE(fs::exists(*credentials));
  const std::vector<std::string> lines = log_.Messages(LogLevel::kInfo);
  EXPECT_EQ(2, std::count(lines.begin(), lines.end(), "Cleaned up ovpn cfg"));
  EXPECT_TRUE(log_.Messages(LogLevel::kWarning).empty());
  EXPECT_TRUE(manager().is_ready()) << "stays ready with its names";
}

TEST_F(SessionFilesTest, NothingBeforeInitialisation) {
  manager().set_ovpn_content("client\n", "user\npass\n");
  EXPECT_EQ(VPNCfgMgr::FileNames{}, manager().get_ovpn_cfg_file_names());
  manager().cleanup_current_files();
  manager().destroy();
  EXPECT_THAT(log_.Messages(LogLevel::kError),
              ::testing::ElementsAre("Attempted to set cfg file without initializing",
                                     "Attempted to get cfg file without initializing"));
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
  const auto [profile, credentials] = manager().get_ovpn_cfg_file_names();
  EXPECT_EQ(temp.path(), fs::path(*profile).parent_path());
  manager().set_ovpn_content("client\ndev tun\n", "user\npass");
  EXPECT_EQ("client\r\ndev tun\r\n", ReadFile(*profile));
  EXPECT_EQ("user\r\npass", ReadFile(*credentials));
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
