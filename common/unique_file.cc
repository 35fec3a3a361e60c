#include "common/unique_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace common {
namespace {

std::string RandomSuffix() {
  constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789_";
  unsigned char bytes[8];
  if (::getentropy(bytes, sizeof(bytes)) != 0) {
    throw std::system_error(errno, std::generic_category(), "no random bytes for a file name");
  }
  std::string suffix;
  for (unsigned char byte : bytes) suffix += kAlphabet[byte % kAlphabet.size()];
  return suffix;
}

}  // namespace

std::pair<std::string, UniqueFd> CreateUniqueFile(const std::string& folder, const std::string& prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = folder + "/" + prefix + RandomSuffix();
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.valid()) return {path, std::move(fd)};
    if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "cannot create a file in " + folder);
  }
  throw std::system_error(EEXIST, std::generic_category(), "no free file name in " + folder);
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
