#include "core/log/log.h"

#include <gtest/gtest.h>

namespace qb::log {
namespace {

TEST(LogFormat, FieldsFollowTheMessage) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {format_event("common::config", "settings written", {}), "common::config: settings written"},
      {format_event("common::fs", "write failed", {{"path", "/tmp/a.json"}, {"error", "denied"}}),
       "common::fs: write failed path=/tmp/a.json error=denied"},
      // Values that could blur the line's layout are quoted and escaped.
      {format_event("t", "m", {{"path", "/a b"}, {"v", ""}, {"s", "x\n\"y\"\\"}}),
       R"(t: m path="/a b" v="" s="x\n\"y\"\\")"},
      // Only \n \r \t have short escapes; other controls and DEL are \u00xx in lower case, and
      // bytes that are not UTF-8 are kept.
      {format_event("t", "m", {{"c", "\b\f\x01\x7f\t\r"}, {"u", "\xC3\xA9\xFF"}}),
       "t: m c=\"\\u0008\\u000c\\u0001\\u007f\\t\\r\" u=\xC3\xA9\xFF"},
      // Secret values never reach the line.
      {format_event("t", "m",
                    {{"token", "abc"},
                     {"bridge_token", "abc"},
                     {"Authorization", "Bearer abc"},
                     {"api_key", "sk-1"},
                     {"client_secret", "s"},
                     {"key", "PATH"}}),
       "t: m token=[redacted] bridge_token=[redacted] Authorization=[redacted] "
       "api_key=[redacted] client_secret=[redacted] key=PATH"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LogCapture, RecordsEveryLevelWithFields) {
  CaptureSink capture;
  debug("common::test", "value {}", 42);
  write(Level::Warn, "server", "failed", {{"path", "p"}});
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::Debug);
  EXPECT_EQ(records[0].message, "value 42");
  EXPECT_EQ(records[1].target, "server");
  ASSERT_EQ(records[1].fields.size(), 1u);
  EXPECT_EQ(records[1].fields[0].value, "p");
  EXPECT_TRUE(capture.contains("value 4"));
}

}  // namespace
}  // namespace qb::log
