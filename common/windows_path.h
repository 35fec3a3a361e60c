#pragma once

// Folder paths that a peer names to the Windows service, which acts on them
// with the rights of the system account: only a folder reached by its
// plainest spelling on a drive, through no link, is acted on. Anything else
// could aim the action at a place the peer cannot reach itself (another
// host's share, a device, a stream of a file, a link's target).

#include <string>
#include <string_view>

namespace common {

// Why `path` is not a full path on a drive in its plainest spelling; empty
// when it is. Such a path is a drive letter, a colon and a backslash
// ("C:\Users\x"), then one or more plain names, each after one backslash.
// Refused among others: share and device paths (\\host\x, //host/x,
// \\?\C:\x, \\.\C:\x), relative paths ("x", "C:x", "\x"), a colon after the
// drive's (an alternate data stream), forward slashes, empty names, names
// that end in a dot or a blank ("." and ".." among them: the system would
// drop or follow them), device names (NUL, COM1) and characters that
// cannot be in a file name. Looks at the text only.
std::string_view DrivePathProblem(std::string_view path);

// Why `path` does not name a folder that may be acted on; empty when it
// does. The path must pass DrivePathProblem, and each folder from the
// drive's root down to and including the last one must exist, be readable,
// be a folder and be no link (reparse point), as
// GetWindowsCalls().FileAttributes() reports them. A reason from the walk
// quotes the part of the path that failed, control characters escaped.
std::string LinkFreeFolderProblem(std::string_view path);

}  // namespace common
