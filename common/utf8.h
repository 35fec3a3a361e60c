#pragma once

#include <cstddef>
#include <string_view>

namespace common {

// The UTF-8 sequence that starts at text[at]: its length in bytes and
// whether it is well-formed (no overlong form, no surrogate, nothing above
// U+10FFFF). An ill-formed one reports the length of its maximal subpart
// (at least 1), which is what one U+FFFD replaces.
struct Utf8Scan {
  std::size_t length;
  bool valid;
};
Utf8Scan ScanUtf8(std::string_view text, std::size_t at);

// Index of the first byte that is not part of well-formed UTF-8, or npos.
std::size_t FindInvalidUtf8(std::string_view bytes);

}  // namespace common
