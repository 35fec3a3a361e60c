/*
 * Checks two guards for Windows folder paths. DrivePathProblem judges the text alone and accepts
 * only a full path on a drive letter, in the one spelling that the system would not rewrite.
 * LinkFreeFolderProblem applies that check first and then asks the system for the attributes of
 * each folder from the drive's root down. Both answer with an empty text when there is nothing to
 * object to, and the system calls go to a fake, so no real folders are needed.
 */
#include "common/windows_path.h"

#include <gtest/gtest.h>

#include "common/windows_calls.h"
#include "tests/support/fake_windows_calls.h"

namespace common {
namespace {

TEST(DrivePathProblem, OnlyFullPlainDrivePaths) {
  struct Case {
    std::string_view path;
    bool accepted;
  };
  // Device names are refused in any letter case and with any extension, but only as the whole name
  // before the first dot: Com1 and aux.tar.gz are refused, COM10 and console are accepted. A
  // superscript digit counts too, as in the lpt case. The last entry gives its length, 8, because
  // the text holds a zero byte at which a plain literal would end.
  const Case kCases[] = {
      {R"(C:\Users\alice\AppData\Roaming\BrenvikVPNC)", true},
      {R"(z:\x)", true},
      {R"(D:\with blank\n.ame\...x\ünï)", true},
      // Another host, a device or the raw namespace.
      {R"(\\host\share\x)", false},
      {R"(//host/share/x)", false},
      {R"(\\host@80\x)", false},
      {R"(\\?\C:\x)", false},
      {R"(\\.\C:\x)", false},
      {R"(\??\C:\x)", false},
      {R"(\\?\UNC\host\x)", false},
      // Relative to the working folder, to a drive's or to the current drive.
      {R"(x\y)", false},
      {R"(C:x)", false},
      {R"(C:)", false},
      {R"(\x)", false},
      {R"(.\x)", false},
      {"", false},
      // Spellings the system rewrites, or that reach elsewhere.
      {R"(C:\)", false},
      {R"(C:\x\)", false},
      {R"(C:\x\\y)", false},
      {R"(C:/x)", false},
      {R"(C:\x/y)", false},
      {R"(C:\x\..\y)", false},
      {R"(C:\x\.)", false},
      {R"(C:\x\..)", false},
      {R"(C:\x\.. )", false},
      {R"(C:\x.)", false},
      {R"(C:\x )", false},
      {R"(C:\x:stream)", false},
      {R"(C:\x\y::$DATA)", false},
      {R"(C:\x:stream:$DATA\y)", false},
      {R"(1:\x)", false},
      {R"(CC:\x)", false},
      // Devices, wildcards and characters no name may hold.
      {R"(C:\x\NUL)", false},
      {R"(C:\x\con.txt)", false},
      {R"(C:\x\Com1)", false},
      {"C:\\x\\lpt\xc2\xb9", false},
      // The system drops blanks before the extension: still the device.
      {R"(C:\x\CON .txt)", false},
      {R"(C:\x\nul  .log)", false},
      {R"(C:\x\Com1 .x.y)", false},
      {R"(C:\x\aux.tar.gz)", false},
      {R"(C:\x\CONX .txt)", true},
      {R"(C:\x\COM10)", true},
      {R"(C:\x\console)", true},
      {R"(C:\x\*)", false},
      {R"(C:\x\a?b)", false},
      {R"(C:\x\a"b)", false},
      {R"(C:\x\a<b)", false},
      {R"(C:\x\a|b)", false},
      {R"(C:\x\`id`)", false},
      {"C:\\x\\a\nb", false},
      {std::string_view("C:\\x\\a\0b", 8), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.path));
    // The problem text is printed on failure, so a path refused for an unexpected reason shows
    // that reason.
    EXPECT_EQ(c.accepted, DrivePathProblem(c.path).empty()) << DrivePathProblem(c.path);
  }
}

// The walk from the drive's root down, against the attributes that a fake
// system reports.
TEST(LinkFreeFolderProblem, EveryFolderOnTheWayMustBeAPlainFolder) {
  constexpr uint32_t kFolder = kFileAttributeDirectory;
  constexpr uint32_t kLink = kFileAttributeDirectory | kFileAttributeReparsePoint;
  constexpr uint32_t kFile = 0x20;
  const std::string folder = R"(C:\Users\alice\logs)";
  struct Case {
    const char* name;
    std::string changed;                   // this part of the path...
    std::optional<uint32_t> attributes;    // ...reports this (nullopt: missing)
    std::string problem;                   // empty: accepted
  };
  // The link flag is looked at before the folder flag: a link that is not a folder is still
  // reported as a link. Further attribute bits, as in the second case, change nothing. The message
  // names the part of the path that failed, not the whole path.
  const Case kCases[] = {
      {"all plain", R"(C:\Users)", kFolder, ""},
      {"hidden system folders are folders", R"(C:\Users)", kFolder | 0x2 | 0x4, ""},
      {"the drive's root is a link", R"(C:\)", kLink, R"('C:\' is a link (reparse point))"},
      {"a folder on the way is a junction", R"(C:\Users)", kLink, R"('C:\Users' is a link (reparse point))"},
      {"the folder itself is a link", folder, kLink, R"('C:\Users\alice\logs' is a link (reparse point))"},
      {"a link that is a file", R"(C:\Users\alice)", kFileAttributeReparsePoint,
       R"('C:\Users\alice' is a link (reparse point))"},
      {"missing on the way", R"(C:\Users\alice)", std::nullopt, R"('C:\Users\alice' is missing or cannot be read)"},
      {"the folder is missing", folder, std::nullopt, R"('C:\Users\alice\logs' is missing or cannot be read)"},
      {"the folder is a file", folder, kFile, R"('C:\Users\alice\logs' is not a folder)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, so an attribute changed or removed by one case cannot reach the
    // next.
    test_support::FakeWindowsCalls windows;
    ScopedWindowsCallsForTesting use_fake(&windows);
    windows.attributes = {{R"(C:\)", kFolder}, {R"(C:\Users)", kFolder}, {R"(C:\Users\alice)", kFolder},
                          {folder, kFolder}};
    if (c.attributes) {
      windows.attributes[c.changed] = *c.attributes;
    } else {
      // Only this entry goes away. With C:\Users\alice removed, the logs folder below it still
      // answers, yet the problem must name alice, because the walk stops at the first bad part.
      windows.attributes.erase(c.changed);
    }
    EXPECT_EQ(c.problem, LinkFreeFolderProblem(folder));
  }
}

TEST(LinkFreeFolderProblem, ShapeIsCheckedBeforeTheSystemIsAsked) {
  test_support::FakeWindowsCalls windows;
  ScopedWindowsCallsForTesting use_fake(&windows);
  // Everything "exists": only the text can refuse these.
  for (const char* path : {R"(\\host\x)", R"(\\?\C:\x)", R"(\\.\C:\x)", R"(C:\x:stream)", R"(C:\x\..)"}) {
    // Each refused path is itself listed as a plain folder, so a version that asked the system
    // first would accept it.
    windows.attributes[path] = kFileAttributeDirectory;
  }
  windows.attributes[R"(C:\)"] = kFileAttributeDirectory;
  windows.attributes[R"(C:\x)"] = kFileAttributeDirectory;
  for (const char* path : {R"(\\host\x)", R"(\\?\C:\x)", R"(\\.\C:\x)", R"(C:\x:stream)", R"(C:\x\..)"}) {
    SCOPED_TRACE(path);
    // The answer must be the very text of DrivePathProblem, which shows that the refusal came from
    // the shape check and not from the walk.
    EXPECT_EQ(std::string(DrivePathProblem(path)), LinkFreeFolderProblem(path));
    EXPECT_FALSE(LinkFreeFolderProblem(path).empty());
  }
  // The counterpart: with the same fake a well-formed path passes, so the refusals above are not
  // caused by missing attributes.
  EXPECT_EQ("", LinkFreeFolderProblem(R"(C:\x)"));
}

}  // namespace
}  // namespace common
