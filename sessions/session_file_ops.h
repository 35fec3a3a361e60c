#pragma once

// The few file operations of the session files that differ between POSIX
// and Windows: removal by pattern, the empty-then-remove of a pair, and
// the secure directory's checks (POSIX only; Windows keeps the files in
// the service account's temporary folder and has no such directory).

#include <string>
#include <system_error>
#include <vector>

namespace sessions {

// Removes every file that matches the shell-style `pattern` ("folder/name*"
// on Windows, where only the last component may hold wild cards). A link
// is removed, never what it points to. A missing file is no failure;
// others are logged and the loop goes on. The paths removed.
std::vector<std::string> RemoveMatchingFiles(const std::string& pattern);

// Empties the file and then removes its name, so that whoever still holds
// it open reads nothing more; a link is only removed, never followed.
// The removal's error, if any (a missing file is none).
std::error_code EmptyAndRemoveFile(const std::string& path);

// Removes the name; the error, if any (a missing file is none).
std::error_code RemoveFile(const std::string& path);

// The secure directory's checks (see EnsureSecureConfigDir); throws
// SecureConfigDirError.
void EstablishSecureDir(const std::string& dir);

}  // namespace sessions
