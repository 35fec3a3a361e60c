#pragma once

namespace common {

inline constexpr char kVersion[] = "3.0.2";

}  // namespace common
