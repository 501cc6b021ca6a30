/*
 * Checks the generated parts of workspace records: event ids, workspace, thread and agent ids, and
 * the event head. The id tests strip prefix or hyphens and pass the remaining 32 digits to one
 * shared check. A death test covers the makers when random bytes fail, and the last test covers
 * how ids are read and written as JSON.
 */
#include "core/workspace/event_head.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "core/platform/files.h"
#include "core/workspace/ids.h"

namespace qb::workspace {
namespace {

bool lower_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The version digit is the 13th of the 32 and the variant digit the 17th.
void expect_uuid_v4_digits(std::string_view digits) {
  // Stops this helper before it indexes a text that is too short; the calling test still runs on.
  ASSERT_EQ(digits.size(), 32u) << digits;
  EXPECT_TRUE(lower_hex(digits)) << digits;
  EXPECT_EQ(digits[12], '4') << digits;
  EXPECT_NE(std::string_view("89ab").find(digits[16]), std::string_view::npos) << digits;
}

TEST(EventRecords, GeneratedIdsHaveTheirPrefixAndFreshUuidDigits) {
  struct Case {
    std::string a, b;
    std::string_view prefix;
  };
  // Each row makes two ids of one kind, so that the loop can check that they differ as well as
  // their form.
  const Case cases[] = {
      {new_event_id(), new_event_id(), "evt_"},
      {WorkspaceId::create().as_str(), WorkspaceId::create().as_str(), "ws_"},
      {WorkspaceThreadId::create().as_str(), WorkspaceThreadId::create().as_str(), "wt_"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(c.a, c.b);
    for (const auto& id : {c.a, c.b}) {
      ASSERT_TRUE(id.starts_with(c.prefix)) << id;
      expect_uuid_v4_digits(std::string_view(id).substr(c.prefix.size()));
    }
  }
  // The general workspace has a fixed id with neither prefix nor random digits.
  EXPECT_EQ(general_workspace_id().as_str(), "general");
}

TEST(EventRecords, ThreadAgentIdsAreHyphenatedUuids) {
  const std::string a = ThreadAgentId::create().as_str();
  EXPECT_NE(a, ThreadAgentId::create().as_str());
  ASSERT_EQ(a.size(), 36u) << a;
  std::string digits;
  // Splits the 8-4-4-4-12 form: the four hyphen positions are checked, and the other 32 characters
  // are collected for the digit check.
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(a[i], '-') << a;
    } else {
      digits.push_back(a[i]);
    }
  }
  expect_uuid_v4_digits(digits);
}

// The makers return plain ids with no error channel, so a failed random source must end the
// process with this message.
TEST(EventRecordsDeathTest, NoIdentifierWithoutRandomBytes) {
  // This style runs the death test in a freshly started process instead of continuing in a bare
  // fork, which matters when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // EXPECT_DEATH matches this as a regular expression, hence the escaped parentheses.
  const std::string text =
      "cannot create an identifier: failed to generate random bytes: "
      "Input/output error \\(os error 5\\)";
  const std::function<void()> makers[] = {
      [] { (void)new_event_id(); },
      [] { (void)WorkspaceId::create(); },
      [] { (void)ThreadAgentId::create(); },
  };
  for (const auto& make : makers) {
    // The failing source is set up inside the statement, so it exists only in the child process
    // and leaves the other tests alone.
    EXPECT_DEATH(
        {
          platform::testing::FailingRandomBytes failing(
              std::error_code(EIO, std::system_category()));
          make();
        },
        text);
  }
}

TEST(EventRecords, HeadIsVersionOneWithUtcMilliseconds) {
  const EventHead head = new_event_head();
  EXPECT_EQ(head.schema_version, 1);
  EXPECT_TRUE(head.event_id.starts_with("evt_"));
  const std::string& t = head.occurred_at;
  ASSERT_EQ(t.size(), 24u) << t;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // Builds the expected shape YYYY-MM-DDTHH:MM:SS.mmmZ by index, with '0' standing for any
    // digit.
    const char want = i == 4 || i == 7     ? '-'
                      : i == 10            ? 'T'
                      : i == 13 || i == 16 ? ':'
                      : i == 19            ? '.'
                      : i == 23            ? 'Z'
                                           : '0';
    if (want == '0') {
      EXPECT_TRUE(t[i] >= '0' && t[i] <= '9') << t;
    } else {
      EXPECT_EQ(t[i], want) << t;
    }
  }
  // Fixed-width texts of the same clock order like the times they name.
  EXPECT_LE(head.occurred_at, now_rfc3339());
}

TEST(EventRecords, IdentifiersAreBareJsonStrings) {
  EXPECT_EQ(json::to_json(WorkspaceThreadId("wt_1")), json::Json("wt_1"));
  // An empty string is accepted as an id: reading checks the JSON type, not the form of the text.
  EXPECT_EQ(json::from_json<ThreadAgentId>(json::Json("")).value(), ThreadAgentId(""));
  EXPECT_EQ(json::from_json<WorkspaceId>(json::Json::object()).error().message(),
            "invalid type: map, expected a string");
}

}  // namespace
}  // namespace qb::workspace
