#pragma once

// Helpers of the Windows tests: where the helper programs are, what system
// runs us, guards against hangs, scratch folders and registry keys.

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "common/unique_handle.h"
#include "tasks/process.h"

namespace win32_test {

// The folder of this test binary, as the system names it; the helper
// programs are built there.
std::wstring OwnFolder();
// OwnFolder() + "\" + name, in UTF-8.
std::string HelperPath(const std::string& name);

// Non-empty ("8.0") when Wine runs us, from ntdll's wine_get_version.
std::string WineVersion();

// An environment variable in UTF-8; nullopt when unset.
std::optional<std::string> Variable(const wchar_t* name);

// Ends the process `pid` if it is still running after a generous bound,
// so that a fault fails the test instead of hanging it. A guard only,
// never a claim about how fast anything is.
class KillIfStuck {
 public:
  explicit KillIfStuck(int pid);
  ~KillIfStuck() { Stop(); }
  KillIfStuck(const KillIfStuck&) = delete;
  KillIfStuck& operator=(const KillIfStuck&) = delete;
  // True if the guard had to end the process.
  bool Stop();

 private:
  common::UniqueHandle stop_;
  bool fired_ = false;
  std::thread thread_;
};

// tasks::Spawn for a test that needs the child. Under Wine a new process
// now and then dies while Wine itself sets it up, before any of its own
// code runs, and CreateProcessW then fails with ERROR_INTERNAL_ERROR (seen
// about once in a thousand starts); that start is tried again, at most
// twice, and said. Windows does not fail a start that way, and every other
// error is returned as it came.
std::unique_ptr<tasks::ChildProcess> SpawnStarted(const tasks::SpawnRequest& request, std::error_code& error);

// True once `pid` has ended (or no longer exists).
bool HasEnded(int pid);
// Ends `pid` if it runs (for a grandchild a test started on purpose).
void EndProcess(int pid);

// A fresh folder under the temporary folder, removed with its content when
// the object goes. `name` may hold any characters a folder name can.
class TempDir {
 public:
  explicit TempDir(const std::wstring& name = L"kovra-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string Utf8() const;

 private:
  std::filesystem::path path_;
};

// Restores the working directory when it goes.
class KeepWorkingDirectory {
 public:
  KeepWorkingDirectory() : saved_(std::filesystem::current_path()) {}
  ~KeepWorkingDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(saved_, ignored);
  }

 private:
  std::filesystem::path saved_;
};

// HKEY_LOCAL_MACHINE\`path`, created (with its parents) if missing.
void EnsureKey(const std::wstring& path);
// Removes HKEY_LOCAL_MACHINE\`path` with everything below it.
void DeleteKeyTree(const std::wstring& path);
// A value as stored: its type and raw bytes; nullopt when missing.
struct StoredValue {
  DWORD type = 0;
  std::string bytes;
};
std::optional<StoredValue> ReadStored(const std::wstring& key, const std::wstring& name);
// Writes a value of any type and content, bypassing the code under test.
void WriteStored(const std::wstring& key, const std::wstring& name, DWORD type, const void* data, DWORD size);

// The UTF-16 text of a stored string value's bytes, up to its first NUL.
std::wstring StoredText(const StoredValue& value);

// Case-insensitive comparison of Windows paths and names.
bool SameIgnoringCase(const std::string& a, const std::string& b);

// The service's own key under HKLM, made empty before each test and removed
// after it.
inline constexpr wchar_t kServiceKeyW[] = LR"(SYSTEM\CurrentControlSet\Services\KOVRA_RP)";
class FreshServiceKey : public ::testing::Test {
 protected:
  void SetUp() override {
    DeleteKeyTree(kServiceKeyW);
    EnsureKey(kServiceKeyW);
  }
  void TearDown() override { DeleteKeyTree(kServiceKeyW); }
};

// The whole content of a file, bytes as stored; empty when unreadable.
std::string ReadBytes(const std::filesystem::path& path);

// kernel32's CtrlRoutine, where the system starts a thread with the event
// as its argument to deliver a console event; null where it is not
// exported.
LPTHREAD_START_ROUTINE SystemCtrlRoutine();
// Delivers console `event` in process `pid` by starting CtrlRoutine there,
// without a shared console; the thread, invalid when it did not start.
common::UniqueHandle StartConsoleEventIn(int pid, DWORD event);

// The allowing entries of a file's access list: whom (as a SID text) and
// what; nullopt when the list cannot be read.
using Entries = std::set<std::pair<std::wstring, DWORD>>;
std::optional<Entries> AccessEntries(const std::filesystem::path& path);

// Whether files in `folder` keep the access list they are created with:
// Windows does; Wine here derives every file's list from its Unix mode
// (the system account and the owner, full access) whatever it was given.
bool FilesKeepTheirAccessLists(const std::filesystem::path& folder);

inline constexpr char kNoAccessLists[] =
    "the access lists were not checked: Wine keeps no access list on files here (it derives each file's list "
    "from its Unix mode), so only Windows itself can show them; contents and placement were checked";

}  // namespace win32_test
