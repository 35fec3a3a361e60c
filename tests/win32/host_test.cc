// The host tuning units on Windows, end to end against the real registry and
// real processes: socket buffers, the service's image path, the adapter
// listing and the OpenVPN process scan.

// Before <windows.h>, whose objbase.h defines "interface" as a macro, a name
// that win_network_settings.h uses for a parameter.
#include "host/proc.h"
#include "host/win_network_settings.h"

#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/wide_text.h"
#include "tasks/process.h"
#include "tests/win32/test_support.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using win32_test::HelperPath;
using win32_test::KillIfStuck;

using win32_test::kServiceKeyW;
constexpr wchar_t kTcpipKeyW[] = LR"(SYSTEM\CurrentControlSet\Services\Tcpip\Parameters)";
constexpr wchar_t kAfdKeyW[] = LR"(SYSTEM\CurrentControlSet\Services\AFD\Parameters)";

// Yields nullopt for a missing value, another type or a size other than four bytes. An empty
// optional never equals a number, so each of these fails the comparison in the test instead of
// passing on misread bytes.
std::optional<DWORD> StoredDword(const std::wstring& key, const std::wstring& name) {
  std::optional<win32_test::StoredValue> value = win32_test::ReadStored(key, name);
  if (!value || value->type != REG_DWORD || value->bytes.size() != sizeof(DWORD)) return std::nullopt;
  DWORD number = 0;
  std::memcpy(&number, value->bytes.data(), sizeof(number));
  return number;
}

TEST(Win32HostTuning, SocketBufferSizesGoToTheRegistry) {
  // The service never creates these keys; a real system has them, a fresh
  // Wine prefix may lack AFD's.
  win32_test::EnsureKey(kTcpipKeyW);
  win32_test::EnsureKey(kAfdKeyW);
  SetSocketBufferSizes();
  EXPECT_EQ(16000000u, StoredDword(kTcpipKeyW, L"GlobalMaxTcpWindowSize"));
  EXPECT_EQ(16000000u, StoredDword(kAfdKeyW, L"DefaultReceiveWindow"));
  EXPECT_EQ(16000000u, StoredDword(kAfdKeyW, L"DefaultSendWindow"));
}

class Win32ServicePath : public win32_test::FreshServiceKey {
 protected:
  void Store(const std::wstring& path) {
    // The registry counts bytes, not characters, and the terminating NUL belongs to the data: with
    // two-byte wchar_t, a path of 10 characters is stored as (10 + 1) * 2 = 22 bytes.
    win32_test::WriteStored(kServiceKeyW, L"ImagePath", REG_EXPAND_SZ, path.c_str(),
                            static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
  }
  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. A
  // missing value is reported here, and the empty string then fails the caller's comparison as
  // well.
  std::wstring Stored() {
    std::optional<win32_test::StoredValue> value = win32_test::ReadStored(kServiceKeyW, L"ImagePath");
    EXPECT_TRUE(value.has_value());
    if (!value) return L"";
    // Quoting has to keep the type: stored as plain REG_SZ, a path with %ProgramFiles% in it would
    // no longer be marked for expansion.
    EXPECT_EQ(static_cast<DWORD>(REG_EXPAND_SZ), value->type);
    return win32_test::StoredText(*value);
  }
};

TEST_F(Win32ServicePath, UnquotedImagePathIsQuoted) {
  Store(L"C:\\Program Files\\Brenvik VPN\\kovra-rp.exe");
  patch_unquoted_service_path();
  EXPECT_EQ(L"\"C:\\Program Files\\Brenvik VPN\\kovra-rp.exe\"", Stored());
  patch_unquoted_service_path();  // already quoted: unchanged
  EXPECT_EQ(L"\"C:\\Program Files\\Brenvik VPN\\kovra-rp.exe\"", Stored());
}

TEST_F(Win32ServicePath, PostInstallProgramRepairsTheImagePath) {
  // The variable must come back unexpanded, with nothing but the quotes added around the text.
  Store(L"%ProgramFiles%\\Brenvik VPN\\kovra-rp.exe");
  tasks::SpawnRequest request;
  request.command = std::vector<std::string>{HelperPath("kovra-post-install.exe")};
  request.shell = false;
  std::error_code error;
  std::unique_ptr<tasks::ChildProcess> child = win32_test::SpawnStarted(request, error);
  ASSERT_NE(nullptr, child) << error.message();
  KillIfStuck guard(static_cast<int>(child->pid()));
  const tasks::ChildOutput output = child->Communicate();
  EXPECT_EQ(0, output.exit_code) << output.out << output.err;
  EXPECT_EQ(L"\"%ProgramFiles%\\Brenvik VPN\\kovra-rp.exe\"", Stored());
}

// An installation-like layout in a scratch folder: bin\win\openvpn.exe (the
// stand-in) and, for "ours", KOVRA.exe two levels above it.
class Win32OpenvpnLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.path() / L"bin" / L"win");
    ASSERT_TRUE(::CopyFileW(common::WideFromUtf8(HelperPath("openvpn.exe"))->c_str(), OpenvpnPath().c_str(), FALSE));
  }

  fs::path OpenvpnPath() const { return root_.path() / L"bin" / L"win" / L"openvpn.exe"; }
  std::string OpenvpnText() const { return common::Utf8FromWide(OpenvpnPath().wstring()); }
  // The temporary stream is closed at the end of the statement, so the marker is complete before
  // any scan that follows.
  void MarkAsOurs() { std::ofstream(root_.path() / L"KOVRA.exe") << "marker"; }

  // Returns null after recording a failure, so callers assert on the result before they use it.
  // They own the child, and must keep it for as long as a scan is to find it.
  std::unique_ptr<tasks::ChildProcess> StartOpenvpn() {
    tasks::SpawnRequest request;
    request.command = std::vector<std::string>{OpenvpnText(), "--wait"};
    request.shell = false;
    std::error_code error;
    std::unique_ptr<tasks::ChildProcess> child = win32_test::SpawnStarted(request, error);
    EXPECT_NE(nullptr, child) << error.message();
    return child;
  }

  // As a fixture member it outlives the locals of the test body, so the children started from this
  // folder are released before the folder object is destroyed.
  win32_test::TempDir root_{L"kovra-layout"};
};

