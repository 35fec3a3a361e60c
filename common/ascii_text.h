#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>

namespace common {

// Equal but for the letter case of ASCII letters (header names, Windows
// environment names).
inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace common
