/*
 * Checks how system names map to platform families and how a test can pretend to run on another
 * system. HostPlatform must report Linux here, so these tests pass only on a Linux host.
 */
#include "common/platform.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Platform, FamilyFromSystemName) {
  struct Case {
    std::string_view name;
    PlatformFamily family;
  };
  // Names are compared with their case: "Linux" is known, but "linux" falls to kOther, as the
  // empty name does.
  const Case kCases[] = {
      {"Windows", PlatformFamily::kWindows}, {"Darwin", PlatformFamily::kMacOS},
      {"Linux", PlatformFamily::kLinux},     {"FreeBSD", PlatformFamily::kBsd},
      {"OpenBSD", PlatformFamily::kBsd},     {"NetBSD", PlatformFamily::kBsd},
      {"SunOS", PlatformFamily::kOther},     {"linux", PlatformFamily::kOther},
      {"", PlatformFamily::kOther},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.family, FamilyFromSystemName(c.name));
  }
}

TEST(Platform, HostIsLinuxHereAndTestsCanOverrideIt) {
  EXPECT_EQ(PlatformFamily::kLinux, HostPlatform());
  {
    ScopedPlatformForTesting windows(PlatformFamily::kWindows);
    EXPECT_EQ(PlatformFamily::kWindows, CurrentPlatform());
    {
      ScopedPlatformForTesting bsd(PlatformFamily::kBsd);
      EXPECT_EQ(PlatformFamily::kBsd, CurrentPlatform());
    }
    // Overrides nest: the end of the inner one brings back the outer one, not the host's family.
    EXPECT_EQ(PlatformFamily::kWindows, CurrentPlatform());
    EXPECT_FALSE(IsPosix(CurrentPlatform()));
  }
  EXPECT_EQ(PlatformFamily::kLinux, CurrentPlatform());
  EXPECT_TRUE(IsPosix(CurrentPlatform()));
}

}  // namespace
}  // namespace common
