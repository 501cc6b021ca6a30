/*
 * Pins the exact JSON text written for a function tool and the wording of service-side errors, so
 * that a change in either shows up as a failed comparison.
 */
#include "qb-ai-api-bridge/neutral/tools.h"

#include <gtest/gtest.h>

#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::neutral {
namespace {

using wire::testing::compact;
using wire::testing::j;

// Absent parameters, an empty object and the non-object `true` come out as the same empty object
// schema, while a schema that has a "type" stays as given, with no "properties" added. An empty
// description and a false strict are still written, since being set is what counts; the {"x", 1}
// entry does not reach the output.
TEST(OpenAiToolsTest, ChatFunctionToolJson) {
  struct Case {
    BridgeTool tool;
    std::string_view written;
  } cases[] = {
      {{"f", std::nullopt, std::nullopt, {}, std::nullopt},
       R"({"type":"function","function":{"name":"f","parameters":{"type":"object","properties":{}}}})"},
      {{"f", "", j("{}"), {{"x", 1}}, false},
       R"({"type":"function","function":{"name":"f","description":"","parameters":{"type":"object","properties":{}},"strict":false}})"},
      {{"f", std::nullopt, Json(true), {}, std::nullopt},
       R"({"type":"function","function":{"name":"f","parameters":{"type":"object","properties":{}}}})"},
      {{"f", "d", j(R"({"type":"object","$defs":{"a":1}})"), {}, true},
       R"({"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object","$defs":{"a":1}},"strict":true}})"},
  };
  // The comparison is on text, so key order counts as well as content.
  for (const auto& c : cases) {
    EXPECT_EQ(compact(tools::function_tool_json(c.tool)), c.written) << c.written;
  }
}

TEST(ServiceSideErrorTest, DisplayTexts) {
  EXPECT_EQ(ServiceSideError::invalid_registration("dup").message(),
            "invalid service-side capability registration: dup");
  EXPECT_EQ(ServiceSideError::rejected_input("inspect", "too big").message(),
            "service-side capability 'inspect' rejected input: too big");
  EXPECT_EQ(ServiceSideError::failed("describe", "down").message(),
            "service-side capability 'describe' failed: down");
  EXPECT_EQ(ServiceSideError::failed("d", "x").kind(), ServiceSideError::Kind::Failed);
}

}  // namespace
}  // namespace qb::api_bridge::neutral
