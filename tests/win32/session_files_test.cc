// The session files on Windows: the service account's temporary folder
// (here a scratch folder named by TMP, which the system's temporary-path
// lookup reads first), exclusive creation, CR LF line ends, and removal of
// exactly one session's pair.

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sessions/vpn_cfg_mgr.h"
#include "tests/win32/test_support.h"

namespace {

namespace fs = std::filesystem;
using sessions::SessionFileNames;
using sessions::VPNCfgMgr;
using win32_test::ReadBytes;

void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> Listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class Win32SessionFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const DWORD size = ::GetEnvironmentVariableW(L"TMP", nullptr, 0);
    if (size > 0) {
      std::wstring value(size, L'\0');
      value.resize(::GetEnvironmentVariableW(L"TMP", value.data(), size));
      saved_tmp_ = value;
    }
    ::SetEnvironmentVariableW(L"TMP", temp_.path().wstring().c_str());
    VPNCfgMgr::ResetForTesting();
  }
  void TearDown() override {
    VPNCfgMgr::ResetForTesting();
    ::SetEnvironmentVariableW(L"TMP", saved_tmp_ ? saved_tmp_->c_str() : nullptr);
  }

  VPNCfgMgr& manager() { return VPNCfgMgr::Instance(); }

  win32_test::TempDir temp_{L"kovra-session-files"};
  std::optional<std::wstring> saved_tmp_;
};

TEST_F(Win32SessionFiles, EachSessionGetsAPairInTheTemporaryFolderWithWindowsLineEnds) {
  // Leftovers of a crashed run go at the start; other files stay.
  for (const char* name : {"kjnsdfBSDFBold12345", "sdfvSDFVGvold12345", "notes"}) WriteBytes(temp_.path() / name, "x");
  manager().initialize();
  ASSERT_TRUE(manager().is_ready());
  EXPECT_EQ(std::vector<std::string>{"notes"}, Listing(temp_.path()));

  const std::optional<SessionFileNames> first = manager().set_ovpn_content("client\ndev tun\n", "user\npass");
  const std::optional<SessionFileNames> second = manager().set_ovpn_content("client\n", std::nullopt);
  ASSERT_TRUE(first && first->credentials && second);
  EXPECT_EQ(std::nullopt, second->credentials);
  EXPECT_TRUE(win32_test::SameIgnoringCase(temp_.path().string(), fs::path(first->profile).parent_path().string()))
      << first->profile;
  EXPECT_TRUE(std::regex_match(fs::path(first->profile).filename().string(), std::regex("kjnsdfBSDFB[a-z0-9_]{8}")));
  EXPECT_TRUE(
      std::regex_match(fs::path(*first->credentials).filename().string(), std::regex("sdfvSDFVGv[a-z0-9_]{8}")));
  EXPECT_EQ("client\r\ndev tun\r\n", ReadBytes(first->profile));
  EXPECT_EQ("user\r\npass", ReadBytes(*first->credentials));
  EXPECT_EQ(4u, Listing(temp_.path()).size());

  // Ending the first session removes exactly its pair.
  manager().cleanup_session_files(first->session);
  EXPECT_FALSE(fs::exists(first->profile));
  EXPECT_FALSE(fs::exists(*first->credentials));
  EXPECT_EQ("client\r\n", ReadBytes(second->profile));

  manager().destroy();
  EXPECT_EQ(std::vector<std::string>{"notes"}, Listing(temp_.path()));
}

TEST_F(Win32SessionFiles, AFileHeldOpenIsEmptiedEvenWhenItsNameCannotGoYet) {
  manager().initialize();
  const std::optional<SessionFileNames> names = manager().set_ovpn_content("client\n", "user\npass");
  ASSERT_TRUE(names && names->credentials);
  // A reader that shares neither writing nor deletion, as a program that
  // still reads its configuration might: the name stays, with a warning,
  // but nothing secret can be read any more once it is let go.
  HANDLE reader = ::CreateFileW(fs::path(*names->credentials).wstring().c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, reader);
  manager().cleanup_session_files(names->session);
  ::CloseHandle(reader);
  EXPECT_FALSE(fs::exists(names->profile));
  if (fs::exists(*names->credentials)) {
    EXPECT_EQ("", ReadBytes(*names->credentials));
  }
}

}  // namespace
