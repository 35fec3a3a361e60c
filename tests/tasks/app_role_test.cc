/*
 * Checks where a role's temporary files go on each platform family, and that changing the role
 * moves them on macOS. Environment and platform are overridden by scoped objects, while the role
 * lives in a singleton that outlasts a test and is therefore reset by hand.
 */
#include "tasks/app_role.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/platform.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tasks {
namespace {

using common::PlatformFamily;
using common::ScopedPlatformForTesting;

TEST(AppRole, RoleFolderByPlatformAndRole) {
  test_support::ScopedEnv temp("TEMP", "C:\\Users\\me\\AppData\\Local\\Temp");
  test_support::ScopedEnv home("HOME", "/Users/me");
  struct Case {
    PlatformFamily family;
    std::string role, folder;
  };
  // Only macOS tells the two roles apart: with HOME=/Users/me, "ui" gives
  // /Users/me/Library/Brenvik/ and "server" gives /tmp/. The last row passes a role that is
  // neither of them and still expects /tmp/.
  const Case kCases[] = {
      {PlatformFamily::kWindows, "ui", "C:\\Users\\me\\AppData\\Local\\Temp\\"},
      {PlatformFamily::kWindows, "server", "C:\\Users\\me\\AppData\\Local\\Temp\\"},
      {PlatformFamily::kMacOS, "ui", "/Users/me/Library/Brenvik/"},
      {PlatformFamily::kMacOS, "server", "/tmp/"},
      {PlatformFamily::kLinux, "ui", "/tmp/"},
      {PlatformFamily::kLinux, "server", "/tmp/"},
      {PlatformFamily::kBsd, "ui", "/tmp/"},
      {PlatformFamily::kOther, "anything", "/tmp/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(common::FamilyName(c.family)) + " " + c.role);
    ScopedPlatformForTesting platform(c.family);
    EXPECT_EQ(c.folder, get_tmp_folder(c.role));
  }
}

TEST(AppRole, StartsAsServerAndTheUiRoleMovesItsFilesOnMacOS) {
  test_support::TempDir home;
  test_support::ScopedEnv home_env("HOME", home.path().string());
  // `Library` is made here, so `Brenvik` below it is the one folder left for the role code to
  // create before the is_directory check.
  std::filesystem::create_directory(home.path() / "Library");
  ScopedPlatformForTesting platform(PlatformFamily::kMacOS);
  AppRole::ResetForTesting();
  AppRole& role = AppRole::Instance();
  EXPECT_EQ("server", role.role());
  EXPECT_EQ("/tmp/bnkserver.crt", role.CRT_FILE_NAME());
  EXPECT_EQ("/tmp/bnkbgca.crt", role.BACK_CA_FILE_NAME());

  role.set_role("ui");
  EXPECT_EQ("ui", AppRole::Instance().role());
  const std::string folder = home.path().string() + "/Library/Brenvik/";
  EXPECT_EQ(folder + "bnkserver.crt", role.CRT_FILE_NAME());
  EXPECT_EQ(folder + "bnkserver.key", role.KEY_FILE_NAME());
  EXPECT_EQ(folder + "bnkca.crt", role.CA_FILE_NAME());
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  // Puts the singleton back to its starting state, so the "ui" role does not reach later tests.
  AppRole::ResetForTesting();
}

}  // namespace
}  // namespace tasks
