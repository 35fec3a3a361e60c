#pragma once

// Whether this is a FIPS build: OpenVPN then runs only with the OpenSSL
// FIPS provider confirmed active. Set at configure time (ENABLE_FIPS); read
// only through FipsBuild(), so that tests can run both builds' behaviour.

namespace sessions {

// The ENABLE_FIPS build flag, unless a test has set another answer.
bool FipsBuild();

// Makes FipsBuild() answer `enabled` while it lives. Tests only.
class ScopedFipsBuildForTesting {
 public:
  explicit ScopedFipsBuildForTesting(bool enabled);
  ~ScopedFipsBuildForTesting();
  ScopedFipsBuildForTesting(const ScopedFipsBuildForTesting&) = delete;
  ScopedFipsBuildForTesting& operator=(const ScopedFipsBuildForTesting&) = delete;

 private:
  int previous_;
};

}  // namespace sessions
