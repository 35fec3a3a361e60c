#include <windows.h>
// After <windows.h>, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "common/unique_handle.h"
#include "common/wide_text.h"
#include "common/windows_calls.h"

namespace common {
namespace {

std::error_code SystemError(DWORD code) { return {static_cast<int>(code), std::system_category()}; }
std::error_code LastError() { return SystemError(::GetLastError()); }

// A UTF-8 path, name or value that the system cannot be given unchanged
// (ill-formed, or holding a NUL).
std::error_code UntranslatableText() { return SystemError(ERROR_NO_UNICODE_TRANSLATION); }

// Registry keys that the service tunes belong to the 64-bit system; a
// 32-bit build would otherwise be redirected to the WOW6432Node copies of
// those that are redirected.
constexpr REGSAM kRegistryView = KEY_WOW64_64KEY;

// Owns an open registry key.
class RegistryKey {
 public:
  RegistryKey() = default;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }

  // Opens HKEY_LOCAL_MACHINE\`path` (never creates it).
  std::error_code Open(const std::string& path, REGSAM access) {
    std::optional<std::wstring> wide = WideFromUtf8(path);
    if (!wide) return UntranslatableText();
    const LSTATUS status = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide->c_str(), 0, access | kRegistryView, &key_);
    if (status != ERROR_SUCCESS) {
      key_ = nullptr;
      return SystemError(static_cast<DWORD>(status));
    }
    return {};
  }

  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

std::error_code SetValue(const std::string& key, const std::string& name, DWORD type, const BYTE* data,
                         DWORD size) {
  std::optional<std::wstring> wide_name = WideFromUtf8(name);
  if (!wide_name) return UntranslatableText();
  RegistryKey opened;
  if (std::error_code error = opened.Open(key, KEY_SET_VALUE)) return error;
  const LSTATUS status = ::RegSetValueExW(opened.get(), wide_name->c_str(), 0, type, data, size);
  return status == ERROR_SUCCESS ? std::error_code() : SystemError(static_cast<DWORD>(status));
}

// The text before the final separator of a full path; the path itself when
// it has none.
std::wstring FolderOf(const std::wstring& path) {
  const size_t separator = path.find_last_of(L"\\/");
  if (separator == std::wstring::npos) return path;
  // Keep the root's own separator: the folder of "C:\x.exe" is "C:\".
  if (separator == 2 && path.size() > 1 && path[1] == L':') return path.substr(0, 3);
  return path.substr(0, separator);
}

// GetFinalPathNameByHandleW answers in the "\\?\" form; the working
// directory and most programs want the ordinary one.
std::wstring WithoutLongPathPrefix(std::wstring path) {
  constexpr std::wstring_view kUnc = L"\\\\?\\UNC\\";
  constexpr std::wstring_view kLocal = L"\\\\?\\";
  if (path.starts_with(kUnc)) return L"\\\\" + path.substr(kUnc.size());
  if (path.starts_with(kLocal)) return path.substr(kLocal.size());
  return path;
}

// The module's file name as GetModuleFileNameW gives it, any length.
std::wstring ModuleFileName() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    // A full buffer means the name was cut (the return value does not say
    // so on every version).
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

// `path` with every link and junction on the way resolved; `path` itself
// when that cannot be done (the system lacks the call, or the file cannot
// be opened for its attributes).
std::wstring FinalPath(const std::wstring& path) {
  UniqueHandle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return path;
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD length = ::GetFinalPathNameByHandleW(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return path;
    if (length < buffer.size()) {
      buffer.resize(length);
      return WithoutLongPathPrefix(std::move(buffer));
    }
    buffer.resize(length);  // the size needed, terminator included
  }
  return path;
}

// --- Console Ctrl-Break ------------------------------------------------------

std::mutex g_break_mutex;
std::function<void()> g_break_handler;  // guarded by g_break_mutex
bool g_routine_installed = false;       // guarded by g_break_mutex

// Runs on a thread that the system starts for the event.
BOOL WINAPI ConsoleRoutine(DWORD event) {
  if (event != CTRL_BREAK_EVENT) return FALSE;  // Ctrl-C, close, logoff: the next handler or the default
  std::function<void()> handler;
  {
    std::lock_guard lock(g_break_mutex);
    handler = g_break_handler;
  }
  if (!handler) return FALSE;
  // Called outside the lock, so a handler may replace itself. An exception
  // must not unwind into the system's thread, and the event stays handled
  // either way: the caller asked that Ctrl-Break never end the process.
  try {
    handler();
  } catch (...) {
  }
  return TRUE;
}

// --- The calls ----------------------------------------------------------------

class SystemCalls final : public WindowsCalls {
 public:
  std::optional<uint32_t> FileAttributes(const std::string& path) override {
    std::optional<std::wstring> wide = WideFromUtf8(path);
    if (!wide) return std::nullopt;
    const DWORD attributes = ::GetFileAttributesW(wide->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
    return static_cast<uint32_t>(attributes);
  }

  std::error_code CreateDirectoryLink(const std::string& target, const std::string& link) override {
    std::optional<std::wstring> wide_target = WideFromUtf8(target);
    std::optional<std::wstring> wide_link = WideFromUtf8(link);
    if (!wide_target || !wide_link) return UntranslatableText();
    // The target is stored as written. An absolute one is converted by the
    // system, but a relative one with forward slashes would be kept as it
    // is and never resolve.
    std::replace(wide_target->begin(), wide_target->end(), L'/', L'\\');
    // The return type is BOOLEAN, not BOOL: only zero means failure.
    if (::CreateSymbolicLinkW(wide_link->c_str(), wide_target->c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) == 0) {
      return LastError();
    }
    return {};
  }

  std::error_code RemoveDirectoryLink(const std::string& link) override {
    std::optional<std::wstring> wide = WideFromUtf8(link);
    if (!wide) return UntranslatableText();
    // RemoveDirectoryW on a directory link removes the link entry and
    // leaves the target and its contents alone.
    return ::RemoveDirectoryW(wide->c_str()) ? std::error_code() : LastError();
  }

  std::error_code SendCtrlBreak(int pid) override {
    // Group 0 would be every process on our console, this one included;
    // the callers always mean one child's group.
    if (pid <= 0) return SystemError(ERROR_INVALID_PARAMETER);
    return ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid)) ? std::error_code() : LastError();
  }

