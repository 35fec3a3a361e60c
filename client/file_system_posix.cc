#include "client/file_system.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "log/log.h"

namespace client {
namespace {

using common::UniqueFd;

std::string ErrnoText(int error) { return std::strerror(error); }

// Owns a temporary file: unlinks it when it goes, unless it was renamed
// into place.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!committed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  void Commit() { committed_ = true; }

 private:
  std::string path_;
  bool committed_ = false;
};

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes a finished rename survive a power loss. The file on disk is whole
// either way, so a failure here is only worth a warning.
void SyncFolder(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) {
    host::LogWarning("Cannot flush folder %s: %s", folder, ErrnoText(errno));
  }
}

}  // namespace

bool PathExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  // O_NONBLOCK: opening a pipe for reading would otherwise wait for a
  // writer. It changes nothing for a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    host::LogError("Cannot open %s: %s", path, ErrnoText(errno));
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    host::LogError("Cannot read %s: not a regular file", path);
    return std::nullopt;
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got == 0) return content;
    if (got < 0) {
      if (errno == EINTR) continue;
      host::LogError("Cannot read %s: %s", path, ErrnoText(errno));
      return std::nullopt;
    }
    content.append(buffer, static_cast<size_t>(got));
  }
}

bool ReplaceFileAtomically(const std::string& path, std::string_view text) {
  // mkostemp opens with O_CREAT | O_EXCL and mode 0600, so the file is new
  // and owner-only from its first instant; O_CLOEXEC keeps it out of the
  // children that the executor starts meanwhile.
  std::vector<char> name(path.begin(), path.end());
  const std::string suffix = ".tmp-XXXXXX";
  name.insert(name.end(), suffix.begin(), suffix.end());
  name.push_back('\0');
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) {
    host::LogError("Cannot create a temporary file beside %s: %s", path, ErrnoText(errno));
    return false;
  }
  TempFile temp(name.data());
  if (!WriteAll(fd.get(), text) || ::fsync(fd.get()) != 0) {
    host::LogError("Cannot write %s: %s", temp.path(), ErrnoText(errno));
    return false;
  }
  // A close error can be the first report of a failed write on some file
  // systems; the old file must stay then.
  if (::close(fd.release()) != 0) {
    host::LogError("Cannot write %s: %s", temp.path(), ErrnoText(errno));
    return false;
  }
  if (::rename(temp.path().c_str(), path.c_str()) != 0) {
    host::LogError("Cannot replace %s: %s", path, ErrnoText(errno));
    return false;
  }
  temp.Commit();
  SyncFolder(FolderOf(path));
  return true;
}

std::string AccountHomeFolder() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // The size hint may be too small for an account with long fields.
  while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr) return "";
  return found->pw_dir;
}

}  // namespace client
