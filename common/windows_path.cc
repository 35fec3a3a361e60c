#include "common/windows_path.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "common/ascii_text.h"
#include "common/windows_calls.h"

namespace common {
namespace {

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// CON, NUL, COM1 and the like, alone or with an extension ("nul.txt"): the
// system opens the device whatever folder the name is in.
bool IsDeviceName(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (EqualsIgnoreCase(stem, device)) return true;
  }
  if (stem.size() < 4 || !(EqualsIgnoreCase(stem.substr(0, 3), "COM") || EqualsIgnoreCase(stem.substr(0, 3), "LPT"))) {
    return false;
  }
  const std::string_view number = stem.substr(3);
  // A digit, or the superscript one, two or three that newer systems also
  // take for one.
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xc2\xb9" ||
         number == "\xc2\xb2" || number == "\xc2\xb3";
}

std::string_view NameProblem(std::string_view name) {
  if (name.empty()) return "an empty name (a doubled or trailing backslash)";
  for (char c : name) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return "a control character";
    if (c == ':') return "a colon after the drive's (an alternate data stream)";
    if (c == '/') return "a forward slash";
    // Wildcards and the characters that no file name may hold; the
    // backquote is kept out as well.
    if (std::string_view("*?\"<>|`").find(c) != std::string_view::npos) return "a character not allowed in a name";
  }
  // The system drops a trailing dot or blank, and "." and ".." move
  // within the path: the folder reached would not be the one named.
  if (name.back() == '.' || name.back() == ' ') return "a name that ends in a dot or a blank (such as \"..\")";
  if (IsDeviceName(name)) return "a device name";
  return {};
}

std::string Quoted(std::string_view text) { return "'" + EscapeControlCharacters(text) + "'"; }

}  // namespace

std::string_view DrivePathProblem(std::string_view path) {
  if (path.size() < 3 || !IsAsciiLetter(path[0]) || path[1] != ':' || path[2] != '\\') {
    return "not a full path on a drive (X:\\...)";
  }
  if (path.size() == 3) return "a drive's root";
  for (size_t start = 3;;) {
    const size_t end = path.find('\\', start);
    const std::string_view problem = NameProblem(path.substr(start, end == std::string_view::npos ? end : end - start));
    if (!problem.empty()) return problem;
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
}

std::string LinkFreeFolderProblem(std::string_view path) {
  const std::string_view shape = DrivePathProblem(path);
  if (!shape.empty()) return std::string(shape);
  WindowsCalls& windows = GetWindowsCalls();
  // The drive's root first ("C:\"), then each folder down to the last.
  for (size_t end = 3;;) {
    const std::string part(path.substr(0, end));
    const std::optional<uint32_t> attributes = windows.FileAttributes(part);
    if (!attributes) return Quoted(part) + " is missing or cannot be read";
    if ((*attributes & kFileAttributeReparsePoint) != 0) return Quoted(part) + " is a link (reparse point)";
    if ((*attributes & kFileAttributeDirectory) == 0) return Quoted(part) + " is not a folder";
    if (end == path.size()) return {};
    end = std::min(path.find('\\', end + 1), path.size());
  }
}

}  // namespace common
