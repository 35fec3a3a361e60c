#pragma once

// A frozen copy of the profile check (see profile_check_oracle.cc), for
// differential tests, the profile fuzzer and the benchmark.

#include <string_view>

#include "sessions/vpn_profile_checker.h"

namespace sessions::profile_check_oracle {

ProfileCheck CheckProfileBytes(std::string_view profile);

}  // namespace sessions::profile_check_oracle
