#include "client/json_line.h"

#include <string>

#include <gtest/gtest.h>

#include "client/config_manager.h"

namespace client {
namespace {

using nlohmann::ordered_json;

TEST(JsonLine, DefaultsGiveTheNewFileLine) {
  EXPECT_EQ(
      "{\"reconnect\": true, \"profile\": {}, \"disconnect\": 0, \"override_manual_dns\": true, "
      "\"show_notification\": true, \"show_connection_window\": true, \"profiles_reverse_sort_flag\": false, "
      "\"allow_legacy_https\": true, \"hide_sys_use_notif\": false, \"check_reachability\": true}",
      ToJsonLine(DEFAULT_DICT));
}

TEST(JsonLine, SeparatorsOrderAndEscapes) {
  struct Case {
    std::string name, json_in, line;
  };
  // Some values come back spelled differently: 1e16 becomes 1e+16, and the optional escape \/
  // becomes a plain slash.
  const Case kCases[] = {
      {"scalars", R"([null,true,false,0,-7,2.5,1.0,1e-07,1e16,"s"])",
       R"([null, true, false, 0, -7, 2.5, 1.0, 1e-07, 1e+16, "s"])"},
      {"empty containers", R"({"a":{},"b":[],"c":[{}]})", R"({"a": {}, "b": [], "c": [{}]})"},
      {"member order kept", R"({"z":1,"a":2,"m":{"y":1,"b":2}})", R"({"z": 1, "a": 2, "m": {"y": 1, "b": 2}})"},
      {"non-ASCII as escapes", "{\"k\\u00e9y\":\"caf\xC3\xA9 \xE2\x82\xAC\"}", R"({"k\u00e9y": "caf\u00e9 \u20ac"})"},
      {"surrogate pair", "[\"\xF0\x9F\x98\x80\"]", R"(["\ud83d\ude00"])"},
      {"short and long control escapes", R"(["\b\t\n\f\r\u0001\u001f"])", R"(["\b\t\n\f\r\u0001\u001f"])"},
      {"quote, backslash, slash, DEL", R"(["q\"b\\s\/x\u007f"])", R"(["q\"b\\s/x\u007f"])"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.line, ToJsonLine(ordered_json::parse(c.json_in)));
  }
  // The unordered form, for the login-token values in log lines.
  EXPECT_EQ(R"({"a": [1, "\u00e9"]})", ToJsonLine(nlohmann::json::parse("{\"a\":[1,\"\xC3\xA9\"]}")));
}

TEST(JsonLine, IllFormedUtf8BecomesReplacementEscape) {
  // Built in memory because parse() would already refuse the lone FF byte.
  ordered_json value = {{"k", "a\xFFz"}};
  EXPECT_EQ(R"({"k": "a\ufffdz"})", ToJsonLine(value));
}

TEST(JsonLine, DeepNestingNeedsNoStack) {
  // A writer that called itself once per level would run out of stack here. Nested arrays without
  // a second element need no separators, so the input text is also the expected output.
  constexpr size_t kDepth = 1000000;
  const std::string text = std::string(kDepth, '[') + std::string(kDepth, ']');
  const ordered_json value = ordered_json::parse(text);
  EXPECT_EQ(text, ToJsonLine(value));
}

}  // namespace
}  // namespace client
