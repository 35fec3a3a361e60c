#pragma once

#include <string>
#include <system_error>
#include <utility>

#include "common/unique_fd.h"

namespace common {

// Creates a new file named `prefix` + 8 random characters (lower-case
// letters, digits, "_") in `folder`: exclusively (never an existing file
// or a link planted at the name) and owner-only (0600; on Windows an access
// list naming only the process's account) from its first instant. Returns its path and an open descriptor for writing. Throws
// std::system_error when no such file can be made.
std::pair<std::string, UniqueFd> CreateUniqueFile(const std::string& folder, const std::string& prefix);

// Makes the regular file open as `fd` readable and writable by its owner
// only (0600), whatever the umask was when it was created. Any other kind
// of file (a device such as /dev/null, a pipe) keeps its mode. On Windows,
// where the access list is given at creation (CreateUniqueFile), does
// nothing. Returns false (errno set) when the mode cannot be read or set.
bool MakeOwnerOnly(int fd);

// Makes sure a regular file at `path` exists and is owner-only: created
// with mode 0600 when nothing is there, given that mode when it exists.
// Its content is kept. A link at `path` is not followed, and no other kind
// of file is ever opened in a way that could block (a pipe without a
// reader). Returns false (errno set) when `path` cannot be opened.
bool EnsureOwnerOnlyFile(const std::string& path);

// Writes all of `text` to `fd`, again after a signal or a short write;
// throws std::system_error naming `path`.
void WriteAll(int fd, std::string_view text, const std::string& path);
// The same without the exception: 0, or the errno of the write that failed
// (what was written before it stays written).
int WriteAll(int fd, std::string_view text);

}  // namespace common