  void SetCtrlBreakHandler(std::function<void()> handler) override {
    std::lock_guard lock(g_break_mutex);
    g_break_handler = std::move(handler);
    // Installed once and left in place: with no handler set it passes the
    // event on, which is what removing it would do.
    if (!g_routine_installed) g_routine_installed = ::SetConsoleCtrlHandler(ConsoleRoutine, TRUE) != 0;
  }

  std::string ProgramFolder() override {
    const std::wstring module = ModuleFileName();
    if (module.empty()) return {};
    return Utf8FromWide(FolderOf(FinalPath(module)));
  }

  std::string VersionText() override {
    // RtlGetVersion, unlike GetVersionExW, is not subject to the
    // compatibility shims that report an older system to programs without
    // a manifest naming the newer one.
    using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return {};
    auto get_version = reinterpret_cast<RtlGetVersionFunction>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
    if (get_version == nullptr) return {};
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    if (get_version(&info) != 0) return {};  // an NTSTATUS: 0 is success
    return std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
           std::to_string(info.dwBuildNumber);
  }

  std::optional<std::string> RegistryReadString(const std::string& key, const std::string& name,
                                                std::error_code& error) override {
    error.clear();
    std::optional<std::wstring> wide_name = WideFromUtf8(name);
    if (!wide_name) {
      error = UntranslatableText();
      return std::nullopt;
    }
    RegistryKey opened;
    if ((error = opened.Open(key, KEY_QUERY_VALUE))) return std::nullopt;
    // The value may grow between the size query and the read: ask again.
    std::wstring buffer;
    for (int attempt = 0; attempt < 4; ++attempt) {
      DWORD type = 0;
      DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
      LSTATUS status = ::RegQueryValueExW(opened.get(), wide_name->c_str(), nullptr, &type,
                                          buffer.empty() ? nullptr : reinterpret_cast<BYTE*>(buffer.data()), &size);
      if (status == ERROR_MORE_DATA || (status == ERROR_SUCCESS && buffer.empty() && size > 0)) {
        buffer.assign(size / sizeof(wchar_t) + 1, L'\0');
        continue;
      }
      if (status != ERROR_SUCCESS) {
        error = SystemError(static_cast<DWORD>(status));
        return std::nullopt;
      }
      if (type != REG_SZ && type != REG_EXPAND_SZ) {
        error = SystemError(ERROR_UNSUPPORTED_TYPE);
        return std::nullopt;
      }
      // Stored strings need not end in a NUL, and may end in several; an
      // odd byte count leaves half a character, which is dropped.
      buffer.resize(size / sizeof(wchar_t));
      while (!buffer.empty() && buffer.back() == L'\0') buffer.pop_back();
      return Utf8FromWide(buffer);
    }
    error = SystemError(ERROR_MORE_DATA);
    return std::nullopt;
  }

