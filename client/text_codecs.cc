/*
 * Converts bytes to Base64 and back through OpenSSL, and turns arbitrary or percent-encoded bytes
 * into well-formed UTF-8. The Base64 decoder checks the whole text first, then feeds it to OpenSSL
 * in fixed chunks through a stack buffer. Percent-decoding collects raw bytes and hands them to
 * the lossy UTF-8 reader, which relies on the shared scanner for where each sequence ends. No
 * state is kept between calls.
 */
#include "client/text_codecs.h"

#include <openssl/evp.h>

#include <cstddef>

#include "common/utf8.h"

namespace client {
namespace {

// OpenSSL's block calls take int lengths; chunks keep any input size safe.
// Multiples of 3 (encode) and 4 (decode) so that no chunk but the last pads.
constexpr size_t kEncodeChunk = 3 * 4096;
constexpr size_t kDecodeChunk = 4 * 4096;

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

bool IsBase64Letter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// The number of "=" at the end, or -1 when the text is not standard Base64.
int CheckBase64(std::string_view text) {
  if (text.size() % 4 != 0) return -1;
  int padding = 0;
  // The length is 0 or at least 4 here, so reading the second-last character stays in bounds. An
  // "=" further forward, as in "====", fails the letter check below.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    if (!IsBase64Letter(static_cast<unsigned char>(text[i]))) return -1;
  }
  return padding;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  // The extra byte holds the NUL that EVP_EncodeBlock writes after its output: a full chunk of
  // 12288 bytes gives 16384 letters plus that NUL.
  unsigned char block[kEncodeChunk / 3 * 4 + 1];
  for (size_t at = 0; at < bytes.size(); at += kEncodeChunk) {
    const std::string_view chunk = bytes.substr(at, kEncodeChunk);
    const int written = EVP_EncodeBlock(block, reinterpret_cast<const unsigned char*>(chunk.data()),
                                        static_cast<int>(chunk.size()));
    out.append(reinterpret_cast<const char*>(block), static_cast<size_t>(written));
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  const int padding = CheckBase64(text);
  if (padding < 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned char block[kDecodeChunk / 4 * 3];
  for (size_t at = 0; at < text.size(); at += kDecodeChunk) {
    const std::string_view chunk = text.substr(at, kDecodeChunk);
    const int written = EVP_DecodeBlock(block, reinterpret_cast<const unsigned char*>(chunk.data()),
                                        static_cast<int>(chunk.size()));
    if (written < 0) return std::nullopt;
    out.append(reinterpret_cast<const char*>(block), static_cast<size_t>(written));
  }
  // EVP_DecodeBlock counts the padding as zero bytes of output.
  out.resize(out.size() - static_cast<size_t>(padding));
  return out;
}

bool IsValidUtf8(std::string_view bytes) { return common::FindInvalidUtf8(bytes) == std::string_view::npos; }

std::string DecodeUtf8Lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t at = 0; at < bytes.size();) {
    const common::Utf8Scan scan = common::ScanUtf8(bytes, at);
    if (scan.valid) {
      out.append(bytes.substr(at, scan.length));
    } else {
      out.append(kReplacement);
    }
    at += scan.length;
  }
  return out;
}

std::string PercentDecode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '%' && at + 2 < text.size() && HexValue(text[at + 1]) >= 0 &&
        HexValue(text[at + 2]) >= 0) {
      // For "%2F" this gives 2 * 16 + 15 = 47, the byte "/". A decoded "%" is not looked at again,
      // so "%252F" becomes "%2F" in one pass.
      bytes.push_back(static_cast<char>(HexValue(text[at + 1]) * 16 + HexValue(text[at + 2])));
      at += 2;
    } else {
      bytes.push_back(text[at]);
    }
  }
  // Read as UTF-8 only once all bytes are together: "%C3%A9" is one character, but each of its
  // bytes alone would be ill-formed.
  return DecodeUtf8Lossy(bytes);
}

}  // namespace client
