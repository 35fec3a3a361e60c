/*
 * Converts between UTF-8 and UTF-16 in two passes: the first system call only measures, the second
 * fills a string of exactly that size. Failure gives nullopt in one direction and an empty string
 * in the other.
 */
#include "common/wide_text.h"

#include <windows.h>

#include <climits>

namespace common {

std::optional<std::wstring> WideFromUtf8(std::string_view text) {
  // The system call fails on a zero length, so empty text is answered here.
  if (text.empty()) return std::wstring();
  if (text.find('\0') != std::string_view::npos || text.size() > static_cast<size_t>(INT_MAX)) {
    return std::nullopt;
  }
  const int length = static_cast<int>(text.size());
  // MB_ERR_INVALID_CHARS: refuse ill-formed input rather than replace it,
  // so that two different byte strings never name the same file or key.
  const int needed = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (needed <= 0) return std::nullopt;
  std::wstring wide(static_cast<size_t>(needed), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), needed) != needed) {
    return std::nullopt;
  }
  return wide;
}

std::string Utf8FromWide(std::wstring_view text) {
  if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) return {};
  const int length = static_cast<int>(text.size());
  const int needed = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return {};
  // With an explicit length no terminator is counted: a lone U+00E9 gives 2, its two UTF-8 bytes.
  std::string narrow(static_cast<size_t>(needed), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, narrow.data(), needed, nullptr, nullptr);
  return narrow;
}

}  // namespace common
