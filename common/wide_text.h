#pragma once

// Windows only: the conversions at the boundary between our UTF-8 text and
// the wide-character (UTF-16) system calls.

#include <optional>
#include <string>
#include <string_view>

namespace common {

// UTF-16 for a system call. nullopt when `text` is not well-formed UTF-8 or
// holds a NUL: every caller hands the result to an API that reads a
// NUL-terminated string, and a cut-short path, argument or value would
// silently name something else.
std::optional<std::wstring> WideFromUtf8(std::string_view text);

// UTF-8 of what the system returned. An unpaired surrogate (possible in
// Windows names, which are not checked UTF-16) becomes U+FFFD.
std::string Utf8FromWide(std::wstring_view text);

}  // namespace common
