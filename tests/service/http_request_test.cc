/*
 * Feeds literal request heads to the functions that find the end of a head, parse it and read its
 * content length. Refusals come back as values, an empty optional or another variant alternative,
 * so the tests check which one is held before they look inside.
 */
#include "service/http_request.h"

#include <gtest/gtest.h>

namespace service {
namespace {

TEST(HttpRequest, FindsTheEndOfTheHead) {
  EXPECT_EQ(std::nullopt, FindHeadEnd("GET / HTTP/1.0\r\n"));
  // Two bare line feeds do not count as the blank line.
  EXPECT_EQ(std::nullopt, FindHeadEnd("GET / HTTP/1.0\n\n"));
  // The result is the offset just past the blank line, where the body starts: 14 characters of
  // request line and two line ends of 2 make 18.
  EXPECT_EQ(18u, FindHeadEnd("GET / HTTP/1.0\r\n\r\nbody"));
}

TEST(HttpRequest, ParsesWellFormedHeads) {
  // The odd spelling is deliberate: the lookup must ignore case, and the blanks around 12 must be
  // gone from the value. A header with an empty value yields "", which differs from the nullopt of
  // an absent one.
  auto parsed = ParseHead("POST /a?b=c HTTP/1.1\r\nHost: x\r\ncontent-length:  12 \r\nX-Empty:\r\n\r\n");
  ASSERT_TRUE(std::holds_alternative<RequestHead>(parsed));
  const RequestHead& head = std::get<RequestHead>(parsed);
  EXPECT_EQ("POST", head.method);
  EXPECT_EQ("/a?b=c", head.target);
  EXPECT_EQ("HTTP/1.1", head.version);
  EXPECT_EQ("12", head.Header("Content-Length"));
  EXPECT_EQ("", head.Header("x-empty"));
  EXPECT_EQ(std::nullopt, head.Header("Missing"));
}

// A head read a few bytes at a time is scanned from where the last read
// left off, and the blank line is found wherever the reads split it.
TEST(HttpRequest, HeadEndFoundAcrossReads) {
  // The blank line's four bytes lie at 20 to 23, after a stray carriage return, so the end is 24.
  // The extra line end behind them forms a second match ending at 26, which a scan resumed too
  // late could report instead.
  const std::string head = "GET / HTTP/1.0\r\nA: \r\r\n\r\n\r\nbody";
  for (size_t step = 1; step <= 5; ++step) {
    std::string in;
    size_t resume = 0;
    std::optional<size_t> end;
    for (size_t at = 0; at < head.size() && !end; at += step) {
      in += head.substr(at, step);
      end = FindHeadEnd(in, resume);
      // The resume point must leave room for a terminator that is partly read. In steps of 3, the
      // first 21 bytes end with its first carriage return, so a scan resumed at 21 would miss it.
      if (!end) resume = HeadScanResume(in.size());
    }
    EXPECT_EQ(FindHeadEnd(head), end) << "step " << step;
  }
  EXPECT_EQ(std::nullopt, FindHeadEnd("\r\n\r\n", 10)) << "a resume point past the end finds nothing";
}

TEST(HttpRequest, RefusesMalformedHeads) {
  // Each case ends with a blank line, so the head is complete and the refusal must come from the
  // defect noted beside it.
  const char* kCases[] = {
      "GET /\r\n\r\n",                                    // two words
      "GET / HTTP/1.0 extra\r\n\r\n",                     // four words
      "GET  / HTTP/1.0\r\n\r\n",                          // empty target
      "GET / HTTP/2\r\n\r\n",                             // version
      "G(T / HTTP/1.0\r\n\r\n",                           // method not a token
      "GET /\x01 HTTP/1.0\r\n\r\n",                       // control byte in the target
      "GET / HTTP/1.0\nHost: x\r\n\r\n",                  // bare line feed
      "GET / HTTP/1.0\r\nHost x\r\n\r\n",                 // no colon
      "GET / HTTP/1.0\r\n Host: x\r\n\r\n",               // folded line
      "GET / HTTP/1.0\r\nHo st: x\r\n\r\n",               // blank in the name
      "GET / HTTP/1.0\r\nHost: a\rb\r\n\r\n",             // carriage return in a value
      "GET / HTTP/1.0\r\nHost: a\x7f\r\n\r\n",            // DEL in a value
      "\r\n\r\n",                                         // nothing
  };
  for (const char* head : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(head)));
    EXPECT_TRUE(std::holds_alternative<MalformedHead>(ParseHead(head)));
  }
}

TEST(HttpRequest, HeaderCountIsBounded) {
  std::string head = "GET / HTTP/1.0\r\n";
  // The names all differ, so the refusal below is due to the one header over the limit and not to
  // a repeated name.
  for (size_t i = 0; i < kMaxHeaderCount; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_TRUE(std::holds_alternative<RequestHead>(ParseHead(head + "\r\n")));
  EXPECT_TRUE(std::holds_alternative<MalformedHead>(ParseHead(head + "X-last: v\r\n\r\n")));
}

TEST(HttpRequest, ContentLength) {
  struct Case {
    std::vector<std::string> values;  // one header each
    std::optional<size_t> length;     // nullopt: refused
  };
  // The largest length accepted is 16777216 (16 MiB), and one more is refused. The 29 nines
  // overflow 64 bits and must be refused, not wrapped to a small number. An empty list means no
  // such header at all, and two headers are refused even when they agree.
  const Case kCases[] = {
      {{"0"}, 0},
      {{"17"}, 17},
      {{"000017"}, 17},
      {{"16777216"}, 16777216},
      {{"16777217"}, std::nullopt},
      {{"1000000000000"}, std::nullopt},
      {{"99999999999999999999999999999"}, std::nullopt},
      {{}, std::nullopt},
      {{""}, std::nullopt},
      {{"-1"}, std::nullopt},
      {{"+5"}, std::nullopt},
      {{"1_0"}, std::nullopt},
      {{"0x10"}, std::nullopt},
      {{"5 5"}, std::nullopt},
      {{"5", "5"}, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.values));
    // Filled in by hand, without ParseHead, so that ContentLength alone decides about each value.
    RequestHead head;
    head.method = "POST";
    for (const std::string& value : c.values) head.headers.emplace_back("Content-Length", value);
    auto length = ContentLength(head);
    if (c.length) {
      ASSERT_TRUE(std::holds_alternative<size_t>(length));
      EXPECT_EQ(*c.length, std::get<size_t>(length));
    } else {
      EXPECT_TRUE(std::holds_alternative<BadContentLength>(length));
    }
  }
}

}  // namespace
}  // namespace service
