/*
 * Wraps Win32 calls for tests that start processes, edit the registry and inspect files. Process
 * helpers take a plain pid and open their own short-lived handle with just the rights the step
 * needs. Registry helpers work below HKEY_LOCAL_MACHINE and ask for the 64-bit view, so what one
 * writes another reads back. Missing things come back as nullopt, null or an empty result, while
 * EnsureKey and WriteStored throw, since a test cannot go on without its setup.
 */
#include "tests/win32/test_support.h"

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "common/wide_text.h"

namespace win32_test {

namespace fs = std::filesystem;

std::wstring OwnFolder() {
  std::wstring path(32768, L'\0');
  const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  // The returned length leaves out the terminator, so this drops the unused tail before the search
  // for the last backslash. "C:\t\a.exe" becomes "C:\t", without a trailing backslash, which is
  // why HelperPath adds one.
  path.resize(length);
  return path.substr(0, path.find_last_of(L'\\'));
}

std::string HelperPath(const std::string& name) { return common::Utf8FromWide(OwnFolder()) + "\\" + name; }

std::string WineVersion() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  using Function = const char*(CDECL*)();
  // Only Wine's ntdll exports this name; on Windows the lookup gives null and the result is empty.
  auto get = reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "wine_get_version")));
  return get != nullptr ? get() : "";
}

std::optional<std::string> Variable(const wchar_t* name) {
  // A variable holds at most 32767 characters, so with the terminator any value fits and one call
  // is enough.
  std::wstring value(32768, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  if (length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  value.resize(length);
  return common::Utf8FromWide(value);
}

// The event is manual-reset and stays set, so a Stop() before the thread begins waiting is not
// lost.
KillIfStuck::KillIfStuck(int pid) : stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  // The thread borrows the raw handle. Stop(), which the destructor also calls, joins before stop_
  // closes it.
  HANDLE stop = stop_.get();
  thread_ = std::thread([this, stop, pid] {
    if (::WaitForSingleObject(stop, 60000) == WAIT_OBJECT_0) return;
    fired_ = true;
    EndProcess(pid);
  });
}

bool KillIfStuck::Stop() {
  ::SetEvent(stop_.get());
  // A second Stop() finds nothing to join. Reading fired_ after the join makes the plain bool free
  // of a race with the thread.
  if (thread_.joinable()) thread_.join();
  return fired_;
}

std::unique_ptr<tasks::ChildProcess> SpawnStarted(const tasks::SpawnRequest& request, std::error_code& error) {
  std::unique_ptr<tasks::ChildProcess> child = tasks::Spawn(request, error);
  // At most three starts in all. The error is tested again after each one, so a different failure
  // ends the loop at once.
  for (int again = 0; again < 2 && !child && !WineVersion().empty() &&
                      error == std::error_code(ERROR_INTERNAL_ERROR, std::system_category());
       ++again) {
    std::fprintf(stderr, "Wine failed to set up a new process (%s); starting it again\n", error.message().c_str());
    child = tasks::Spawn(request, error);
  }
  return child;
}

bool HasEnded(int pid) {
  common::UniqueHandle process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  // A process object outlives its process while someone holds a handle, so opening it proves
  // nothing; the zero timeout polls whether it has exited.
  return !process.valid() || ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
}

void EndProcess(int pid) {
  // TerminateProcess returns before the process is gone, so SYNCHRONIZE is needed too, to wait for
  // the actual end.
  common::UniqueHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid()) return;
  ::TerminateProcess(process.get(), 1);
  ::WaitForSingleObject(process.get(), INFINITE);
}

TempDir::TempDir(const std::wstring& name) {
  static int counter = 0;
  // The pid separates concurrent test programs and the counter separates objects within one: the
  // third in process 4120 gets "kovra-test-4120-3".
  path_ = fs::temp_directory_path() /
          (name + L"-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++counter));
  // Windows reuses pids, so an earlier run may have left a folder of this name.
  fs::remove_all(path_);
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  // The overload with an error code keeps a file still in use from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string TempDir::Utf8() const { return common::Utf8FromWide(path_.wstring()); }

void EnsureKey(const std::wstring& path) {
  HKEY key = nullptr;
  const LSTATUS status = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                           KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) throw std::runtime_error("cannot create a registry key: " + std::to_string(status));
  ::RegCloseKey(key);
}

void DeleteKeyTree(const std::wstring& path) {
  // RegDeleteTreeW with a null subkey empties the key but leaves the key itself, which
  // RegDeleteKeyExW then removes; that call refuses a key that still has subkeys. A missing key is
  // no error, so this can run before a first test.
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
    return;
  }
  ::RegDeleteTreeW(key, nullptr);
  ::RegCloseKey(key);
  ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), KEY_WOW64_64KEY, 0);
}

