/*
 * Tells which platform family the program is to act for. The host's family is worked out on first
 * use and kept, while an atomic override takes precedence over it for as long as a test scope
 * lives.
 */
#include "common/platform.h"

#include <atomic>

#if !defined(_WIN32)
#include <sys/utsname.h>
#endif

namespace common {
namespace {

// Lies outside the enumerators, whose values run from 0 to 4, so any family can be stored as an
// override.
constexpr int kNoOverride = -1;
std::atomic<int> g_override{kNoOverride};

PlatformFamily DetectHost() {
#if defined(_WIN32)
  return PlatformFamily::kWindows;
#else
  struct utsname name {};
  if (::uname(&name) != 0) return PlatformFamily::kOther;
  return FamilyFromSystemName(name.sysname);
#endif
}

}  // namespace

PlatformFamily FamilyFromSystemName(std::string_view system_name) {
  if (system_name == "Windows") return PlatformFamily::kWindows;
  if (system_name == "Darwin") return PlatformFamily::kMacOS;
  if (system_name == "Linux") return PlatformFamily::kLinux;
  // Matches by substring, so "FreeBSD" and "OpenBSD" both land here.
  if (system_name.find("BSD") != std::string_view::npos) return PlatformFamily::kBsd;
  return PlatformFamily::kOther;
}

PlatformFamily HostPlatform() {
  static const PlatformFamily host = DetectHost();
  return host;
}

PlatformFamily CurrentPlatform() {
  int value = g_override.load(std::memory_order_relaxed);
  return value == kNoOverride ? HostPlatform() : static_cast<PlatformFamily>(value);
}

// Saves the override it replaces, so nested scopes must end in reverse order for the earlier value
// to come back.
ScopedPlatformForTesting::ScopedPlatformForTesting(PlatformFamily family)
    : previous_(g_override.exchange(static_cast<int>(family))) {}

ScopedPlatformForTesting::~ScopedPlatformForTesting() { g_override.store(previous_); }

const char* FamilyName(PlatformFamily family) {
  switch (family) {
    case PlatformFamily::kWindows: return "Windows";
    case PlatformFamily::kMacOS: return "Darwin";
    case PlatformFamily::kLinux: return "Linux";
    case PlatformFamily::kBsd: return "BSD";
    case PlatformFamily::kOther: return "other";
  }
  return "other";
}

}  // namespace common
