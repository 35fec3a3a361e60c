/*
 * Checks where settings are looked for and how their texts are read. SettingsDir takes the folder
 * from the environment or falls back to a default for the platform, and the read functions then
 * open a file in it that is named after the setting. The tests therefore set the environment
 * before they read anything.
 */
#include "common/settings.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/platform.h"
#include "common/windows_calls.h"
#include "tests/support/fake_windows_calls.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace common {
namespace {

TEST(Settings, FolderComesFromTheEnvironment) {
  {
    test_support::ScopedEnv unset("KOVRA_SETTINGS_DIR", std::nullopt);
    EXPECT_EQ("/etc/kovra", SettingsDir());
  }
  {
    // A variable that is set but empty counts as unset, so the default applies.
    test_support::ScopedEnv empty("KOVRA_SETTINGS_DIR", "");
    EXPECT_EQ("/etc/kovra", SettingsDir());
  }
  test_support::ScopedEnv set("KOVRA_SETTINGS_DIR", "/opt/settings");
  EXPECT_EQ("/opt/settings", SettingsDir());
}

// Windows has no /etc: the default is beside the programs, in the
// installation folder, never a folder at a drive's root that any user
// could make first.
TEST(Settings, WindowsDefaultIsBesideThePrograms) {
  test_support::ScopedEnv unset("KOVRA_SETTINGS_DIR", std::nullopt);
  ScopedPlatformForTesting windows(PlatformFamily::kWindows);
  test_support::FakeWindowsCalls calls;
  calls.program_folder = R"(C:\Program Files\Kovra)";
  ScopedWindowsCallsForTesting installed(&calls);
  EXPECT_EQ(R"(C:\Program Files\Kovra\settings)", SettingsDir());
  // Set while the Windows override is still active, to show that the environment wins over the
  // default there too.
  test_support::ScopedEnv set("KOVRA_SETTINGS_DIR", R"(D:\kovra)");
  EXPECT_EQ(R"(D:\kovra)", SettingsDir());
}

TEST(Settings, ReadsWholeTextsAndNamesWhatIsMissing) {
  test_support::TempDir dir;
  test_support::ScopedEnv folder("KOVRA_SETTINGS_DIR", dir.path().string());
  test_support::WriteFile(dir.File("CA_INTER"), "-----BEGIN CERTIFICATE-----\nabc\n-----END CERTIFICATE-----\n");
  // The text comes back whole, with its final line break.
  EXPECT_EQ("-----BEGIN CERTIFICATE-----\nabc\n-----END CERTIFICATE-----\n", ReadSetting("CA_INTER"));
  // Has to run before a folder is created under this name below: a missing optional text gives an
  // empty string, but one that exists and cannot be read is an error.
  EXPECT_EQ("", ReadOptionalSetting("ROOT_CA"));
  try {
    ReadSetting("BACK_KEY_CONTENT");
    // Without this line the test would pass when nothing is thrown, since the checks stand in the
    // handler.
    ADD_FAILURE() << "no error";
  } catch (const SettingError& error) {
    EXPECT_NE(std::string::npos, std::string(error.what()).find("BACK_KEY_CONTENT")) << error.what();
    EXPECT_NE(std::string::npos, std::string(error.what()).find(dir.path().string())) << error.what();
  }
  // A folder where a text should be is unreadable, also for optional texts.
  std::filesystem::create_directory(dir.File("ROOT_CA"));
  EXPECT_THROW(ReadOptionalSetting("ROOT_CA"), SettingError);
  // Two MiB is over the size that ReadSetting accepts, so it throws instead of returning a
  // shortened text.
  test_support::WriteFile(dir.File("HUGE"), std::string(2 * 1024 * 1024, 'x'));
  EXPECT_THROW(ReadSetting("HUGE"), SettingError);
}

}  // namespace
}  // namespace common
