#include "qb-ai-api-bridge/neutral/tools.h"

#include <gtest/gtest.h>

#include "qb-ai-api-bridge/anthropic_messages/request_tools.h"
#include "qb-ai-api-bridge/neutral/schema.h"
#include "qb-ai-api-bridge/openai/tools.h"
#include "qb-ai-api-bridge/wire/test_support.h"

namespace qb::api_bridge {
namespace {

using wire::testing::compact;
using wire::testing::j;

TEST(OpenAiToolsTest, FunctionToolsInNestedAndFlatForm) {
  BridgeTool want{"lookup", "find", j(R"({"type":"object"})"), {}, true};
  EXPECT_EQ(openai_tools::read_function_tool(j(R"({"type":"function","function":{
      "name":"lookup","description":"find","parameters":{"type":"object"},"strict":true}})")),
            want);
  EXPECT_EQ(openai_tools::read_function_tool(j(R"({"type":"function","name":"lookup",
      "description":"find","parameters":{"type":"object"},"strict":true})")),
            want);
  auto trimmed = openai_tools::read_function_tool(
      j(R"({"name":"\u00a0 f \t","input_schema":"s","strict":"yes","description":3})"));
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->name, "f");
  EXPECT_EQ(trimmed->parameters, Json("s"));
  EXPECT_EQ(trimmed->strict, std::nullopt);
  EXPECT_EQ(trimmed->description, std::nullopt);
  for (std::string_view refused : {R"({"type":"function","function":{"name":"  "}})",
                                   R"({"name":5})", R"({"type":"web_search","name":"w"})", "[]"}) {
    EXPECT_EQ(openai_tools::read_function_tool(j(refused)), std::nullopt) << refused;
  }
}

