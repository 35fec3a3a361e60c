#pragma once

#include <string>
#include <system_error>
#include <utility>

#include "common/unique_fd.h"

namespace common {

// Creates a new file named `prefix` + 8 random characters (lower-case
// letters, digits, "_") in `folder`: exclusively (never an existing file
// or a link planted at the name) and owner-only (0600) from its first
// instant. Returns its path and an open descriptor for writing. Throws
// std::system_error when no such file can be made.
std::pair<std::string, UniqueFd> CreateUniqueFile(const std::string& folder, const std::string& prefix);

// Writes all of `text` to `fd`; throws std::system_error naming `path`.
void WriteAll(int fd, std::string_view text, const std::string& path);

}  // namespace common