std::optional<StoredValue> ReadStored(const std::wstring& key, const std::wstring& name) {
  HKEY opened = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &opened) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  StoredValue value;
  DWORD size = 0;
  // The first query only asks for the size. If the value grows before the second, that one fails
  // and the result is nullopt.
  LSTATUS status = ::RegQueryValueExW(opened, name.c_str(), nullptr, &value.type, nullptr, &size);
  if (status == ERROR_SUCCESS) {
    value.bytes.resize(size);
    status = ::RegQueryValueExW(opened, name.c_str(), nullptr, &value.type,
                                reinterpret_cast<BYTE*>(value.bytes.data()), &size);
    value.bytes.resize(size);
  }
  ::RegCloseKey(opened);
  if (status != ERROR_SUCCESS) return std::nullopt;
  return value;
}

// The key must exist already. `size` counts bytes and no terminator is added, so tests can store
// malformed strings.
void WriteStored(const std::wstring& key, const std::wstring& name, DWORD type, const void* data, DWORD size) {
  HKEY opened = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &opened) !=
      ERROR_SUCCESS) {
    throw std::runtime_error("cannot open a registry key for writing");
  }
  const LSTATUS status = ::RegSetValueExW(opened, name.c_str(), 0, type, static_cast<const BYTE*>(data), size);
  ::RegCloseKey(opened);
  if (status != ERROR_SUCCESS) throw std::runtime_error("cannot write a registry value");
}

std::wstring StoredText(const StoredValue& value) {
  // Whole UTF-16 units only: 7 bytes give 3 units and the odd byte is dropped. Without a NUL, find
  // gives npos and the whole text is kept.
  std::wstring text(value.bytes.size() / sizeof(wchar_t), L'\0');
  std::memcpy(text.data(), value.bytes.data(), text.size() * sizeof(wchar_t));
  return text.substr(0, text.find(L'\0'));
}

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  std::optional<std::wstring> wide_a = common::WideFromUtf8(a), wide_b = common::WideFromUtf8(b);
  // Text that cannot be converted equals nothing, not even itself.
  if (!wide_a || !wide_b) return false;
  return ::CompareStringOrdinal(wide_a->c_str(), static_cast<int>(wide_a->size()), wide_b->c_str(),
                                static_cast<int>(wide_b->size()), TRUE) == CSTR_EQUAL;
}

std::string ReadBytes(const std::filesystem::path& path) {
  // Binary mode keeps CR LF pairs and a Ctrl-Z byte as they are.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

LPTHREAD_START_ROUTINE SystemCtrlRoutine() {
  return reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
}

common::UniqueHandle StartConsoleEventIn(int pid, DWORD event) {
  // The address is looked up here but used in the other process; this works because kernel32 is
  // loaded at the same address in processes of the same bitness.
  const LPTHREAD_START_ROUTINE routine = SystemCtrlRoutine();
  common::UniqueHandle process(::OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION | PROCESS_VM_OPERATION |
                                                 PROCESS_VM_READ | PROCESS_VM_WRITE,
                                             FALSE, static_cast<DWORD>(pid)));
  if (routine == nullptr || !process.valid()) return common::UniqueHandle();
  return common::UniqueHandle(
      ::CreateRemoteThread(process.get(), nullptr, 0, routine, reinterpret_cast<void*>(event), 0, nullptr));
}

std::optional<Entries> AccessEntries(const std::filesystem::path& path) {
  // This will point into the descriptor, so only the descriptor is freed, after the loop.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  Entries entries;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // Other entry types, such as denying ones, are left out of the result.
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    wchar_t* sid = nullptr;
    if (!::ConvertSidToStringSidW(&allowed->SidStart, &sid)) continue;
    entries.insert({sid, allowed->Mask});
    ::LocalFree(sid);
  }
  ::LocalFree(descriptor);
  return entries;
}

bool FilesKeepTheirAccessLists(const std::filesystem::path& folder) {
  PSECURITY_DESCRIPTOR made = nullptr;
  // P blocks inherited entries; the list gives the system account full access and Guests read
  // access.
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FR;;;BG)", SDDL_REVISION_1, &made,
                                                              nullptr)) {
    return false;
  }
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), made, FALSE};
  const std::filesystem::path probe = folder / "access-probe";
  HANDLE file = ::CreateFileW(probe.wstring().c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, 0, nullptr);
  ::LocalFree(made);
  if (file == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(file);
  const std::optional<Entries> entries = AccessEntries(probe);
  // Wine marks the probe read-only (its list gives the owner no write),
  // which DeleteFile refuses.
  ::SetFileAttributesW(probe.wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
  ::DeleteFileW(probe.wstring().c_str());
  // S-1-5-32-546 is the Guests group, BG above, and FR is stored as FILE_GENERIC_READ. Finding
  // that pair shows the given list was kept.
  return entries && entries->contains({L"S-1-5-32-546", FILE_GENERIC_READ});
}

}  // namespace win32_test