TEST(OpenAiToolsTest, HostedToolsKeepTheirOptionsAndRawObject) {
  auto tool = openai_tools::read_hosted_tool(
      j(R"({"type":"web_search_preview","search_context_size":"low","name":" s "})"));
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->kind, HostedToolKind::WebSearch);
  EXPECT_EQ(tool->tool_type, "web_search_preview");
  EXPECT_EQ(tool->name, " s ");
  EXPECT_EQ(compact(tool->config), R"({"search_context_size":"low"})");
  EXPECT_EQ(compact(tool->raw),
            R"({"type":"web_search_preview","search_context_size":"low","name":" s "})");
  EXPECT_EQ(tool->origin, ApiType::OpenAiResponses);

  auto bare = openai_tools::read_hosted_tool(j(R"({"type":"code_interpreter"})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->kind, HostedToolKind::CodeInterpreter);
  EXPECT_TRUE(bare->config.is_null());
  EXPECT_FALSE(openai_tools::read_hosted_tool(j(R"({"type":"function","name":"f"})")));
  EXPECT_FALSE(openai_tools::read_hosted_tool(j(R"({"type":"web_search_20250305"})")));
}

TEST(OpenAiToolsTest, ResponsesFunctionToolAlwaysHasObjectParameters) {
  BridgeTool bare{"f", std::nullopt, std::nullopt, {}, std::nullopt};
  EXPECT_EQ(compact(openai_tools::write_responses_function_tool(bare)),
            R"({"type":"function","name":"f","parameters":{"type":"object","properties":{}}})");
  BridgeTool full{"f", "d", j(R"({"type":"object","required":[]})"), {}, false};
  EXPECT_EQ(
      compact(openai_tools::write_responses_function_tool(full)),
      R"({"type":"function","name":"f","description":"d","parameters":{"type":"object","required":[]},"strict":false})");
  BridgeTool odd{"f", std::nullopt, j("{}"), {}, std::nullopt};
  EXPECT_EQ(compact(openai_tools::write_responses_function_tool(odd)["parameters"]),
            compact(schema::object_schema()));
}

TEST(AnthropicToolsTest, ReadsCustomAndWebSearchTools) {
  auto custom = anthropic_messages::request::function_tool_from_json(
      j(R"({"name":"f","input_schema":{"type":"object"},"parameters":{"x":1}})"));
  ASSERT_TRUE(custom);
  EXPECT_EQ(compact(*custom->parameters), R"({"type":"object"})");
  EXPECT_FALSE(
      anthropic_messages::request::function_tool_from_json(j(R"({"name":"f","parameters":{}})"))
          ->parameters);
  EXPECT_FALSE(anthropic_messages::request::function_tool_from_json(
      j(R"({"type":"web_search_20250305","name":"web_search"})")));

  auto search = anthropic_messages::request::hosted_tool_from_json(
      j(R"({"type":"web_search_20250305","name":"web_search","max_uses":5})"));
  ASSERT_TRUE(search);
  EXPECT_EQ(search->kind, HostedToolKind::WebSearch);
  EXPECT_EQ(search->origin, ApiType::Anthropic);
  EXPECT_EQ(compact(search->config), R"({"max_uses":5})");
  EXPECT_FALSE(
      anthropic_messages::request::hosted_tool_from_json(j(R"({"type":"web_search","name":"w"})")));
}

TEST(AnthropicToolsTest, WritesToolsForAnthropic) {
  EXPECT_EQ(compact(anthropic_messages::request::function_tool_to_json(
                {"f", "d", std::nullopt, {}, true})),
            R"({"name":"f","description":"d","input_schema":{"type":"object","properties":{}}})");
  EXPECT_EQ(
      compact(anthropic_messages::request::function_tool_to_json({"f", {}, Json("s"), {}, {}})),
      R"({"name":"f","input_schema":{"type":"object","properties":{}}})");

  auto hosted = [](std::string_view options, std::optional<std::string> name = std::nullopt) {
    HostedTool tool;
    tool.tool_type = "web_search_preview";
    tool.name = std::move(name);
    tool.config = j(options);
    return tool;
  };
  EXPECT_EQ(compact(*anthropic_messages::request::hosted_tool_to_json(hosted("null"))),
            R"({"type":"web_search_20250305","name":"web_search"})");
  EXPECT_EQ(
      compact(*anthropic_messages::request::hosted_tool_to_json(hosted(
          R"({"user_location":{"c":"x"},"exclude_domains":["b"],"include_domains":["a"],"max_uses":2,"search_context_size":"low"})",
          "s"))),
      R"({"type":"web_search_20250305","name":"s","max_uses":2,"allowed_domains":["a"],"blocked_domains":["b"],"user_location":{"c":"x"}})");
  EXPECT_EQ(compact(*anthropic_messages::request::hosted_tool_to_json(
                hosted(R"({"include_domains":["i"],"allowed_domains":["a"]})"))),
            R"({"type":"web_search_20250305","name":"web_search","allowed_domains":["a"]})");
  HostedTool files = hosted("null");
  files.kind = HostedToolKind::FileSearch;
  EXPECT_EQ(anthropic_messages::request::hosted_tool_to_json(files), std::nullopt);
}

TEST(AnthropicToolsTest, NormalizesInputSchemas) {
  struct Case {
    std::string_view schema;
    std::string_view cleaned;
  } cases[] = {
      {R"("s")", R"({"type":"object","properties":{}})"},
      {"true", R"({"type":"object","properties":{}})"},
      {"{}", "{}"},
      {R"({"type":"object"})", R"({"type":"object"})"},
      {R"({"type":"object","properties":[1]})", R"({"type":"object"})"},
      {R"({"items":[1],"not":false})", R"({"items":true,"not":false})"},
      {R"({"anyOf":[{"properties":{"b":"x","a":{"items":5}}},3],"oneOf":{}})",
       R"({"anyOf":[{"properties":{"b":true,"a":{"items":true}}},true]})"},
      {R"({"$defs":{"n":{"additionalProperties":null}},"enum":[1,"a"],"required":["a"]})",
       R"({"$defs":{"n":{"additionalProperties":true}},"enum":[1,"a"],"required":["a"]})"},
      // Nothing to clean, however deep: the schema comes back as it was.
      {R"({"properties":{"a":{"items":{"type":"string"},"allOf":[{"not":true}]}},"additionalProperties":false})",
       R"({"properties":{"a":{"items":{"type":"string"},"allOf":[{"not":true}]}},"additionalProperties":false})"},
      // One bad sub-schema deep inside an otherwise clean one.
      {R"({"properties":{"a":{"items":{"anyOf":[{"not":7}]}},"b":{"type":"string"}}})",
       R"({"properties":{"a":{"items":{"anyOf":[{"not":true}]}},"b":{"type":"string"}}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(anthropic_messages::request::normalize_input_schema(j(c.schema), true)),
              c.cleaned)
        << c.schema;
  }
  // An empty object at the root is replaced when the tool is written.
  EXPECT_EQ(compact(anthropic_messages::request::function_tool_to_json({"f", {}, j("{}"), {}, {}})),
            R"({"name":"f","input_schema":{"type":"object","properties":{}}})");
}

TEST(ToolChoiceTest, AnthropicAndOpenAiChoices) {
  HostedTool search;
  search.name = "web_search";
  std::vector<HostedTool> hosted{search};
  struct Case {
    std::string_view choice;
    std::optional<ToolChoice> anthropic;
    std::optional<ToolChoice> openai;
  } cases[] = {
      {R"("auto")", ToolChoice::automatic(), ToolChoice::automatic()},
      {R"("none")", ToolChoice::none(), ToolChoice::none()},
      {R"("any")", ToolChoice::required(), std::nullopt},
      {R"("required")", ToolChoice::required(), ToolChoice::required()},
      {R"("other")", std::nullopt, std::nullopt},
      {R"({"type":"any"})", ToolChoice::required(), std::nullopt},
      {R"({"type":"required"})", std::nullopt, std::nullopt},
      {R"({"type":"tool","name":"web_search"})", ToolChoice::hosted_tool(HostedToolKind::WebSearch),
       ToolChoice::function("web_search")},
      {R"({"type":"tool","name":"calc"})", ToolChoice::function("calc"),
       ToolChoice::function("calc")},
      {R"({"type":"tool"})", std::nullopt, std::nullopt},
      {R"({"type":"function","function":{"name":"g"},"name":"h"})", std::nullopt,
       ToolChoice::function("g")},
      {R"({"type":"function","function":{"x":1},"name":"h"})", std::nullopt,
       ToolChoice::function("h")},
      {R"({"function":{"name":5}})", std::nullopt, std::nullopt},
      {"3", std::nullopt, std::nullopt},
  };
  // The Anthropic reader tries the hosted tools first, as its request decoder does.
  auto anthropic = [&](const Json* choice) {
    auto chosen = anthropic_messages::request::hosted_tool_choice(choice, hosted);
    return chosen ? chosen : anthropic_messages::request::decode_tool_choice(choice);
  };
  for (const auto& c : cases) {
    Json choice = j(c.choice);
    EXPECT_EQ(anthropic(&choice), c.anthropic) << c.choice;
    EXPECT_EQ(tools::convert_tool_choice(&choice), c.openai) << c.choice;
  }
  EXPECT_EQ(anthropic(nullptr), std::nullopt);
  EXPECT_EQ(tools::convert_tool_choice(nullptr), std::nullopt);
}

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
  for (const auto& c : cases) {
    EXPECT_EQ(compact(tools::function_tool_json(c.tool)), c.written) << c.written;
  }
}

