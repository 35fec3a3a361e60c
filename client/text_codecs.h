#pragma once

// Byte and text encodings that the settings store and the login-token
// decoder share: Base64, UTF-8 checking and repair, percent-decoding. Each
// runs in time linear in its input and never throws for bad input.

#include <optional>
#include <string>
#include <string_view>

namespace client {

// Standard Base64 of `bytes`: the RFC 4648 alphabet, "=" padding, no line
// breaks.
std::string Base64Encode(std::string_view bytes);

// The bytes of a standard Base64 text, or nullopt when `text` is not one: a
// length that is not a multiple of four, a character outside the alphabet
// (whitespace included), or "=" anywhere but in the last two places.
std::optional<std::string> Base64Decode(std::string_view text);

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool IsValidUtf8(std::string_view bytes);

// `bytes` read as UTF-8, each maximal ill-formed subpart replaced by one
// U+FFFD (the Unicode "substitution of maximal subparts" practice). The
// result is always well-formed UTF-8.
std::string DecodeUtf8Lossy(std::string_view bytes);

// One pass of URL percent-decoding (RFC 3986): every "%XX" with two
// hexadecimal digits becomes the byte XX, and the resulting bytes are read
// by DecodeUtf8Lossy. A "%" without two hexadecimal digits after it stays
// as it is, and so does "+".
std::string PercentDecode(std::string_view text);

}  // namespace client
