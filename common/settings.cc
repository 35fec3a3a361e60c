#include "common/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "common/platform.h"
#include "common/unique_fd.h"
#include "common/windows_calls.h"

namespace common {
namespace {

// No setting comes near this; a larger file is a mistake, not a text.
constexpr size_t kMaxSettingBytes = 1024 * 1024;

#if defined(_WIN32)
// Windows has no O_CLOEXEC: O_NOINHERIT is its counterpart. O_BINARY keeps
// the text exactly as stored (no CR-LF translation).
constexpr int kReadFlags = O_RDONLY | O_BINARY | O_NOINHERIT;
#else
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC;
#endif

enum class ReadStatus { kOk, kMissing, kFailed };

ReadStatus ReadWhole(const std::string& path, std::string& text, std::string& reason) {
  UniqueFd fd(::open(path.c_str(), kReadFlags));
  if (!fd.valid()) {
    reason = std::generic_category().message(errno);
    return errno == ENOENT ? ReadStatus::kMissing : ReadStatus::kFailed;
  }
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
    if (n == 0) return ReadStatus::kOk;
    if (n < 0) {
      if (errno == EINTR) continue;
      reason = std::generic_category().message(errno);
      return ReadStatus::kFailed;
    }
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > kMaxSettingBytes) {
      reason = "larger than 1 MiB";
      return ReadStatus::kFailed;
    }
  }
}

std::string Read(std::string_view name, bool required) {
  const std::string folder = SettingsDir();
  const std::string path = folder + "/" + std::string(name);
  std::string text, reason;
  switch (ReadWhole(path, text, reason)) {
    case ReadStatus::kOk:
      return text;
    case ReadStatus::kMissing:
      if (!required) return {};
      throw SettingError("setting " + std::string(name) + " is missing: no file " + path);
    case ReadStatus::kFailed:
      break;
  }
  throw SettingError("setting " + std::string(name) + " cannot be read from " + path + ": " + reason);
}

}  // namespace

std::string DefaultSettingsDir() {
  if (CurrentPlatform() != PlatformFamily::kWindows) return kDefaultSettingsDir;
  // Windows has no /etc: "/etc/kovra" there is a folder at the root of the
  // current drive, which any local user may create before the installation
  // does, and so hand the service (the local system account) channel keys
  // of their own. The programs' folder lies in the installation folder,
  // which only administrators may change.
  const std::string programs = GetWindowsCalls().ProgramFolder();
  return programs.empty() ? "settings" : programs + "\\settings";
}

std::string SettingsDir() {
  const char* folder = std::getenv(kSettingsDirVariable);
  return folder != nullptr && *folder != '\0' ? folder : DefaultSettingsDir();
}

std::string ReadSetting(std::string_view name) { return Read(name, true); }

std::string ReadOptionalSetting(std::string_view name) { return Read(name, false); }

}  // namespace common