TEST(GeminiToolsTest, FunctionDeclarations) {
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
    ASSERT_EQ(tool.has_value(), c.tool.has_value()) << c.declaration;
    if (!tool) continue;
    Json got = Json::array({tool->name, tool->description ? Json(*tool->description) : Json(),
                            tool->parameters.value_or(Json())});
    EXPECT_EQ(compact(got), *c.tool) << c.declaration;
    EXPECT_EQ(tool->strict, std::nullopt);
    EXPECT_TRUE(tool->extensions.empty());
  }
}

TEST(GeminiToolsTest, ParametersSchemaIsAlwaysAnObject) {
  using gemini_generate_content::tools::parameters_schema;
  EXPECT_EQ(compact(parameters_schema(std::nullopt)), R"({"type":"object","properties":{}})");
  EXPECT_EQ(compact(parameters_schema(j("{}"))), R"({"type":"object"})");
  EXPECT_EQ(compact(parameters_schema(j(R"({"type":"array","items":{}})"))),
            R"({"type":"array","items":{"type":"string"}})");
}

TEST(GeminiToolsTest, ToolConfigurations) {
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
    Json config = j(c.config);
    EXPECT_EQ(gemini_generate_content::tools::tool_choice_from_config(&config), c.choice)
        << c.config;
  }
  EXPECT_EQ(gemini_generate_content::tools::tool_choice_from_config(nullptr), std::nullopt);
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
}  // namespace qb::api_bridge
