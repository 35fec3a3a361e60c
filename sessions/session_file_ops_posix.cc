#include "sessions/session_file_ops.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/unique_fd.h"
#include "log/log.h"
#include "sessions/vpn_cfg_mgr.h"

namespace sessions {

std::vector<std::string> RemoveMatchingFiles(const std::string& pattern) {
  std::vector<std::string> removed;
  glob_t matches{};
  // Matched by the library and removed by unlink(2) itself: no shell ever
  // sees the names (the macOS folder holds blanks).
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &matches) == 0) {
    for (size_t i = 0; i < matches.gl_pathc; ++i) {
      const char* path = matches.gl_pathv[i];
      if (::unlink(path) == 0) {
        removed.emplace_back(path);
      } else if (errno != ENOENT) {
        host::LogWarning("Failed to unlink %s: %s", path, std::generic_category().message(errno));
      }
    }
  }
  ::globfree(&matches);
  return removed;
}

std::error_code EmptyAndRemoveFile(const std::string& path) {
  common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return RemoveFile(path);
}

std::error_code RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::error_code(errno, std::generic_category());
}

void EstablishSecureDir(const std::string& dir) {
  // Missing parents get the default permissions; only the last component
  // is made root's own.
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  // A link at the directory's name would hand root's session files, and
  // the mode change, to wherever it points: refused, never followed.
  struct stat info {};
  if (::lstat(dir.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    throw SecureConfigDirError(fmt::format("Secure config dir {} is a symbolic link", dir));
  }
  if (!error && ::chmod(dir.c_str(), 0700) != 0) error = std::error_code(errno, std::generic_category());
  if (error) throw SecureConfigDirError(fmt::format("Cannot create/chmod secure config dir {}: {}", dir, error.message()));
  if (::lstat(dir.c_str(), &info) != 0) {
    throw SecureConfigDirError(
        fmt::format("Cannot stat secure config dir {}: {}", dir, std::generic_category().message(errno)));
  }
  if (S_ISLNK(info.st_mode)) throw SecureConfigDirError(fmt::format("Secure config dir {} is a symbolic link", dir));
  if (info.st_uid != 0) {
    throw SecureConfigDirError(fmt::format("Secure config dir {} is not root-owned (uid={})", dir, info.st_uid));
  }
  const mode_t mode = info.st_mode & 07777;
  if ((mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw SecureConfigDirError(fmt::format("Secure config dir {} is group/other-writable (mode={:o})", dir, mode));
  }
}

}  // namespace sessions
