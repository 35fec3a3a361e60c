#include "sessions/dns_notes.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace sessions {
namespace {

// Only the notes of devices that are gone are stale; a device that exists
// may still carry a running tunnel, and a name that is no device name is
// nobody's note.
TEST(StaleDnsDevices, OnlyNotesOfDevicesThatAreGone) {
  test_support::TempDir dir;
  for (const char* name : {"dns.lo", "dns.kovra-gone0", "dns.kovra-gone1", "dns.-x", "dns.", "dns.a-name-far-too-long0",
                           "ovpn-config", "dnsX.kovra-gone2"}) {
    test_support::WriteFile(dir.File(name), "resolvconf\n");
  }
  EXPECT_THAT(StaleDnsDevices(dir.path().string()), ::testing::ElementsAre("kovra-gone0", "kovra-gone1"));
  EXPECT_THAT(StaleDnsDevices(dir.File("missing")), ::testing::IsEmpty());
}

}  // namespace
}  // namespace sessions
