// Files that hold profiles, credentials or settings are the creating
// account's alone on Windows from their first byte, as 0600 makes them on
// POSIX: the temporary folder they are made in may let others create files
// (and hand its list down), and a profile folder may have been opened up.

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "client/file_system.h"
#include "common/process_account.h"
#include "common/unique_file.h"
#include "tests/win32/test_support.h"

namespace {

namespace fs = std::filesystem;
using win32_test::AccessEntries;
using win32_test::Entries;
using win32_test::ReadBytes;

TEST(Win32OwnerOnlyFiles, NewFilesNameOnlyTheirAccount) {
  win32_test::TempDir temp(L"kovra-owner-only");
  const bool lists_kept = win32_test::FilesKeepTheirAccessLists(temp.path());
  const Entries only_us = {{common::ProcessAccountSid(), FILE_ALL_ACCESS}};
  ASSERT_FALSE(common::ProcessAccountSid().empty());

  // A session file: made exclusively, the bytes as written (no CR added
  // here: the session layer writes the line ends it wants).
  auto [path, fd] = common::CreateUniqueFile(temp.Utf8(), "kjnsdfBSDFB");
  ASSERT_TRUE(fd.valid());
  common::WriteAll(fd.get(), "remote a\nsecret\r\n", path);
  fd.reset();
  EXPECT_EQ("remote a\nsecret\r\n", ReadBytes(fs::u8path(path)));

  // The settings store's file, replaced whole through a file made so.
  const fs::path settings = temp.path() / "settings.json";
  const std::string settings_name = temp.Utf8() + "\\settings.json";
  ASSERT_TRUE(client::ReplaceFileAtomically(settings_name, "{\"a\": 1}\n"));
  ASSERT_TRUE(client::ReplaceFileAtomically(settings_name, "{\"a\": 2}\n"));
  EXPECT_EQ("{\"a\": 2}\n", ReadBytes(settings));
  std::set<fs::path> names;
  for (const auto& entry : fs::directory_iterator(temp.path())) names.insert(entry.path().filename());
  EXPECT_EQ((std::set<fs::path>{fs::u8path(path).filename(), "settings.json"}), names)
      << "no temporary file stays beside the settings";

  if (!lists_kept) GTEST_SKIP() << win32_test::kNoAccessLists;
  EXPECT_EQ(only_us, AccessEntries(fs::u8path(path)));
  EXPECT_EQ(only_us, AccessEntries(settings));
}

}  // namespace
