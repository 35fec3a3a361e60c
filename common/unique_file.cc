#include "common/unique_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(_WIN32)
#include <windows.h>
// After <windows.h>, which it needs.
#include <bcrypt.h>
#include <sys/stat.h>
#endif

#include <cerrno>
#include <string_view>

namespace common {
namespace {

#if defined(_WIN32)
// O_EXCL fails on any existing name, a planted link included, so Windows
// needs no O_NOFOLLOW; O_NOINHERIT stands for O_CLOEXEC, and O_BINARY keeps
// the bytes as written. The mode only sets the read-only bit there: who
// may read the file is the folder's inherited access list.
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_BINARY | O_NOINHERIT;
constexpr int kCreateMode = _S_IREAD | _S_IWRITE;
#else
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr int kCreateMode = 0600;
#endif

std::string RandomSuffix() {
  constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789_";
  unsigned char bytes[8];
#if defined(_WIN32)
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes, sizeof(bytes), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    throw std::system_error(std::make_error_code(std::errc::io_error), "no random bytes for a file name");
  }
#else
  if (::getentropy(bytes, sizeof(bytes)) != 0) {
    throw std::system_error(errno, std::generic_category(), "no random bytes for a file name");
  }
#endif
  std::string suffix;
  for (unsigned char byte : bytes) suffix += kAlphabet[byte % kAlphabet.size()];
  return suffix;
}

}  // namespace

std::pair<std::string, UniqueFd> CreateUniqueFile(const std::string& folder, const std::string& prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = folder + "/" + prefix + RandomSuffix();
    UniqueFd fd(::open(path.c_str(), kCreateFlags, kCreateMode));
    if (fd.valid()) return {path, std::move(fd)};
    if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "cannot create a file in " + folder);
  }
  throw std::system_error(EEXIST, std::generic_category(), "no free file name in " + folder);
}

bool MakeOwnerOnly(int fd) {
#if defined(_WIN32)
  (void)fd;
  return true;
#else
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  if (!S_ISREG(info.st_mode) || (info.st_mode & 07777) == 0600) return true;
  return ::fchmod(fd, 0600) == 0;
#endif
}

bool EnsureOwnerOnlyFile(const std::string& path) {
#if defined(_WIN32)
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_BINARY | O_NOINHERIT, _S_IREAD | _S_IWRITE));
#else
  // O_NONBLOCK: a pipe at the path must not hold us until a reader comes.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
#endif
  return fd.valid() && MakeOwnerOnly(fd.get());
}

void WriteAll(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace common
