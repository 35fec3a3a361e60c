#include "client/file_system.h"

// clang-format off
#include <windows.h>
#include <io.h>
#include <userenv.h>
// clang-format on

#include <filesystem>
#include <system_error>
#include <tuple>

#include "common/unique_file.h"
#include "common/wide_text.h"
#include "log/log.h"

namespace client {
namespace {

std::string LastErrorText() { return std::system_category().message(static_cast<int>(::GetLastError())); }

bool IsMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// Opens what is at `path`, links followed; INVALID_HANDLE_VALUE with the
// system's error set when it cannot. FILE_FLAG_BACKUP_SEMANTICS lets a
// folder be opened too, to be told apart from a file.
HANDLE OpenExisting(const std::wstring& path, DWORD access) {
  return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

bool PathExists(const std::string& path) {
  const auto wide = common::WideFromUtf8(path);
  if (!wide) return false;
  HANDLE handle = OpenExisting(*wide, 0);
  if (handle != INVALID_HANDLE_VALUE) {
    ::CloseHandle(handle);
    return true;
  }
  // Refused or unreadable: something may be there.
  return !IsMissing(::GetLastError());
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  const auto wide = common::WideFromUtf8(path);
  if (!wide) {
    host::LogError("Cannot open %s: not a usable path", path);
    return std::nullopt;
  }
  HANDLE handle = OpenExisting(*wide, GENERIC_READ);
  if (handle == INVALID_HANDLE_VALUE) {
    host::LogError("Cannot open %s: %s", path, LastErrorText());
    return std::nullopt;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    ::CloseHandle(handle);
    host::LogError("Cannot read %s: not a regular file", path);
    return std::nullopt;
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(handle, buffer, sizeof buffer, &got, nullptr)) {
      host::LogError("Cannot read %s: %s", path, LastErrorText());
      ::CloseHandle(handle);
      return std::nullopt;
    }
    if (got == 0) break;
    content.append(buffer, got);
  }
  ::CloseHandle(handle);
  return content;
}

bool ReplaceFileAtomically(const std::string& path, std::string_view text) {
  // A new file beside `path`, created exclusively with an access list that
  // names only our account; the rename keeps that list.
  const std::filesystem::path target(path);
  std::string temporary;
  common::UniqueFd fd;
  try {
    const std::string folder = target.has_parent_path() ? target.parent_path().string() : ".";
    std::tie(temporary, fd) = common::CreateUniqueFile(folder, target.filename().string() + ".tmp-");
    common::WriteAll(fd.get(), text, temporary);
  } catch (const std::system_error& error) {
    host::LogError("Cannot write a temporary file beside %s: %s", path, error.what());
    if (!temporary.empty()) {
      fd.reset();
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
    }
    return false;
  }
  const auto wide_temporary = common::WideFromUtf8(temporary);
  const auto wide_path = common::WideFromUtf8(path);
  // Flushed to the disk before the rename, so that the name never points
  // at a file that a power loss could leave short.
  const bool flushed = ::_commit(fd.get()) == 0;
  fd.reset();
  // MOVEFILE_REPLACE_EXISTING renames over `path` in one step; a link at
  // `path` is the name replaced, never followed.
  if (!flushed || !wide_temporary || !wide_path ||
      !::MoveFileExW(wide_temporary->c_str(), wide_path->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    host::LogError("Cannot replace %s: %s", path, flushed ? LastErrorText() : std::string("the flush failed"));
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return false;
  }
  return true;
}

std::string AccountHomeFolder() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  wchar_t folder[MAX_PATH];
  DWORD size = MAX_PATH;
  const bool found = ::GetUserProfileDirectoryW(token, folder, &size);
  ::CloseHandle(token);
  return found ? common::Utf8FromWide(folder) : "";
}

}  // namespace client
