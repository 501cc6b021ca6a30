/*
 * Exercises the two tool readers and the Responses writer on small JSON literals, comparing either
 * whole records, single fields or the compact text of the output. The compact comparisons also pin
 * key order.
 */
#include "qb-ai-api-bridge/openai/tools.h"

#include <gtest/gtest.h>

#include "qb-ai-api-bridge/neutral/schema.h"
#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::openai {
namespace {

using json::Json;
using neutral::ApiType;
using neutral::BridgeTool;
using neutral::HostedToolKind;
using wire::testing::compact;
using wire::testing::j;

TEST(OpenAiToolsTest, FunctionToolsInNestedAndFlatForm) {
  BridgeTool want{"lookup", "find", j(R"({"type":"object"})"), {}, true};
  EXPECT_EQ(tools::read_function_tool(j(R"({"type":"function","function":{
      "name":"lookup","description":"find","parameters":{"type":"object"},"strict":true}})")),
            want);
  EXPECT_EQ(tools::read_function_tool(j(R"({"type":"function","name":"lookup",
      "description":"find","parameters":{"type":"object"},"strict":true})")),
            want);
  // The name loses its surrounding whitespace, including the no-break space U+00A0. "input_schema"
  // stands in for "parameters" and is kept even as a string, while a "strict" or "description" of
  // the wrong type is dropped without failing the tool.
  auto trimmed = tools::read_function_tool(
      j(R"({"name":"\u00a0 f \t","input_schema":"s","strict":"yes","description":3})"));
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->name, "f");
  EXPECT_EQ(trimmed->parameters, Json("s"));
  EXPECT_EQ(trimmed->strict, std::nullopt);
  EXPECT_EQ(trimmed->description, std::nullopt);
  // Refused in turn: a name that is blank once trimmed, a name that is not a string, a type other
  // than "function" despite a good name, and a value that is not an object.
  for (std::string_view refused : {R"({"type":"function","function":{"name":"  "}})",
                                   R"({"name":5})", R"({"type":"web_search","name":"w"})", "[]"}) {
    EXPECT_EQ(tools::read_function_tool(j(refused)), std::nullopt) << refused;
  }
}

TEST(OpenAiToolsTest, HostedToolsKeepTheirOptionsAndRawObject) {
  auto tool = tools::read_hosted_tool(
      j(R"({"type":"web_search_preview","search_context_size":"low","name":" s "})"));
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->kind, HostedToolKind::WebSearch);
  EXPECT_EQ(tool->tool_type, "web_search_preview");
  // Unlike a function tool's name, a hosted tool's name keeps its spaces.
  EXPECT_EQ(tool->name, " s ");
  // The config leaves out "type" and "name", which have fields of their own; raw keeps them.
  EXPECT_EQ(compact(tool->config), R"({"search_context_size":"low"})");
  EXPECT_EQ(compact(tool->raw),
            R"({"type":"web_search_preview","search_context_size":"low","name":" s "})");
  EXPECT_EQ(tool->origin, ApiType::OpenAiResponses);

  auto bare = tools::read_hosted_tool(j(R"({"type":"code_interpreter"})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->kind, HostedToolKind::CodeInterpreter);
  // With no options left over, config is null and not an empty object.
  EXPECT_TRUE(bare->config.is_null());
  EXPECT_FALSE(tools::read_hosted_tool(j(R"({"type":"function","name":"f"})")));
  // A known kind with a date suffix is not matched by its prefix.
  EXPECT_FALSE(tools::read_hosted_tool(j(R"({"type":"web_search_20250305"})")));
}

TEST(OpenAiToolsTest, ResponsesFunctionToolAlwaysHasObjectParameters) {
  BridgeTool bare{"f", std::nullopt, std::nullopt, {}, std::nullopt};
  EXPECT_EQ(compact(tools::write_responses_function_tool(bare)),
            R"({"type":"function","name":"f","parameters":{"type":"object","properties":{}}})");
  // One member is enough for the schema to be kept as given, without "properties" being added.
  BridgeTool full{"f", "d", j(R"({"type":"object","required":[]})"), {}, false};
  EXPECT_EQ(
      compact(tools::write_responses_function_tool(full)),
      R"({"type":"function","name":"f","description":"d","parameters":{"type":"object","required":[]},"strict":false})");
  // An empty object has no members, so it is replaced just as absent parameters are.
  BridgeTool odd{"f", std::nullopt, j("{}"), {}, std::nullopt};
  EXPECT_EQ(compact(tools::write_responses_function_tool(odd)["parameters"]),
            compact(neutral::schema::object_schema()));
}

}  // namespace
}  // namespace qb::api_bridge::openai
