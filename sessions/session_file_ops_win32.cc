/*
 * Deletes session files through the wide-character Win32 calls, converting each UTF-8 path first.
 * The removals all end in DeleteName, where a name that is already gone counts as success, so a
 * second cleanup reports no error. A path that cannot be converted touches no file: it gives
 * invalid_argument, or an empty list for a pattern.
 */
#include "sessions/session_file_ops.h"

#include <windows.h>

#include <filesystem>

#include "common/wide_text.h"
#include "log/log.h"
#include "sessions/vpn_cfg_mgr.h"

namespace sessions {
namespace {

bool IsMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

std::error_code DeleteName(const std::wstring& path) {
  // DeleteFileW removes a symbolic link itself, never its target.
  if (::DeleteFileW(path.c_str()) || IsMissing(::GetLastError())) return {};
  return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

}  // namespace

std::vector<std::string> RemoveMatchingFiles(const std::string& pattern) {
  std::vector<std::string> removed;
  const auto wide = common::WideFromUtf8(pattern);
  if (!wide) return removed;
  // The search yields bare file names, so the pattern's folder has to be put back in front of
  // each.
  const std::filesystem::path folder = std::filesystem::path(*wide).parent_path();
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileExW(wide->c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return removed;  // nothing matches (or the folder is gone)
  do {
    // In a do-while, continue jumps to the condition, so FindNextFileW still moves on past a
    // directory.
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    const std::filesystem::path path = folder / found.cFileName;
    if (std::error_code error = DeleteName(path.wstring())) {
      host::LogWarning("Failed to unlink %s: %s", common::Utf8FromWide(path.wstring()), error.message());
    } else {
      removed.push_back(common::Utf8FromWide(path.wstring()));
    }
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return removed;
}

std::error_code EmptyAndRemoveFile(const std::string& path) {
  const auto wide = common::WideFromUtf8(path);
  if (!wide) return std::make_error_code(std::errc::invalid_argument);
  // FILE_FLAG_OPEN_REPARSE_POINT: a link at the name is opened itself,
  // never followed to what it points at.
  HANDLE file = ::CreateFileW(wide->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, TRUNCATE_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  // A failed open is passed over: the name is removed whether or not the content could be emptied,
  // and only the removal's error is returned.
  if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
  return DeleteName(*wide);
}

std::error_code RemoveFile(const std::string& path) {
  const auto wide = common::WideFromUtf8(path);
  if (!wide) return std::make_error_code(std::errc::invalid_argument);
  return DeleteName(*wide);
}

void EstablishSecureDir(const std::string& dir) {
  // The service account's temporary folder stands in for it on Windows.
  throw SecureConfigDirError("No secure config dir on Windows: " + dir);
}

}  // namespace sessions
