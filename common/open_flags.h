#pragma once

// The open(2) flags that POSIX and the Windows C runtime spell differently,
// so that one call reads the same on both.

#include <fcntl.h>
#include <sys/stat.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace common {

#if defined(_WIN32)
// Not inherited by children; the bytes as they are on disk (no CR LF
// translation). Windows' open never waits for a pipe's other end, so
// there is nothing to keep from blocking.
inline constexpr int kOpenNoInherit = O_NOINHERIT;
inline constexpr int kOpenBytes = O_BINARY;
inline constexpr int kOpenNoWait = 0;
// The runtime's open has no such flag. The files opened with it lie in the
// service's own folders, which only the system account and the
// Administrators can write, so nobody else can plant a link there.
inline constexpr int kOpenNoFollow = 0;

// Windows' stat has no owner: who may touch a file is its access list.
inline bool OwnedByUs(const struct stat&) { return true; }
#else
inline constexpr int kOpenNoInherit = O_CLOEXEC;
inline constexpr int kOpenBytes = 0;
// A pipe swapped in at the path must not hold the caller until a writer
// comes.
inline constexpr int kOpenNoWait = O_NONBLOCK;
inline constexpr int kOpenNoFollow = O_NOFOLLOW;

// Whether the file belongs to the account we run as.
inline bool OwnedByUs(const struct stat& info) { return info.st_uid == ::geteuid(); }
#endif

}  // namespace common
