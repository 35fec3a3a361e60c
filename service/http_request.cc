/*
 * Turns the raw bytes of a request into a checked `RequestHead` and reads from it how long the
 * body will be. FindHeadEnd tells when enough bytes have arrived, ParseHead takes exactly that
 * prefix, and ContentLength works on the head that ParseHead returned. The functions share no
 * state. Refusals come back as values holding a reason, and the first broken rule ends the parse.
 */
#include "service/http_request.h"

#include <algorithm>
#include <cctype>

#include "common/ascii_text.h"

namespace service {
namespace {

bool IsTokenChar(char c) {
  // Without the cast, a byte above 127 could reach isalnum as a negative number, which is
  // undefined behaviour.
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";
  return kTokenPunctuation.find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

// Field values may hold any visible byte, blanks and tabs (bytes above 127
// included), but no other control character.
bool IsFieldValue(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    unsigned char byte = static_cast<unsigned char>(c);
    // Compared as a signed char, a byte above 127 would count as less than 0x20 and be refused.
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
  });
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<RequestHead> ParseRequestLine(std::string_view line) {
  // Exactly two blanks are allowed. "GET / HTTP/1.1" has them at 3 and 5, so the target is the one
  // character at 4; a doubled blank makes a third and is refused.
  size_t first = line.find(' ');
  size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  RequestHead head;
  head.method = line.substr(0, first);
  head.target = line.substr(first + 1, second - first - 1);
  head.version = line.substr(second + 1);
  bool target_ok = !head.target.empty() && std::none_of(head.target.begin(), head.target.end(), [](char c) {
    unsigned char byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
  if (!IsToken(head.method) || !target_ok) return std::nullopt;
  if (head.version != "HTTP/1.0" && head.version != "HTTP/1.1") return std::nullopt;
  return head;
}

}  // namespace

std::optional<std::string_view> RequestHead::Header(std::string_view name) const {
  // The view handed back points into this object's `headers`, so it must not outlive the head or a
  // change to them.
  for (const auto& [key, value] : headers) {
    if (common::EqualsIgnoreCase(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<size_t> FindHeadEnd(std::string_view bytes, size_t from) {
  size_t end = bytes.find("\r\n\r\n", std::min(from, bytes.size()));
  if (end == std::string_view::npos) return std::nullopt;
  // For "GET / HTTP/1.1" and a blank line the match is at 14 and the result 18, the size of the
  // prefix ParseHead expects.
  return end + 4;
}

std::variant<RequestHead, MalformedHead> ParseHead(std::string_view head) {
  if (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") return MalformedHead{"no blank line"};
  head.remove_suffix(2);  // keep one CRLF so every line below ends with one
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    // Never npos: what is left of the head ends with CRLF on every pass, so `end + 2` stays within
    // it.
    size_t end = head.find("\r\n");
    std::string_view line = head.substr(0, end);
    if (line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos) {
      return MalformedHead{"bare line feed or carriage return"};
    }
    lines.push_back(line);
    head.remove_prefix(end + 2);
  }
  if (lines.empty()) return MalformedHead{"empty request"};
  std::optional<RequestHead> request = ParseRequestLine(lines.front());
  if (!request) return MalformedHead{"bad request line"};
  // The request line is not counted: 100 header lines pass, 101 do not.
  if (lines.size() - 1 > kMaxHeaderCount) return MalformedHead{"too many header lines"};
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // The first colon splits the line, so a value may hold more of them. "Host : x" is refused
    // because a blank is no token character, and so is an empty line inside the head, which has no
    // colon.
    size_t colon = line.find(':');
    // A leading blank would be a folded continuation line: refused rather
    // than guessed at.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      return MalformedHead{"bad header line"};
    }
    std::string_view value = Trim(line.substr(colon + 1));
    if (!IsFieldValue(value)) return MalformedHead{"control character in a header"};
    // Copied, as the views point into the caller's buffer. Repeated names are all kept, in order,
    // which lets ContentLength notice a second length.
    request->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return *request;
}

std::variant<size_t, BadContentLength> ContentLength(const RequestHead& head) {
  std::optional<std::string_view> value;
  // Header() would stop at the first match and hide a second one; two lengths are refused even
  // when they agree.
  for (const auto& [key, text] : head.headers) {
    if (!common::EqualsIgnoreCase(key, "Content-Length")) continue;
    if (value) return BadContentLength{"more than one Content-Length header"};
    value = text;
  }
  if (!value) return BadContentLength{"no Content-Length header"};
  // Signs, inner blanks and lists such as "5, 5" fail here too. The empty value needs its own
  // test, since the search finds nothing wrong in it and stoul would throw.
  if (value->empty() || value->find_first_not_of("0123456789") != std::string_view::npos) {
    return BadContentLength{"Content-Length is not a decimal integer"};
  }
  // Nine digits at most before converting, so no value can overflow.
  std::string_view digits = *value;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // "0016777216" is stripped to 16777216, exactly the limit, and passes; 16777217 does not.
  if (digits.size() > 9 || std::stoul(std::string(digits)) > kMaxBodyBytes) {
    return BadContentLength{"Content-Length " + std::string(digits.substr(0, 20)) + " is above the limit"};
  }
  return static_cast<size_t>(std::stoul(std::string(digits)));
}

}  // namespace service
