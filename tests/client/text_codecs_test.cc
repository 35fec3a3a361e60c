/*
 * Checks the byte and text conversions: Base64 in both directions, UTF-8 validation and repair,
 * and percent decoding. Base64Decode is strict and answers nullopt for malformed text, while the
 * UTF-8 and percent functions accept any bytes and put U+FFFD where a sequence is broken.
 * PercentDecode applies the same UTF-8 repair to its result, so its cases build on those of
 * DecodeUtf8Lossy.
 */
#include "client/text_codecs.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace client {
namespace {

constexpr char kFffd[] = "\xEF\xBF\xBD";

TEST(Base64, KnownVectorsBothWays) {
  struct Case {
    std::string bytes, text;
  };
  // The last entry gives its length because a plain literal would end at the leading zero byte.
  const Case kCases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xC3\xA9", "w6k="},
      {std::string("\x00\xFF\xFE", 3), "AP/+"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.text, Base64Encode(c.bytes));
    EXPECT_EQ(c.bytes, Base64Decode(c.text));
  }
}

TEST(Base64, LongInputCrossesChunksWithoutLineBreaks) {
  std::string bytes;
  // The cast keeps the low eight bits, and since 7 is odd the bytes run through all 256 values
  // before they repeat.
  for (int i = 0; i < 100001; ++i) bytes.push_back(static_cast<char>(i * 7));
  const std::string text = Base64Encode(bytes);
  // Every started group of three bytes gives four characters: 100001 bytes make 33334 groups, so
  // 133336 characters.
  EXPECT_EQ((bytes.size() + 2) / 3 * 4, text.size());
  EXPECT_EQ(std::string::npos, text.find('\n'));
  EXPECT_EQ(bytes, Base64Decode(text));
}

TEST(Base64, RejectsEverythingButTheStandardForm) {
  const char* const kCases[] = {
      "Zg",        // length not a multiple of four
      "Zg=",       //
      "Z===",      // too much padding
      "====",      //
      "Zg==Zg==",  // padding inside
      "Zm9v\n",    // line break
      " Zm9v",     // blank
      "Zm-v",      // URL-safe alphabet
      "Zm9v\x80",  //
  };
  for (const char* text : kCases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(std::nullopt, Base64Decode(text));
  }
}

TEST(Utf8, ValidityAndMaximalSubpartReplacement) {
  struct Case {
    std::string name, bytes, lossy;
  };
  const std::string r = kFffd;
  // One U+FFFD stands for the longest prefix that could still have become a character. E2 82 is
  // such a prefix and gives one mark, but 80 can never follow E0, so E0 80 80 gives three.
  const Case kCases[] = {
      {"ascii", "abc", "abc"},
      {"two-byte", "\xC3\xA9", "\xC3\xA9"},
      {"three-byte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"lone continuation", "a\x80z", "a" + r + "z"},
      {"overlong two-byte", "\xC0\x80", r + r},
      {"overlong three-byte", "\xE0\x80\x80", r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"invalid lead", "\xF5\x80", r + r},
      {"truncated three-byte", "\xE2\x82", r},
      {"truncated then ascii", "\xE2\x82" "a", r + "a"},
      {"truncated four-byte", "\xF0\x9F\x98", r},
      {"bad second of four", "\xF0\x28\x8C\xBC", r + "(" + r + r},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Text is valid exactly when the repair leaves it unchanged, so the table needs no separate
    // column for validity.
    EXPECT_EQ(c.bytes == c.lossy, IsValidUtf8(c.bytes));
    EXPECT_EQ(c.lossy, DecodeUtf8Lossy(c.bytes));
  }
}

TEST(PercentDecode, OnePass) {
  struct Case {
    std::string in, out;
  };
  // Incomplete or non-hex escapes stay as written, and a plus sign is not a blank. Repair must
  // follow the decoding of all escapes: %C3%A9 is one letter, although each byte alone would be
  // broken.
  const Case kCases[] = {
      {"", ""},
      {"abc", "abc"},
      {"%41%62", "Ab"},
      {"%7b%7D", "{}"},
      {"a+b", "a+b"},
      {"%", "%"},
      {"%4", "%4"},
      {"%zz%4g", "%zz%4g"},
      {"100%", "100%"},
      {"%2541", "%41"},  // one pass only
      {"%C3%A9", "\xC3\xA9"},
      {"%C3", kFffd},
      {"%ED%A0%80", std::string(kFffd) + kFffd + kFffd},
      {"\xFF", kFffd},  // raw bytes are read as UTF-8 too
      {"%00", std::string(1, '\0')},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.out, PercentDecode(c.in));
  }
}

}  // namespace
}  // namespace client
