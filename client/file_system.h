#pragma once

// The few file-system calls of the settings store, one implementation per
// OS (file_system_posix.cc here). Each failure is logged once, here, with
// the path and the system's reason; callers only check the result.

#include <optional>
#include <string>
#include <string_view>

namespace client {

// False only when nothing is at `path`, links followed (a link to nothing
// counts as nothing). When `path` cannot be looked at (no permission to
// search a folder on the way, an I/O error), true: what may be there must
// not be taken for nothing. Logs nothing.
bool PathExists(const std::string& path);

// The whole content of the regular file `path`, or nullopt when it cannot
// be opened or read, or is something else (a folder, a pipe: never waited
// on).
std::optional<std::string> ReadWholeFile(const std::string& path);

// Makes `path` a file that holds exactly `text`, readable and writable by
// its owner only. The text goes to a new temporary file beside `path`
// (created exclusively, mode 0600 from the start), is flushed to the disk,
// and the temporary file is then renamed over `path`. So whatever happens
// meanwhile (a crash, a kill, a full disk), `path` holds either its former
// or its new content in full. A link at `path` is replaced, not followed.
// Returns false when the file could not be replaced; `path` is then
// unchanged and no temporary file is left.
bool ReplaceFileAtomically(const std::string& path, std::string_view text);

// The home folder of the account we run as, from the account database
// (for when HOME is not set); empty when there is none.
std::string AccountHomeFolder();

}  // namespace client