TEST_F(Win32OpenvpnLayout, AdapterListingComesFromTheOpenvpnBesideUs) {
  // Constructed before the directory changes, and destroyed before root_, the folder the test
  // moves into.
  win32_test::KeepWorkingDirectory keep;
  fs::current_path(root_.path());
  EXPECT_THAT(get_network_dapters(), ElementsAre("Local Area Connection 2", "Brenvik VPN"));
}

// Both halves start the same executable from the same path; only the marker file differs, and it
// moves the process from the second list to the first.
TEST_F(Win32OpenvpnLayout, ScanTellsOurOpenvpnFromOthers) {
  std::unique_ptr<tasks::ChildProcess> other = StartOpenvpn();
  ASSERT_NE(nullptr, other);
  const std::string other_pid = std::to_string(other->pid());
  auto [own, others] = get_win_openvpn_proc();
  EXPECT_THAT(own, IsEmpty());
  // Contains, not an exact match, since the machine may be running other openvpn.exe processes.
  EXPECT_THAT(others, ::testing::Contains(::testing::Pair(other_pid, ::testing::_)));
  for (const auto& [pid, path] : others) {
    if (pid != other_pid) continue;
    EXPECT_TRUE(win32_test::SameIgnoringCase(OpenvpnText(), path)) << path;
  }
  // Ended before the marker appears: sharing the path, it would otherwise count as ours too and
  // break the one-element match below.
  other.reset();

  MarkAsOurs();
  std::unique_ptr<tasks::ChildProcess> mine = StartOpenvpn();
  ASSERT_NE(nullptr, mine);
  std::tie(own, others) = get_win_openvpn_proc();
  EXPECT_THAT(own, ElementsAre(::testing::Pair(std::to_string(mine->pid()), ::testing::_)));
  EXPECT_THAT(get_win_openvpn_prompt("office"), ::testing::HasSubstr("Owned by Brenvik:"));
}

// No marker is placed here, so the child is one the scan would list under others: the kill is not
// limited to our own.
TEST_F(Win32OpenvpnLayout, KillEndsEveryOpenvpn) {
  if (win32_test::WineVersion().empty()) {
    GTEST_SKIP() << "ends every openvpn.exe on the machine: run under Wine only";
  }
  std::unique_ptr<tasks::ChildProcess> child = StartOpenvpn();
  ASSERT_NE(nullptr, child);
  KillIfStuck guard(static_cast<int>(child->pid()));
  kill_win_openvpn();
  // taskkill /F ends it; Wait() returns once it has.
  child->Wait();
  // Wait() returns whether taskkill or the guard ended the child; only this check tells the two
  // apart.
  EXPECT_FALSE(guard.Stop()) << "taskkill did not end the stand-in";
  auto [own, others] = get_win_openvpn_proc();
  EXPECT_THAT(own, IsEmpty());
  EXPECT_THAT(others, IsEmpty());
}

}  // namespace
}  // namespace host
