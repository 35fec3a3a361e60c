// Fuzzes the login-token decoding of the desktop program
// (client::extract_key_from_data) and the text codecs under it
// (client/text_codecs.h), each against what its declaration promises:
//
//  - extract_key_from_data throws nothing, for any bytes and either form
//    of the message; a JSON object sent the way a browser sends it (twice
//    percent-encoded in a request line) decodes to its own members; a
//    deeply nested value costs no stack (the harness can build one far
//    deeper than an input of libFuzzer's size could hold);
//  - PercentDecode gives well-formed UTF-8, undoes a percent-encoding of
//    any UTF-8 text, and leaves text without "%" as it was;
//  - DecodeUtf8Lossy gives well-formed UTF-8 and keeps well-formed UTF-8
//    as it was; IsValidUtf8 agrees with the lossy decoding;
//  - Base64Decode takes exactly the standard Base64 texts (checked by a
//    small decoder of our own) and undoes Base64Encode.
//
// Input: byte 0 holds flags (bit 0: the library form of the message;
// bits 1 to 7 all set: also a deeply nested message, encoded when bit 0
// is set), the rest is the message or text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/file_utils.h"
#include "client/text_codecs.h"
#include "fuzz/support/fuzz_support.h"

namespace {

using fuzz_support::Finding;
using nlohmann::json;

std::string PercentEncodeAll(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

// Standard Base64 (RFC 4648, "=" padding, nothing else allowed), written
// apart from the product's OpenSSL-based codec.
std::optional<std::string> ReferenceBase64Decode(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::string out;
  uint32_t bits = 0;
  int held = 0;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    const size_t value = kAlphabet.find(text[i]);
    if (value == std::string_view::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xff);
    }
  }
  return out;
}

void CheckCodecs(std::string_view text) {
  const std::string lossy = client::DecodeUtf8Lossy(text);
  if (!client::IsValidUtf8(lossy)) Finding("DecodeUtf8Lossy gave ill-formed UTF-8", lossy, text);
  if (client::IsValidUtf8(text) != (lossy == text)) Finding("IsValidUtf8 disagrees with DecodeUtf8Lossy", lossy, text);

  const std::string decoded = client::PercentDecode(text);
  if (!client::IsValidUtf8(decoded)) Finding("PercentDecode gave ill-formed UTF-8", decoded, text);
  if (text.find('%') == std::string_view::npos && decoded != lossy) {
    Finding("PercentDecode changed text without a percent sign", decoded, text);
  }
  if (client::PercentDecode(PercentEncodeAll(lossy)) != lossy) Finding("PercentDecode does not undo an encoding", "", text);

  const std::optional<std::string> base64 = client::Base64Decode(text);
  const std::optional<std::string> reference = ReferenceBase64Decode(text);
  if (base64 != reference) {
    Finding("Base64Decode disagrees with the reference decoder",
            std::string(base64 ? "took it" : "refused it") + ", the reference " + (reference ? "took it" : "refused it"),
            text);
  }
  const std::string encoded = client::Base64Encode(text);
  if (client::Base64Decode(encoded) != std::string(text) || ReferenceBase64Decode(encoded) != std::string(text)) {
    Finding("Base64Decode does not undo Base64Encode", encoded, text);
  }
}

// A JSON object sent as the browser sends it must come back member by member.
void CheckRoundTrip(std::string_view text) {
  json object = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return;
  const std::string encoded = PercentEncodeAll(PercentEncodeAll(object.dump()));
  client::LoginToken expected;
  if (object.contains("Email")) expected.email = object["Email"];
  if (object.contains("Token")) expected.token = object["Token"];
  if (object.contains("Profile")) expected.profile = object["Profile"];
  const client::LoginToken from_request = client::extract_key_from_data("GET /" + encoded + " HTTP/1.1\r\nHost: x\r\n", false);
  const client::LoginToken from_library = client::extract_key_from_data("/" + encoded, true);
  if (!(from_request == expected) || !(from_library == expected)) {
    Finding("a well-formed login-token message did not decode to its members", object.dump(), text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool library = (flags & 1) != 0;

  // Must never throw: an exception here would end the program's listener.
  client::extract_key_from_data(text, library);

  if ((flags & 0xfe) == 0xfe) {
    // {"Profile": [[[...]]], ...} nested 8192 levels deep (deeper than an
    // input of libFuzzer's size could be), plain or encoded: linear work
    // and no deep recursion, as promised. Rare, as it is slow to run.
    const size_t depth = 8192;
    std::string deep = "{\"Email\":\"a\",\"Token\":\"b\",\"Profile\":" + std::string(depth, '[') +
                       std::string(text.substr(0, 16)) + std::string(depth, ']') + "}";
    client::extract_key_from_data("/" + ((flags & 1) ? PercentEncodeAll(deep) : deep), true);
  }

  CheckCodecs(text);
  CheckRoundTrip(text);
  return 0;
}
