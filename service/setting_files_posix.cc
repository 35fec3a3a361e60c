#include "service/setting_files.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "common/unique_fd.h"

namespace service {
namespace {

namespace fs = std::filesystem;

std::optional<gid_t> GroupId(const std::string& name) {
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->gr_gid;
  }
  return std::nullopt;
}

// Brings every entry of `from` that the new set does not replace (other
// settings, LOCALHOST_ADDR) into `to`: files as hard links, so they stay
// the very same files, anything else as a copy.
void CarryOver(const std::string& from, const std::string& to, const std::vector<std::string>& replaced) {
  for (const fs::directory_entry& entry : fs::directory_iterator(from)) {
    const std::string name = entry.path().filename().string();
    if (std::find(replaced.begin(), replaced.end(), name) != replaced.end()) continue;
    const std::string target = to + "/" + name;
    if (entry.is_regular_file() && !entry.is_symlink() && ::link(entry.path().c_str(), target.c_str()) == 0) continue;
    fs::copy(entry.path(), target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
}

}  // namespace

bool LocalGroupExists(const std::string& name) { return GroupId(name).has_value(); }

std::string MakeStagingFolder(const fs::path& parent, const std::string& name) {
  std::string staging = (parent / ("." + name + ".new.XXXXXX")).string();
  if (::mkdtemp(staging.data()) == nullptr) {  // 0700: nobody sees the keys before their modes are set
    throw std::system_error(errno, std::generic_category(), "cannot create a folder in " + parent.string());
  }
  return staging;
}

void WriteSettingFile(const std::string& dir, const SettingFile& file, const std::optional<std::string>& readers) {
  std::optional<gid_t> group;
  if (file.access == FileAccess::kOwnerAndReaders && readers) group = GroupId(*readers);
  const mode_t mode = file.access == FileAccess::kEveryone ? 0644 : group ? 0640 : 0600;

  std::string temporary = dir + "/." + file.name + ".XXXXXX";
  common::UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));  // 0600, exclusive
  if (!fd.valid()) throw std::system_error(errno, std::generic_category(), "cannot create a file in " + dir);
  auto fail = [&](const std::string& what) {
    int error = errno;
    ::unlink(temporary.c_str());
    throw std::system_error(error, std::generic_category(), what + " " + dir + "/" + file.name);
  };
  if (group && ::fchown(fd.get(), static_cast<uid_t>(-1), *group) != 0) fail("cannot give the group to");
  if (::fchmod(fd.get(), mode) != 0) fail("cannot set the mode of");
  size_t written = 0;
  while (written < file.text.size()) {
    ssize_t n = ::write(fd.get(), file.text.data() + written, file.text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("cannot write");
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) fail("cannot flush");
  fd.reset();
  if (::rename(temporary.c_str(), (dir + "/" + file.name).c_str()) != 0) fail("cannot rename into");
}

void PutInPlace(const std::string& staging, const std::string& dir, const std::vector<std::string>& replaced) {
  struct stat existing {};
  if (::lstat(dir.c_str(), &existing) != 0) {
    if (errno != ENOENT) throw std::system_error(errno, std::generic_category(), "cannot look at " + dir);
    // A new settings folder: readable by all, as its certificates are.
    if (::chmod(staging.c_str(), 0755) != 0 || ::rename(staging.c_str(), dir.c_str()) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot put the credentials in place at " + dir);
    }
    return;
  }
  if (!S_ISDIR(existing.st_mode)) throw std::runtime_error(dir + " is not a folder");
  CarryOver(dir, staging, replaced);
  if (::chown(staging.c_str(), existing.st_uid, existing.st_gid) != 0 ||
      ::chmod(staging.c_str(), existing.st_mode & 07777) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot give " + staging + " the owner and mode of " + dir);
  }
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) == 0) {
    // The old folder now lies at the staging name.
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return;
  }
  // A folder that is a mount point cannot be exchanged (nor can one on a
  // file system without the exchange): each file is renamed into it, every
  // one whole, the set as close to one step as the file system allows.
  if (errno != EBUSY && errno != EXDEV && errno != EINVAL) {
    throw std::system_error(errno, std::generic_category(), "cannot put the credentials in place at " + dir);
  }
  for (const std::string& name : replaced) {
    const std::string from = staging + "/" + name;
    if (::access(from.c_str(), F_OK) != 0) continue;
    if (::rename(from.c_str(), (dir + "/" + name).c_str()) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot rename into " + dir + "/" + name);
    }
  }
  std::error_code ignored;
  fs::remove_all(staging, ignored);
}

void SyncFolder(const fs::path& folder) {
  common::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

}  // namespace service
