// The settings files on Windows: each file's access list, set before its
// first byte and read back from the system, and the set put in place.

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "service/setting_files.h"
#include "tests/win32/test_support.h"

namespace {

namespace fs = std::filesystem;
using service::FileAccess;
using service::SettingFile;

using win32_test::AccessEntries;
using win32_test::Entries;
using win32_test::FilesKeepTheirAccessLists;
using win32_test::kNoAccessLists;
using win32_test::ReadBytes;

// These are SIDs in text form, the same form in which the access entries read back from a file
// name their accounts, so expected and actual sets compare directly.
constexpr wchar_t kSystem[] = L"S-1-5-18";
constexpr wchar_t kAdministrators[] = L"S-1-5-32-544";
constexpr wchar_t kUsers[] = L"S-1-5-32-545";
constexpr wchar_t kGuests[] = L"S-1-5-32-546";

// Writes one file per case into a single staging folder, then reads back both its bytes and its
// access list. The content checks run on every system; the exact list comparison runs only where
// the file system under the temporary folder keeps such lists.
TEST(Win32SettingFiles, EachFileHasItsAccessListFromItsFirstByte) {
  win32_test::TempDir temp(L"kovra-settings");
  const std::string staging = service::MakeStagingFolder(temp.path(), "settings");
  const bool lists_kept = FilesKeepTheirAccessLists(temp.path());
  // The readers' group of the test: Guests, a local group every system has
  // (the service's own group "kovra" cannot be made under Wine).
  ASSERT_TRUE(service::LocalGroupExists("Guests"));
  // The NO_GROUP_KEY case below rests on this: its readers' group must really be absent.
  EXPECT_FALSE(service::LocalGroupExists("kovra-no-such-group"));

  struct Case {
    const char* name;
    FileAccess access;
    std::optional<std::string> readers;
    Entries expected;
  };
  // Every expected list starts from these two full-access entries. The lists are compared whole,
  // so an entry too many fails a case just as a missing one does.
  const Entries owners = {{kSystem, FILE_ALL_ACCESS}, {kAdministrators, FILE_ALL_ACCESS}};
  Entries with_users = owners, with_guests = owners;
  with_users.insert({kUsers, FILE_GENERIC_READ});
  with_guests.insert({kGuests, FILE_GENERIC_READ});
  // The readers' group counts only for kOwnerAndReaders: BACK_KEY_CONTENT names Guests and still
  // expects the owners alone. With no group given, or one the system lacks, the file is still
  // written and the list narrows to the owners.
  const Case kCases[] = {
      {"CA_INTER", FileAccess::kEveryone, std::nullopt, with_users},
      {"BACK_KEY_CONTENT", FileAccess::kOwnerOnly, std::string("Guests"), owners},
      {"CL_AUTH_KEY_CONTENT", FileAccess::kOwnerAndReaders, std::string("Guests"), with_guests},
      {"KEY_CONTENT", FileAccess::kOwnerAndReaders, std::nullopt, owners},
      {"NO_GROUP_KEY", FileAccess::kOwnerAndReaders, std::string("kovra-no-such-group"), owners},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    service::WriteSettingFile(staging, {c.name, std::string("text of ") + c.name, c.access}, c.readers);
    const fs::path path = fs::path(staging) / c.name;
    EXPECT_EQ(std::string("text of ") + c.name, ReadBytes(path));
    const std::optional<Entries> entries = AccessEntries(path);
    ASSERT_TRUE(entries.has_value());
    if (lists_kept) {
      EXPECT_EQ(c.expected, *entries);
    }
  }
  // Nothing aside is left once each file is in place.
  size_t count = 0;
  // The comparison adds 1 for a name that starts with a dot and 0 for any other, so the five case
  // files leave the count at 0.
  for (const auto& entry : fs::directory_iterator(staging)) count += entry.path().filename().string()[0] == '.';
  EXPECT_EQ(0u, count);
  // Skipping comes last because it leaves the test at once; by here the content checks have all
  // run.
  if (!lists_kept) GTEST_SKIP() << kNoAccessLists;
}

TEST(Win32SettingFiles, TheSetGoesInPlaceWholeAndAnExistingFolderKeepsItsOtherFiles) {
  win32_test::TempDir temp(L"kovra-settings");
  const fs::path dir = temp.path() / "settings";
  // Each call makes a staging folder of its own, since putting a set in place uses the folder up.
  auto stage = [&](const std::string& text) {
    const std::string staging = service::MakeStagingFolder(temp.path(), "settings");
    service::WriteSettingFile(staging, {"KEY", text, FileAccess::kOwnerOnly}, std::nullopt);
    service::WriteSettingFile(staging, {"CERT", text, FileAccess::kEveryone}, std::nullopt);
    return staging;
  };

  const bool lists_kept = FilesKeepTheirAccessLists(temp.path());
  const std::string first = stage("first");
  service::PutInPlace(first, dir.string(), {"KEY", "CERT"});
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ("first", ReadBytes(dir / "KEY"));
  const std::optional<Entries> folder = AccessEntries(dir);
  ASSERT_TRUE(folder.has_value());
  if (lists_kept) {
    EXPECT_TRUE(folder->contains({kUsers, 0x1200a9})) << "the Users may list a new settings folder";
  }

  // The unnamed stream closes at the end of this statement, so the bytes are on file before the
  // second set goes in.
  std::ofstream(dir / "notes") << "kept";
  const std::string second = stage("second");
  // This time the destination exists: both named files must be replaced, while "notes", which is
  // not in the list, must survive.
  service::PutInPlace(second, dir.string(), {"KEY", "CERT"});
  EXPECT_FALSE(fs::exists(second));
  EXPECT_EQ("second", ReadBytes(dir / "KEY"));
  EXPECT_EQ("second", ReadBytes(dir / "CERT"));
  EXPECT_EQ("kept", ReadBytes(dir / "notes"));
  const std::optional<Entries> key = AccessEntries(dir / "KEY");
  ASSERT_TRUE(key.has_value());
  EXPECT_FALSE(key->contains({kUsers, FILE_GENERIC_READ})) << "the key keeps its own list in the folder";
  if (!lists_kept) GTEST_SKIP() << kNoAccessLists;
}

}  // namespace
