#pragma once

#include <string_view>

namespace common {

// The platform families that the service distinguishes. Every branch of the
// portable logic takes its family from CurrentPlatform(), so that a Linux
// test can run the Windows, macOS and BSD branches too.
enum class PlatformFamily { kWindows, kMacOS, kLinux, kBsd, kOther };

// Maps a system name as uname(2) or the platform reports it: "Windows",
// "Darwin" and "Linux" exactly, any name containing "BSD", else kOther.
PlatformFamily FamilyFromSystemName(std::string_view system_name);

// The family of the machine we run on, detected once.
PlatformFamily HostPlatform();

// HostPlatform(), unless a test has set another family. Thread-safe.
PlatformFamily CurrentPlatform();

// True for every family but Windows.
inline bool IsPosix(PlatformFamily family) { return family != PlatformFamily::kWindows; }

// Makes CurrentPlatform() answer `family` while it lives. Tests only; not
// meant to nest across threads.
class ScopedPlatformForTesting {
 public:
  explicit ScopedPlatformForTesting(PlatformFamily family);
  ~ScopedPlatformForTesting();
  ScopedPlatformForTesting(const ScopedPlatformForTesting&) = delete;
  ScopedPlatformForTesting& operator=(const ScopedPlatformForTesting&) = delete;

 private:
  int previous_;
};

const char* FamilyName(PlatformFamily family);

}  // namespace common
