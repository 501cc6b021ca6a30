/*
 * Checks how Gemini tool declarations, parameter schemas and tool configurations are read into the
 * neutral form. Two of the tests run tables of JSON text against expected results and print the
 * input when a row fails; the schema test calls parameters_schema directly. Results holding JSON
 * are compared as compact text, so the order of members counts as well as their values.
 */
#include "qb-ai-api-bridge/gemini_generate_content/tools.h"

#include <gtest/gtest.h>

#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge::gemini_generate_content {
namespace {

using json::Json;
using neutral::ToolChoice;
using wire::testing::compact;
using wire::testing::j;

TEST(GeminiToolsTest, FunctionDeclarations) {
  // Each row pairs a declaration with the compact array built from the tool below. The rows cover
  // rejected names, fields of the wrong type, normalised schemas and the precedence between
  // "parameters" and the JSON Schema keys.
  struct Case {
    std::string_view declaration;
    std::optional<std::string_view> tool;  // name, description and parameters; none: skipped
  } cases[] = {
      {R"({"name":5})", std::nullopt},
      {R"({"description":"d"})", std::nullopt},
      {"[]", std::nullopt},
      {R"({"name":""})", R"(["",null,null])"},
      {R"({"name":" f ","description":3,"parameters":null})",
       R"([" f ",null,{"type":"object","properties":{}}])"},
      {R"({"name":"f","description":"d","parameters":{"type":"NUMBER"}})",
       R"(["f","d",{"type":"number"}])"},
      {R"({"name":"f","parameters":{"properties":{"a":{"type":"integer"}},"additionalProperties":false}})",
       R"(["f",null,{"properties":{"a":{"type":"integer"}},"type":"object"}])"},
      {R"({"name":"f","parameters":{"$ref":"#/x"}})", R"(["f",null,{"type":"object"}])"},
      // Plain JSON Schema is already the neutral form: kept whole, refs and all.
      {R"({"name":"f","parametersJsonSchema":{"type":"object","properties":{"a":{"$ref":"#/$defs/a"}},"$defs":{"a":{"type":"string"}},"additionalProperties":false}})",
       R"(["f",null,{"type":"object","properties":{"a":{"$ref":"#/$defs/a"}},"$defs":{"a":{"type":"string"}},"additionalProperties":false}])"},
      {R"({"name":"f","parameters_json_schema":{"type":"object"}})",
       R"(["f",null,{"type":"object"}])"},
      {R"({"name":"f","parametersJsonSchema":{"type":"integer"},"parameters":{"type":"STRING"}})",
       R"(["f",null,{"type":"string"}])"},
      // The JSON Schema form is read when "parameters" is absent.
      {R"({"name":"f","parametersJsonSchema":{"type":"object","properties":{"a":{"type":"string"}},"required":["a"]}})",
       R"(["f",null,{"type":"object","properties":{"a":{"type":"string"}},"required":["a"]}])"},
      {R"({"name":"f","parameters":{"type":"object"},"parametersJsonSchema":{"type":"string"}})",
       R"(["f",null,{"type":"object"}])"},
  };
  for (const auto& c : cases) {
    auto tool = gemini_generate_content::tools::function_declaration_from_json(j(c.declaration));
    // ASSERT stops the test on a mismatch, so past this point either both sides are absent or both
    // are there, and *c.tool can be read after the `continue`.
    ASSERT_EQ(tool.has_value(), c.tool.has_value()) << c.declaration;
    if (!tool) continue;
    // An absent description or absent parameters become null in the array, so a bare {"name":""}
    // compares as ["",null,null].
    Json got = Json::array({tool->name, tool->description ? Json(*tool->description) : Json(),
                            tool->parameters.value_or(Json())});
    EXPECT_EQ(compact(got), *c.tool) << c.declaration;
    // None of the declarations sets these two, so they must keep the values of a fresh BridgeTool.
    EXPECT_EQ(tool->strict, std::nullopt);
    EXPECT_TRUE(tool->extensions.empty());
  }
}

// The result is a JSON object in each case here, but its "type" need not be "object": the array
// schema keeps its own type.
TEST(GeminiToolsTest, ParametersSchemaIsAlwaysAnObject) {
  using gemini_generate_content::tools::parameters_schema;
  // std::nullopt makes a temporary optional and so reaches the rvalue overload, while the two
  // calls below pass a Json and reach the const Json& one.
  EXPECT_EQ(compact(parameters_schema(std::nullopt)), R"({"type":"object","properties":{}})");
  // A given but empty schema gains only a type; the "properties" member appears when the
  // parameters are absent.
  EXPECT_EQ(compact(parameters_schema(j("{}"))), R"({"type":"object"})");
  // Normalising also works below the top level: the empty "items" schema becomes a string schema.
  EXPECT_EQ(compact(parameters_schema(j(R"({"type":"array","items":{}})"))),
            R"({"type":"array","items":{"type":"string"}})");
}

TEST(GeminiToolsTest, ToolConfigurations) {
  // An expected nullopt means that the configuration expresses no choice, which differs from
  // ToolChoice::none(), the explicit "NONE" mode. The "ANY" rows vary the name list: the first
  // string is taken, and an empty list, a leading number or null falls back to required.
  struct Case {
    std::string_view config;
    std::optional<ToolChoice> choice;
  } cases[] = {
      {R"({"functionCallingConfig":{"mode":"AUTO"}})", ToolChoice::automatic()},
      {R"({"functionCallingConfig":{"mode":"NONE"}})", ToolChoice::none()},
      {R"({"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":["f","g"]}})",
       ToolChoice::function("f")},
      {R"({"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":[]}})",
       ToolChoice::required()},
      {R"({"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":[1,"g"]}})",
       ToolChoice::required()},
      {R"({"functionCallingConfig":{"mode":"ANY","allowed_function_names":["h"]}})",
       ToolChoice::function("h")},
      {R"({"function_calling_config":{"mode":"ANY","allowed_function_names":["h"]}})",
       ToolChoice::function("h")},
      {R"({"functionCallingConfig":{"mode":"ANY","allowedFunctionNames":null,"allowed_function_names":["h"]}})",
       ToolChoice::required()},
      {R"({"functionCallingConfig":{"mode":"any"}})", std::nullopt},
      {R"({"functionCallingConfig":{"mode":"VALIDATED"}})", std::nullopt},
      {R"({"functionCallingConfig":{"mode":1}})", std::nullopt},
      // A present first key decides, whatever its value.
      {R"({"functionCallingConfig":null,"function_calling_config":{"mode":"AUTO"}})", std::nullopt},
      {R"({})", std::nullopt},
      {R"("AUTO")", std::nullopt},
  };
  for (const auto& c : cases) {
    // The function takes a pointer, so the parsed value needs a named variable that outlives the
    // call.
    Json config = j(c.config);
    EXPECT_EQ(gemini_generate_content::tools::tool_choice_from_config(&config), c.choice)
        << c.config;
  }
  // A null pointer stands for a body without a tool configuration; no JSON text in the table can
  // express it.
  EXPECT_EQ(gemini_generate_content::tools::tool_choice_from_config(nullptr), std::nullopt);
}

}  // namespace
}  // namespace qb::api_bridge::gemini_generate_content
