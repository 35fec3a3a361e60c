#include "service/exit_listener.h"

#include <gtest/gtest.h>

namespace service {
namespace {

TEST(ExitNotification, ParsesTheProcessId) {
  struct Case {
    const char* head;
    std::optional<int> pid;
  };
  const Case kCases[] = {
      {"GET /?propid=4242 HTTP/1.1\r\nHost: 127.0.0.1:15395\r\n\r\n", 4242},
      {"GET /?propid=17&x=1 HTTP/1.0\r\n\r\n", 17},
      {"GET /?propid=0 HTTP/1.1\r\n\r\n", std::nullopt},
      {"GET /?propid=-5 HTTP/1.1\r\n\r\n", std::nullopt},
      {"GET /?propid=12x HTTP/1.1\r\n\r\n", std::nullopt},
      {"GET /?propid= HTTP/1.1\r\n\r\n", std::nullopt},
      {"GET /?propid=99999999999 HTTP/1.1\r\n\r\n", std::nullopt},
      {"POST /?propid=1 HTTP/1.1\r\n\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.pid, ParseExitNotification(c.head)) << c.head;
  }
}

}  // namespace
}  // namespace service
