#pragma once

// The request reader of the command channel: one HTTP/1.x request per
// connection, read strictly and with fixed limits.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace service {

inline constexpr size_t kMaxHeadBytes = 64 * 1024;          // request line and headers
inline constexpr size_t kMaxBodyBytes = 16 * 1024 * 1024;   // a POST body
inline constexpr size_t kMaxHeaderCount = 100;

struct RequestHead {
  std::string method;
  std::string target;   // not used: every path is served alike
  std::string version;  // "HTTP/1.0" or "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, values trimmed

  // The value of the first header called `name` (any letter case).
  std::optional<std::string_view> Header(std::string_view name) const;
  bool operator==(const RequestHead&) const = default;
};

// Where the head ends: the offset just past the blank line, or nullopt
// while it is incomplete. `from` is where an earlier call on a shorter
// prefix of the same bytes stopped (HeadScanResume of its size): a head
// that arrives a byte at a time is then scanned once, not once per read.
// Throws nothing.
std::optional<size_t> FindHeadEnd(std::string_view bytes, size_t from = 0);
// Where to resume FindHeadEnd once `size` bytes were scanned without an
// end: the last three bytes may begin the blank line.
inline size_t HeadScanResume(size_t size) { return size < 3 ? 0 : size - 3; }

// A request head that breaks the syntax (answered with 400).
struct MalformedHead {
  std::string reason;
};

// Parses a complete head (FindHeadEnd's prefix, blank line included).
// Lines end with CRLF; a bare LF, a folded header line, a control
// character or a request line that is not three words is malformed.
std::variant<RequestHead, MalformedHead> ParseHead(std::string_view head);

// Why a POST cannot be read: no "Content-Length", more than one, a value
// that is not decimal digits, or one above kMaxBodyBytes.
struct BadContentLength {
  std::string reason;
};

// The body length that a POST announces.
std::variant<size_t, BadContentLength> ContentLength(const RequestHead& head);

}  // namespace service
