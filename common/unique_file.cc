#include "common/unique_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(_WIN32)
#include <windows.h>
// After <windows.h>, which they need.
#include <bcrypt.h>
#include <io.h>
#include <sddl.h>
#include <sys/stat.h>

#include <memory>

#include "common/process_account.h"
#include "common/wide_text.h"
#endif

#include <cerrno>
#include <string_view>

namespace common {
namespace {

#if defined(_WIN32)
struct LocalFreer {
  void operator()(void* memory) const { ::LocalFree(memory); }
};

// Creates `path` exclusively with an access list that names only this
// process's account: the equivalent of 0600, in place before the file's
// first byte, whatever the folder would hand down (a temporary folder
// where others may create files, a profile folder an administrator opened
// up). CREATE_NEW fails on any existing name, a planted link included. An
// open descriptor (not inherited, bytes kept as written), or -1 with errno
// set.
int CreateExclusiveOwnerOnly(const std::string& path) {
  static const std::wstring account = ProcessAccountSid();
  const std::wstring notation = L"D:P(A;;FA;;;" + account + L")";
  const auto wide = WideFromUtf8(path);
  PSECURITY_DESCRIPTOR made = nullptr;
  if (!wide || account.empty() ||
      !::ConvertStringSecurityDescriptorToSecurityDescriptorW(notation.c_str(), SDDL_REVISION_1, &made, nullptr)) {
    errno = EINVAL;
    return -1;
  }
  std::unique_ptr<void, LocalFreer> descriptor(made);
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), made, FALSE};
  HANDLE file = ::CreateFileW(wide->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    errno = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? EEXIST
            : error == ERROR_ACCESS_DENIED                             ? EACCES
            : error == ERROR_PATH_NOT_FOUND                            ? ENOENT
                                                                       : EIO;
    return -1;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(file);
    errno = EMFILE;
  }
  return fd;
}
#else
int CreateExclusiveOwnerOnly(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}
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
    UniqueFd fd(CreateExclusiveOwnerOnly(path));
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
  if (const int error = WriteAll(fd, text)) throw std::system_error(error, std::generic_category(), "cannot write " + path);
}

int WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace common
