#pragma once

// Writing a set of settings files (the channel's certificates and keys)
// with each file's access fixed before its first byte, and putting the set
// in place as one step. POSIX and Windows halves: modes and groups there,
// access lists here.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace service {

// Who may read a settings file besides its owner (root; on Windows the
// local system account and the Administrators): everybody (certificates),
// nobody (the service key), or the readers' group (the client-side keys;
// nobody else when there is no such group).
enum class FileAccess { kEveryone, kOwnerOnly, kOwnerAndReaders };

struct SettingFile {
  std::string name;
  std::string text;
  FileAccess access;
};

// Whether a local group of that name exists.
bool LocalGroupExists(const std::string& name);

// A new folder `parent`/.`name`.new.XXXXXX that only the owner can enter;
// its path. Throws std::system_error.
std::string MakeStagingFolder(const std::filesystem::path& parent, const std::string& name);

// Writes the file into `folder` aside under a unique name, with its final
// access set before the first byte, and renames it into place. `readers`
// names the readers' group (nullopt: none). Throws std::system_error.
void WriteSettingFile(const std::string& folder, const SettingFile& file, const std::optional<std::string>& readers);

// Puts the staged set at `dir`: a missing folder is the staged one renamed
// (and opened to readers, as its certificates are); an existing folder
// keeps its owner and access and gets the `replaced` files, each one whole.
// The staging folder is gone afterwards. Throws.
void PutInPlace(const std::string& staging, const std::string& dir, const std::vector<std::string>& replaced);

// The renames in `folder` reach the disk (best effort).
void SyncFolder(const std::filesystem::path& folder);

}  // namespace service