  std::error_code RegistryWriteExpandString(const std::string& key, const std::string& name,
                                            const std::string& value) override {
    std::optional<std::wstring> wide_value = WideFromUtf8(value);
    if (!wide_value) return UntranslatableText();
    // The size counts the terminating NUL, as the documentation asks.
    const DWORD size = static_cast<DWORD>((wide_value->size() + 1) * sizeof(wchar_t));
    return SetValue(key, name, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(wide_value->c_str()), size);
  }

  std::error_code RegistryWriteDword(const std::string& key, const std::string& name, uint32_t value) override {
    const DWORD data = value;
    return SetValue(key, name, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof(data));
  }

  std::vector<ProcessEntry> ListProcesses(std::error_code& error) override {
    error.clear();
    UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) {
      error = LastError();
      return {};
    }
    std::vector<ProcessEntry> processes;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    BOOL more = ::Process32FirstW(snapshot.get(), &entry);
    while (more) {
      processes.push_back({static_cast<int>(entry.th32ProcessID), Utf8FromWide(entry.szExeFile)});
      entry.dwSize = sizeof(entry);
      more = ::Process32NextW(snapshot.get(), &entry);
    }
    if (const DWORD code = ::GetLastError(); code != ERROR_NO_MORE_FILES) {
      error = SystemError(code);
      return {};
    }
    return processes;
  }

  std::optional<std::string> ProcessImagePath(int pid, std::error_code& error) override {
    error.clear();
    if (pid < 0) {
      error = SystemError(ERROR_INVALID_PARAMETER);
      return std::nullopt;
    }
    // The limited right is granted for more processes than
    // PROCESS_QUERY_INFORMATION (protected ones included) and is all that
    // QueryFullProcessImageNameW needs.
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!process.valid()) {
      error = LastError();
      return std::nullopt;
    }
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
      DWORD size = static_cast<DWORD>(buffer.size());
      if (::QueryFullProcessImageNameW(process.get(), 0, buffer.data(), &size)) {
        buffer.resize(size);
        return Utf8FromWide(buffer);
      }
      const DWORD code = ::GetLastError();
      if (code != ERROR_INSUFFICIENT_BUFFER || buffer.size() >= 32768) {
        error = SystemError(code);
        return std::nullopt;
      }
      buffer.resize(buffer.size() * 2);
    }
  }
};

}  // namespace

WindowsCalls& SystemWindowsCalls() {
  static SystemCalls calls;
  return calls;
}

}  // namespace common
