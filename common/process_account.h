#pragma once

// Windows only: the account this process runs as.

#include <string>

namespace common {

// The account's security identifier in the system's notation ("S-1-5-18"
// for the local system account); empty when it cannot be told.
std::wstring ProcessAccountSid();

}  // namespace common
